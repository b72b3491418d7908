// Equation records and missing-value patterns.
#include "mme/eqrecords.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/kvconst.h"

namespace {

TEST(EquationRecords, TermsInOrderWithoutGaps) {
  std::vector<int32_t> size{2, 0, 3}, types{0, 5, -999};
  std::vector<int32_t> rec(12, 0);
  kv::PairView r{kv::IntView(rec.data(), 12)};
  zkvmor(3, kv::IntView(size.data(), 3), r, kv::IntView(types.data(), 3));
  const std::vector<int32_t> want{0, 1, 1, 2, 1, 3, -3, 4, -3, 5, -3, 6};
  EXPECT_EQ(rec, want);
}

// Units of three traits in two sections; trait 1 is the highest bit.
TEST(MissingPatterns, MasksCountsAndUnitCodes) {
  const double M = kv::kMissing;
  // Responses per record: section 1 units (1,2,3 present), (1 only), (none),
  // (1,2,3); section 2 unit (1,2,3), (2,3).
  std::vector<double> y{1, 2, 3, 4, M, M, M, M, M, 5, 6, 7, 8, 9, 1, M, 2, 3};
  // The design store: record j is (1, y_j) at position 2j-1, position(j) = 2j - 2.
  std::vector<double> design;
  std::vector<int64_t> position;
  for (double v : y) {
    position.push_back(int64_t(design.size()));
    design.push_back(v);
    design.push_back(0.0);
  }
  std::vector<int32_t> sections{12, 0, 4, 6, 0, 7};
  std::vector<int32_t> pat(20, 0), code(6, -1);
  int32_t npat = 0;
  zkvemv(kv::RealView(design.data(), int64_t(design.size())),
         kv::Int64View(position.data(), int64_t(position.size())), 3,
         kv::PairView{kv::IntView(pat.data(), 20)}, npat, kv::IntView(code.data(), 6), M, 2,
         kv::IntView(sections.data(), 6));
  ASSERT_EQ(npat, 4);
  EXPECT_EQ(pat[0], 7);
  EXPECT_EQ(pat[1], 5 * 100000000 + 2);
  EXPECT_EQ(pat[2], 4);  // trait 1 only
  EXPECT_EQ(pat[3], 5 * 100000000 + 1);
  EXPECT_EQ(pat[4], 7);  // same mask, new section: a new pattern
  EXPECT_EQ(pat[5], 8 * 100000000 + 1);
  EXPECT_EQ(pat[6], 3);  // traits 2 and 3
  const std::vector<int32_t> want{1, 2, 0, 1, 3, 4};
  EXPECT_EQ(code, want);

  // Totals per pattern from the value at each unit's first trait.
  std::vector<double> vec(4, -1.0), block(18);
  for (int j = 0; j < 18; ++j) block[size_t(j)] = j + 1;
  zkvemc(kv::IntView(code.data(), 6), 6, kv::RealView(block.data(), 18), 3,
         kv::RealView(vec.data(), 4), 4);
  const std::vector<double> tot{1 + 10, 4, 13, 16};
  EXPECT_EQ(vec, tot);
}

TEST(MissingPatterns, UnivariateHasNone) {
  std::vector<double> d{1.0};
  std::vector<int64_t> pos{0};
  std::vector<int32_t> sec{1, 0, 1}, pat(2, -5), code(1, -5);
  int32_t npat = 9;
  zkvemv(kv::RealView(d.data(), 1), kv::Int64View(pos.data(), 1), 1,
         kv::PairView{kv::IntView(pat.data(), 2)}, npat, kv::IntView(code.data(), 1), kv::kMissing,
         1, kv::IntView(sec.data(), 3));
  EXPECT_EQ(npat, 0);
  EXPECT_EQ(code[0], -5);
}

}  // namespace
