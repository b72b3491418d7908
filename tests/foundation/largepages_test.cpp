// Vectors whose large storage is taken in whole large pages: the contents
// survive every growth across the size at which the storage changes kind,
// and large storage starts on a large-page boundary (or nothing would be
// backed by large pages).
#include <gtest/gtest.h>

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

}  // namespace
