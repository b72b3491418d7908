// FA and FACV components: the matrix, inverse, log-determinant and traces
// against C = L L' + Psi (unit diagonal, scaled by the variances, for FA)
// and G = L L' + Psi built here; the factor limits and the forms of the
// starting values in the first iteration; the correlation bound; the room
// kept after the matrix for the loadings when k > (n-1)/2; and that no
// parameter beyond the component's own is touched.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "covmodels/fa.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/structures.h"
#include "vsf_fixture.h"

namespace {

using kvtest::Dense;
using vsftest::Former;
namespace units = kv::units;

// FA: V = S C S with C = L L' off the diagonal and 1 on it; FACV: L L' + Psi.
Dense fa_dense(const std::vector<double>& t, int n, int k, bool facv) {
  Dense c(n);
  for (int f = 0; f < k; ++f)
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) c(i, j) += t[size_t(f * n + i - 1)] * t[size_t(f * n + j - 1)];
  for (int i = 1; i <= n; ++i) c(i, i) = facv ? c(i, i) + t[size_t(n * k + i - 1)] : 1.0;
  if (!facv) {
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
        c(i, j) *= std::sqrt(t[size_t(n * k + i - 1)] * t[size_t(n * k + j - 1)]);
  }
  return c;
}

double dlogdet(std::vector<double> t, int q, int n, int k, bool facv) {
  const double h = 1e-6;
  t[size_t(q - 1)] += h;
  const double up = kvtest::chol_logdet(fa_dense(t, n, k, facv));
  t[size_t(q - 1)] -= 2 * h;
  return (up - kvtest::chol_logdet(fa_dense(t, n, k, facv))) / (2 * h);
}

class FaModels : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing};
};

const std::vector<double> kTwoFactors = {0.5,  0.3, -0.4, 0.6, 0.2, -0.3,
                                         0.1, 0.25, 2.0,  1.5, 0.8, 1.2};

TEST_F(FaModels, MatrixInverseLogDetAndTraces) {
  for (int code : {10, 13}) {
    const bool facv = code == 13;
    Former f(code, 4, kTwoFactors, false);
    f.entry().option() = 2;
    f.entry().fatype() = 1;
    ASSERT_EQ(f.run(2), 0) << code;
    EXPECT_EQ(f.gam, kTwoFactors);
    const Dense v = fa_dense(kTwoFactors, 4, 2, facv);
    // Rows of the component through its handle (FA rows are scaled to V).
    EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().matrix(), 4), v), 1e-14) << code;
    EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().inverse(), 4), kvtest::chol_inverse(v)), 1e-12)
        << code;
    EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-12) << code;
    for (int q = 1; q <= 12; ++q)
      EXPECT_NEAR(f.trace[size_t(q - 1)], dlogdet(kTwoFactors, q, 4, 2, facv), 1e-7)
          << code << " " << q;
    EXPECT_EQ(f.entry().ncorr(), facv ? 12 : 8);
    EXPECT_EQ(f.param(3).matrix().kind(), 1000 * code + 3);
    if (facv) {
      EXPECT_EQ(f.param(10).matrix().kind(), 102);
      EXPECT_EQ(f.param(10).inverse().kind(), 1003);
    }
    EXPECT_EQ(f.a.fa_count, 1);
  }
}

TEST_F(FaModels, LoadingsLiveInTheRoomAfterTheMatrix) {
  // Three factors on four traits (word 8 set): n(k+1) = 16 values, more
  // than the K = 10 after the matrix in the plain layout.  The blocks,
  // from the top: standard deviations, reciprocals, 16 values, C, C^-1.
  std::vector<double> par(16, 0.0);
  for (int q = 0; q < 12; ++q) par[size_t(q)] = 0.1 * ((q % 5) - 2);
  for (int i = 0; i < 4; ++i) par[size_t(12 + i)] = 1.0 + i;
  Former f(10, 4, par, false);
  f.entry().option() = 3;
  f.entry().fatype() = 1;
  ASSERT_EQ(f.run(1), 0);
  EXPECT_EQ(f.entry().option(), 3);
  EXPECT_EQ(f.a.fa_count, 3);
  const int64_t top = int64_t(f.w.size());
  const kv::RealView w = f.W();
  for (int i = 1; i <= 4; ++i) {
    EXPECT_DOUBLE_EQ(w(top - 4 + i), std::sqrt(par[size_t(11 + i)]));
    EXPECT_DOUBLE_EQ(w(top - 8 + i), 1.0 / std::sqrt(par[size_t(11 + i)]));
  }
  const int64_t c = f.comp().matrix().position();
  EXPECT_EQ(c, top - 8 - 16 - 10 + 1);
  EXPECT_EQ(f.comp().inverse().position(), c - 10);
  for (int q = 1; q <= 16; ++q) EXPECT_EQ(w(c + 10 + q - 1), f.gam[size_t(q - 1)]) << q;
  EXPECT_EQ(f.a.avail, top - 8 - 16 - 20);
  const Dense v = fa_dense(f.gam, 4, 3, false);
  EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().matrix(), 4), v), 1e-14);

  // FACV keeps K + 1 when that is more.
  Former g(13, 5, std::vector<double>(10, 0.5), false);
  g.entry().option() = 1;
  g.entry().fatype() = 1;
  ASSERT_EQ(g.run(2), 0);
  const int64_t gtop = int64_t(g.w.size());
  EXPECT_EQ(g.comp().matrix().position(), gtop - 2 * 15);
  EXPECT_EQ(g.comp().inverse().position(), gtop - 3 * 15);
  EXPECT_EQ(g.a.avail, gtop - 3 * 15 - 1);
}

