// zkvvev against the definition A = V diag(L) V', eigenvalues found here by
// Jacobi rotations and by LAPACK, including inputs whose columns are already
// reduced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "covmodels/eigen.h"
#include "foundation/lapack.h"
#include "support/structures.h"

namespace {

using Mat = kvtest::Dense;

struct Eig {
  std::vector<double> w, vec, z;  // vec and z: n x |m|
  int32_t ierr = -7;
};

Eig run(const Mat& a, int32_t m) {
  const int n = a.n;
  Eig r;
  std::vector<double> work = a.v, d(n), e(n), w3(n), w4(n);
  r.w.assign(n, 0.0);
  r.z.assign(size_t(n) * std::max(1, std::abs(m)), -99.0);
  zkvvev(n, n, m, kv::RealView(work.data(), n * n), kv::RealView(r.w.data(), n),
         kv::RealView(r.z.data(), int64_t(r.z.size())), kv::RealView(d.data(), n),
         kv::RealView(e.data(), n), kv::RealView(w3.data(), n), kv::RealView(w4.data(), n),
         r.ierr);
  r.vec.assign(work.begin(), work.begin() + size_t(n) * std::abs(m));
  return r;
}

std::vector<double> lapack_eigenvalues(const Mat& a) {
  Mat c = a;
  std::vector<double> w(a.n);
  EXPECT_EQ(kv::la::dsyev('N', 'L', a.n, c.v.data(), a.n, w.data()), 0);
  return w;  // ascending
}

// Eigenvalues ascending by cyclic Jacobi rotations: a second reference, cheap
// enough to run on every matrix of the tests.
std::vector<double> jacobi_eigenvalues(Mat a) {
  const int n = a.n;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0, all = 0;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) (i == j ? all : off) += a(i, j) * a(i, j);
    if (off <= 1e-30 * (all + off)) break;
    for (int p = 1; p < n; ++p) {
      for (int q = p + 1; q <= n; ++q) {
        if (a(p, q) == 0.0) continue;
        const double theta = (a(q, q) - a(p, p)) / (2 * a(p, q));
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 1; k <= n; ++k) {  // columns p, q
          const double akp = a(k, p), akq = a(k, q);
          a(k, p) = c * akp - s * akq;
          a(k, q) = s * akp + c * akq;
        }
        for (int k = 1; k <= n; ++k) {  // rows p, q
          const double apk = a(p, k), aqk = a(q, k);
          a(p, k) = c * apk - s * aqk;
          a(q, k) = s * apk + c * aqk;
        }
      }
    }
  }
  std::vector<double> w;
  for (int i = 1; i <= n; ++i) w.push_back(a(i, i));
  std::sort(w.begin(), w.end());
  return w;
}

Mat random_sym(int n, std::mt19937& g) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = u(g);
  return a;
}

