// Margins of two-way prediction tables against dense references: the
// means of the cells and the sums of their variance blocks when every cell
// is estimable; the additive model fitted in the test by least squares in
// sum-to-zero coding, b = (X'X)^-1 X'y with Var(b) = (X'X)^-1 X'VX (X'X)^-1,
// when some are not.  The table's predictions follow one prediction of
// another statement (o = 1) in the band storage of the variance profile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "predict/margins.h"
#include "support/refmodel.h"

namespace {

namespace kp = kv::predict;
using kvref::Mat;

struct Table {
  int32_t r, c, o = 1;
  std::vector<double> pv;       // predictions 1..o + rc
  std::vector<int32_t> pcode;   // (base, first) per prediction
  std::vector<double> profile;
  Mat V, y;                     // the table's cells, cell order
  // Cells (i, j) not estimable: first(p) negated.
  Table(int32_t r_, int32_t c_, const std::vector<std::pair<int32_t, int32_t>>& missing, uint64_t seed)
      : r(r_), c(c_) {
    const int32_t n = r * c, np = o + n;
    kvref::Rng rng(seed);
    Mat B(n, n);
    for (double& v : B.v) v = rng.uniform(-1.0, 1.0);
    V = B * kvref::transpose(B) + Mat::identity(n, 0.5);
    y = Mat(n, 1);
    for (double& v : y.v) v = rng.uniform(5.0, 15.0);
    pv.assign(static_cast<size_t>(np), 0.0);
    pcode.assign(static_cast<size_t>(2 * np), 0);
    // first(p): the table's first prediction; prediction 1 alone.
    int64_t count = 0;
    for (int32_t p = 1; p <= np; ++p) {
      const int32_t first = p == 1 ? 1 : o + 1;
      pcode[static_cast<size_t>(2 * p - 2)] = static_cast<int32_t>(count - first + 1);
      pcode[static_cast<size_t>(2 * p - 1)] = first;
      count += first >= 1 && first <= p - 1 ? p - first + 1 : 1;
    }
    profile.assign(static_cast<size_t>(count), 0.0);
    profile[0] = 9.0;
    for (int32_t a = 1; a <= n; ++a) {
      pv[static_cast<size_t>(o + a - 1)] = y(a, 1);
      for (int32_t b = 1; b <= a; ++b) element(o + a, o + b) = V(a, b);
    }
    for (auto [i, j] : missing) {
      const int32_t p = o + (j - 1) * r + i;
      pcode[static_cast<size_t>(2 * p - 1)] = -pcode[static_cast<size_t>(2 * p - 1)];
    }
  }
  double& element(int32_t p, int32_t q) {
    return profile[static_cast<size_t>(pcode[static_cast<size_t>(2 * p - 2)] + q - 1)];
  }
  int32_t run(int32_t limit, kp::TableMargins& m) {
    return kp::zkvprz(kv::RealView(pv.data(), static_cast<int64_t>(pv.size())),
                      kv::RealView(profile.data(), static_cast<int64_t>(profile.size())),
                      kv::IntView(pcode.data(), static_cast<int64_t>(pcode.size())), r, c, o, limit, m);
  }
};

TEST(Margins, AllCellsEstimableGiveMeansAndBlockSums) {
  Table t(2, 2, {}, 11);
  kp::TableMargins m;
  ASSERT_EQ(t.run(10, m), 0);
  // Cells in order (1,1), (2,1), (1,2), (2,2); margin k's cells.
  const std::vector<std::vector<int>> cells = {{1, 3}, {2, 4}, {1, 2}, {3, 4}};
  for (size_t k = 0; k < 4; ++k) {
    double mean = 0.0, block = 0.0;
    for (int a : cells[k]) {
      mean += t.y(a, 1) / 2.0;
      for (int b : cells[k]) block += t.V(a, b);
    }
    EXPECT_NEAR(m.value[k], mean, 1e-12) << k;
    EXPECT_NEAR(m.variance[k], block / 4.0, 1e-12) << k;
    EXPECT_EQ(m.flag[k], 1);
  }
}

TEST(Margins, AdditiveFitThroughACellThatIsNotEstimable) {
  // Cell (2, 3) of a 3 x 3 table is not estimable.
  Table t(3, 3, {{2, 3}}, 23);
  const Table before = t;
  kp::TableMargins m;
  ASSERT_EQ(t.run(10, m), 0);
  // The reference fit over the other eight cells.
  auto row = [](int i, int j, bool rows, bool cols) {
    std::vector<double> x(5, 0.0);
    x[0] = 1.0;
    for (int a = 1; a <= 2 && rows; ++a) x[static_cast<size_t>(a)] = i == 3 ? -1.0 : (a == i ? 1.0 : 0.0);
    for (int b = 1; b <= 2 && cols; ++b) x[static_cast<size_t>(2 + b)] = j == 3 ? -1.0 : (b == j ? 1.0 : 0.0);
    return x;
  };
  std::vector<int> kept;
  Mat X(8, 5), Y(8, 1);
  int n = 0;
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) {
      const int cell = (j - 1) * 3 + i;
      if (i == 2 && j == 3) continue;
      ++n;
      kept.push_back(cell);
      const std::vector<double> x = row(i, j, true, true);
      for (int q = 1; q <= 5; ++q) X(n, q) = x[static_cast<size_t>(q - 1)];
      Y(n, 1) = before.y(cell, 1);
    }
  const Mat XtXi = kvref::inverse_spd(kvref::transpose(X) * X);
  const Mat b = XtXi * kvref::transpose(X) * Y;
  const Mat Vb = XtXi * kvref::transpose(X) * kvref::select(before.V, kept, kept) * X * XtXi;
  auto fit = [&](const std::vector<double>& x, double& v, double& w) {
    const Mat xc = Mat::column(x);
    v = (kvref::transpose(xc) * b)(1, 1);
    w = (kvref::transpose(xc) * Vb * xc)(1, 1);
  };
  for (int k = 1; k <= 6; ++k) {
    double v = 0.0, w = 0.0;
    fit(k <= 3 ? row(k, 0, true, false) : row(0, k - 3, false, true), v, w);
    EXPECT_NEAR(m.value[static_cast<size_t>(k - 1)], v, 1e-10) << k;
    EXPECT_NEAR(m.variance[static_cast<size_t>(k - 1)], w, 1e-10) << k;
    // Row 2 and column 3 run through the cell: flagged with its first(p).
    EXPECT_EQ(m.flag[static_cast<size_t>(k - 1)], k == 2 || k == 6 ? -2 : 1) << k;
  }
  // The cell itself receives the fit; the others are unchanged.
  double v = 0.0, w = 0.0;
  fit(row(2, 3, true, true), v, w);
  const int32_t p = 1 + 2 * 3 + 2;
  EXPECT_NEAR(t.pv[static_cast<size_t>(p - 1)], v, 1e-10);
  EXPECT_NEAR(t.element(p, p), w, 1e-10);
  for (int32_t q = 2; q <= 10; ++q)
    if (q != p) {
      EXPECT_EQ(t.pv[static_cast<size_t>(q - 1)], before.pv[static_cast<size_t>(q - 1)]);
    }
}

TEST(Margins, WholeRowNotEstimableAndTheLimit) {
  Table t(3, 3, {{2, 1}, {2, 2}, {2, 3}}, 5);
  const std::vector<double> pv = t.pv;
  kp::TableMargins m;
  EXPECT_GT(t.run(10, m), 0);
  EXPECT_EQ(t.pv, pv);
  // r + c equal to the limit is accepted; one above is refused.
  Table u(2, 3, {}, 7);
  EXPECT_EQ(u.run(5, m), 0);
  EXPECT_EQ(u.run(4, m), -1);
}

}  // namespace
