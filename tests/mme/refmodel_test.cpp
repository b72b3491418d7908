// Internal consistency of the dense reference mixed model: every quantity
// is checked against a second, independent way of getting it.
#include "support/refmodel.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/kvconst.h"

namespace {

using kvref::Canned;
using kvref::Mat;

double rel(double a, double b) { return std::fabs(a - b) / std::max(1.0, std::fabs(b)); }

class EveryModel : public ::testing::TestWithParam<Canned> {};

// log|C| + log|R| + log|G| + y'Py (MME) against log|V| + log|X'V^-1 X| +
// y'Py (projection); and y'Py both ways.
TEST_P(EveryModel, LogLikelihoodTwoWaysAgree) {
  const kvref::Model m = kvref::canned(GetParam());
  const kvref::Fit f = kvref::fit(m);
  ASSERT_TRUE(std::isfinite(f.loglik));
  EXPECT_LT(rel(f.ypy, f.ypy_projection), 1e-10);
  EXPECT_LT(rel(f.loglik, f.loglik_projection), 1e-10) << f.loglik << " " << f.loglik_projection;
  EXPECT_LT(rel(kvref::loglik(m, m.theta), f.loglik), 1e-13);
}

// Closed-form score against central differences of the log-likelihood, and
// each dV/dtheta against differences of V.
TEST_P(EveryModel, ScoreAndDerivativesMatchFiniteDifferences) {
  const kvref::Model m = kvref::canned(GetParam());
  const kvref::Fit f = kvref::fit(m);
  const double h = 1e-5;
  for (int k = 1; k <= m.nparams(); ++k) {
    const double fd = kvref::loglik_fd(m, k, h);
    EXPECT_NEAR(f.score[size_t(k - 1)], fd, 1e-6 * (1.0 + std::fabs(fd))) << "parameter " << k;
    std::vector<double> up = m.theta, dn = m.theta;
    up[size_t(k - 1)] += h;
    dn[size_t(k - 1)] -= h;
    const Mat dv = kvref::scaled(kvref::fit(m, up).v - kvref::fit(m, dn).v, 0.5 / h);
    EXPECT_LT(kvref::maxabs_diff(f.dv[size_t(k - 1)], dv), 1e-7) << "parameter " << k;
  }
}

// Solutions against GLS and BLUP from V (b = (X'V^-1X)^-1 X'V^-1 y,
// u = G Z'P y), C C^-1 = I, and P from the MME (R^-1 - R^-1 W C^-1 W'R^-1)
// against P from V.
TEST_P(EveryModel, SolutionsAndProjectionAgreeWithMarginalForm) {
  const kvref::Model m = kvref::canned(GetParam());
  const kvref::Fit f = kvref::fit(m);
  const std::vector<int> pres = m.present();
  const int p = m.p(), n = int(pres.size());
  const Mat x = kvref::select_rows(m.x, pres);
  const Mat y = Mat::column(f.y);

  const Mat vx = f.vinv * x;
  const Mat b = kvref::inverse_spd(kvref::transpose(x) * vx) * kvref::transpose(vx) * y;
  Mat zgzpy(0, 1);
  std::vector<double> u;
  for (const kvref::RandomTerm& t : m.terms) {
    const Mat z = kvref::select_rows(t.z, pres);
    const Mat ut = t.g.matrix(m.theta) * kvref::transpose(z) * f.p * y;
    u.insert(u.end(), ut.v.begin(), ut.v.end());
  }
  for (int j = 1; j <= p; ++j) EXPECT_NEAR(f.sol[size_t(j - 1)], b(j, 1), 1e-10) << j;
  for (size_t j = 0; j < u.size(); ++j) EXPECT_NEAR(f.sol[size_t(p) + j], u[j], 1e-10) << j;

  EXPECT_LT(kvref::maxabs_diff(f.c * f.cinv, Mat::identity(f.c.rows)), 1e-10);

  const Mat rw = f.rinv * f.xz;
  const Mat pm = f.rinv - rw * f.cinv * kvref::transpose(rw);
  EXPECT_LT(kvref::maxabs_diff(pm, f.p), 1e-10);
  EXPECT_LT(kvref::maxabs(f.p * x), 1e-10);
  EXPECT_LT(kvref::maxabs_diff(f.p * f.v * f.p, f.p), 1e-10);

  // The augmented matrix: (1,1) is y'R^-1 y, column 1 the right-hand side,
  // the rest C.
  EXPECT_EQ(f.m.rows, m.neq());
  const Mat yry = kvref::transpose(y) * f.rinv * y;
  EXPECT_NEAR(f.m(1, 1), yry(1, 1), 1e-12 * yry(1, 1));
  for (int i = 2; i <= m.neq(); ++i) {
    EXPECT_NEAR(f.m(i, 1), f.rhs[size_t(i - 2)], 1e-12);
    for (int j = 2; j <= m.neq(); ++j) ASSERT_NEAR(f.m(i, j), f.c(i - 1, j - 1), 1e-12);
  }

  // Working variables and W'PW.
  ASSERT_EQ(f.wv.rows, n);
  for (int k = 1; k <= m.nparams(); ++k) {
    const Mat q = f.dv[size_t(k - 1)] * f.p * y;
    for (int i = 1; i <= n; ++i) ASSERT_NEAR(f.wv(i, k), q(i, 1), 1e-12);
  }
  const Mat pw = pm * f.wv;
  EXPECT_LT(kvref::maxabs_diff(kvref::transpose(f.wv) * pw, f.wpw),
            1e-9 * (1.0 + kvref::maxabs(f.wpw)));
}

// Design rows reproduce X and Z in the equation numbering.
TEST_P(EveryModel, DesignRowsFollowTheEquationNumbering) {
  const kvref::Model m = kvref::canned(GetParam());
  Mat full(m.nrec(), m.neq());
  for (int r = 1; r <= m.nrec(); ++r) {
    const auto row = m.design_row(r);
    ASSERT_EQ(row.front().first, 1);
    EXPECT_EQ(row.front().second, m.y[size_t(r - 1)]);
    for (size_t k = 1; k < row.size(); ++k) {
      ASSERT_GT(row[k].first, row[k - 1].first);
      full(r, row[k].first) = row[k].second;
    }
  }
  for (int r = 1; r <= m.nrec(); ++r) {
    for (int j = 1; j <= m.p(); ++j) ASSERT_EQ(full(r, 1 + j), m.x(r, j));
    for (size_t t = 0; t < m.terms.size(); ++t)
      for (int j = 1; j <= m.terms[t].z.cols; ++j)
        ASSERT_EQ(full(r, m.term_first_eq(int(t) + 1) + j - 1), m.terms[t].z(r, j));
  }
}

INSTANTIATE_TEST_SUITE_P(Canned, EveryModel, ::testing::ValuesIn(kvref::all_canned()),
                         [](const auto& info) {
                           return std::string(kvref::canned_name(info.param));
                         });

// Henderson's rules on a pedigree with known closed forms: full sibs 3 and 4
// (A = 0.5), their offspring 5 (F = A(3,4)/2 = 0.25), a half-known animal 6.
TEST(RefModelPedigree, RelationshipMatchesClosedForms) {
  const std::vector<kvref::Animal> ped = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {1, 0}};
  const Mat a = kvref::relationship(ped);
  EXPECT_DOUBLE_EQ(a(3, 4), 0.5);
  EXPECT_DOUBLE_EQ(a(3, 1), 0.5);
  EXPECT_DOUBLE_EQ(a(5, 5), 1.25);
  EXPECT_DOUBLE_EQ(a(5, 1), 0.5);
  EXPECT_DOUBLE_EQ(a(5, 3), 0.75);
  EXPECT_DOUBLE_EQ(a(6, 1), 0.5);
  EXPECT_DOUBLE_EQ(a(6, 2), 0.0);
  EXPECT_DOUBLE_EQ(a(6, 5), 0.25);
  EXPECT_DOUBLE_EQ(kvref::inbreeding(a)[4], 0.25);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) EXPECT_EQ(a(i, j), a(j, i));
  EXPECT_TRUE(std::isfinite(kvref::logdet_spd(a)));
}

