// Copies and comparisons of long stretches of memory, shared among the
// fit's threads where the stretch is long enough to pay for waking them;
// and tables filled in storage whose pages the threads took first.  The
// results do not depend on the number of threads.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "foundation/largepages.h"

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

// A large table is usually written for the first time when it is filled:
// its pages come from the system one fault at a time under the thread that
// writes, and the system clears each before handing it over, which costs
// more than the filling.  The forms below take the pages of storage they
// must make on the threads first (see take_pages), so that the clearing
// is shared; what the table holds is the same as the plain forms give.

// v.assign(n, x).
template <class V>
void bulk_assign(V& v, size_t n, const typename V::value_type& x) {
  const size_t bytes = n * sizeof(typename V::value_type);
  const int nth = bulk_threads(bytes);
  if (nth > 1) {
    if (v.capacity() < n) {
      v = V();
      v.reserve(n);
    }
    take_pages(v.data(), bytes, nth);
  }
  v.assign(n, x);
}

// v.resize(n): what v holds is kept, the new elements value-initialised.
template <class V>
void bulk_resize(V& v, size_t n) {
  using T = typename V::value_type;
  const size_t old = v.size();
  const int nth = n > old ? bulk_threads((n - old) * sizeof(T)) : 1;
  if (nth > 1) {
    if (v.capacity() < n) {
      V w;
      w.reserve(n);
      w.assign(v.begin(), v.end());
      v.swap(w);
    }
    take_pages(v.data() + old, (n - old) * sizeof(T), nth);
  }
  v.resize(n);
}

// p[0..n) = x, in shares by the threads when long (fresh pages then come
// from the system together).
template <class T>
void bulk_fill(T* p, size_t n, const T& x) {
  const int nth = bulk_threads(n * sizeof(T));
  if (nth == 1) {
    std::fill(p, p + n, x);
    return;
  }
#pragma omp parallel for schedule(static, 1) num_threads(nth)
  for (int t = 0; t < nth; ++t)
    std::fill(p + n * size_t(t) / size_t(nth), p + n * size_t(t + 1) / size_t(nth), x);
}

}  // namespace kv