// Checks everything the routine promises for a full decomposition (m = n).
// Eigenvalues are bracketed to a relative width of 1e-6, so they carry six
// significant digits; the reconstruction is held to rec_tol times the
// spectral radius.
void check_full(const Mat& a, const char* what, double rec_tol = 1e-5) {
  SCOPED_TRACE(what);
  const int n = a.n;
  const Eig r = run(a, n);
  ASSERT_EQ(r.ierr, 0);
  const std::vector<double> ref = jacobi_eigenvalues(a);
  const double rho = std::max(std::fabs(ref[0]), std::fabs(ref[size_t(n - 1)]));
  for (int i = 0; i < n; ++i) {
    const double lam = ref[size_t(n - 1 - i)];
    EXPECT_NEAR(r.w[size_t(i)], lam, 1e-6 * std::fabs(lam) + 1e-9 * (rho + 1))
        << "eigenvalue " << i + 1;
    if (i > 0) {
      EXPECT_GE(r.w[size_t(i - 1)], r.w[size_t(i)]);
    }
  }
  Mat rec(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      for (int k = 1; k <= n; ++k)
        rec(i, j) += r.vec[size_t(k - 1) * n + i - 1] * r.w[size_t(k - 1)] *
                     r.vec[size_t(k - 1) * n + j - 1];
  EXPECT_LT(kvtest::maxdiff(rec, a), rec_tol * rho);
  for (int k = 1; k <= n; ++k) {
    double nrm = 0;
    int nonneg = 0;
    for (int i = 1; i <= n; ++i) {
      const double x = r.vec[size_t(k - 1) * n + i - 1];
      nrm += x * x;
      nonneg += x >= 0 ? 1 : 0;
      EXPECT_NEAR(r.z[size_t(k - 1) * n + i - 1], x * std::sqrt(std::fabs(r.w[size_t(k - 1)])),
                  1e-12);
    }
    EXPECT_NEAR(nrm, 1.0, 1e-12);
    // Sign rule: a vector without a strict majority of non-negative
    // components is negated, so none of the returned ones lacks it unless the
    // split is exactly even.
    if (n % 2 == 1) EXPECT_GT(nonneg, n / 2) << "vector " << k;
    else EXPECT_GE(nonneg, n / 2) << "vector " << k;
  }
}

TEST(Zkvvev, RandomMatricesReconstruct) {
  std::mt19937 g(12345);
  for (int n = 2; n <= 9; ++n) {
    for (int rep = 0; rep < 4; ++rep) check_full(random_sym(n, g), "random");
  }
  // A wide spread of scales and a near-singular covariance.
  Mat s(4);
  const double v[4][4] = {
      {100, 10, 1, 0.1}, {10, 2, 0.3, 0}, {1, 0.3, 0.5, 0.01}, {0.1, 0, 0.01, 0.02}};
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) s(i, j) = v[i - 1][j - 1];
  check_full(s, "spread");
}

// A = Q diag(lam) Q' with Q a product of two reflections.
Mat with_spectrum(const double* lam) {
  const int n = 5;
  const double u[n] = {1, -2, 0.5, 3, 1}, v[n] = {0.3, 1, -1, 0.2, 2};
  auto reflect = [&](const double* x) {
    Mat h(n);
    double xx = 0;
    for (int i = 0; i < n; ++i) xx += x[i] * x[i];
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) h(i, j) = (i == j) - 2 * x[i - 1] * x[j - 1] / xx;
    return h;
  };
  const Mat q = kvtest::multiply(reflect(u), reflect(v));
  Mat a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      for (int k = 1; k <= n; ++k) a(i, j) += q(i, k) * lam[k - 1] * q(j, k);
  return a;
}

TEST(Zkvvev, KnownSpectrumReproducedToOneInAMillion) {
  const double lam[5] = {4, 2, 1, 0.5, -1};
  check_full(with_spectrum(lam), "known spectrum", 1e-6);
  // A zero eigenvalue is found so accurately that its pivot falls to the
  // 1e-10 floor; its vector must still point the right way.
  const double sing[5] = {3, 1.5, 0, -0.7, -2};
  check_full(with_spectrum(sing), "singular", 1e-6);
  Mat b(3);
  const double bb[3][3] = {{-0.7, 0.7, 0.5}, {0.7, 0.5, 0.5}, {0.5, 0.5, 0}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) b(i, j) = bb[i - 1][j - 1];
  check_full(b, "pivot at the floor", 1e-6);
}

