// Copies and comparisons of long stretches of memory, shared among the
// fit's threads where the stretch is long enough to pay for waking them.
// The results do not depend on the number of threads.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kv {

// The least share of a stretch worth a thread of its own.
inline constexpr size_t kBulkBytesPerThread = size_t{1} << 21;

// Threads for a stretch of `bytes` (1: the calling thread alone).
inline int bulk_threads(size_t bytes) {
  const size_t parts = bytes / kBulkBytesPerThread;
  if (parts < 2 || omp_in_parallel()) return 1;
  return static_cast<int>(std::min<size_t>(parts, static_cast<size_t>(std::max(omp_get_max_threads(), 1))));
}

inline void bulk_copy(void* to, const void* from, size_t bytes) {
  const int nth = bulk_threads(bytes);
  if (nth == 1) {
    if (bytes > 0) std::memcpy(to, from, bytes);
    return;
  }
#pragma omp parallel for schedule(static, 1) num_threads(nth)
  for (int t = 0; t < nth; ++t) {
    const size_t lo = bytes * size_t(t) / size_t(nth), hi = bytes * size_t(t + 1) / size_t(nth);
    std::memcpy(static_cast<char*>(to) + lo, static_cast<const char*>(from) + lo, hi - lo);
  }
}

inline bool bulk_equal(const void* a, const void* b, size_t bytes) {
  const int nth = bulk_threads(bytes);
  if (nth == 1) return bytes == 0 || std::memcmp(a, b, bytes) == 0;
  int differ = 0;
#pragma omp parallel for schedule(static, 1) num_threads(nth) reduction(+ : differ)
  for (int t = 0; t < nth; ++t) {
    const size_t lo = bytes * size_t(t) / size_t(nth), hi = bytes * size_t(t + 1) / size_t(nth);
    differ += std::memcmp(static_cast<const char*>(a) + lo, static_cast<const char*>(b) + lo, hi - lo) != 0;
  }
  return differ == 0;
}

}  // namespace kv