TEST_F(FaModels, FactorLimits) {
  // n = 4, word 6 = 3: a covariance matrix (word 8 clear) allows one factor.
  const Dense v0 = kvtest::random_spd(4, 0.0, 4);
  Former f(10, 4, kvtest::pack(v0), false);
  f.entry().option() = 3;
  ASSERT_EQ(f.run(1), 0);
  EXPECT_EQ(f.entry().option(), 1);
  EXPECT_EQ(f.entry().npar(), 8);
  EXPECT_EQ(f.a.fa_count, 0);
  for (int q = 9; q <= 10; ++q) {
    EXPECT_EQ(f.gam[size_t(q - 1)], 0.0);
    EXPECT_EQ(f.codes[size_t(q - 1)], 4);
    EXPECT_EQ(f.ptype[size_t(q - 1)], 6);
  }
  // The variances are the diagonal of V0.
  for (int i = 1; i <= 4; ++i) EXPECT_DOUBLE_EQ(f.gam[size_t(3 + i)], v0(i, i));

  // n = 2 with word 8 clear: no factor, a diagonal matrix.
  Former d(13, 2, {2.0, 0.5, 3.0}, false);
  ASSERT_EQ(d.run(1), 0);
  EXPECT_EQ(d.entry().option(), 0);
  EXPECT_EQ(d.entry().npar(), 2);
  EXPECT_EQ(d.gam, (std::vector<double>{2.0, 3.0, 0.0}));
  EXPECT_EQ(d.codes[2], 4);
  EXPECT_NEAR(d.logdet[0], std::log(6.0), 1e-14);

  // Too few parameters to hold the variances.
  Former few(10, 4, {1, 1, 1}, false);
  few.entry().fatype() = 1;
  EXPECT_EQ(few.run(1), 1010);
  // A covariance count other than K.
  Former count(10, 4, std::vector<double>(9, 1.0), false);
  EXPECT_EQ(count.run(1), 1010);
  // A covariance diagonal of zero.
  Former zero(10, 3, {1, 0.1, 0, 0.1, 0.1, 1}, false);
  EXPECT_EQ(zero.run(1), 1010);
}

TEST_F(FaModels, StartingLoadingsFromACovariance) {
  // No correlations: every first-factor loading is sqrt(0.001), positive.
  for (int code : {10, 13}) {
    Former f(code, 3, {4, 0, 9, 0, 0, 1}, false);
    f.entry().option() = 1;
    ASSERT_EQ(f.run(1), 0);
    const double s[3] = {2, 3, 1};
    for (int i = 0; i < 3; ++i) {
      const double lam = std::sqrt(0.001) * (code == 13 ? s[i] : 1.0);
      EXPECT_NEAR(f.gam[size_t(i)], lam, 1e-15) << code;
      EXPECT_EQ(f.ptype[size_t(i)], 0);
      const double var = code == 13 ? s[i] * s[i] * (1 - 0.001) : s[i] * s[i];
      EXPECT_NEAR(f.gam[size_t(3 + i)], var, 1e-14) << code;
      EXPECT_EQ(f.ptype[size_t(3 + i)], 1);
    }
  }
  // Correlations of opposite sign take the sign of the leading trait's.
  Former g(10, 3, {1, 0.6, 1, -0.5, -0.4, 1}, false);
  g.entry().option() = 1;
  ASSERT_EQ(g.run(1), 0);
  EXPECT_GT(g.gam[0], 0.0);
  EXPECT_GT(g.gam[1], 0.0);
  EXPECT_LT(g.gam[2], 0.0);
}

TEST_F(FaModels, PaddedFactorValuesMoveIntoPlace) {
  // One factor of five traits padded with zeros to K = 15, fitted with two.
  std::vector<double> par(15, 0.0);
  for (int i = 0; i < 5; ++i) {
    par[size_t(i)] = 0.3 + 0.1 * i;
    par[size_t(5 + i)] = 1.0 + i;
  }
  Former f(10, 5, par, false);
  f.entry().option() = 2;
  ASSERT_EQ(f.run(1), 0);
  EXPECT_EQ(f.entry().npar(), 15);
  EXPECT_NE(f.entry().fatype(), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(f.gam[size_t(i)], 0.3 + 0.1 * i);
    EXPECT_DOUBLE_EQ(f.gam[size_t(5 + i)], kv::sp(0.01f));
    EXPECT_DOUBLE_EQ(f.gam[size_t(10 + i)], 1.0 + i);
  }
}

