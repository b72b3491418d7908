// Wall time, peak memory and the spread of repeated figures as the
// benchmarks print them.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
inline double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Peak resident memory of the process so far, in MB.
inline double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Figures of repeated runs: their median (the mean of the middle two of an
// even count), least and greatest; NAN when there are none.
struct Spread {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double median() const {
    if (v.empty()) return NAN;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    const size_t n = s.size();
    return n % 2 == 1 ? s[n / 2] : 0.5 * (s[n / 2 - 1] + s[n / 2]);
  }
  double lo() const { return v.empty() ? NAN : *std::min_element(v.begin(), v.end()); }
  double hi() const { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }
};

}  // namespace
