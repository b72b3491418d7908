// US components and zkvvpd: inverses, log-determinants and trace terms
// against dense Cholesky references, derivative rows against the dense
// sandwich, the check-and-repair rules (inflation, halving, the B codes),
// the missing-trait patterns against inverses of the present-trait
// submatrices, and the eigenvalue repair against LAPACK's eigenvalues.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "covmodels/usmodels.h"
#include "foundation/blocks/ecode.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/structures.h"
#include "vsf_fixture.h"

namespace {

using kvtest::Dense;
using vsftest::Former;
namespace units = kv::units;

std::vector<double> packed(const Dense& a) { return kvtest::pack(a); }

Dense sym(int n, const std::vector<double>& p) { return kvtest::unpack(p.data(), n); }

std::vector<double> pd_work(int m) { return std::vector<double>(size_t(2 * m * m + 6 * m + 2)); }

Dense correlation(const Dense& v) {
  Dense c(v.n);
  for (int i = 1; i <= v.n; ++i)
    for (int j = 1; j <= v.n; ++j) c(i, j) = v(i, j) / std::sqrt(v(i, i) * v(j, j));
  return c;
}

class UsModels : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing};
  void TearDown() override {
    ecode::lecode.release();
  }
  std::string messages() { return capture_.messages(kv::units::kListing); }
};

// ---------------------------------------------------------------------------
// zkvvpd

TEST_F(UsModels, ZkvvpdRepairsToTheShrunkSpectrum) {
  // Correlation eigenvalues (2, 1, 0): mu = 1, repaired to (1.99, 1, 0.01).
  Dense c(3);
  const double cc[3][3] = {{1, 1, 0}, {1, 1, 0}, {0, 0, 1}};
  const double s[3] = {1, 2, 3};
  Dense v(3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) v(i, j) = s[i - 1] * s[j - 1] * cc[i - 1][j - 1];
  std::vector<double> p = packed(v), work = pd_work(3);
  int32_t status = -9;
  zkvvpd(kv::RealView(p.data(), 6), kv::RealView(work.data(), int64_t(work.size())), 3, status, 0,
         0.99);
  EXPECT_EQ(status, 1);
  const Dense r = sym(3, p);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(r(i, i), v(i, i), 1e-5) << "variances kept";
  const std::vector<double> ev = kvtest::eigenvalues(correlation(r));
  EXPECT_NEAR(ev[0], 0.01, 2e-6);
  EXPECT_NEAR(ev[1], 1.0, 2e-6);
  EXPECT_NEAR(ev[2], 1.99, 2e-6);
  // Same eigenvectors: the repaired correlation commutes with the original.
  const Dense cr = correlation(r), c0 = correlation(v);
  EXPECT_LT(kvtest::maxdiff(kvtest::multiply(cr, c0), kvtest::multiply(c0, cr)), 1e-5);
  EXPECT_FALSE(std::isnan(kvtest::chol_logdet(r)));

  // A mode above 1 reports without repairing.
  p = packed(v);
  zkvvpd(kv::RealView(p.data(), 6), kv::RealView(work.data(), int64_t(work.size())), 3, status, 4,
         0.99);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(p, packed(v));

  // zkvvus counts a repair.
  int32_t counter = 5;
  zkvvus(kv::RealView(p.data(), 6), kv::RealView(work.data(), int64_t(work.size())), 3, status, 0,
         0.99, counter);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(counter, 6);
}

TEST_F(UsModels, ZkvvpdAcceptsAndRefuses) {
  std::vector<double> work = pd_work(3);
  const kv::RealView wv(work.data(), int64_t(work.size()));
  int32_t status = -9;
  // Correlation eigenvalues (1.9, 1, 0.1): positive definite, unchanged.
  std::vector<double> p = {4, 0.9 * 2 * 1, 1, 0, 0, 9};
  const std::vector<double> p0 = p;
  zkvvpd(kv::RealView(p.data(), 6), wv, 3, status, 0, 0.99);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(p, p0);
  // A diagonal matrix is a valid input of the eigen decomposition.
  p = {1, 0, 2, 0, 0, 3};
  zkvvpd(kv::RealView(p.data(), 6), wv, 3, status, 0, 0.99);
  EXPECT_EQ(status, 0);
  // A variance below 1e-8.
  p = {1, 0.5, 1, 0.2, 0.1, 5e-9};
  const std::vector<double> p1 = p;
  zkvvpd(kv::RealView(p.data(), 6), wv, 3, status, 0, 0.99);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(p, p1);
  // A value that is not finite fails the eigen decomposition.
  p = {1, std::numeric_limits<double>::quiet_NaN(), 1, 0, 0, 1};
  zkvvpd(kv::RealView(p.data(), 6), wv, 3, status, 0, 0.99);
  EXPECT_EQ(status, -1);
}

