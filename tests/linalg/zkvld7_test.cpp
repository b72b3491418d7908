// zkvld7 against dense references computed here: Cholesky log-determinants,
// eigenvalue inertia, and the closed form of an equicorrelation matrix.
// Work areas are views of exactly the length given, so a write beyond them
// stops the test (bounds-checked views).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "linalg/zkvld7.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/structures.h"

namespace {

using kvtest::Dense;
using kvtest::SparseLower;
namespace units = kv::units;

struct Result {
  int32_t rc = 0, n = 0, nsing = 0, nneg = 0;
  double logdet = 0.0;
};

Result run(const SparseLower& s, int64_t worklen, int64_t pairlen, int32_t stream = 6) {
  SparseLower m = s;
  std::vector<double> work(static_cast<size_t>(worklen));
  std::vector<int32_t> count(static_cast<size_t>(s.n)), order(static_cast<size_t>(s.n)),
      pairs(static_cast<size_t>(pairlen));
  Result r;
  r.n = s.n;
  r.rc = zkvld7(r.n, kv::RealView(m.val.data(), int64_t(m.val.size()), "values"),
                kv::IntView(m.ptr.data(), int64_t(m.ptr.size()), "ptr"),
                kv::IntView(m.col.data(), int64_t(m.col.size()), "col"),
                kv::RealView(work.data(), worklen, "work"),
                kv::IntView(count.data(), s.n, "count"), kv::IntView(order.data(), s.n, "order"),
                kv::IntView(pairs.data(), pairlen, "pairs"), r.logdet, r.nsing, r.nneg, stream);
  return r;
}

Result run_ample(const SparseLower& s, int32_t stream = 6) {
  const int64_t big = 4 * int64_t(s.n) * s.n + 64;
  return run(s, big, 2 * big, stream);
}

// The approximation's closed form, computed from the dense matrix: the
// determinant of the equicorrelation matrix with the average diagonal
// magnitude and the average correlation.
double approximation(const Dense& a) {
  double off = 0.0, dsum = 0.0, lam = 0.0;
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) {
      if (i != j) off += a(i, j);
    }
  for (int i = 1; i <= a.n; ++i) {
    dsum += std::fabs(a(i, i));
    lam += std::log(std::fabs(a(i, i)));
  }
  const double n1 = a.n - 1, k = off / n1 / dsum;
  return lam + n1 * std::log(1.0 - k) + std::log(1.0 + n1 * k);
}

class Zkvld7 : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing, kv::units::kLog};
  // The stored messages as the listing prints them; clears the store.
  std::string messages() {
    capture_.take(kv::units::kListing);
    return capture_.messages(kv::units::kListing, true);
  }
};

TEST_F(Zkvld7, PositiveDefiniteMatchesCholesky) {
  struct Case {
    const char* what;
    Dense a;
  };
  Dense full3 = kvtest::random_spd(3, 0.0, 3u);  // all six entries: still the sparse form
  std::vector<Case> cases{
      {"diagonal", Dense::identity(6, 2.5)},
      {"sparse 30", kvtest::random_spd(30, 0.85, 7u)},
      {"sparse 60", kvtest::random_spd(60, 0.93, 8u)},
      {"full order 3", full3},
      {"dense order 7", kvtest::random_spd(7, 0.0, 9u)},
  };
  cases[0].a(3, 3) = 0.25;
  for (const Case& c : cases) {
    const Result r = run_ample(SparseLower::from_dense(c.a));
    EXPECT_EQ(r.rc, 0) << c.what;
    EXPECT_NEAR(r.logdet, kvtest::chol_logdet(c.a), 1e-9) << c.what;
    EXPECT_EQ(r.nsing, 0) << c.what;
    EXPECT_EQ(r.nneg, 0) << c.what;
  }
  EXPECT_EQ(units::take_memory(7), "") << "no Note without negative or singular pivots";
  EXPECT_EQ(messages(), "");
}

