// The supernode block kernel against two references computed here: the
// same rows eliminated one at a time by rank-1 updates, and the Schur
// complement A11 - A12 A22^-1 A21 from LAPACK (Cholesky of A22), with the
// inertia of A22 from dsyev for indefinite blocks.
#include "sparse/dsminodeabs.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "foundation/lapack.h"
#include "foundation/packed.h"
#include "support/refmodel.h"
#include "linalg/densinv.h"

namespace {

using kvref::Mat;

// Diagonally dominant symmetric matrix; rows listed in `negative` get a
// negative diagonal.
Mat dominant(int k, uint64_t seed, const std::vector<int>& negative = {}) {
  kvref::Rng rng(seed);
  Mat a(k, k);
  for (int i = 1; i <= k; ++i)
    for (int j = 1; j < i; ++j) a(i, j) = a(j, i) = rng.uniform(-1, 1);
  for (int i = 1; i <= k; ++i) {
    double off = 0.0;
    for (int j = 1; j <= k; ++j)
      if (j != i) off += std::fabs(a(i, j));
    const bool neg = std::find(negative.begin(), negative.end(), i) != negative.end();
    a(i, i) = (neg ? -1.0 : 1.0) * (0.5 * off + 1.0 + rng.uniform());
  }
  return a;
}

std::vector<double> pack(const Mat& a) {
  std::vector<double> t(size_t(kv::packed_size(a.rows)));
  for (int i = 1; i <= a.rows; ++i)
    for (int j = 1; j <= i; ++j) t[size_t(kv::packed_lower(i, j) - 1)] = a(i, j);
  return t;
}

// Rows k..r+1 eliminated one at a time (lower triangle of a updated).
Mat rank1(Mat a, int k, int r) {
  for (int p = k; p > r; --p) {
    const double d = a(p, p);
    for (int i = 1; i < p; ++i) {
      const double f = a(p, i) / d;
      for (int h = 1; h <= i; ++h) a(i, h) -= f * a(p, h);
    }
  }
  return a;
}

struct KernelRun {
  std::vector<double> t, v;
  int32_t r = 0, nneg = 0;
  double logdet = 0.0;
};

// What the driver does before the call: row K's pivot accepted and counted.
KernelRun run_kernel(const Mat& a, int32_t n, const std::vector<double>& thresholds,
               const std::vector<int32_t>& groups) {
  const int32_t k = a.rows;
  KernelRun run;
  run.t = pack(a);
  run.v = thresholds;
  std::vector<int32_t> recs(2 * size_t(k));
  for (int i = 1; i <= k; ++i) recs[2 * size_t(i - 1)] = groups[size_t(i - 1)];
  const int32_t nb = dsminode_height(k, n);
  std::vector<double> panel(size_t(k) * n, std::nan("")), scratch(size_t(k) * nb, std::nan(""));
  const double dk = a(k, k);
  run.logdet = std::log(std::fabs(dk));
  run.nneg = dk < 0 ? 1 : 0;
  dsminodeabs(kv::RealView(panel.data(), int64_t(panel.size()), "panel"),
              kv::RealView(scratch.data(), int64_t(scratch.size()), "scratch"), n, k, run.r,
              kv::RealView(run.t.data(), int64_t(run.t.size()), "T"),
              kv::RealView(run.v.data(), int64_t(run.v.size()), "V"),
              kv::PairView{kv::IntView(recs.data(), int64_t(recs.size()), "recs")},
              kv::packed_size(k - 1), run.nneg, 1.0 / dk, run.logdet);
  return run;
}

double relerr_rows(const KernelRun& run, const Mat& ref, int lo, int hi) {
  double err = 0.0, big = 0.0;
  for (int i = lo; i <= hi; ++i)
    for (int h = 1; h <= i; ++h) {
      err = std::max(err, std::fabs(run.t[size_t(kv::packed_lower(i, h) - 1)] - ref(i, h)));
      big = std::max(big, std::fabs(ref(i, h)));
    }
  return err / big;
}

// Schur complement of rows r+1..k in a (positive definite), by LAPACK.
Mat schur_lapack(const Mat& a, int r, double& logdet22) {
  const int k = a.rows, m = k - r;
  std::vector<double> a22(size_t(m) * m), a21(size_t(m) * r), a11(size_t(r) * r);
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) a22[size_t(j - 1) * m + (i - 1)] = a(r + i, r + j);
  for (int j = 1; j <= r; ++j)
    for (int i = 1; i <= m; ++i) a21[size_t(j - 1) * m + (i - 1)] = a(r + i, j);
  for (int j = 1; j <= r; ++j)
    for (int i = 1; i <= r; ++i) a11[size_t(j - 1) * r + (i - 1)] = a(i, j);
  EXPECT_EQ(kv::la::dpotrf('L', m, a22.data(), m), 0);
  logdet22 = 0.0;
  for (int i = 0; i < m; ++i) logdet22 += 2.0 * std::log(a22[size_t(i) * m + i]);
  kv::la::dtrsm('L', 'L', 'N', 'N', m, r, 1.0, a22.data(), m, a21.data(), m);
  kv::la::dsyrk('L', 'T', r, m, -1.0, a21.data(), m, 1.0, a11.data(), r);
  Mat s(r, r);
  for (int j = 1; j <= r; ++j)
    for (int i = j; i <= r; ++i) s(i, j) = s(j, i) = a11[size_t(j - 1) * r + (i - 1)];
  return s;
}

