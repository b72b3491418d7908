// advise_large_pages: madvise(MADV_HUGEPAGE) over the whole 4 KB pages of a
// stretch of memory (see largepages.h).  Nothing must run before; nothing is
// left but the hint.
#include "foundation/largepages.h"

#include <sys/mman.h>

#include <cstdint>

void kv::advise_large_pages(const void* begin, size_t bytes) {
  if (begin == nullptr || bytes < kLargePageMin) return;
  constexpr uintptr_t kPage = 4096;
  const auto first = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t lo = (first + kPage - 1) & ~(kPage - 1);
  const uintptr_t hi = (first + bytes) & ~(kPage - 1);
  if (lo < hi) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}
