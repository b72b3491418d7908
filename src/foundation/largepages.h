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
#include <memory>
#include <new>
#include <vector>

namespace kv {

// Stretches below this are left alone.
inline constexpr size_t kLargePageMin = size_t{4} << 20;
// Requests of LargePageAllocator from this size on take large pages.
inline constexpr size_t kLargeAllocMin = size_t{1} << 20;

void advise_large_pages(const void* begin, size_t bytes);

// Takes the pages of a stretch about to be written for the first time on
// `threads` threads at once, each page with a write that leaves its byte as
// it is, so that the system clears them together instead of one at a time
// under the thread that fills them.  Nothing read or written changes.
void take_pages(void* begin, size_t bytes, int threads);

// v as n copies of x, in fresh memory marked for large pages before it is
// written.
template <class T>
void assign_large(std::vector<T>& v, size_t n, const T& x) {
  v = {};
  v.reserve(n);
  advise_large_pages(v.data(), n * sizeof(T));
  v.assign(n, x);
}

// Storage taken straight from the system, aligned to and rounded up to
// whole large pages and marked for them, so that its first writing takes a
// fault per 2 MB; nullptr when the system has none to give.  Given back
// with release_large_pages(p, bytes).
void* take_large_pages(size_t bytes);
void release_large_pages(void* p, size_t bytes);

// Grows the heap of the C library once, by `reserve` bytes, and marks the
// whole large pages of it for large pages, so that the many tables of a few
// megabytes that the steps take from the heap are each taken 2 MB at a time
// rather than a fault per 4 KB.  Only the address space is reserved: a page
// is backed when it is first written.  Done at most once, before the heap
// has grown under a program's own requests; a process under an
// address-space or data-size limit is left as it is, so that the reserve
// never takes what the run itself would need.  The heap's top must not be
// trimmed (M_TRIM_THRESHOLD above `reserve`), or the reserve goes back.
void heap_in_large_pages(size_t reserve);

// Zeroed storage straight from the system, in ordinary pages, for a large
// table of which a run touches a small part: a page never touched costs
// nothing (calloc from a heap that has room clears the whole table).
// nullptr when the system has none to give.  Given back with
// release_zeroed_pages(p, bytes).
void* take_zeroed_pages(size_t bytes);
void release_zeroed_pages(void* p, size_t bytes);

// Tables from this size on are cleared by zero_fill page by page.
inline constexpr size_t kZeroFillMin = size_t{16} << 10;

// Sets bytes at p to zero, as memset would, without writing the pages of a
// private anonymous stretch (a block's table) that were never written: such
// a page reads as zero already, and writing it would cost a fault and a
// fresh page.  A page counts as never written when the system holds no
// copy of it (mincore), which tells only while there is no swap area; with
// one, or for a small stretch, every byte is written.
void zero_fill(void* p, size_t bytes);

// An allocator for tables that are kept from one call to the next and are
// filled from empty in the first: a request of kLargeAllocMin bytes or
// more (at most half of it wasted) comes from take_large_pages, a smaller
// one from the ordinary heap.  Nothing read or written differs from a
// vector with the default allocator.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  static bool large(size_t n) { return n >= kLargeAllocMin / sizeof(T); }
  T* allocate(size_t n) {
    if (!large(n)) return std::allocator<T>().allocate(n);
    void* p = take_large_pages(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!large(n)) return std::allocator<T>().deallocate(p, n);
    release_large_pages(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector whose large storage is taken in large pages.
template <class T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace kv
