// The delimited-text writer: the sheet as one line per row, tab-separated,
// comma-separated, or in columns aligned with blanks.
//
// The mode argument (0 comma, 1 tab) and the load's switches choose the
// form: tab mode has no quotes, title line, padding or name decorations;
// comma mode with zks_csv_text_format writes commas, quotes texts when the
// defaults' csv_quote_texts is on, and pads the fields into aligned slots
// unless zks_pack_csv; comma mode without it pads with blanks and starts
// with a title line when the defaults' text_title_line is on.  Numbers and
// dates are written by dates.h.  The writer sets each text column's nlevels
// to its longest text; it changes nothing else in the sheet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

inline constexpr std::size_t kTextLineLimit = 65535;
inline constexpr int kCommaMode = 0;
inline constexpr int kTabMode = 1;

// Writes the sheet to `path` ("-", in any case, is standard output, with
// line feeds; a file gets carriage return and line feed).  `now` is the
// time the title line shows.  1 when every line was written and the file
// closed cleanly; 0 at once for a null sheet, no rows or no columns.
int write_sheet_as_text(sheet* s, const std::string& path, int mode, LoadContext& ctx, std::time_t now);
int write_sheet_as_text(sheet* s, const std::string& path, int mode, LoadContext& ctx);
// The same into an open stream (null: standard output), flushed and left
// open; `path` is the name the title line shows.
int write_sheet_as_text(sheet* s, std::FILE* file, const std::string& path, int mode, LoadContext& ctx,
                        std::time_t now);

// At most `limit` characters of the text without control characters and
// with every apostrophe doubled.
std::string double_quote(std::string_view text, std::size_t limit);

// Writes one line: nothing for an empty text; a text longer than `limit`
// in pieces of at most `limit` characters, each ending after its last comma
// (split_at_comma) or blank.  To `file` with "\r\n", or with "\n" to
// standard output when `file` is null.  1 when every write succeeded.
int zks_write_line(std::string_view text, std::size_t limit, bool split_at_comma, std::FILE* file);

}  // namespace kavrel::datafiles
