// Vectors whose large storage is taken in whole large pages: the contents
// survive every growth across the size at which the storage changes kind,
// and large storage starts on a large-page boundary (or nothing would be
// backed by large pages).  zero_fill clears a stretch as memset would,
// whichever of its pages were ever written.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/largepages.h"

namespace {

constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

TEST(LargeVector, GrowsAcrossTheLargeSizeLikeAVector) {
  const size_t large = kv::kLargeAllocMin / sizeof(int64_t);
  struct Case {
    const char* what;
    size_t reserve;  // before the first element; 0 for none
    size_t n;        // elements pushed
  };
  const std::vector<Case> cases = {
      {"small from empty", 0, 1000},
      {"grown element by element past the large size", 0, 3 * large + 17},
      {"reserved large at once", large + 1, large + 1},
      {"reserved small, grown large", 100, 2 * large},
  };
  for (const Case& k : cases) {
    kv::LargeVector<int64_t> v;
    std::vector<int64_t> ref;
    if (k.reserve > 0) v.reserve(k.reserve);
    for (size_t i = 0; i < k.n; ++i) {
      v.push_back(int64_t(i) * 7 - 3);
      ref.push_back(int64_t(i) * 7 - 3);
    }
    ASSERT_EQ(v.size(), ref.size()) << k.what;
    EXPECT_TRUE(std::equal(v.begin(), v.end(), ref.begin())) << k.what;
    if (v.capacity() >= large) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % kLargePage, 0u) << k.what;
    }
    // Emptied and refilled within its storage, as the kept tables are.
    const int64_t* at = v.data();
    v.clear();
    v.assign(k.n, 5);
    EXPECT_EQ(v.data(), at) << k.what;
    EXPECT_EQ(v.back(), 5) << k.what;
  }
}

// A fresh anonymous stretch with some pages written (and some only read),
// cleared over a range with ragged ends: every byte of the range is zero,
// every byte around it as it was.
TEST(ZeroFill, ClearsTheRangeWhicheverPagesWereWritten) {
  constexpr size_t kPage = 4096, kPages = 64;
  struct Case {
    const char* what;
    size_t from, bytes;                 // the range cleared
    std::vector<size_t> written, read;  // pages written (and read only) before
  };
  const std::vector<Case> cases = {
      {"ragged ends, scattered pages", 100, 40 * kPage + 7, {0, 1, 5, 17, 40, 41}, {3, 20}},
      {"every page written", 0, kPages * kPage, {}, {}},
      {"no page written", kPage / 2, 30 * kPage, {}, {2, 9}},
      {"below the size that looks at pages", 10, kv::kZeroFillMin / 2, {0, 1, 2}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    void* m = mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* b = static_cast<unsigned char*>(m);
    std::vector<size_t> written = k.written;
    if (written.empty() && k.read.empty())
      for (size_t p = 0; p < kPages; ++p) written.push_back(p);
    // What was written, known without reading a page no one wrote (a read
    // would give the page a copy).
    std::vector<unsigned char> before(kPages * kPage, 0);
    for (const size_t p : written)
      for (size_t i = 0; i < kPage; i += 97)
        b[p * kPage + i] = before[p * kPage + i] = static_cast<unsigned char>(1 + i % 200);
    unsigned sum = 0;
    for (const size_t p : k.read) sum += b[p * kPage + 5];
    EXPECT_EQ(sum, 0u);
    kv::zero_fill(b + k.from, k.bytes);
    for (size_t i = 0; i < kPages * kPage; ++i) {
      const bool inside = i >= k.from && i < k.from + k.bytes;
      ASSERT_EQ(b[i], inside ? 0 : before[i]) << "byte " << i;
    }
    munmap(m, kPages * kPage);
  }
}

}  // namespace
