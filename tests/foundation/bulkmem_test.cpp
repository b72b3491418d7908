// Copies and comparisons of long stretches shared among threads: the copy
// is memcpy's and the comparison memcmp's verdict, for stretches too short
// to share, stretches of uneven shares, and a difference in a single byte
// at the start, at a share's edge or at the end.  The fills in taken
// pages hold what assign, resize and fill give: a table growing from
// empty, one growing past its room with its contents kept, one refilled
// in the room it has, and a fill of uneven shares.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bulkmem.h"
#include "foundation/largepages.h"

namespace {

TEST(BulkMemory, CopyAndCompareAsMemcpyAndMemcmp) {
  const int threads_at_start = omp_get_max_threads();
  for (const int threads : {1, 4}) {
    omp_set_num_threads(threads);
    for (const size_t bytes : {size_t{0}, size_t{1}, (size_t{5} << 20) + 3, (size_t{17} << 20) + 1}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(bytes) + " bytes");
      std::vector<unsigned char> from(bytes), to(bytes, 0xee);
      uint32_t s = 12345;
      for (unsigned char& c : from) c = static_cast<unsigned char>((s = s * 1664525u + 1013904223u) >> 24);
      kv::bulk_copy(to.data(), from.data(), bytes);
      EXPECT_TRUE(to == from);
      EXPECT_TRUE(kv::bulk_equal(to.data(), from.data(), bytes));
      if (bytes == 0) continue;
      const int nth = kv::bulk_threads(bytes);
      for (const size_t at : {size_t{0}, std::min(bytes - 1, bytes / size_t(nth)), bytes - 1}) {
        to[at] ^= 1;
        EXPECT_FALSE(kv::bulk_equal(to.data(), from.data(), bytes)) << "byte " << at;
        to[at] ^= 1;
      }
    }
  }
  omp_set_num_threads(threads_at_start);
}

TEST(BulkMemory, FillsInTakenPagesHoldWhatThePlainFormsGive) {
  const int threads_at_start = omp_get_max_threads();
  for (const int threads : {1, 4}) {
    omp_set_num_threads(threads);
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const size_t big = (size_t{9} << 20) / sizeof(int32_t) + 7;
    kv::LargeVector<int32_t> v;
    kv::bulk_assign(v, big, 5);
    EXPECT_EQ(v.size(), big);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](int32_t x) { return x == 5; }));
    kv::bulk_assign(v, big / 2, -1);  // in the room it has
    EXPECT_EQ(v.size(), big / 2);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](int32_t x) { return x == -1; }));

    std::vector<uint64_t> w = {1, 2, 3};
    kv::bulk_resize(w, big);  // past its room: the three kept, the rest zero
    ASSERT_EQ(w.size(), big);
    EXPECT_EQ(w[0] + w[1] + w[2], 6u);
    EXPECT_TRUE(std::all_of(w.begin() + 3, w.end(), [](uint64_t x) { return x == 0; }));
    w[big - 1] = 9;
    kv::bulk_resize(w, 2);
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1], 2u);

    std::vector<double> f(big + 3, 1.5);
    kv::bulk_fill(f.data() + 1, big + 1, -2.0);
    EXPECT_EQ(f.front(), 1.5);
    EXPECT_EQ(f.back(), 1.5);
    EXPECT_TRUE(std::all_of(f.begin() + 1, f.end() - 1, [](double x) { return x == -2.0; }));
  }
  omp_set_num_threads(threads_at_start);
}

}  // namespace