TEST_F(Zkvld7, IndefiniteMatricesCountNegativePivots) {
  // Sparse: a banded matrix with strong diagonals of both signs.
  Dense s(40);
  for (int i = 1; i <= 40; ++i) {
    s(i, i) = (i % 3 == 0 ? -1.0 : 1.0) * (3.0 + 0.1 * i);
    if (i > 1) s(i, i - 1) = s(i - 1, i) = 0.4;
    if (i > 5) s(i, i - 5) = s(i - 5, i) = -0.3;
  }
  // Dense, with a zero first diagonal that makes the dense elimination
  // exchange rows.
  Dense d(5, 1.0);
  d(1, 1) = 0.0;
  for (int i = 2; i <= 5; ++i) d(i, i) = 3.0 + i;
  for (const Dense* a : {&s, &d}) {
    int negatives = 0;
    const double want = kvtest::log_abs_det(*a, &negatives);
    ASSERT_GT(negatives, 0);
    const Result r = run_ample(SparseLower::from_dense(*a));
    EXPECT_NEAR(r.logdet, want, 1e-9) << a->n;
    EXPECT_EQ(r.nneg, negatives) << a->n;
    EXPECT_EQ(r.nsing, 0) << a->n;
  }
}

TEST_F(Zkvld7, PivotBoundsAndTheNote) {
  // 1e-7 is a regular pivot, -1e-7 singular, -2e-7 negative.
  Dense a(3);
  a(1, 1) = 1e-7;
  a(2, 2) = -1e-7;
  a(3, 3) = -2e-7;
  const Result r = run_ample(SparseLower::from_dense(a));
  EXPECT_NEAR(r.logdet, std::log(1e-7) + std::log(2e-7), 1e-12);
  EXPECT_EQ(r.nsing, 1);
  EXPECT_EQ(r.nneg, 1);
  const std::string listing = units::take_memory(7);
  EXPECT_NE(listing.find("\n Note: GIV matrix of order 3 has LogDet -31.543044, 1 negative "
                         "pivots, 1 singularities. \n"
                         "       Negative pivots may result in NPD AI matrix and poor "
                         "convergence.\n"),
            std::string::npos)
      << listing;
}

TEST_F(Zkvld7, SingularRowIsTreatedAsZero) {
  // Row 1 has a zero pivot but non-zero off-diagonals: it is not used as a
  // divisor; the rest is factorised as if row and column 1 were zero.
  Dense a(3);
  a(1, 1) = 0.0;
  a(2, 1) = a(1, 2) = 1.0;
  a(2, 2) = 2.0;
  a(3, 2) = a(2, 3) = 1.0;
  a(3, 3) = 3.0;
  Result r = run_ample(SparseLower::from_dense(a));
  EXPECT_EQ(r.nsing, 1);
  EXPECT_TRUE(std::isfinite(r.logdet));
  // The 2 x 2 matrix of rows 2 and 3: determinant 5.
  EXPECT_NEAR(r.logdet, std::log(5.0), 1e-12);

  // A rank-deficient block: the second pivot of [[1,1],[1,1]] vanishes.
  Dense b(4);
  b(1, 1) = b(2, 2) = b(1, 2) = b(2, 1) = 1.0;
  b(3, 3) = 2.0;
  b(4, 4) = 3.0;
  r = run_ample(SparseLower::from_dense(b));
  EXPECT_EQ(r.nsing, 1);
  EXPECT_EQ(r.nneg, 0);
  EXPECT_NEAR(r.logdet, std::log(6.0), 1e-12);
}

TEST_F(Zkvld7, ApproximationWhenTheDenseFormHasNoRoom) {
  // Dense (8 x 8 full), but fewer than n(n div 2 + 1) = 40 reals of work.
  const Dense a = kvtest::equicorrelation(8, 2.0, 0.3);
  const Result r = run(SparseLower::from_dense(a), 39, 100);
  EXPECT_NEAR(r.logdet, kvtest::chol_logdet(a), 1e-10);
  EXPECT_EQ(r.nsing, 0);
  EXPECT_EQ(r.nneg, 0);
  const std::string m = messages();
  EXPECT_NE(m.find("Not enough workspace to calculate LogDet of GIV matrix"), std::string::npos);
  EXPECT_NE(m.find("Using an approximation based on average (co)variances"), std::string::npos);
  EXPECT_NE(m.find("The reported Log Likelihood value will not be correct"), std::string::npos);
  // With room the dense form is exact and silent.
  const Result d = run_ample(SparseLower::from_dense(a));
  EXPECT_NEAR(d.logdet, kvtest::chol_logdet(a), 1e-10);
  EXPECT_EQ(messages(), "");
}

