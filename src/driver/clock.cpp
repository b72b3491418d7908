// Clock readings of the start-up and of the end of each cycle.
#include "driver/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kv {

ClockReading clock_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  ClockReading c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.millisecond = static_cast<int32_t>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  return c;
}

int32_t clock_seed(const ClockReading& c) {
  // The seconds are summed in single precision and divided in double, as the
  // seed has always been formed, so that a given time gives the same seed.
  const float secs = static_cast<float>(c.hour * 3600 + c.minute * 60 + c.second) +
                     static_cast<float>(c.millisecond) / 1000.0f;
  const auto q = static_cast<int32_t>(static_cast<double>(secs) / 0.000864);
  return q % 1000000;
}

std::string date_time_text(const ClockReading& c) {
  static constexpr const char* months = "     Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  const int m = (c.month >= 1 && c.month <= 12) ? c.month : 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d%.4s %04d %02d:%02d:%02d.%03d", c.day % 100, months + 4 * m,
                c.year % 10000, c.hour % 100, c.minute % 100, c.second % 100, c.millisecond % 1000);
  std::string s(buf);
  s.resize(24, ' ');
  return s;
}

}  // namespace kv