TEST(Dsminodeabs, RowsLeftHoldTheirSchurComplement) {
  struct Case {
    const char* what;
    int32_t k;
    int stop_row;      // row whose threshold is set above its pivot (0: none)
    int flagged_row;   // row with a negative group code (0: none)
    int32_t r;         // rows expected to remain
  };
  const std::vector<Case> cases = {
      {"all 79 block rows pass, r = 425: row 1 alone, pairs to 15, 41 panels", 505, 0, 0, 425},
      {"all pass, r = 430: pairs to 10, 42 panels", 510, 0, 0, 430},
      {"a pivot below its threshold stops the block", 520, 490, 0, 490},
      {"a negative group code stops the block", 515, 0, 500, 500},
      {"the first block row fails: only row K's update", 503, 502, 0, 502},
  };
  for (const Case& c : cases) {
    const Mat a = dominant(c.k, 100 + c.k);
    std::vector<double> thr(size_t(c.k));
    for (int i = 1; i <= c.k; ++i) thr[size_t(i - 1)] = 1e-8 * std::fabs(a(i, i));
    if (c.stop_row) thr[size_t(c.stop_row - 1)] = 1e300;
    std::vector<int32_t> groups(size_t(c.k), 1);
    if (c.flagged_row) groups[size_t(c.flagged_row - 1)] = -4;
    const KernelRun run = run_kernel(a, 80, thr, groups);
    ASSERT_EQ(run.r, c.r) << c.what;

    // Against one-at-a-time elimination: the remaining rows, and the
    // eliminated rows as they stood when eliminated (pivot on the diagonal).
    const Mat ref = rank1(a, c.k, c.r);
    EXPECT_LE(relerr_rows(run, ref, 1, c.r), 1e-12) << c.what;
    if (c.r < c.k - 1) {
      EXPECT_LE(relerr_rows(run, ref, c.r + 1, c.k - 1), 1e-12) << c.what;
    }
    double logdet = std::log(a(c.k, c.k));
    for (int i = c.r + 1; i <= c.k - 1; ++i) {
      const double d = ref(i, i);
      EXPECT_NEAR(run.v[size_t(i - 1)] * d, 1.0, 1e-13) << c.what << " row " << i;
      logdet += std::log(d);
    }
    for (int i = 1; i <= c.r; ++i) ASSERT_EQ(run.v[size_t(i - 1)], thr[size_t(i - 1)]) << c.what;
    for (int h = 1; h <= c.k; ++h)  // row K is the driver's
      ASSERT_EQ(run.t[size_t(kv::packed_lower(c.k, h) - 1)], a(c.k, h));
    EXPECT_NEAR(run.logdet, logdet, 1e-12 * std::fabs(logdet)) << c.what;
    EXPECT_EQ(run.nneg, 0) << c.what;

    // Against LAPACK.
    double logdet22 = 0.0;
    const Mat s = schur_lapack(a, c.r, logdet22);
    double err = 0.0;
    for (int i = 1; i <= c.r; ++i)
      for (int h = 1; h <= i; ++h)
        err = std::max(err, std::fabs(run.t[size_t(kv::packed_lower(i, h) - 1)] - s(i, h)));
    EXPECT_LE(err / kvref::maxabs(s), 1e-12) << c.what;
    EXPECT_NEAR(run.logdet, logdet22, 1e-12 * std::fabs(logdet22)) << c.what;
  }
}

TEST(Dsminodeabs, PivotEqualToItsThresholdIsTaken) {
  // Row K-1 is not coupled to row K, so its pivot is its diagonal exactly.
  Mat a = dominant(120, 7);
  a(120, 119) = a(119, 120) = 0.0;
  std::vector<double> thr(120, 1e-8);
  thr[118] = a(119, 119);
  const KernelRun run = run_kernel(a, 80, thr, std::vector<int32_t>(120, 1));
  EXPECT_EQ(run.r, 40);
  EXPECT_EQ(run.t[size_t(kv::packed_lower(119, 119) - 1)], a(119, 119));
  EXPECT_LE(relerr_rows(run, rank1(a, 120, 40), 1, 40), 1e-12);
}

