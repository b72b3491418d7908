// Where a formatted stream of the unit table (units.h) stands in its file,
// for the readers that report a line or skip what begins a file.  Kept apart
// from units.h, which nearly every file includes, as only those readers
// need it; defined with the table in units.cpp.
#pragma once

#include <cstdint>

namespace kv::units {

// For messages: the number of the line (from 1) the last read took its
// characters from, counted in the file; 0 when u is not open.
int64_t line_number(int u);
// True when the next read begins at the start of the file.
bool at_start(int u);

}  // namespace kv::units