TEST_F(Zkvld7, FillInBeyondThePoolFallsBackToTheApproximation) {
  // A 6 x 5 grid: eliminating any row joins neighbours that were not
  // joined, so the fill-in outgrows a pool sized for the matrix itself.
  const int n = 30;
  Dense a = Dense::identity(n, 4.0);
  for (int i = 1; i <= n; ++i) {
    if (i % 6 != 0) a(i, i + 1) = a(i + 1, i) = 0.5;
    if (i + 6 <= n) a(i, i + 6) = a(i + 6, i) = -0.4;
  }
  const SparseLower s = SparseLower::from_dense(a);
  const int64_t built = 2 * int64_t(s.col.size()) - n;
  const Result r = run(s, built + 5, 2 * (built + 5));
  EXPECT_EQ(r.rc, 0);
  EXPECT_NEAR(r.logdet, approximation(a), 1e-10);
  EXPECT_NE(messages().find("Not enough workspace to calculate LogDet"), std::string::npos);
  // A pool too small for the lists themselves falls back too.
  const Result t = run(s, n + 2, 2 * (n + 2));
  EXPECT_NEAR(t.logdet, approximation(a), 1e-10);
  // With room: exact.
  const Result e = run_ample(s);
  EXPECT_NEAR(e.logdet, kvtest::chol_logdet(a), 1e-9);
}

TEST_F(Zkvld7, RowsOutOfOrderAreRefused) {
  SparseLower s = SparseLower::from_dense(kvtest::random_spd(6, 0.0, 4u));
  std::swap(s.col[size_t(s.ptr[3])], s.col[size_t(s.ptr[3] + 1)]);  // row 4: columns 2, 1
  const Result r = run_ample(s);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(units::take_memory(6).find("row 4"), std::string::npos);
}

TEST_F(Zkvld7, DiagnosticLinesOnStream19) {
  Dense a = Dense::identity(4, 1.0);
  a(2, 2) = -3.0;
  run_ample(SparseLower::from_dense(a), 19);
  const std::string log = units::take_memory(19);
  EXPECT_NE(log.find("GRM Neg pivot"), std::string::npos) << log;
  EXPECT_NE(log.find("Exit ZKVLD7"), std::string::npos) << log;
  run_ample(SparseLower::from_dense(a), 6);
  EXPECT_EQ(units::take_memory(19), "");
}

// Matrices whose last rows fill in completely: a pedigree's inverse
// relationship matrix (many progeny per sire), and a hub matrix (each of
// 300 rows joined to three of 100 hub rows, so eliminating them joins the
// hubs), positive definite with two identical hub rows (one singular pivot,
// exactly: the twins receive the same updates) and with diagonals of both
// signs (negative pivots).  The nearly full tail runs on
// a dense block; it must give exactly what the row lists give: the same
// log-determinant to the last bit, the same counts, the same diagnostic
// lines, and the same point at which the node pool runs out.
Dense pedigree_inverse(int n, unsigned seed) {
  std::mt19937 rng(seed);
  Dense a(n);
  for (int i = 1; i <= n; ++i) {
    int s = 0, d = 0;
    if (i > 40) {
      s = 1 + int(rng() % 12u);             // 12 sires
      d = 13 + int(rng() % unsigned(i - 13));  // any earlier animal
    }
    const double delta = (s && d) ? 2.0 : (s || d) ? 4.0 / 3.0 : 1.0;
    a(i, i) += delta;
    for (int p : {s, d})
      if (p) {
        a(i, p) -= delta / 2;
        a(p, i) -= delta / 2;
        a(p, p) += delta / 4;
      }
    if (s && d && s != d) {
      a(s, d) += delta / 4;
      a(d, s) += delta / 4;
    }
  }
  return a;
}

Dense hubs(bool mixed_signs, unsigned seed) {
  const int n = 400, nhub = 100;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.5, 1.5);
  Dense a(n);
  for (int i = 1; i <= n - nhub; ++i)
    for (int k = 0; k < 3; ++k) {
      const int h = n - nhub + 1 + int(rng() % unsigned(nhub));
      const double w = u(rng);
      a(i, h) -= w;
      a(h, i) -= w;
      a(i, i) += w;
      a(h, h) += w;
    }
  for (int i = 1; i <= n; ++i) a(i, i) *= (mixed_signs && i % 7 == 0 ? -1.3 : 1.1);
  return a;
}

