// The column side file (".VAR" beside the input) and the column fix-ups of
// a load: column types taken from the side file before the read, names,
// types and dropped columns applied after it, the side file written from a
// loaded sheet, and the column range of input option /c=.
//
// Before: a load context (its defaults and text-to-number mode serve the
// conversions); after the read, the sheet the reader returned.  Leaves the
// column-type array in the load context (zks_column_type) for the
// spreadsheet readers, and the sheet changed in place.  Problems with a side
// file never fail a load: unreadable lines are skipped and a refused
// conversion leaves the column's type.
#pragma once

#include <cstdint>
#include <istream>
#include <limits>
#include <string>
#include <string_view>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// The last column of a range that gives none.
inline constexpr std::int64_t kAllColumns = std::numeric_limits<std::int64_t>::max();

// The longest line of a side file that counts; the rest of a longer line is
// ignored.
inline constexpr std::size_t kSideFileLine = 199;

// The path with its extension (from the last '.' of its file name) replaced
// by `extension`, or with `extension` appended when it has none.
std::string replace_extension(std::string_view path, std::string_view extension);

// Fills ctx.zks_column_type from the side file of `input_path` (0 no mark,
// 2 factor, 3 text, 4 variate, one per column line); leaves it empty for an
// empty path, a missing file, or a file without marks.  The array grows with
// the lines read, whatever count the first line gives.
void zks_read_columns_types(std::string_view input_path, LoadContext& ctx);

// Applies an open side file to a loaded sheet: each column line renames,
// retypes, marks as a date or drops one data column in order.  For a matrix,
// symmetric or diagonal sheet, or a two-classifier table, the line after the
// count names the sheet.  1, or 0 for an absent sheet or file.
int rename_columns(sheet* s, std::istream* side, LoadContext& ctx);

// Writes the side file of the sheet, whole or not at all: the column count
// and one name per line, or 1 and the sheet name for the sheet types whose
// columns the side file does not list.  1, or 0 for an absent sheet or a
// file that cannot be written (reported as a warning).
int write_columns(const sheet* s, const std::string& path);

// Keeps the data columns first..last (counted from 1; first 0 for none,
// last kAllColumns for all), renumbering them from 1.  0 when refused
// (last < first, or no column at `first`), with its message.
int limit_columns(sheet* s, std::int64_t first, std::int64_t last);

// 1 when no data column holds texts (type 3), the first data column
// excepted when `skip_first`.
int all_columns_numeric(const sheet* s, bool skip_first);

// Turns a vector sheet of numeric columns (the first may hold texts, which
// become the row labels) into a matrix sheet named `name`; 1, or 0 when
// refused.
int convert_vector_to_matrix(sheet* s, std::string_view name);

}  // namespace kavrel::datafiles
