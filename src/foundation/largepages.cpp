// advise_large_pages: madvise(MADV_HUGEPAGE) over the whole 4 KB pages of a
// stretch of memory (see largepages.h).  Nothing must run before; nothing is
// left but the hint.
#include "foundation/largepages.h"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

void kv::advise_large_pages(const void* begin, size_t bytes) {
  if (begin == nullptr || bytes < kLargePageMin) return;
  constexpr uintptr_t kPage = 4096;
  const auto first = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t lo = (first + kPage - 1) & ~(kPage - 1);
  const uintptr_t hi = (first + bytes) & ~(kPage - 1);
  if (lo < hi) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

void kv::fault_in_on_threads(void* begin, size_t bytes) {
  if (begin == nullptr || bytes < kLargePageMin || omp_in_parallel()) return;
  const int nth = std::max(omp_get_max_threads(), 1);
  if (nth < 2) return;
  constexpr uintptr_t kPage = 4096;
  const auto first = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t lo = first & ~(kPage - 1);
  const auto pages = static_cast<int64_t>((first + bytes - lo + kPage - 1) / kPage);
#pragma omp parallel for schedule(static) num_threads(nth)
  for (int64_t k = 0; k < pages; ++k) {
    // The stretch's first and last pages may hold other data: an add of
    // zero takes the page for writing and leaves every byte as it was.
    const uintptr_t at = std::max(first, lo + static_cast<uintptr_t>(k) * kPage);
    __atomic_fetch_add(reinterpret_cast<unsigned char*>(at), static_cast<unsigned char>(0), __ATOMIC_RELAXED);
  }
}