// Row and column n made a copy of row and column n - 1.
Dense twin_last(Dense a) {
  const int n = a.n;
  for (int j = 1; j < n - 1; ++j) a(n, j) = a(j, n) = a(n - 1, j);
  a(n, n) = a(n - 1, n) = a(n, n - 1) = a(n - 1, n - 1);
  return a;
}

struct Exact {
  Result r;
  uint64_t bits = 0;
  std::string log, listing;
};

class Zkvld7DenseTail : public Zkvld7 {
 protected:
  void TearDown() override { zkvld7_detail::dense_min = 64; }
  // A run with the dense block allowed from `from` rows left.
  Exact exact(const SparseLower& s, int32_t from, int64_t pool) {
    zkvld7_detail::dense_min = from;
    Exact e;
    e.r = run(s, pool, 2 * pool, 19);
    std::memcpy(&e.bits, &e.r.logdet, sizeof e.bits);
    e.log = units::take_memory(19);
    e.listing = messages();
    return e;
  }
};

TEST_F(Zkvld7DenseTail, SameResultsAsTheRowLists) {
  struct Case {
    const char* what;
    Dense a;
    double want;
    int nsing, nneg;
  };
  std::vector<Case> cases;
  {
    const Dense a = pedigree_inverse(600, 11u);
    cases.push_back({"pedigree", a, kvtest::chol_logdet(a), 0, 0});
  }
  {
    // The singular row counts as zero: the rest is the matrix without one
    // twin.
    const Dense a = twin_last(hubs(false, 5u));
    Dense minor(a.n - 1);
    for (int i = 1; i < a.n; ++i)
      for (int j = 1; j < a.n; ++j) minor(i, j) = a(i, j);
    cases.push_back({"twin rows", a, kvtest::chol_logdet(minor), 1, 0});
  }
  {
    const Dense a = hubs(false, 6u);
    int negatives = 0;
    const double want = kvtest::log_abs_det(a, &negatives);
    cases.push_back({"indefinite", a, want, 0, negatives});
  }
  for (const Case& c : cases) {
    const SparseLower s = SparseLower::from_dense(c.a);
    const int64_t ample = 4 * int64_t(c.a.n) * c.a.n;
    const Exact lists = exact(s, c.a.n + 1, ample);
    EXPECT_NEAR(lists.r.logdet, c.want, 1e-9 * std::fabs(c.want)) << c.what;
    EXPECT_EQ(lists.r.nsing, c.nsing) << c.what;
    EXPECT_EQ(lists.r.nneg, c.nneg) << c.what;
    for (int32_t from : {2, 64}) {
      const Exact block = exact(s, from, ample);
      EXPECT_EQ(block.bits, lists.bits) << c.what << " from " << from;
      EXPECT_EQ(block.r.nsing, lists.r.nsing) << c.what;
      EXPECT_EQ(block.r.nneg, lists.r.nneg) << c.what;
      EXPECT_EQ(block.log, lists.log) << c.what;
      EXPECT_EQ(block.listing, lists.listing) << c.what;
    }
  }
}

TEST_F(Zkvld7DenseTail, PoolRunsOutAtTheSamePoint) {
  // The smallest pool with which the row lists finish; one node less falls
  // back to the approximation.  The dense block must agree on both sides.
  for (const Dense& a : {pedigree_inverse(600, 12u), twin_last(hubs(true, 7u))}) {
    const SparseLower s = SparseLower::from_dense(a);
    int64_t lo = a.n, hi = 4 * int64_t(a.n) * a.n;  // lo runs out, hi does not
    while (hi - lo > 1) {
      const int64_t mid = (lo + hi) / 2;
      (exact(s, a.n + 1, mid).listing.find("Not enough workspace") == std::string::npos ? hi
                                                                                         : lo) =
          mid;
    }
    ASSERT_GT(hi * 2, int64_t(64) * 64) << "the block must be allowed at the edge";
    for (const int64_t pool : {hi - 1, hi, hi + 1}) {
      const Exact lists = exact(s, a.n + 1, pool);
      for (int32_t from : {2, 64}) {
        const Exact block = exact(s, from, pool);
        EXPECT_EQ(block.bits, lists.bits) << a.n << " pool " << pool << " from " << from;
        EXPECT_EQ(block.listing, lists.listing) << a.n << " pool " << pool;
      }
    }
  }
}

}  // namespace