TEST_F(UsModels, ZkvvpdRepairedMatricesArePositiveDefinite) {
  // Equicorrelation -0.6 of order 4 is not positive definite; its smallest
  // eigenvalue repeats three times.
  for (double r : {-0.6, 1.2}) {
    Dense v = kvtest::equicorrelation(4, 2.0, r);
    std::vector<double> p = packed(v), work = pd_work(4);
    int32_t status = 0;
    zkvvpd(kv::RealView(p.data(), 10), kv::RealView(work.data(), int64_t(work.size())), 4, status,
           0, 0.99);
    EXPECT_EQ(status, 1) << r;
    const std::vector<double> ev = kvtest::eigenvalues(correlation(sym(4, p)));
    double mu = 0;
    for (double x : kvtest::eigenvalues(correlation(v))) mu += x / 4;
    EXPECT_NEAR(ev[0], mu * 0.01, 1e-5) << r;
  }
}

// ---------------------------------------------------------------------------
// Formation

// A positive-definite US of order 3: the inverse, log-determinant, traces
// and the rows of every parameter's derivative and sandwich.
TEST_F(UsModels, PositiveDefiniteMatrix) {
  const Dense v = kvtest::random_spd(3, 0.0, 11);
  Former f(9, 3, packed(v), false);
  f.a.ntr = 2;
  f.codes = {1, 3, 1, 3, 3, 1};
  ASSERT_EQ(f.run(), 0);
  const Dense vi = kvtest::chol_inverse(v);
  EXPECT_EQ(f.comp().matrix().kind(), 9);
  EXPECT_EQ(f.comp().inverse().kind(), 9);
  EXPECT_LT(kvtest::maxdiff(kvtest::from_packed(f.W(), f.comp().matrix().position(), 3), v), 1e-15);
  EXPECT_LT(kvtest::maxdiff(kvtest::from_packed(f.W(), f.comp().inverse().position(), 3), vi),
            1e-12);
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-12);
  EXPECT_EQ(f.entry().coordpos(), 0);
  int k = 0;
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= i; ++j, ++k) {
      SCOPED_TRACE("parameter " + std::to_string(k + 1));
      Dense dv(3);
      dv(i, j) = dv(j, i) = 1.0;
      const Dense vd = kvtest::multiply(vi, dv);
      double tr = 0;
      for (int r = 1; r <= 3; ++r) tr += vd(r, r);
      EXPECT_NEAR(f.trace[size_t(k)], tr, 1e-12);
      EXPECT_EQ(f.ptype[size_t(k)], i == j ? 1 : 4);
      EXPECT_EQ(f.param(k + 1).matrix().kind(), 1001 + k);
      EXPECT_LT(kvtest::maxdiff(f.rows(f.param(k + 1).matrix(), 3), dv), 1e-15);
      const Dense sand = kvtest::multiply(kvtest::multiply(vi, dv), vi);
      EXPECT_LT(kvtest::maxdiff(f.rows(f.param(k + 1).inverse(), 3), sand), 1e-12);
    }
  }
}

TEST_F(UsModels, FirstIterationInflatesUntilPositiveDefinite) {
  Former f(9, 2, {1, 2, 1}, false);
  ASSERT_EQ(f.run(1), 0);
  double var = 1.0;
  for (int k = 0; k < 8; ++k) var *= double(1.1f);
  EXPECT_DOUBLE_EQ(f.gam[0], var);
  EXPECT_NEAR(var, 2.1436, 1e-4);
  EXPECT_DOUBLE_EQ(f.gam[1], 2.0);
  EXPECT_DOUBLE_EQ(f.gam[2], var);
  EXPECT_EQ(f.entry().coordpos(), 0);
  const std::string listing = units::take_memory(7);
  size_t lines = 0;
  for (size_t at = listing.find("NPD matrix in structure 1 begins"); at != std::string::npos;
       at = listing.find("NPD matrix in structure 1 begins", at + 1))
    ++lines;
  EXPECT_EQ(lines, 8u);
  EXPECT_NE(messages().find("US matrix is not positive definite! Modified"), std::string::npos);
  const Dense v = sym(2, f.gam);
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-12);

  // Coded U, no singular pivot: accepted as it is.
  Former g(9, 2, {1, 2, 1}, false);
  g.codes = {3, 3, 3};
  ASSERT_EQ(g.run(1), 0);
  EXPECT_EQ(g.gam, (std::vector<double>{1, 2, 1}));
}

TEST_F(UsModels, FirstIterationGivesUpOnValuesThatAreNotFinite) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    for (int iter : {1, 5}) {
      Former f(9, 2, {1, bad, 1}, false);
      EXPECT_EQ(f.run(iter), 1009) << bad << " " << iter;
    }
  }
  // A correlation so far outside that the variances would have to grow by
  // 1.1 more than a hundred times.
  Former f(9, 2, {1, 1e7, 1}, false);
  EXPECT_EQ(f.run(1), 1009);
}