TEST(Dsminodeabs, NegativePivotsAreCountedWhenThresholdsAllowThem) {
  // An indefinite block: the negative pivots of its L D L' are its negative
  // eigenvalues (Sylvester's law of inertia).
  const int32_t k = 150;
  const Mat a = dominant(k, 9, {75, 90, 120, 121, 140, 149});
  const std::vector<double> thr(size_t(k), -std::numeric_limits<double>::max());
  const KernelRun run = run_kernel(a, 80, thr, std::vector<int32_t>(size_t(k), 1));
  ASSERT_EQ(run.r, k - 80);
  EXPECT_LE(relerr_rows(run, rank1(a, k, run.r), 1, run.r), 1e-12);
  const int m = k - run.r;
  std::vector<double> a22(static_cast<size_t>(m) * m), w(static_cast<size_t>(m));
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) a22[size_t(j - 1) * m + (i - 1)] = a(run.r + i, run.r + j);
  ASSERT_EQ(kv::la::dsyev('N', 'L', m, a22.data(), m, w.data()), 0);
  const auto negative = std::count_if(w.begin(), w.end(), [](double x) { return x < 0; });
  EXPECT_EQ(run.nneg, negative);  // row K's sign counted by run_kernel as the driver does
}

// A region committed only where touched, so that a triangle of order 65537
// (positions beyond 2^31) costs only its touched rows.
struct Sparse64 {
  double* p = nullptr;
  size_t count = 0;
  explicit Sparse64(size_t n) : count(n) {
    void* m = mmap(nullptr, n * sizeof(double), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    p = m == MAP_FAILED ? nullptr : static_cast<double*>(m);
  }
  ~Sparse64() {
    if (p) munmap(p, count * sizeof(double));
  }
};

TEST(Dsminodeabs, BlockRowsBeyond32BitPositions) {
  // K = 65537: T(K-1, K-1) is at (K-1)K/2 = 2^31 + 32768.  The block
  // factorisation touches only the N block rows.
  const int32_t k = 65537, n = 8;
  const int64_t j0 = kv::packed_size(k - 1);
  ASSERT_GT(j0, int64_t{1} << 31);
  Sparse64 mem(size_t(kv::packed_size(k)));
  ASSERT_NE(mem.p, nullptr);
  kv::RealView t(mem.p, int64_t(mem.count), "T");
  kvref::Rng rng(5);
  std::vector<std::vector<double>> rows(static_cast<size_t>(n));  // block rows K-N+1..K, as a reference copy
  for (int32_t j = 1; j <= n; ++j) {
    const int32_t rho = k - n + j;
    std::vector<double>& row = rows[size_t(j - 1)];
    row.resize(size_t(rho));
    for (int32_t h = 1; h < rho; ++h) row[size_t(h - 1)] = rng.uniform(-1, 1);
    row[size_t(rho - 1)] = 20.0 + j;
    for (int32_t h = 1; h <= rho; ++h) t(kv::packed_lower(rho, h)) = row[size_t(h - 1)];
  }
  // Reference: the block rows eliminated one at a time among themselves.
  std::vector<double> pivots(static_cast<size_t>(n) + 1);
  for (int32_t jp = n; jp >= 2; --jp) {
    const std::vector<double>& prow = rows[size_t(jp - 1)];
    const int32_t rp = k - n + jp;
    const double d = prow[size_t(rp - 1)];
    pivots[size_t(jp)] = d;
    for (int32_t j = 1; j < jp; ++j) {
      const int32_t rho = k - n + j;
      const double f = prow[size_t(rho - 1)] / d;
      for (int32_t h = 1; h <= rho; ++h) rows[size_t(j - 1)][size_t(h - 1)] -= f * prow[size_t(h - 1)];
    }
  }
  pivots[1] = rows[0][size_t(k - n)];

  std::vector<double> panel(size_t(k) * n), vv(size_t(k), 1e-8), ub(n), wb(n);
  std::vector<int32_t> recs(2 * size_t(k), 1);
  int32_t nneg = 0, c0 = 0, r = 0;
  double logdet = 0.0;
  dsminode_factor(kv::RealView(panel.data(), int64_t(panel.size()), "panel"), n, k, t,
                  kv::RealView(vv.data(), k, "V"), kv::PairView{kv::IntView(recs.data(), 2 * k)},
                  j0, nneg, 1.0 / rows[size_t(n - 1)][size_t(k - 1)], logdet,
                  kv::RealView(ub.data(), n), kv::RealView(wb.data(), n), c0, r);
  EXPECT_EQ(r, k - n);
  EXPECT_EQ(c0, 1);
  double want_logdet = 0.0;
  for (int32_t j = 1; j <= n - 1; ++j) {
    const int32_t rho = k - n + j;
    const std::vector<double>& ref = rows[size_t(j - 1)];
    double err = 0.0;
    for (int32_t h = 1; h <= rho; ++h)
      err = std::max(err, std::fabs(t(kv::packed_lower(rho, h)) - ref[size_t(h - 1)]));
    EXPECT_LE(err, 1e-12) << "row " << rho;
    EXPECT_NEAR(vv[size_t(rho - 1)], 1.0 / pivots[size_t(j)], 1e-15);
    // The panel holds the row's reduced entries left of its diagonal.
    EXPECT_EQ(panel[size_t(j - 1) * k + size_t(rho - 2)], t(kv::packed_lower(rho, rho - 1)));
    want_logdet += std::log(pivots[size_t(j)]);
  }
  EXPECT_NEAR(logdet, want_logdet, 1e-12);
  EXPECT_EQ(nneg, 0);
}

}  // namespace
