// COR components (CORU, CORB, CORG) formed by zkvvsf, against dense
// references computed here: the correlation matrix written out, its
// Cholesky inverse and log-determinant, and the traces tr(V^-1 dV/drho)
// with dV/drho the pattern of ones the parameter moves.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "covmodels/zkvvsf.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "support/capture.h"
#include "support/structures.h"
#include "vsf_fixture.h"

namespace {

using kvtest::Dense;
using vsftest::Former;

// Indices are 1-based, as in Dense. The tests take it of V^-1 times a pattern matrix, which gives
// the reference for a parameter's trace.
double trace_of(const Dense& a) {
  double s = 0.0;
  for (int i = 1; i <= a.n; ++i) s += a(i, i);
  return s;
}

// Ones at (i, j) and (j, i).
Dense pair_pattern(int q, int i, int j) {
  Dense d(q);
  d(i, j) = d(j, i) = 1.0;
  return d;
}

class CorTest : public ::testing::Test {
 protected:
  void SetUp() override { zkvcormsg("", 0); }
  void TearDown() override { zkvcormsg("", 0); }

};

// ---------------------------------------------------------------------------
// CORU.

void expect_coru(Former& f, int q, double rho) {
  // The variance is 1, so the reference depends on q and rho alone. Callers pass the rho the
  // matrix is formed with, which can differ from the stored parameter.
  const Dense v = kvtest::equicorrelation(q, 1.0, rho);
  const Dense vi = kvtest::chol_inverse(v);
  // All ones minus the identity: dV/drho has ones off the diagonal and zeros on it. For q = 1 it
  // is the zero matrix.
  const Dense dv = kvtest::add(Dense(q, 1.0), Dense::identity(q), -1.0);
  const Dense sand = kvtest::multiply(kvtest::multiply(vi, dv), vi);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), q), v), 1e-15);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().inverse(), q), vi), 1e-11 * kvtest::maxabs(vi));
  EXPECT_LT(kvtest::maxdiff(f.read(f.param(1).matrix(), q), dv), 1e-15);
  // LE rather than LT is needed for q = 1: the sandwich V^-1 dV V^-1 is then zero, so both the
  // difference and the tolerance are 0.
  EXPECT_LE(kvtest::maxdiff(f.read(f.param(1).inverse(), q), sand), 1e-10 * kvtest::maxabs(sand));
  // The tolerance is relative for traces above 1 in size and absolute below, so a zero trace, as
  // at rho = 0, can still be compared.
  EXPECT_NEAR(f.trace[0], trace_of(kvtest::multiply(vi, dv)), 1e-10 * std::max(1.0, std::fabs(f.trace[0])));
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-11);
  EXPECT_EQ(f.ptype[0], 3);
}

TEST_F(CorTest, UniformCorrelation) {
  for (const int q : {1, 3, 6}) {
    // Each value lies inside the range for each order. The tightest lower bound is -1/5 = -0.2 at
    // q = 6, so -0.15 must come back unchanged.
    for (const double rho : {0.3, -0.15, 0.0, 0.9}) {
      SCOPED_TRACE("q " + std::to_string(q) + " rho " + std::to_string(rho));
      Former f(5, q, {rho}, false);
      ASSERT_EQ(f.run(), 0);
      EXPECT_EQ(f.gam[0], rho);
      expect_coru(f, q, rho);
    }
  }
}

// With one variance per level the rows are D V D, D the standard deviations.
TEST_F(CorTest, UniformCorrelationWithVariances) {
  // The correlation comes first, then the three variances in level order.
  Former f(5, 3, {0.4, 2.0, 0.5, 3.0}, false);
  ASSERT_EQ(f.run(), 0);
  const double sd[3] = {std::sqrt(2.0), std::sqrt(0.5), std::sqrt(3.0)};
  const Dense r = f.rows(f.comp().matrix(), 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      EXPECT_NEAR(r(i, j), (i == j ? 1.0 : 0.4) * sd[i - 1] * sd[j - 1], 1e-14);
  // log|DVD| is log|V| plus the sum of the log variances, here log(2 * 0.5 * 3) = log 3.
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(kvtest::equicorrelation(3, 1.0, 0.4)) + std::log(3.0), 1e-12);
}

TEST_F(CorTest, UniformCorrelationAtOneIsFormedWith0999) {
  Former f(5, 4, {0.99995}, false);
  ASSERT_EQ(f.run(), 0);
  EXPECT_EQ(f.gam[0], 0.99995);  // the parameter keeps its value
  EXPECT_EQ(f.codes[0], 1);
  expect_coru(f, 4, 0.999);
}

