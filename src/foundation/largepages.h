// Large pages for large tables that are filled from empty.
//
// A table of tens of megabytes that is written for the first time takes a
// fault per 4 KB page; on a busy or virtual machine those faults cost more
// than the writing.  advise_large_pages marks the whole pages inside a
// stretch of memory for large pages (where the system offers them), so that
// the stretch is taken 2 MB at a time.  It is only a hint: nothing read or
// written changes, and a system without large pages ignores it.
#pragma once

#include <cstddef>
#include <vector>

namespace kv {

// Stretches below this are left alone.
inline constexpr size_t kLargePageMin = size_t{4} << 20;

void advise_large_pages(const void* begin, size_t bytes);

// v as n copies of x, in fresh memory marked for large pages before it is
// written.
template <class T>
void assign_large(std::vector<T>& v, size_t n, const T& x) {
  v = {};
  v.reserve(n);
  advise_large_pages(v.data(), n * sizeof(T));
  v.assign(n, x);
}

}  // namespace kv
