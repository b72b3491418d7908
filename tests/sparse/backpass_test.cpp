// Block backward pass of the dense inverse, against the inverse of the
// dense block by LAPACK (dpotrf/dpotri).
#include "sparse/backpass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/packed.h"
#include "support/refmodel.h"

namespace {

using kvref::Mat;

// b'b is positive semidefinite, and adding 0.1n to the diagonal keeps each eigenvalue at 0.1n or
// more (30 for n = 300), so the pivots stay well away from zero.
Mat random_spd(int n, uint64_t seed) {
  kvref::Rng rng(seed);
  Mat b(n, n);
  for (double& x : b.v) x = rng.uniform(-1, 1);
  Mat a = transpose(b) * b;
  for (int i = 1; i <= n; ++i) a(i, i) += n * 0.1;
  return a;
}

// Factorises rows n..2 of the packed lower triangle of a from the last row
// up (row 1 only updated); rows in `singular` are zeroed and skipped.
void factor(const Mat& a, std::vector<double>& t, std::vector<double>& v,
            const std::vector<int>& singular) {
  const int n = a.rows;
  // Elements are stored row by row and numbered from 1, hence the - 1: (3, 2) is element 5, at
  // t[4].
  t.assign(size_t(kv::packed_lower(n, n)), 0.0);
  v.assign(size_t(n), 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) t[size_t(kv::packed_lower(i, j) - 1)] = a(i, j);
  for (int k = n; k >= 2; --k) {
    // v(k) stays 0 and the rows above get no update from k, as if equation k were deleted. Rows
    // after k, already eliminated, still hold their entries in column k.
    if (std::find(singular.begin(), singular.end(), k) != singular.end()) {
      for (int c = 1; c <= k; ++c) t[size_t(kv::packed_lower(k, c) - 1)] = 0.0;
      continue;
    }
    const double inv = 1.0 / t[size_t(kv::packed_lower(k, k) - 1)];
    v[size_t(k - 1)] = inv;
    // Only rows before k change, so row k stays as it was when its pivot was taken, not divided by
    // it; the reciprocal is kept in v alone.
    for (int i = 1; i < k; ++i) {
      const double f = t[size_t(kv::packed_lower(k, i) - 1)] * inv;
      for (int c = 1; c <= i; ++c)
        t[size_t(kv::packed_lower(i, c) - 1)] -= f * t[size_t(kv::packed_lower(k, c) - 1)];
    }
  }
}

// Inverse of a(2..n) without the singular rows, embedded with zeros.
Mat reference_inverse(const Mat& a, const std::vector<int>& singular) {
  std::vector<int> keep;
  for (int i = 2; i <= a.rows; ++i)
    if (std::find(singular.begin(), singular.end(), i) == singular.end()) keep.push_back(i);
  // With 4 rows and row 3 singular, keep is {2, 4}, and zi(2, 1) lands in z(4, 2).
  const Mat zi = kvref::inverse_spd(select(a, keep, keep));
  Mat z(a.rows, a.rows);
  for (size_t i = 0; i < keep.size(); ++i)
    for (size_t j = 0; j < keep.size(); ++j) z(keep[i], keep[j]) = zi(int(i) + 1, int(j) + 1);
  return z;
}

// Rows lo..bound are requested; hi falls short of bound when a singular row lies between them, as
// 255 does, giving 254.
struct Case {
  const char* name;
  int n, lo, bound;
  std::vector<int> singular;  // rows treated as singular
  int hi;                     // expected last row
};

TEST(DsNodeBackPass, RowsEqualTheDenseInverse) {
  const std::vector<Case> cases = {
      {"two unpacked blocks (s0 = 90)", 300, 250, 289, {}, 289},
      {"rows one at a time only", 120, 60, 99, {}, 99},
      {"one-row block", 200, 150, 150, {}, 150},
      {"zero pivot ends the block", 300, 250, 289, {255}, 254},
      {"singular rows below lo", 300, 250, 280, {7, 95, 200}, 280},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The seed depends on n alone, so the three cases with n = 300 share one matrix and differ in
    // range and singular rows.
    const Mat a = random_spd(k.n, 100 + k.n);
    std::vector<double> t, v;
    factor(a, t, v, k.singular);
    const Mat z = reference_inverse(a, k.singular);
    // Rows 2..lo-1 already formed.
    for (int i = 2; i < k.lo; ++i) {
      // Rows from lo on still hold the factor, so the pass starts from exact earlier rows and a
      // mismatch comes from its own work.
      for (int c = 2; c <= i; ++c) t[size_t(kv::packed_lower(i, c) - 1)] = z(i, c);
      // For a formed row v holds the diagonal of the inverse instead of the reciprocal pivot; a
      // skipped row keeps its 0.
      if (v[size_t(i - 1)] != 0.0) v[size_t(i - 1)] = z(i, i);
    }
    const int32_t w = 80, ld = k.bound;
    // Filled with 9.9 so that reliance on zeroed workspace would show in the results.
    std::vector<double> panel(size_t(ld) * w, 9.9), scratch(size_t(ld) * w, 9.9);
    int32_t hi = 0;
    dsnodebackpass(kv::RealView(panel.data(), int64_t(panel.size()), "panel"),
                   kv::RealView(scratch.data(), int64_t(scratch.size()), "scratch"), k.bound, w, 2,
                   k.lo, hi, k.n, kv::RealView(t.data(), int64_t(t.size()), "t"),
                   kv::RealView(v.data(), int64_t(v.size()), "v"));
    EXPECT_EQ(hi, k.hi);
    for (int j = k.lo; j <= hi; ++j) {
      // The tolerance follows the row's diagonal, at most 1/30 for n = 300, which makes it about
      // 3.4e-13 there.
      for (int c = 2; c <= j; ++c)
        EXPECT_NEAR(t[size_t(kv::packed_lower(j, c) - 1)], z(j, c),
                    1e-11 * (1e-3 + std::fabs(z(j, j))))
            << "Z(" << j << "," << c << ")";
      EXPECT_DOUBLE_EQ(v[size_t(j - 1)], t[size_t(kv::packed_lower(j, j) - 1)]);
      // Column 1 (the response) is not touched.
    }
  }
}

}  // namespace