// Outside -1/(q-1) < rho < 1 the matrix is not a correlation matrix and a
// = 1 + (q-1) rho or 1 - rho is not positive: the value is held just inside
// and marked B, and the formation is that of a positive definite matrix.
TEST_F(CorTest, UniformCorrelationOutsideItsRangeIsHeldInside) {
  struct Case {
    int q;
    double rho, held;
  };
  // The first case sits exactly on the bound -1/(q-1) and already counts as outside. For q = 4 the
  // held value is -0.333, which leaves a = 1 - 3 * 0.333 = 0.001.
  const Case cases[] = {
      {4, -1.0 / 3.0, -0.999 / 3.0},
      {4, -0.6, -0.999 / 3.0},
      {3, -1.0, -0.999 / 2.0},
      {5, 1.4, 0.999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("q " + std::to_string(c.q) + " rho " + std::to_string(c.rho));
    Former f(5, c.q, {c.rho}, false);
    ASSERT_EQ(f.run(), 0);
    EXPECT_DOUBLE_EQ(f.gam[0], c.held);
    EXPECT_EQ(f.codes[0], 7);
    EXPECT_TRUE(std::isfinite(f.logdet[0]));
    // The reference uses the stored value, not c.held. This close to singular, a difference in the
    // last digit is magnified in the inverse.
    expect_coru(f, c.q, f.gam[0]);
  }
}

// ---------------------------------------------------------------------------
// CORB.

TEST_F(CorTest, BandedCorrelation) {
  const std::vector<double> rho = {0.5, 0.2, -0.1};
  Former f(5, 4, rho, false);
  ASSERT_EQ(f.run(), 0);
  Dense v = Dense::identity(4);
  // The value at index lag - 1 fills a whole subdiagonal, so (4, 1) at lag 3 takes -0.1.
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j < i; ++j) v(i, j) = v(j, i) = rho[size_t(i - j - 1)];
  const Dense vi = kvtest::chol_inverse(v);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), 4), v), 1e-15);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().inverse(), 4), vi), 1e-12);
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-12);
  for (int k = 1; k <= 3; ++k) {
    Dense band(4);
    for (int i = k + 1; i <= 4; ++i) band(i, i - k) = band(i - k, i) = 1.0;
    EXPECT_NEAR(f.trace[size_t(k - 1)], trace_of(kvtest::multiply(vi, band)), 1e-12);
    EXPECT_EQ(f.param(k).matrix().kind(), 5000 + k);
    // Position 0 means no stored matrix stands behind dV/drho: the kind alone gives the lag of the
    // ones. The second triple points at the component's V^-1 instead.
    EXPECT_EQ(f.param(k).matrix().position(), 0);
    EXPECT_EQ(f.param(k).inverse().kind(), 5000 + k);
    EXPECT_EQ(f.param(k).inverse().position(), f.comp().inverse().position());
  }
}

TEST_F(CorTest, BandedCorrelationThatCannotBeInvertedFails) {
  // Levels 1 to 3 alone have determinant 1 - 2 * 0.99^3 - 3 * 0.99^2, about -3.88, so the matrix
  // is not positive definite.
  Former f(5, 4, {0.99, -0.99, 0.99}, false);
  EXPECT_EQ(f.run(), 1005);
  EXPECT_TRUE(kvtest::stored(4, "Failed to invert CORR structure"));
}

// ---------------------------------------------------------------------------
// CORG.

Dense general(const std::vector<double>& rho, int q) {
  Dense v = Dense::identity(q);
  size_t k = 0;
  // Values run row by row below the diagonal: (2, 1), (3, 1), (3, 2), (4, 1) and so on.
  for (int i = 2; i <= q; ++i)
    for (int j = 1; j < i; ++j) v(i, j) = v(j, i) = rho[k++];
  return v;
}