TEST_F(FaModels, NothingBeyondTheComponentsParameters) {
  // Factor layout with p = 9 < K = 10: slot 9 is fixed at 0; the parameter
  // after the component (slot 10 of the vector) is not touched.
  std::vector<double> par = {0.5, 0.3, 0.4, 0.6, 2, 1.5, 0.8, 1.2, 0.7, 0.9};
  Former f(10, 4, par, false);
  f.entry().npar() = 9;
  f.entry().option() = 1;
  f.entry().fatype() = 1;
  f.codes[9] = 3;
  f.ptype[9] = 5;
  ASSERT_EQ(f.run(1), 0);
  EXPECT_EQ(f.entry().npar(), 8);
  EXPECT_EQ(f.gam[8], 0.0);
  EXPECT_EQ(f.codes[8], 4);
  EXPECT_EQ(f.gam[9], 0.9);
  EXPECT_EQ(f.codes[9], 3);
  EXPECT_EQ(f.ptype[9], 5);

  // Padded values (slot K = 0) with word 8 set and three factors asked for:
  // only one factor's values fit in the K = 10 parameters.
  std::vector<double> pad = {0.5, 0.3, 0.4, 0.6, 2, 1.5, 0.8, 1.2, 0, 0, 0.7, 0.9};
  Former g(10, 4, pad, false);
  g.entry().npar() = 10;
  g.entry().option() = 3;
  g.entry().fatype() = 1;
  ASSERT_EQ(g.run(1), 0);
  EXPECT_EQ(g.entry().option(), 1);
  EXPECT_EQ(g.entry().npar(), 8);
  EXPECT_EQ((std::vector<double>(g.gam.begin(), g.gam.begin() + 8)),
            (std::vector<double>(pad.begin(), pad.begin() + 8)));
  EXPECT_EQ(g.gam[10], 0.7);
  EXPECT_EQ(g.gam[11], 0.9);
  EXPECT_EQ(g.codes[10], 1);
  EXPECT_LT(kvtest::maxdiff(g.rows(g.comp().matrix(), 4), fa_dense(g.gam, 4, 1, false)), 1e-14);
}

TEST_F(FaModels, CorrelationBound) {
  // Trait 1 has sqrt(0.1) on factor 1 and 0.99 on factor 2: bounded to
  // sqrt(0.999 - 0.1) (single precision) with code 7; coded F it stays.
  const double l1 = std::sqrt(0.1);
  for (int code : {1, 4}) {
    Former f(10, 3, {l1, 0.2, 0.3, 0.99, 0.1, 0.2, 1, 1, 1}, false);
    f.entry().option() = 2;
    f.entry().fatype() = 1;
    f.codes[3] = code;
    ASSERT_EQ(f.run(2), 0);
    if (code == 1) {
      EXPECT_DOUBLE_EQ(f.gam[3], std::sqrt(std::fabs(kv::sp(0.999f) - l1 * l1)));
      EXPECT_EQ(f.codes[3], 7);
    } else {
      EXPECT_EQ(f.gam[3], 0.99);
      EXPECT_EQ(f.codes[3], 4);
    }
    EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().matrix(), 3), fa_dense(f.gam, 3, 2, false)), 1e-14);
  }
  // A negative loading keeps its sign.
  Former g(10, 3, {l1, 0.2, 0.3, -0.99, 0.1, 0.2, 1, 1, 1}, false);
  g.entry().option() = 2;
  g.entry().fatype() = 1;
  ASSERT_EQ(g.run(2), 0);
  EXPECT_LT(g.gam[3], -0.9);
}

TEST_F(FaModels, Failures) {
  // An FA variance below 1e-8.
  Former f(10, 3, {0.1, 0.2, 0.3, 1, 5e-9, 1}, false);
  f.entry().option() = 1;
  f.entry().fatype() = 1;
  EXPECT_EQ(f.run(2), 1010);
  // A singular FACV matrix: rank one, no specific variance.
  Former g(13, 3, {0.5, 0.2, 0.1, 0, 0, 0}, false);
  g.entry().option() = 1;
  g.entry().fatype() = 1;
  EXPECT_EQ(g.run(2), 1102);
  // No room.
  Former h(13, 3, {0.5, 0.2, 0.1, 1, 1, 1}, false, 30);
  h.entry().option() = 1;
  h.entry().fatype() = 1;
  EXPECT_EQ(h.run(2), 6);
  // Order 1: an identity scaled by the variance.
  Former one(10, 1, {0.3, 2.5}, false);
  ASSERT_EQ(one.run(1), 0);
  EXPECT_EQ(one.entry().model(), 0);
  EXPECT_EQ(one.entry().first(), 2);
  EXPECT_NEAR(one.logdet[0], std::log(2.5), 1e-15);
}

}  // namespace
