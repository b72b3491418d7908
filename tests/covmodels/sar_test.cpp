// SAR components formed by zkvvsf, against references computed here: the
// autocovariances of the AR process with repeated roots from its moving-
// average weights, dense Cholesky inverses and log-determinants, and central
// finite differences of the reference for every derivative.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "covmodels/zkvvsf.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "support/structures.h"
#include "vsf_fixture.h"

namespace {

using kvtest::Dense;
using vsftest::Former;

// AR coefficients of (1 - rho/2 B)^2, or of (1 - rho1 B)(1 - rho2 B)^2.
std::vector<double> sar_phi(const std::vector<double>& rho) {
  if (rho.size() == 1) return {rho[0], -rho[0] * rho[0] / 4.0};
  const double r1 = rho[0], r2 = rho[1];
  return {r1 + 2.0 * r2, -r2 * (r2 + 2.0 * r1), r1 * r2 * r2};
}

// V of q levels: autocovariances gamma_h = sum_k psi_k psi_{k+h} of the
// process with unit innovations (psi its moving-average weights), divided
// by gamma_0 in the correlation form.
Dense reference(const std::vector<double>& rho, int q, bool corr) {
  const std::vector<double> phi = sar_phi(rho);
  const int m = 4000;
  std::vector<double> psi(size_t(m), 0.0);
  psi[0] = 1.0;
  for (int k = 1; k < m; ++k)
    for (size_t l = 1; l <= phi.size() && int(l) <= k; ++l)
      psi[size_t(k)] += phi[l - 1] * psi[size_t(k) - l];
  std::vector<double> g(size_t(q), 0.0);
  for (int h = 0; h < q; ++h)
    for (int k = 0; k + h < m; ++k) g[size_t(h)] += psi[size_t(k)] * psi[size_t(k + h)];
  Dense v(q);
  for (int i = 1; i <= q; ++i)
    for (int j = 1; j <= q; ++j) v(i, j) = g[size_t(std::abs(i - j))] / (corr ? g[0] : 1.0);
  return v;
}

Dense reference_derivative(std::vector<double> rho, int k, int q, bool corr) {
  const double h = 1e-6;
  std::vector<double> up = rho, down = rho;
  up[size_t(k)] += h;
  down[size_t(k)] -= h;
  return kvtest::scaled(kvtest::add(reference(up, q, corr), reference(down, q, corr), -1.0),
                        0.5 / h);
}

double trace_of(const Dense& a) {
  double s = 0.0;
  for (int i = 1; i <= a.n; ++i) s += a(i, i);
  return s;
}

void expect_sar(Former& f, int q, bool corr) {
  const std::vector<double> rho = f.gam;
  const Dense v = reference(rho, q, corr);
  const Dense vi = kvtest::chol_inverse(v);
  const double tol = 1e-10 * kvtest::maxabs(v);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), q), v), tol);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().inverse(), q), vi), 1e-9 * kvtest::maxabs(vi));
  EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().inverse(), q), vi), 1e-9 * kvtest::maxabs(vi));
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-9);
  for (int k = 0; k < int(rho.size()); ++k) {
    SCOPED_TRACE("parameter " + std::to_string(k + 1));
    const Dense dv = reference_derivative(rho, k, q, corr);
    const Dense sand = kvtest::multiply(kvtest::multiply(vi, dv), vi);
    EXPECT_LT(kvtest::maxdiff(f.read(f.param(k + 1).matrix(), q), dv), 1e-7 * std::max(1.0, kvtest::maxabs(dv)));
    EXPECT_LT(kvtest::maxdiff(f.read(f.param(k + 1).inverse(), q), sand),
              1e-7 * std::max(1.0, kvtest::maxabs(sand)));
    EXPECT_NEAR(f.trace[size_t(k)], trace_of(kvtest::multiply(vi, dv)), 1e-7);
    EXPECT_EQ(f.ptype[size_t(k)], 3);
  }
}

class SarTest : public ::testing::Test {
 protected:
  void SetUp() override { zkvcormsg("", 0); }
  void TearDown() override { zkvcormsg("", 0); }
};

