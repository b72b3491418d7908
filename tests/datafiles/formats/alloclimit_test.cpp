// The test program's operator new, with the ceiling of alloclimit.h, and
// the check that the ceiling holds.
#include "alloclimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Serves the whole program's heap from malloc and aligned_alloc, and refuses any one request
// larger than a shared ceiling. Plain requests pass through allocate, aligned ones repeat the same
// check, and the nothrow forms turn the exception into a null pointer. The ceiling limits single
// requests, not their sum, and holds for the whole process, so a guard on one thread limits the
// others too. It is constant-initialized to 0, so allocations made before main are already served.
std::atomic<std::size_t> ceiling{0};

void* allocate(std::size_t n) {
  // Loaded once, so that the test for 0 and the comparison use the same value even if another
  // thread resets the ceiling in between.
  const std::size_t limit = ceiling.load(std::memory_order_relaxed);
  if (limit != 0 && n > limit) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure here; asking for 1 byte keeps an
  // empty request successful.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace kavrel::datafiles::testing {
void set_allocation_ceiling(std::size_t bytes) { ceiling.store(bytes, std::memory_order_relaxed); }
}  // namespace kavrel::datafiles::testing

// Every form of the allocation functions is replaced, so that no block is
// made by one allocator and released by another.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the program, so the refusal is caught here.
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  const std::size_t limit = ceiling.load(std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(a);
  if (limit != 0 && n > limit) throw std::bad_alloc();
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at
  // alignment 16 become 32, and 0 bytes become 16. The ceiling was compared with the unrounded n.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align + (n == 0 ? align : 0))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return operator new(n, a);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kavrel::datafiles::testing {
namespace {

TEST(AllocationCeiling, RefusesOnlyWhatIsAboveIt) {
  {
    AllocationCeiling ceiling(1 << 20);
    EXPECT_THROW(std::vector<char>((1 << 20) + 1), std::bad_alloc);
    // Exactly 1048576 bytes pass, since the comparison is strict; the line before asks for one
    // more.
    EXPECT_NO_THROW(std::vector<char>(1 << 20));
  }
  // The guard has left its scope and put the ceiling back to 0, so the size refused above
  // succeeds.
  EXPECT_NO_THROW(std::vector<char>((1 << 20) + 1));
}

}  // namespace
}  // namespace kavrel::datafiles::testing
