// Lotus 1-2-3 worksheets (WKS and WK1 records) read into a sheet.
//
// The cell records fill a cell table bounded by the RANGE record; the
// used rectangle of the cells read becomes the sheet, its first row the
// column names when that row holds no number.  A name may end in a
// decoration: ":" and a digit (decimals), ":D" (a date), ":E" (exponent
// form), "!" (a factor), "#" (a variate), "$" (a text column).  Texts in a
// variate column are read as numbers, each change written to the warnings
// file with the cell it came from.
//
// The cell table holds only the cells read, so a RANGE far larger than the
// file costs nothing; a RANGE beyond what the library could hold fails with
// its message.  Every record's length is checked against the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

struct LoadContext;

// The spreadsheet reference of a 0-based column and row: "B3", "AA1".
std::string lotus_cell_reference(std::int64_t column, std::int64_t row);

ReadResult read_wk1_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

}  // namespace kavrel::datafiles