TEST_F(UsModels, HalvingTowardThePreviousValues) {
  // Coded P in iteration 5, previous (1, 0, 1): (1, 1, 1) is singular,
  // (1, 0.5, 1) is accepted; word 12 rises by 2.
  Former f(9, 2, {1, 2, 1}, false);
  f.prev = {1, 0, 1};
  ASSERT_EQ(f.run(5), 0);
  EXPECT_EQ(f.gam, (std::vector<double>{1, 0.5, 1}));
  EXPECT_EQ(f.entry().coordpos(), 2);
  EXPECT_NE(messages().find("NonPosDef US matrix modified"), std::string::npos);
  EXPECT_NEAR(f.logdet[0], std::log(0.75), 1e-12);

  // Coded U: iteration 5 accepts a negative pivot as it is; iterations 2
  // and 3 halve once and then accept whatever the pivots.
  Former g(9, 2, {1, 2, 1}, false);
  g.codes = {3, 3, 3};
  g.prev = {1, 0, 1};
  ASSERT_EQ(g.run(5), 0);
  EXPECT_EQ(g.gam, (std::vector<double>{1, 2, 1}));
  EXPECT_EQ(g.entry().coordpos(), 0);
  for (int iter : {2, 3}) {
    Former h(9, 2, {1, 2, 1}, false);
    h.codes = {3, 3, 3};
    h.prev = {1, 0, 1};
    ASSERT_EQ(h.run(iter), 0);
    EXPECT_EQ(h.gam, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(h.entry().coordpos(), 1);
  }
  // Coded U with a singular matrix outside iterations 2 and 3: status 1009.
  Former s(9, 2, {1, 1, 1}, false);
  s.codes = {3, 3, 3};
  EXPECT_EQ(s.run(5), 1009);

  // After more than two modifications the next halving makes every code B.
  Former b(9, 2, {1, 2, 1}, false);
  b.prev = {1, 0, 1};
  b.entry().coordpos() = 3;
  ASSERT_EQ(b.run(5), 0);
  EXPECT_EQ(b.codes, (std::vector<int32_t>{7, 7, 7}));
  EXPECT_EQ(b.entry().coordpos(), 4);  // the first halving (to 1, 1, 1), then accepted as B
}

TEST_F(UsModels, FirstIterationCodes) {
  // Covariances coded Z become F and 0; a zero covariance gets 1e-5 times
  // its row's variance.
  Former f(9, 3, {2, 0, 3, 0.5, 0.7, 4}, false);
  f.a.ntr = 3;  // variances then get type V
  f.codes = {1, 1, 1, 2, 1, 1};
  ASSERT_EQ(f.run(1), 0);
  EXPECT_DOUBLE_EQ(f.gam[1], double(1e-5f) * 3);
  EXPECT_DOUBLE_EQ(f.gam[3], 0.0);
  EXPECT_EQ(f.codes[3], 4);
  EXPECT_EQ(f.ptype, (std::vector<int32_t>{1, 4, 1, 4, 4, 1}));
}

TEST_F(UsModels, ParameterCountMustFit) {
  Former f(9, 3, {1, 0.1, 1, 0.1, 0.1}, false);
  EXPECT_EQ(f.run(), 1009);
}

TEST_F(UsModels, DoubledFormKeepsVOnly) {
  Former f(9, 6, {2, 0.5, 3, 0.2, 0.4, 5}, false);
  f.entry().sfactor() = 2;
  f.codes = {1, 1, 7, 1, 1, 1};  // trait 2 on its boundary
  ASSERT_EQ(f.run(4), 0);
  EXPECT_EQ(f.gam, (std::vector<double>{2, 0, 0, 0.2, 0, 5}));
  EXPECT_EQ(f.codes, (std::vector<int32_t>{1, 4, 4, 1, 4, 1}));
  EXPECT_EQ(f.comp().matrix().kind(), 0);
  EXPECT_EQ(f.comp().inverse().kind(), 9);
  EXPECT_LT(kvtest::maxdiff(kvtest::from_packed(f.W(), f.comp().inverse().position(), 3),
                            sym(3, f.gam)),
            1e-15);
  EXPECT_EQ(f.trace, std::vector<double>(6, 0.0));
}

// Missing traits: each pattern's inverse is the inverse of the present
// traits' submatrix with zero rows and columns for the absent ones.
TEST_F(UsModels, MissingTraitPatterns) {
  const Dense v = kvtest::random_spd(3, 0.0, 5);
  struct Pat {
    int64_t bits, count;
  };
  // Bit m - t is trait t: 0b111 all, 0b101 trait 2 absent, 0b011 trait 1
  // absent; a record of component 2 in between is not this component's.
  const std::vector<Pat> pats = {{7, 10}, {5, 4}, {3, 6}};
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "counts");
    Former f(9, 3, packed(v), false);
    f.a.ntr = 3;
    f.a.necode = 4;
    ecode::lecode.grow(6, 4);
    int r = 1;
    for (const Pat& p : pats) {
      if (r == 3) {
        ecode::lecode(2, r) = 7;
        ecode::lecode(3, r) = 2 * 100000000LL + 9;
        ++r;
      }
      ecode::lecode(2, r) = p.bits;
      ecode::lecode(3, r) = 1 * 100000000LL + p.count;
      ++r;
    }
    const double adj = 0.25;
    if (weighted) {
      f.a.us_enable = 1;
      f.a.us_weighted = 1;
      f.a.us_adjust = adj;
      f.usw[0] = 1.5;
      f.usw[1] = 2.5;
      f.usw[3] = 3.5;
    }
    ASSERT_EQ(f.run(2), 0);

    double ld = 0;
    Dense tr(3);
    int64_t last = 0;
    int rec = 1;
    for (const Pat& p : pats) {
      if (rec == 3) ++rec;
      std::vector<int> present;
      for (int t = 1; t <= 3; ++t)
        if ((p.bits >> (3 - t)) & 1) present.push_back(t);
      const int n = int(present.size());
      Dense sub(n);
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) sub(i, j) = v(present[size_t(i - 1)], present[size_t(j - 1)]);
      const Dense si = kvtest::chol_inverse(sub);
      Dense embedded(3);
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
          embedded(present[size_t(i - 1)], present[size_t(j - 1)]) = si(i, j);
      EXPECT_EQ(ecode::lecode(4, rec), 9);
      EXPECT_EQ(ecode::lecode(5, rec), 0);
      const int64_t pos = ecode::lecode(6, rec);
      EXPECT_LT(kvtest::maxdiff(kvtest::from_packed(f.W(), pos, 3), embedded), 1e-12)
          << "pattern " << p.bits;
      const double l = kvtest::chol_logdet(sub);
      const double wgt = weighted ? f.usw[size_t(rec - 1)] : double(p.count);
      const bool complete = n == 3;
      ld += wgt * l + (weighted && complete ? adj * l : 0.0);
      for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j)
          tr(i, j) += (wgt + (weighted && complete ? adj : 0.0)) * embedded(i, j);
      last = pos;
      ++rec;
    }
    EXPECT_EQ(ecode::lecode(4, 3), 0) << "another component's record is left alone";
    EXPECT_NEAR(f.logdet[0], ld, 1e-10);
    int k = 0;
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= i; ++j, ++k)
        EXPECT_NEAR(f.trace[size_t(k)], (i == j ? 1.0 : 2.0) * tr(i, j), 1e-10) << k;
    EXPECT_EQ(f.comp().matrix().kind(), 0);
    EXPECT_EQ(f.comp().matrix().position(), 4);  // three patterns + 1
    EXPECT_EQ(f.comp().inverse().kind(), 9);
    EXPECT_EQ(f.comp().inverse().position(), last);
    ecode::lecode.release();
  }
}

