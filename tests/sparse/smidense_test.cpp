// Dense inversion of relationship matrices: the inverse against dpotri on
// positive-definite matrices, the generalised-inverse property A Z A = A on
// singular ones, and the counts, codes and listing line.
#include "sparse/smidense.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/packed.h"
#include "foundation/units.h"
#include "support/refmodel.h"

namespace {

using kvref::Mat;

struct Out {
  std::vector<double> t, v, x;
  std::vector<int32_t> codes;
  double logdet = 0.0;
  int32_t nnull = -1, nsing = -1, nneg = -1;
  std::string listing;
  Mat z;  // the result, unpacked symmetric
};

Out run(const Mat& a, int32_t factor_only = 0, int32_t crit = 0) {
  const int n = a.rows;
  Out o;
  o.t.resize(size_t(kv::packed_lower(n, n)));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) o.t[size_t(kv::packed_lower(i, j) - 1)] = a(i, j);
  o.v.assign(size_t(n), 0.0);
  o.codes.assign(size_t(n), 99);
  o.x.assign(size_t(160) * n, 0.0);
  kv::units::attach_memory(kv::units::kListing);
  smidense(kv::RealView(o.t.data(), int64_t(o.t.size()), "t"), n, o.logdet,
           kv::RealView(o.v.data(), n, "v"), kv::IntView(o.codes.data(), n, "codes"),
           kv::RealView(o.x.data(), int64_t(o.x.size()), "x"), o.nnull, o.nsing, o.nneg,
           factor_only, crit);
  o.listing = kv::units::take_memory(kv::units::kListing);
  kv::units::detach_memory(kv::units::kListing);
  o.z = Mat(n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) o.z(i, j) = o.z(j, i) = o.t[size_t(kv::packed_lower(i, j) - 1)];
  return o;
}

Mat random_spd(int n, uint64_t seed) {
  kvref::Rng rng(seed);
  Mat b(n, n);
  for (double& x : b.v) x = rng.uniform(-1, 1);
  Mat a = transpose(b) * b;
  for (int i = 1; i <= n; ++i) a(i, i) += 0.05 * n;
  return a;
}

TEST(Smidense, InverseOfPositiveDefiniteMatrices) {
  // 1 and 60: sequential updates and rows; 250: parallel updates; 620: the
  // supernode kernel and the block backward pass.
  for (int n : {1, 2, 60, 250, 620}) {
    SCOPED_TRACE(n);
    const Mat a = random_spd(n, 40 + n);
    const Out o = run(a);
    const Mat ref = kvref::inverse_spd(a);
    EXPECT_LE(kvref::maxabs_diff(o.z, ref), 1e-10 * kvref::maxabs(ref));
    EXPECT_NEAR(o.logdet, kvref::logdet_spd(a), 1e-10 * std::fabs(kvref::logdet_spd(a)) + 1e-12);
    EXPECT_EQ(o.nnull + o.nsing + o.nneg, 0);
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(o.codes[size_t(i - 1)], 0);
      EXPECT_DOUBLE_EQ(o.v[size_t(i - 1)], o.z(i, i));
    }
    EXPECT_EQ(o.listing, "");
  }
}

// A Z A = A, zero rows and columns for the singular rows, the count and the
// codes.
void expect_g_inverse(const Mat& a, const Out& o, const std::vector<int>& singular) {
  EXPECT_LE(kvref::maxabs_diff(a * o.z * a, a), 1e-9 * kvref::maxabs(a));
  EXPECT_EQ(o.nsing, int(singular.size()));
  for (size_t k = 0; k < singular.size(); ++k) {
    const int s = singular[k];
    EXPECT_EQ(o.codes[k], s);
    EXPECT_EQ(o.v[size_t(s - 1)], 0.0);
    for (int c = 1; c <= a.rows; ++c) EXPECT_EQ(o.z(s, c), 0.0);
  }
}

TEST(Smidense, SingularMatricesGiveAGeneralisedInverse) {
  // Rank 600 - 40 from repeated rows spread through the matrix.
  const int n = 600;
  Mat a = random_spd(n, 5);
  std::vector<int> singular;
  for (int r = 3; r <= 120; r += 3) {
    const int src = n + 1 - r;  // later rows, eliminated first
    for (int c = 1; c <= n; ++c) a(r, c) = a(src, c);
    for (int c = 1; c <= n; ++c) a(c, r) = a(r, c);
    a(r, r) = a(src, src);
    a(r, src) = a(src, r) = a(src, src);
    singular.push_back(r);
  }
  const Out o = run(a);
  expect_g_inverse(a, o, singular);
  EXPECT_EQ(o.listing, " With singularity criterion  0.1E-09, 40 Singular and 0 Negative.\n");
}