TEST(RefModelPedigree, RandomPedigreeHasInbredAnimalsAndParentsFirst) {
  const auto ped = kvref::random_pedigree(30, 6, 5);
  for (int i = 1; i <= 30; ++i) {
    EXPECT_LT(ped[size_t(i - 1)].sire, i);
    EXPECT_LT(ped[size_t(i - 1)].dam, i);
  }
  const Mat a = kvref::relationship(ped);
  int inbred = 0;
  for (double f : kvref::inbreeding(a)) inbred += f > 0.0;
  EXPECT_GT(inbred, 0);
  const Mat ai = kvref::inverse_spd(a);
  EXPECT_LT(kvref::maxabs_diff(a * ai, Mat::identity(30)), 1e-10);
}

// The multivariate models drop the missing records, including a unit with
// both traits missing.
TEST(RefModelMissing, BivariateModelsLeaveOutMissingRecords) {
  for (Canned c : {Canned::bivariate_us, Canned::bivariate_ped}) {
    const kvref::Model m = kvref::canned(c);
    int units_both = 0, units_one = 0;
    for (int u = 1; u <= m.nrec() / 2; ++u) {
      const int miss =
          (m.y[size_t(2 * u - 2)] == kv::kMissing) + (m.y[size_t(2 * u - 1)] == kv::kMissing);
      units_both += miss == 2;
      units_one += miss == 1;
    }
    EXPECT_EQ(units_both, 1);
    EXPECT_GT(units_one, 0);
    const kvref::Fit f = kvref::fit(m);
    EXPECT_EQ(f.rinv.rows, m.nrec() - 2 * units_both - units_one);
  }
}

}  // namespace

