// The run's clock readings: the seed of the random streams and the date-time
// text printed in headings.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

struct ClockReading {
  int32_t year = 0, month = 0, day = 0;
  int32_t hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The present local date and time.
ClockReading clock_now();

// Seconds since midnight over 0.000864, modulo 1000000: a value from 0 to
// 999999 that changes every 0.864 ms.
int32_t clock_seed(const ClockReading& c);

// The 24-character date-time text: "07 Mar 2025 14:05:09.250".
std::string date_time_text(const ClockReading& c);

}  // namespace kv
