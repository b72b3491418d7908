// advise_large_pages: madvise(MADV_HUGEPAGE) over the whole 4 KB pages of a
// stretch of memory (see largepages.h).  Nothing must run before; nothing is
// left but the hint.  take_large_pages / release_large_pages: anonymous
// mappings in whole large pages for the tables of LargePageAllocator.
// take_zeroed_pages / release_zeroed_pages: anonymous mappings in ordinary
// pages.  zero_fill: memset that skips the pages never written.
// heap_in_large_pages: the heap's reserve, once, at the program's start.
#include "foundation/largepages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

void kv::advise_large_pages(const void* begin, size_t bytes) {
  if (begin == nullptr || bytes < kLargePageMin) return;
  constexpr uintptr_t kPage = 4096;
  const auto first = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t lo = (first + kPage - 1) & ~(kPage - 1);
  const uintptr_t hi = (first + bytes) & ~(kPage - 1);
  if (lo < hi) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

void kv::take_pages(void* begin, size_t bytes, int threads) {
  constexpr size_t kPage = 4096;
  char* const b = static_cast<char*>(begin);
  const int64_t npages = static_cast<int64_t>(bytes / kPage);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (int64_t i = 0; i < npages; ++i)
    std::atomic_ref<char>(b[i * kPage]).fetch_add(0, std::memory_order_relaxed);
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

void* kv::take_zeroed_pages(size_t bytes) {
  if (bytes == 0 || bytes > (size_t{1} << 60)) return nullptr;
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : m;
}

void kv::release_zeroed_pages(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}

void kv::zero_fill(void* p, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  auto* const b = static_cast<unsigned char*>(p);
  const auto first = reinterpret_cast<uintptr_t>(b);
  const uintptr_t lo = (first + kPage - 1) & ~(kPage - 1);
  const uintptr_t hi = (first + bytes) & ~(kPage - 1);
  struct sysinfo si {};
  std::vector<unsigned char> held;
  if (bytes >= kZeroFillMin && lo < hi && ::sysinfo(&si) == 0 && si.totalswap == 0) {
    held.resize((hi - lo) / kPage);
    if (::mincore(reinterpret_cast<void*>(lo), hi - lo, held.data()) != 0) held.clear();
  }
  if (held.empty()) {
    std::memset(b, 0, bytes);
    return;
  }
  // The ends outside whole pages, then each run of held pages.
  std::memset(b, 0, lo - first);
  std::memset(reinterpret_cast<void*>(hi), 0, first + bytes - hi);
  for (size_t k = 0; k < held.size();) {
    if ((held[k] & 1) == 0) {
      ++k;
      continue;
    }
    size_t e = k + 1;
    while (e < held.size() && (held[e] & 1) != 0) ++e;
    std::memset(reinterpret_cast<void*>(lo + k * kPage), 0, (e - k) * kPage);
    k = e;
  }
}

namespace {
bool limited(int resource) {
  struct rlimit rl {};
  return ::getrlimit(resource, &rl) != 0 || rl.rlim_cur != RLIM_INFINITY;
}

// Memory promised is memory held when the system counts every promise
// (strict overcommit): a reserve there could starve the workspace.
bool strict_overcommit() {
  FILE* f = std::fopen("/proc/sys/vm/overcommit_memory", "r");
  if (f == nullptr) return false;
  int mode = 0;
  const bool read = std::fscanf(f, "%d", &mode) == 1;
  std::fclose(f);
  return read && mode == 2;
}
}  // namespace

void kv::heap_in_large_pages(size_t reserve) {
  if (reserve < kLargePageMin || limited(RLIMIT_AS) || limited(RLIMIT_DATA) || strict_overcommit()) return;
  // The heap grows by what a request lacks plus the top pad: a request
  // larger than the heap's start (but below the mapping threshold) with a
  // pad of `reserve` grows it by about `reserve`, and the request's freeing
  // leaves it all at the top of the heap for later ones.
  char* const before = static_cast<char*>(::sbrk(0));
  mallopt(M_TOP_PAD, static_cast<int>(reserve));
  void* volatile p = std::malloc(size_t{1} << 20);  // (volatile: the pair is not elided)
  std::free(p);
  mallopt(M_TOP_PAD, 128 << 10);
  char* const after = static_cast<char*>(::sbrk(0));
  if (before == reinterpret_cast<char*>(-1) || after <= before) return;
  const auto lo = (reinterpret_cast<uintptr_t>(before) + kLargePage - 1) & ~(kLargePage - 1);
  const auto hi = reinterpret_cast<uintptr_t>(after) & ~(kLargePage - 1);
  if (lo < hi) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}