// A long run of singular rows keeps the density of the last dense row while
// K falls far below what the block kernel needs; the kernel must not be
// entered there (K = 39 < 80 rows), nor its look-ahead at K = 1 (row 0).
TEST(Smidense, DenseRowAfterLongSingularRunDoesNotEnterBlockKernel) {
  for (int first : {40, 2}) {
    SCOPED_TRACE(first);
    const int n = 700;
    kvref::Rng rng(3);
    Mat a(n, n);
    std::vector<double> u(size_t(n) + 1, 0.0);
    for (int i = first; i <= n; ++i) u[size_t(i)] = rng.uniform(1, 2);
    for (int i = first; i <= n; ++i)
      for (int j = first; j <= n; ++j) a(i, j) = u[size_t(i)] * u[size_t(j)];
    for (int i = 1; i < first; ++i) a(i, i) = 2.0;
    if (first == 2) {
      // Row 1 couples along u, so that it is 2 alone after the run.
      for (int j = 2; j <= n; ++j) a(1, j) = a(j, 1) = 0.5 * u[size_t(j)];
      a(1, 1) = 2.0 + 0.25;
    }
    const Out o = run(a);
    std::vector<int> singular;
    for (int i = first; i < n; ++i) singular.push_back(i);
    expect_g_inverse(a, o, singular);
    EXPECT_NEAR(o.logdet, std::log(a(n, n)) + (first - 1) * std::log(2.0), 1e-10);
  }
}

TEST(Smidense, NegativePivotsNullRowsAndFactorOnly) {
  // Indefinite: the ordinary inverse, counted and coded negative pivots.
  Mat a = random_spd(8, 9);
  for (int c = 1; c <= 8; ++c) a(3, c) = a(c, 3) = 0.0;  // null row 3
  for (int c = 1; c <= 8; ++c) a(6, c) = a(c, 6) = 0.1 * a(6, c);
  a(6, 6) = -5.0;
  const Out o = run(a);
  EXPECT_EQ(o.nnull, 1);
  EXPECT_EQ(o.nsing, 0);
  EXPECT_EQ(o.nneg, 1);
  EXPECT_EQ(o.codes[0], 3);
  EXPECT_EQ(o.codes[1], -6);
  EXPECT_EQ(o.codes[2], 0);
  EXPECT_EQ(o.listing, " With singularity criterion  0.1E-09, 0 Singular and 1 Negative.\n");
  expect_g_inverse(a, o, {});  // no singular count, row 3 is null
  for (int c = 1; c <= 8; ++c) EXPECT_EQ(o.z(3, c), 0.0);

  // Factor only: reciprocal pivots and the log-determinant, codes in place.
  const Mat b = random_spd(30, 2);
  const Out f = run(b, 1);
  EXPECT_DOUBLE_EQ(f.v[29], 1.0 / b(30, 30));
  EXPECT_NEAR(f.logdet, kvref::logdet_spd(b), 1e-10 * std::fabs(f.logdet));
  Mat l(30, 30);  // from the factor: A = L D L' with L(i, c) = T(i, c) / d_i
  double det_check = 0.0;
  for (int i = 1; i <= 30; ++i) det_check += std::log(f.z(i, i));
  EXPECT_NEAR(det_check, f.logdet, 1e-10 * std::fabs(f.logdet));
}

TEST(Smidense, Tolerances) {
  EXPECT_EQ(smidense_tolerance(0), 1e-10);
  EXPECT_EQ(smidense_tolerance(3), 1e-4);
  EXPECT_EQ(smidense_tolerance(8), 1e-8);
  // A pivot of relative size 1e-6 is singular under criterion 3, not 8.
  Mat a(2, 2);
  a(1, 1) = a(2, 2) = 1.0;
  a(1, 2) = a(2, 1) = 1.0 - 5e-7;
  EXPECT_EQ(run(a, 0, 3).nsing, 1);
  EXPECT_EQ(run(a, 0, 8).nsing, 0);
}

}  // namespace
