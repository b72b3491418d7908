// MSTAT data sets read into a new vector sheet: a header file describing
// the variables and a data file of fixed-length records beside it (the
// header's path with ".dat" in place of its extension).
//
// Before: a load context.  The data file comes through a CompanionOpener
// (companion.h): the load's opens it beside the header on the disk.
// Leaves: the sheet in the result, one column per variable, one row per
// record in use; or a failure naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "datafiles/core/reader.h"
#include "datafiles/formats/companion.h"

namespace kavrel::datafiles {

struct LoadContext;

// The reader of the load's table: the data file from the disk.
ReadResult read_mstat_into_sheet(std::span<const std::byte> header, std::string_view file_name, LoadContext& ctx);
// The same with the data file from `companion`.
ReadResult read_mstat_into_sheet(std::span<const std::byte> header, std::string_view file_name,
                                 const CompanionOpener& companion, LoadContext& ctx);

// The data file's path: the header's with the extension of its file name
// (from the last '.' after the last '/') replaced by ".dat", or ".dat"
// appended when the name has none.
std::string mstat_data_path(std::string_view header_path);

// A number field (four bytes in the record's order) as a double: four
// blanks `missing`; an exponent byte (the fourth) of 0 or 1 (zero, or below
// the smallest normal single) 0; otherwise the Microsoft binary single made
// an IEEE single.
double mstat_number(const unsigned char field[4], double missing);

}  // namespace kavrel::datafiles
