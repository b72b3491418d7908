// Rows of the inverse residual matrix against dense Kronecker products.
#include "mme/resrows.h"

#include <gtest/gtest.h>

#include "assembly_fixture.h"

namespace {

using asmfix::Tables;
using kvref::Mat;

Mat ar1_inverse(int n, double rho) {
  Mat a(n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a(i, j) = std::pow(rho, std::abs(i - j));
  return kvref::inverse_spd(a);
}

// Two components of orders 3 and 4: every row of the product, divided by
// the scale and weighted, against kron(A, B).  Unit 6 is row 2 of both.
TEST(InverseResidualRows, DirectProductOfTwoComponents) {
  const kvref::Model none;
  Tables t(none);
  const int32_t s = t.add_struct(3, 1);
  t.add_struct(4, 1);
  const Mat a = ar1_inverse(3, 0.5), b = ar1_inverse(4, -0.3);
  t.set_packed(s, a);
  t.set_packed(s + 1, b);
  const int64_t c = t.store({0, 0, 0, 0, 0});  // 2 earlier units, then weights of 12 units
  std::vector<double> wts;
  for (int k = 1; k <= 12; ++k) wts.push_back(0.5 + 0.1 * k);
  t.store(wts);
  const StructRows src = t.source();
  const Mat k = kvref::kron(a, b);
  std::vector<double> vals(20, 0.0), scratch(8, 0.0);
  std::vector<int32_t> cols(20, 0);
  for (int pos = 1; pos <= 12; ++pos) {
    int32_t count = 0, fault = 0;
    ASSERT_EQ(zkvxxr(pos, 2, s, src, kv::RealView(vals.data(), 20), kv::IntView(cols.data(), 20),
                     count, kv::RealView(scratch.data(), 8), 2.0, 0, 0, c + 2, 2, fault),
              0);
    ASSERT_EQ(count, 12);
    std::vector<bool> seen(13, false);
    for (int j = 1; j <= count; ++j) {
      const int col = cols[size_t(j - 1)];
      ASSERT_FALSE(seen[size_t(col)]);
      seen[size_t(col)] = true;
      EXPECT_NEAR(vals[size_t(col - 1)],
                  k(pos, col) / 2.0 * wts[size_t(pos - 1)] * wts[size_t(col - 1)], 1e-14);
    }
  }
  // Unit 6: component 2 gives row 2, component 1 row 2; columns (c1-1)*4 + c2.
  int32_t count = 0, fault = 0;
  zkvxxr(6, 2, s, src, kv::RealView(vals.data(), 20), kv::IntView(cols.data(), 20), count,
         kv::RealView(scratch.data(), 8), 1.0, 0, 0, 0, 0, fault);
  EXPECT_EQ(cols[0], 1);  // (1-1)*4 + 1
  EXPECT_EQ(cols[4], 5);  // (2-1)*4 + 1
  EXPECT_NEAR(vals[5], a(2, 2) * b(2, 2), 1e-15);
}

// Multivariate blocks: pattern rows, a unit without traits, weights; and
// the banded per-unit values.
TEST(InverseResidualRows, MultivariateBlocks) {
  const kvref::Model none;
  Tables t(none);
  const int32_t s = t.add_struct(4, 0);
  t.add_struct(3, 9);
  Mat full(3, 3);
  full(1, 1) = 2.0;
  full(1, 3) = full(3, 1) = -0.5;
  full(3, 3) = 1.5;  // pattern of traits 1 and 3
  const int64_t pos = t.store(kvref::pack_lower(full));
  std::vector<int64_t> pats{0, 5, 0, 9, 0, pos};
  std::vector<int32_t> codes{1, 1, 0, 1};
  const int64_t c = t.store(std::vector<double>(12, 2.0));
  const StructRows src = t.source();
  std::vector<double> blk(12, -1.0);
  std::vector<int32_t> cols(8, 0);
  int32_t fault = 0;
  ASSERT_EQ(zkvxxm(kv::RealView(blk.data(), 12), kv::IntView(cols.data(), 8), 3, 4, 3,
                   kv::IntView(codes.data(), 4), s, src, kv::Int64View(pats.data(), 6), 6, c - 1, 0,
                   fault),
            0);
  const std::vector<double> want{-2, 0, 6, -2, 0, 6, 0, 0, 0, -2, 0, 6};
  EXPECT_EQ(blk, want);

  // Banded: record 1 of kind 3 with as many bands as traits.
  Tables b(none);
  const int32_t sb = b.add_struct(2, -1);
  b.add_struct(3, 9);
  const int32_t k = b.add_weights({1, 10, 2, 20, 3, 30, 4, 40, 5, 50, 6, 60});
  kv::ExtRecord(b.lcainv, k).form() = 3;
  kv::ExtRecord(b.lcainv, k).groupsdf() = 3;
  const StructRows sbsrc = b.source();
  std::vector<double> bb(6, -1.0);
  std::vector<int32_t> two{1, 1};
  ASSERT_EQ(
      zkvxxm(kv::RealView(bb.data(), 6), kv::IntView(cols.data(), 8), 1, 2, 3,
             kv::IntView(two.data(), 2), sb, sbsrc, kv::Int64View(pats.data(), 6), 6, 0, 0, fault),
      0);
  EXPECT_EQ(bb, (std::vector<double>{1, 10, 0, 4, 40, 0}));
  ASSERT_EQ(
      zkvxxm(kv::RealView(bb.data(), 6), kv::IntView(cols.data(), 8), 3, 2, 3,
             kv::IntView(two.data(), 2), sb, sbsrc, kv::Int64View(pats.data(), 6), 6, 0, 0, fault),
      0);
  EXPECT_EQ(bb, (std::vector<double>{0, 20, 3, 0, 50, 6}));
}

}  // namespace
