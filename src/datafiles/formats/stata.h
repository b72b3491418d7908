// Stata datasets (.dta, format releases 103 to 113, in either byte order)
// read into a sheet: one column per variable (variates for the numeric
// storage types, texts for strings), the dataset label as the sheet's
// description, variable labels as column descriptions, and factors with
// labels for numeric variables that name a value-label table.
//
// Every field is read through the bounds-checked cursor in the file's own
// byte order.  The offsets and lengths of a value-label table are checked
// against its text before any label is taken from it.
#pragma once

#include <span>
#include <string_view>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

struct LoadContext;

// 1 when the value is missing for a sheet whose missing value is
// `missing`: not a number, infinite, at or below `missing`, or above
// `stata_max` (the largest valid value of the file's release).
int stata_is_missing(double missing, double value, double stata_max);

ReadResult read_stata_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

}  // namespace kavrel::datafiles
