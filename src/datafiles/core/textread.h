// Comma-, tab- and blank-separated text files read into a new vector sheet.
//
// read_csv_into_sheet keeps the lines the load asks for (line range, start
// and end texts), decides the delimiter and hands the text to
// zks_new_from_text, which sizes the table (zks_get_text_size), makes
// blank columns of the right kinds (blank_sheet), fills them
// (zks_set_text_into_sheet), turns the columns marked as factors into
// factors (convert.h) and makes the names unique.  The reader has the shape
// of reader.h; the load call dispatches text files (type code 25) to it.
// Its messages go through the load's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/reader.h"
#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// The longest piece of a line one read takes; a longer line comes in
// pieces, each taken as a line.
inline constexpr std::size_t kTextReadPiece = 65'534;

// How the two passes split a text: the names mode (0 decide, 1 the first
// line holds names, 2 no names line) and a delimiter set of up to 20
// characters, or none (then quotes do not count).
struct text_read_options {
  int names_mode = 0;
  std::string delimiters;  // empty: none
};

// The sizing pass's result: rows, columns, and one kind per column (4
// numeric, 3 text, -4 a factor made from numbers, -3 from texts); only the
// first columns the sheet can hold get a kind.
struct text_layout {
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  std::vector<std::int32_t> kinds;
};

// Walks a text line by line; only '\n' ends a line.
class xvt_str_find_eol {
 public:
  // Starts a walk over `text` (or, with null, continues the walk) and
  // returns the start of the line found, with its length (without the
  // '\n') and whether a '\n' ended it; null, both outputs 0, when nothing
  // or only a single line end is left.
  const char* operator()(const char* text, std::size_t length, std::size_t* line_length, int* found_eol);

 private:
  const char* first_line_pos_ = nullptr;
  const char* last_line_pos_ = nullptr;
  std::size_t left_ = 0;
};

ReadResult read_csv_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

// The sheet made from a text, or null (no rows or no columns).
std::unique_ptr<sheet> zks_new_from_text(std::string_view text, bool tab, bool blank, LoadContext& ctx);

// Sizes a text.  `names` (when given) is set from the options or decided
// from the first line; `layout.kinds` is filled when `with_kinds`.
int zks_get_text_size(text_layout& layout, int* names, bool with_kinds, const text_read_options& options,
                      std::string_view text, const LoadContext& ctx);

// A new sheet of blank columns for the layout (`default_kind` where the
// layout has no kinds); null for a layout without rows or columns.
std::unique_ptr<sheet> blank_sheet(const text_layout& layout, std::int32_t default_kind, LoadContext& ctx);

// Fills the sheet from the text; 0 for a null sheet or an empty text.
int zks_set_text_into_sheet(sheet* s, bool names, const text_read_options& options, std::string_view text, bool tab,
                            LoadContext& ctx);

}  // namespace kavrel::datafiles