TEST_F(UsModels, AdjustmentScalesLogDeterminantAndTraces) {
  const Dense v = kvtest::random_spd(2, 0.0, 3);
  Former f(9, 2, packed(v), false);
  f.a.us_ncomp = 1;
  f.a.us_adjust = 0.5;
  f.usw[0] = 3.0;
  ASSERT_EQ(f.run(2), 0);
  const double g = (3.0 / 2 + 0.5) / 2;
  EXPECT_NEAR(f.logdet[0], g * kvtest::chol_logdet(v), 1e-12);
  const Dense vi = kvtest::chol_inverse(v);
  EXPECT_NEAR(f.trace[1], g * 2 * vi(2, 1), 1e-12);

  Former h(9, 2, packed(v), false);
  h.a.us_ncomp = 1;
  h.a.us_adjust = 0.5;
  h.a.nsect = 2;
  ASSERT_EQ(h.run(2), 0);
  EXPECT_NEAR(h.logdet[0], kvtest::chol_logdet(v), 1e-12);
  EXPECT_NE(messages().find("You may not use !ADJUST with !ASUV"), std::string::npos);
}

TEST_F(UsModels, ScratchBelowTheBlocksOrStatus6) {
  const Dense v = kvtest::random_spd(3, 0.0, 2);
  Former f(9, 3, packed(v), false, 60);
  EXPECT_EQ(f.run(2), 6);
  Former g(9, 3, packed(v), false, 400);
  EXPECT_EQ(g.run(2), 0);
}

}  // namespace
