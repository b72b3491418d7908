// printf-style formatting under the "C" locale, sized to its result.
//
// Every number text of the data-file library (messages, dates, cells,
// written files) goes through this one routine, so a decimal point is a
// point whatever locale the process has set.  Nothing needs to run before;
// it keeps no state but the C locale object it makes once.
#pragma once

#include <string>

namespace kavrel::datafiles {

// vsnprintf of the arguments under the "C" locale, into a text of exactly
// the result's length.  The format is one the library itself supplies.
std::string c_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kavrel::datafiles