TEST_F(SarTest, OneParameterInBothForms) {
  for (const int q : {3, 4, 7}) {
    for (const double rho : {0.6, -0.45, 0.95}) {
      for (const bool corr : {true, false}) {
        SCOPED_TRACE("q " + std::to_string(q) + " rho " + std::to_string(rho) +
                     (corr ? " correlation" : " covariance"));
        Former f(14, q, {rho}, corr);
        ASSERT_EQ(f.run(), 0);
        EXPECT_EQ(f.gam[0], rho);
        EXPECT_EQ(f.comp().inverse().kind(), 4);
        expect_sar(f, q, corr);
      }
    }
  }
}

TEST_F(SarTest, TwoParametersInTheCorrelationForm) {
  for (const int q : {4, 5, 8}) {
    for (const std::vector<double>& rho :
         {std::vector<double>{0.5, 0.3}, std::vector<double>{-0.3, 0.6}, std::vector<double>{0.7, -0.4}}) {
      SCOPED_TRACE("q " + std::to_string(q) + " rho " + std::to_string(rho[0]) + ", " +
                   std::to_string(rho[1]));
      Former f(14, q, rho, true);
      ASSERT_EQ(f.run(), 0);
      EXPECT_EQ(f.gam, rho);
      EXPECT_EQ(f.comp().inverse().kind(), 5);
      expect_sar(f, q, true);
    }
  }
}

TEST_F(SarTest, BoundsAreWrittenBack) {
  // One parameter beyond 0.995 is divided by |rho| + 0.01.
  Former f(14, 5, {1.0}, true);
  ASSERT_EQ(f.run(), 0);
  EXPECT_DOUBLE_EQ(f.gam[0], 1.0 / (1.0 + kv::sp(0.01f)));
  expect_sar(f, 5, true);

  // Two equal parameters: the second is pulled to 0.98 of itself.
  Former g(14, 5, {0.5, 0.5}, true);
  ASSERT_EQ(g.run(), 0);
  EXPECT_EQ(g.gam[0], 0.5);
  EXPECT_EQ(g.gam[1], 0.5 * kv::sp(0.98f));
  EXPECT_NEAR(g.gam[1], 0.49, 1e-8);
  expect_sar(g, 5, true);
}

TEST_F(SarTest, ZeroIsTheIdentityInTheCovarianceForm) {
  Former f(14, 4, {0.0}, false);
  ASSERT_EQ(f.run(), 0);
  EXPECT_EQ(kvtest::maxdiff(f.read(f.comp().matrix(), 4), Dense::identity(4)), 0.0);
  EXPECT_EQ(f.logdet[0], 0.0);
}

// Too small a dimension: an AR1 with the first parameter.
TEST_F(SarTest, SmallDimensionsFallBackToAR1) {
  Former f(14, 2, {0.4}, true);
  ASSERT_EQ(f.run(), 0);
  EXPECT_EQ(f.entry().model(), 1);
  EXPECT_EQ(f.entry().npar(), 1);
  const Dense v = f.read(f.comp().matrix(), 2);
  EXPECT_DOUBLE_EQ(v(1, 2), 0.4);

  Former g(14, 3, {0.4, 0.2}, true);
  ASSERT_EQ(g.run(), 0);
  EXPECT_EQ(g.entry().model(), 1);
  EXPECT_EQ(g.entry().npar(), 1);
  EXPECT_EQ(g.codes[1], 4);  // the second parameter is held
  const Dense w = g.read(g.comp().matrix(), 3);
  EXPECT_DOUBLE_EQ(w(1, 3), 0.16);

  // With a variance after the correlations the entry keeps its parameters.
  Former h(14, 3, {0.4, 0.2, 1.5}, true);
  h.entry().scalep() = 3;
  for (int iter = 1; iter <= 2; ++iter) {
    ASSERT_EQ(h.run(iter), 0);
    EXPECT_EQ(h.entry().model(), 14);
    EXPECT_EQ(h.entry().npar(), 3);
    EXPECT_EQ(h.codes[1], 4);
    EXPECT_DOUBLE_EQ(h.trace[2], 3.0 / 1.5);
    EXPECT_NEAR(h.logdet[0], kvtest::chol_logdet(kvtest::scaled(h.read(h.comp().matrix(), 3), 1.5)),
                1e-12);
    const Dense r = h.rows(h.comp().matrix(), 3);
    EXPECT_NEAR(r(1, 3), 0.16 * 1.5, 1e-14);
  }
}

}  // namespace