TEST_F(CorTest, GeneralCorrelation) {
  const std::vector<double> rho = {0.3, 0.2, -0.1, 0.05, 0.4, 0.25};
  Former f(5, 4, rho, false);
  ASSERT_EQ(f.run(), 0);
  const Dense v = general(rho, 4);
  const Dense vi = kvtest::chol_inverse(v);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), 4), v), 1e-15);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().inverse(), 4), vi), 1e-12);
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-12);
  int k = 0;
  for (int i = 2; i <= 4; ++i)
    for (int j = 1; j < i; ++j) {
      ++k;
      EXPECT_NEAR(f.trace[size_t(k - 1)], trace_of(kvtest::multiply(vi, pair_pattern(4, i, j))), 1e-12);
      // The kind counts packed positions with the diagonal included, while k skips it: (2, 1) is k
      // = 1 but kind 1002, and (4, 3) is k = 6 but kind 1009.
      EXPECT_EQ(f.param(k).matrix().kind(), 1000 + i * (i - 1) / 2 + j);
      EXPECT_EQ(f.param(k).inverse().position(), f.comp().inverse().position());
      EXPECT_EQ(f.ptype[size_t(k - 1)], 3);
    }
}

TEST_F(CorTest, TwoLevelsAreAlwaysGeneral) {
  // With q = 2 a single correlation fits the count of all three shapes; kind 1002 shows that the
  // general one is chosen.
  Former f(5, 2, {0.4}, false);
  ASSERT_EQ(f.run(), 0);
  EXPECT_EQ(f.param(1).matrix().kind(), 1002);
  EXPECT_EQ(f.comp().matrix().kind(), 9);
}

TEST_F(CorTest, GeneralCorrelationStartsAwayFromZero) {
  Former f(5, 3, {0.0, 0.0, 0.3}, false);
  f.codes = {1, 2, 1};
  ASSERT_EQ(f.run(1), 0);
  // The zero coded 1 is moved to 0.01, in single precision widened to double, so the comparison is
  // exact. The zero coded 2 stays 0 and its code becomes 4.
  EXPECT_EQ(f.gam, (std::vector<double>{kv::sp(0.01f), 0.0, 0.3}));
  EXPECT_EQ(f.codes[1], 4);
  // Later iterations leave a zero alone.
  Former g(5, 3, {0.0, 0.1, 0.3}, false);
  ASSERT_EQ(g.run(2), 0);
  EXPECT_EQ(g.gam[0], 0.0);
}

// A matrix that is not positive definite is shrunk by 0.99 until it can be
// inverted, the parameter vector following.
TEST_F(CorTest, GeneralCorrelationIsShrunkUntilPositiveDefinite) {
  // The determinant is 1 - 0.64 - 0.3721 = -0.0121. One shrink scales the squares by about 0.98
  // and makes it about 0.008, so a single step is enough.
  Former f(5, 3, {0.8, 0.61, 0.0}, false);
  ASSERT_EQ(f.run(2), 0);
  const double s = kv::sp(0.99f);
  EXPECT_EQ(f.gam, (std::vector<double>{0.8 * s, 0.61 * s, 0.0}));
  EXPECT_TRUE(kvtest::stored(4, "Failed to invert CORR structure"));
  EXPECT_TRUE(kvtest::stored(3, "Negative Definite CORG structure modified"));
  EXPECT_TRUE(kvtest::stored(2, "Model may not converge to best solution"));
  const Dense v = general(f.gam, 3);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().inverse(), 3), kvtest::chol_inverse(v)),
            1e-8 * kvtest::maxabs(kvtest::chol_inverse(v)));
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-10);
}

TEST_F(CorTest, GeneralCorrelationShrinkStopsAfterTenAttempts) {
  // With this sign pattern the common size would have to fall below 0.5, but ten shrinks only
  // bring it to about 0.895.
  Former f(5, 3, {0.99, 0.99, -0.99}, false);
  EXPECT_EQ(f.run(2), 1005);
  double x = 0.99;
  // Repeated multiplication follows the step-by-step shrinking, so the rounding agrees and the
  // values can be compared exactly. The parameters stay shrunk although the run fails.
  for (int i = 0; i < 10; ++i) x *= kv::sp(0.99f);
  EXPECT_EQ(f.gam, (std::vector<double>{x, x, -x}));

  // A correlation beyond 1 after shrinking ends at once.
  Former g(5, 3, {1.5, 0.2, 0.1}, false);
  EXPECT_EQ(g.run(2), 1005);
  // Just one factor has been applied: 1.5 * 0.99 = 1.485 is still beyond 1.
  EXPECT_EQ(g.gam[0], 1.5 * kv::sp(0.99f));
}

TEST_F(CorTest, ParameterCountFittingNoShapeFails) {
  // q = 5: CORG 10, CORB 4, CORU 1 correlations; 3 fits none.
  Former f(5, 5, {0.1, 0.1, 0.1}, false);
  // This is the same status as for a matrix that cannot be inverted, so the number alone does not
  // tell the two apart.
  EXPECT_EQ(f.run(), 1005);
}

}  // namespace
