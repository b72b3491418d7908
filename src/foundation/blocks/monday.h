// Days of the year before the first of each month in a year that is not a
// leap year.  Every date-to-day-number conversion reads this one table.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace monday {

inline const kv::Fixed1<int32_t, 12> months{{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334}};

}  // namespace monday