TEST(Zkvvev, AlreadyReducedColumnsAreValidInput) {
  // Diagonal matrices of order 3 and more used to fail the reduction.
  Mat d(4);
  d(1, 1) = 2;
  d(2, 2) = 5;
  d(3, 3) = -1;
  d(4, 4) = 3;
  check_full(d, "diagonal");
  const Eig r = run(d, 4);
  ASSERT_EQ(r.ierr, 0);
  EXPECT_NEAR(r.w[0], 5, 1e-5);
  EXPECT_NEAR(r.w[3], -1, 1e-5);
  EXPECT_NEAR(std::fabs(r.vec[1]), 1.0, 1e-9);  // first vector is e2

  // Block-diagonal: column 1 is reduced, the trailing block is not.
  Mat b(4);
  b(1, 1) = 1.5;
  const double blk[3][3] = {{2, 0.5, 0.2}, {0.5, 1, -0.3}, {0.2, -0.3, 4}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) b(i + 1, j + 1) = blk[i - 1][j - 1];
  check_full(b, "block");

  // A leading element of exactly 0 with a non-zero column below it.
  Mat z(3);
  const double zz[3][3] = {{1, 0, 1}, {0, 2, 0.5}, {1, 0.5, 3}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) z(i, j) = zz[i - 1][j - 1];
  check_full(z, "zero lead");
  Mat z5(5);
  std::mt19937 g(7);
  z5 = random_sym(5, g);
  z5(2, 1) = z5(1, 2) = 0.0;
  z5(4, 3) = z5(3, 4) = 0.0;
  check_full(z5, "zero leads");
}

TEST(Zkvvev, RepeatedEigenvaluesStillReconstruct) {
  // Identity plus a rank-one term: eigenvalue 1 repeated.
  Mat a(4);
  const double u[4] = {0.5, -0.5, 0.5, 0.5};
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) a(i, j) = (i == j) + 3.0 * u[i - 1] * u[j - 1];
  check_full(a, "identity plus rank one");
  Mat d(3);
  d(1, 1) = d(2, 2) = 2;
  d(3, 3) = 1;
  check_full(d, "diagonal with a repeat");
  Mat eq(4, -0.4);  // equicorrelation, not positive definite
  for (int i = 1; i <= 4; ++i) eq(i, i) = 1;
  check_full(eq, "equicorrelation");
}

TEST(Zkvvev, OrderAndVectorCount) {
  std::mt19937 g(99);
  const Mat a = random_sym(5, g);
  const std::vector<double> ref = lapack_eigenvalues(a);
  const Eig none = run(a, 0);
  ASSERT_EQ(none.ierr, 0);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(none.w[size_t(i)], ref[size_t(4 - i)], 1e-6);

  const Eig low = run(a, -5);
  ASSERT_EQ(low.ierr, 0);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(low.w[size_t(i)], ref[size_t(i)], 1e-6);
  // Each vector satisfies A v = lambda v.
  for (int k = 1; k <= 5; ++k) {
    for (int i = 1; i <= 5; ++i) {
      double av = 0;
      for (int j = 1; j <= 5; ++j) av += a(i, j) * low.vec[size_t(k - 1) * 5 + j - 1];
      EXPECT_NEAR(av, low.w[size_t(k - 1)] * low.vec[size_t(k - 1) * 5 + i - 1], 1e-5);
    }
  }

  const Eig two = run(a, 2);
  ASSERT_EQ(two.ierr, 0);
  EXPECT_NEAR(two.w[0], ref[4], 1e-6);
}

TEST(Zkvvev, SmallOrdersAndBadInput) {
  Mat one(1);
  one(1, 1) = -4.0;
  Eig r = run(one, 1);
  EXPECT_EQ(r.ierr, 0);
  EXPECT_EQ(r.w[0], -4.0);
  EXPECT_EQ(r.vec[0], 1.0);
  EXPECT_EQ(r.z[0], 2.0);

  Mat two(2);  // already tridiagonal, never fails
  two(1, 1) = 1;
  two(2, 2) = 1;
  check_full(two, "2x2 identity");
  two(1, 2) = two(2, 1) = 0.8;
  check_full(two, "2x2");

  Mat bad(3);
  bad(1, 1) = bad(2, 2) = bad(3, 3) = 1;
  bad(3, 1) = bad(1, 3) = std::nan("");
  r = run(bad, 3);
  EXPECT_EQ(r.ierr, 1);
}

}  // namespace