namespace {

// XFA component: derivatives against differences of the matrix, and with a
// zero specific variance (G singular) only the marginal quantities, whose
// scores still match differences of the projection log-likelihood.
TEST(ReferenceXfa, DerivativesAndSingularG) {
  using kvref::Component;
  using kvref::Structure;
  // Two zero psi and one factor: G has rank 2.
  const Component x = Component::xfa(3, 1, 1);
  std::vector<double> th{0.5, 0.0, 0.0, 0.9, -0.4, 0.3};
  for (int k = 1; k <= 6; ++k) {
    std::vector<double> up = th, dn = th;
    up[size_t(k - 1)] += 1e-4;
    dn[size_t(k - 1)] -= 1e-4;
    const Mat fd = kvref::scaled(x.matrix(up) - x.matrix(dn), 1.0 / 2e-4);
    EXPECT_LT(kvref::maxabs_diff(x.derivative(th, k), fd), 1e-10) << "parameter " << k;
  }
  kvref::Rng rng(4);
  kvref::Model m;
  const int nrec = 40;
  m.x = kvref::random_fixed(nrec, 2, rng);
  m.terms.push_back({kvref::random_factor(nrec, 12, rng), Structure{0, {x, Component::identity(4)}}, "xfa"});
  th.push_back(0.6);
  m.theta = th;
  m.r = Structure{7, {Component::identity(nrec)}};
  m.y = kvref::random_response(m.x, rng);
  const kvref::Fit f = kvref::fit(m);
  EXPECT_TRUE(std::isnan(f.loglik));
  EXPECT_TRUE(f.sol.empty());
  EXPECT_TRUE(std::isfinite(f.loglik_projection));
  for (int k = 1; k <= m.nparams(); ++k) {
    const double fd = kvref::loglik_fd(m, k, 1e-5);
    EXPECT_NEAR(f.score[size_t(k - 1)], fd, 1e-6 * (1.0 + std::fabs(fd))) << "parameter " << k;
  }
}

}  // namespace
