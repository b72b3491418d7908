// advise_large_pages: madvise(MADV_HUGEPAGE) over the whole 4 KB pages of a
// stretch of memory (see largepages.h).  Nothing must run before; nothing is
// left but the hint.  take_large_pages / release_large_pages: anonymous
// mappings in whole large pages for the tables of LargePageAllocator.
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

namespace {
constexpr size_t kLargePage = size_t{2} << 20;
size_t whole_large_pages(size_t bytes) { return (bytes + kLargePage - 1) & ~(kLargePage - 1); }
}  // namespace

void* kv::take_large_pages(size_t bytes) {
  if (bytes == 0 || bytes > (size_t{1} << 60)) return nullptr;
  // One large page more than asked for, then the ends that lie outside
  // the aligned stretch are given back: a mapping that covers whole
  // aligned large pages is what the system can back with them.
  const size_t size = whole_large_pages(bytes);
  void* m = mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<uintptr_t>(m);
  const uintptr_t at = (first + kLargePage - 1) & ~(kLargePage - 1);
  if (at > first) munmap(m, at - first);
  const uintptr_t end = first + size + kLargePage;
  if (end > at + size) munmap(reinterpret_cast<void*>(at + size), end - (at + size));
  madvise(reinterpret_cast<void*>(at), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(at);
}

void kv::release_large_pages(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, whole_large_pages(bytes));
}
