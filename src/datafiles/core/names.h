// Column names of the data-file library.
//
// Every name the library gives a column, a sheet or a matrix is a valid
// name of the Dromax language: at most 40 characters, beginning with a
// letter, '_' or '%', made of letters, digits, '_' and '%' ('.' as well
// when the load allows it), optionally ending in a pointer suffix in
// square brackets.
//
// The routines read and change the load's defaults record (name prefix,
// stem, counter, bracketed names) and the two counters of the pointer
// repair, which live for the process in the LibraryState.
#pragma once

#include <cstdint>
#include <string>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

// Repairs the name in place (see names.cpp for the steps).
void make_valid_dromax_name(name_text& name, LoadContext& ctx);

// A default name: stem and number, "%.6s%li" or with bracketed names
// "%.8s[%li]"; n <= 0 takes the next value of the defaults' name counter.
std::string zks_def_column_name(std::int64_t n, LoadContext& ctx);

// Renames duplicates among the data columns of a vector or scalar sheet or
// a one-way table (other sheets are left alone): a number is put after the
// base of the later name, and the old name is kept in the column's extra.
void zks_make_unique_column_names(sheet& s);

}  // namespace kavrel::datafiles
