// Copies and comparisons of long stretches shared among threads: the copy
// is memcpy's and the comparison memcmp's verdict, for stretches too short
// to share, stretches of uneven shares, and a difference in a single byte
// at the start, at a share's edge or at the end.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bulkmem.h"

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

}  // namespace
