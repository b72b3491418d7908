// XFA components: G = [[L L' + Psi, L], [L', I]] against the matrix built
// here, G H = I and log|G| = sum ln psi_i by dense Cholesky; specific
// variances at zero; the rotation (orthogonal loading columns, L L' kept,
// the eigen failure flag honoured, its work area inside the room check);
// and the staged schedule followed over scripted iteration sequences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "covmodels/xfa.h"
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

Dense xfa_dense(const std::vector<double>& t, int p, int k) {
  Dense g(p + k);
  for (int i = 1; i <= p; ++i) {
    for (int j = 1; j <= p; ++j)
      for (int f = 1; f <= k; ++f) g(i, j) += t[size_t(p * f + i - 1)] * t[size_t(p * f + j - 1)];
    g(i, i) += t[size_t(i - 1)];
    for (int f = 1; f <= k; ++f) g(i, p + f) = g(p + f, i) = t[size_t(p * f + i - 1)];
  }
  for (int f = 1; f <= k; ++f) g(p + f, p + f) = 1.0;
  return g;
}

// Trait-block covariance L L' + Psi of the parameters.
Dense covariance(const std::vector<double>& t, int p, int k) {
  Dense v(p);
  const Dense g = xfa_dense(t, p, k);
  for (int i = 1; i <= p; ++i)
    for (int j = 1; j <= p; ++j) v(i, j) = g(i, j);
  return v;
}

std::vector<double> parameters(int p, int k) {
  std::vector<double> t;
  for (int i = 1; i <= p; ++i) t.push_back(0.3 + 0.2 * i);
  for (int f = 1; f <= k; ++f)
    for (int i = 1; i <= p; ++i) t.push_back(0.8 / f + 0.15 * ((i * (f + 2)) % 5) - 0.3);
  return t;
}

class Xfa : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing, kv::units::kLog};
  std::string messages() { return capture_.messages(kv::units::kListing); }
  // A component of p traits and k factors.
  static void prepare(Former& f, int k, int64_t stage = 0, int64_t penalty = 1) {
    f.entry().option() = k;
    f.xfa.assign(f.gam.size(), 0.0);
    f.stage = {stage, penalty, 0, 0};
  }
};

TEST_F(Xfa, AugmentedMatrixInverseAndLogDet) {
  const int p = 4, k = 2;
  const std::vector<double> t = parameters(p, k);
  Former f(15, p + k, t, false);
  prepare(f, k);
  ASSERT_EQ(f.run(2), 0);
  EXPECT_EQ(f.gam, t);
  const Dense g = xfa_dense(t, p, k);
  const Dense gs = f.read(f.comp().matrix(), p + k), h = f.read(f.comp().inverse(), p + k);
  EXPECT_LT(kvtest::maxdiff(gs, g), 1e-15);
  EXPECT_LT(kvtest::maxdiff(kvtest::multiply(gs, h), Dense::identity(p + k)), 1e-13);
  EXPECT_LT(kvtest::maxdiff(h, kvtest::chol_inverse(g)), 1e-12);
  double sum = 0.0;
  for (int i = 0; i < p; ++i) sum += std::log(t[size_t(i)]);
  EXPECT_NEAR(f.logdet[0], sum, 1e-14);
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(g), 1e-12);
  // The reciprocal vector (the traces): 1/psi, 0 for the loadings.
  for (int q = 1; q <= p * (k + 1); ++q)
    EXPECT_DOUBLE_EQ(f.trace[size_t(q - 1)], q <= p ? 1.0 / t[size_t(q - 1)] : 0.0);
  EXPECT_EQ(f.entry().coord(), 0);
  EXPECT_EQ(f.param(1).matrix().kind(), 101);
  EXPECT_EQ(f.param(1).inverse().kind(), 15001);
  EXPECT_EQ(f.param(1).inverse().scale(), p);
  EXPECT_EQ(f.param(9).matrix().kind(), 15009);
  EXPECT_EQ(f.param(9).matrix().scale(), p);
  EXPECT_EQ(f.a.avail, int64_t(f.w.size()) - 2 * 21);
  EXPECT_EQ(f.a.fa_count, 1);
}

TEST_F(Xfa, SpecificVariancesAtZero) {
  // psi_2 exactly 0 and psi_3 = 1e-13, both fixed so that they stay.
  const int p = 4, k = 1;
  std::vector<double> t = parameters(p, k);
  t[1] = 0.0;
  t[2] = 1e-13;
  Former f(15, p + k, t, false);
  prepare(f, k);
  f.codes[1] = f.codes[2] = 4;
  ASSERT_EQ(f.run(2), 0);
  EXPECT_EQ(f.entry().coord(), 2);
  for (int q : {2, 3}) {
    EXPECT_EQ(f.param(q).matrix().kind(), -1);
    EXPECT_EQ(f.param(q).inverse().kind(), -1);
  }
  EXPECT_EQ(f.trace[1], 0.0);
  EXPECT_DOUBLE_EQ(f.trace[2], 1e13);
  // The loading of trait 2 gets the plain form, the others the augmented.
  EXPECT_EQ(f.param(p + 2).matrix().scale(), -p);
  EXPECT_EQ(f.param(p + 3).matrix().scale(), p);
  const Dense h = f.read(f.comp().inverse(), p + k);
  EXPECT_EQ(h(2, 2), 0.0);
  EXPECT_EQ(h(5, 2), 0.0);
  EXPECT_DOUBLE_EQ(h(3, 3), 1e13);
  double sum = 0.0;
  for (int i : {0, 2, 3}) sum += std::log(t[size_t(i)]);
  EXPECT_NEAR(f.logdet[0], sum, 1e-13);
}

TEST_F(Xfa, FirstIterationCodes) {
  // One factor: no schedule.  psi_1 below 1e-6 * max |psi| is zeroed and
  // fixed; psi_3 coded Z likewise; a zero loading is fixed, one coded Z
  // zeroed and fixed.
  const int p = 4;
  Former f(15, p + 1, {4e-6, 2, 3, 5, 0.5, 0.0, 0.7, 0.8}, false);
  prepare(f, 1);
  f.codes[2] = 2;
  f.codes[7] = 2;
  ASSERT_EQ(f.run(1), 0);
  EXPECT_EQ(f.gam, (std::vector<double>{0, 2, 0, 5, 0.5, 0, 0.7, 0}));
  EXPECT_EQ(f.codes, (std::vector<int32_t>{4, 1, 4, 1, 1, 4, 1, 4}));
  EXPECT_EQ(f.ptype, (std::vector<int32_t>{1, 1, 1, 1, 6, 6, 6, 6}));
  EXPECT_EQ(f.entry().coordpos(), 0);
  EXPECT_EQ(f.a.fa_count, 0);

  // Failures: a parameter count other than p(k+1); word 5 equal to 1.
  Former g(15, 5, parameters(4, 1), false);
  prepare(g, 1);
  g.entry().npar() = 7;
  EXPECT_EQ(g.run(1), 1015);
  Former h(15, 2, {1.0, 0.5}, false);
  prepare(h, 1);
  h.entry().scalep() = 2;
  EXPECT_EQ(h.run(2), 1015);
  // Dimension 1: an identity.
  Former one(15, 1, {2.0}, false);
  prepare(one, 0);
  ASSERT_EQ(one.run(1), 0);
  EXPECT_EQ(one.entry().model(), 0);
}

TEST_F(Xfa, RotationMakesLoadingColumnsOrthogonal) {
  // Stage iteration 0 <= 2k + 5: the rotation is fixed at once.
  const int p = 5, k = 2;
  const std::vector<double> t = parameters(p, k);
  Former f(15, p + k, t, false);
  prepare(f, k, 0, 1);
  ASSERT_EQ(f.run(1), 0);
  EXPECT_EQ(f.entry().coordpos(), 1);
  EXPECT_EQ(f.stage[1], 6);
  EXPECT_EQ(f.codes[size_t(p)], 4);  // loading (1, 1): k(k-1)/2 = 1 fixed
  EXPECT_NE(messages().find("XFA model fitted with rotation."), std::string::npos);
  double cross = 0.0, norm = 0.0;
  for (int i = 0; i < p; ++i) {
    cross += f.gam[size_t(p + i)] * f.gam[size_t(2 * p + i)];
    norm += f.gam[size_t(p + i)] * f.gam[size_t(p + i)];
  }
  EXPECT_LT(std::fabs(cross), 1e-6 * norm);
  EXPECT_LT(kvtest::maxdiff(covariance(f.gam, p, k), covariance(t, p, k)), 1e-6);
  // Columns dominated by their diagonal, with a positive diagonal: the
  // first loading column keeps the sign of the largest component.
  EXPECT_GT(f.gam[size_t(p)], 0.0);
  // G and H follow the rotated loadings.
  const Dense g = xfa_dense(f.gam, p, k);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), p + k), g), 1e-15);
  EXPECT_LT(kvtest::maxdiff(kvtest::multiply(g, f.read(f.comp().inverse(), p + k)),
                            Dense::identity(p + k)),
            1e-12);
}

TEST_F(Xfa, RotationHonoursTheEigenFailureFlag) {
  const int p = 3, k = 2;
  std::vector<double> lam = {0.5, 0.2, 0.1, std::numeric_limits<double>::quiet_NaN(), 0.3, 0.4};
  std::vector<double> psi = {1, 1, 1}, work(size_t(2 * k * k + 5 * k), 0.0);
  const std::vector<double> before = lam;
  zkvvxfar(kv::RealView(psi.data(), p), kv::RealView(lam.data(), p * k), p, k,
           kv::RealView(work.data(), int64_t(work.size())), 1);
  for (size_t i = 0; i < lam.size(); ++i) {
    if (std::isnan(before[i]))
      EXPECT_TRUE(std::isnan(lam[i]));
    else
      EXPECT_EQ(lam[i], before[i]) << i;
  }
  EXPECT_NE(messages().find("Failed to rotate XFA loadings"), std::string::npos);
}

TEST_F(Xfa, RotationWorkAreaIsPartOfTheRoom) {
  // p = 5, k = 2: G and H take 2 x 28 words; the rotation's p(2p+6) = 80
  // words reach 80 - 28 below H, so 108 words are needed in all.
  const int p = 5, k = 2;
  for (int64_t size : {107, 108}) {
    Former f(15, p + k, parameters(p, k), false, size);
    prepare(f, k, 0, 1);
    EXPECT_EQ(f.run(1), size == 107 ? 6 : 0) << size;
  }
  // Without a rotation (no schedule after the first iteration) 56 suffice.
  Former g(15, p + k, parameters(p, k), false, 57);
  prepare(g, k);
  EXPECT_EQ(g.run(2), 0);
  Former h(15, p + k, parameters(p, k), false, 56);
  prepare(h, k);
  EXPECT_EQ(h.run(2), 6);
}

// ---------------------------------------------------------------------------
// The staged schedule: p = 6 traits, k = 3 factors, stage iteration 12
// (above 2k + 5, so the lower loadings are held first), AI penalty 1.
// Parameter q of the component: psi 1..6, factor f's loadings 6f + 1..6f + 6.

class Schedule : public Xfa {
 protected:
  static constexpr int p = 6, k = 3;
  Former f{15, p + k, parameters(p, k), false};
  void SetUp() override {
    Xfa::SetUp();
    prepare(f, k, 12, 1);
  }
  // Runs iteration `iter` with the given change in log-likelihood; the
  // previous values are twice the present ones (large drift) unless `still`.
  int32_t step(int iter, double dll, bool still = false) {
    f.prev = f.gam;
    if (!still)
      for (double& x : f.prev) x *= 2.0;
    f.a.xfa_dll = dll;
    return f.run(iter);
  }
  int32_t code(int trait, int factor) const { return f.codes[size_t(p * factor + trait - 1)]; }
  std::vector<int32_t> factor_codes(int factor) const {
    return std::vector<int32_t>(f.codes.begin() + p * factor, f.codes.begin() + p * factor + p);
  }
  static std::vector<int32_t> all(int32_t c) { return std::vector<int32_t>(p, c); }
};

TEST_F(Schedule, HoldFixCheckRestart) {
  ASSERT_EQ(step(1, 0.0), 0);
  EXPECT_EQ(f.entry().coordpos(), 1);
  EXPECT_EQ(f.stage[1], 6);
  EXPECT_EQ(factor_codes(1), all(11));
  EXPECT_EQ(factor_codes(2), all(11));
  EXPECT_EQ(factor_codes(3), all(1));
  EXPECT_NE(messages().find("XFA model: lower loadings initially held fixed."), std::string::npos);
  const std::vector<double> held = f.gam;

  // FIX while the last loading of factor 1 is held: nothing moves, and no
  // rotation is made while the first loading of factor 1 is held.
  ASSERT_EQ(step(2, 5.0), 0);
  EXPECT_EQ(f.gam, held);
  EXPECT_EQ(factor_codes(1), all(11));
  EXPECT_EQ(f.stage[0], 12);

  // Iteration 6 = m = min(max(5, 12 - 6), 10): CHECK with the likelihood
  // still rising by more than 1 moves the stage iteration on; then FIX.
  ASSERT_EQ(step(6, 5.0), 0);
  EXPECT_EQ(f.stage[0], 13);
  EXPECT_EQ(factor_codes(2), all(11));

  // A change below 1 after stage 5: RESTART.
  ASSERT_EQ(step(7, 0.5), 0);
  EXPECT_EQ(f.a.xfa_dll, 1.0);
  EXPECT_EQ(f.stage[0], 0);
  EXPECT_EQ(f.stage[1], 16);
  std::vector<int32_t> f1 = all(1), f2 = all(1);
  f1[0] = 4;
  f2[0] = f2[1] = 4;
  EXPECT_EQ(factor_codes(1), f1);
  EXPECT_EQ(factor_codes(2), f2);
  EXPECT_EQ(factor_codes(3), all(1));
  EXPECT_LT(kvtest::maxdiff(covariance(f.gam, p, k), covariance(held, p, k)), 1e-5);

  // Later iterations beyond m = 5 CYCLE, but nothing is held any more.
  ASSERT_EQ(step(8, 5.0), 0);
  EXPECT_EQ(factor_codes(1), f1);
  EXPECT_EQ(factor_codes(2), f2);
}

TEST_F(Schedule, SwitchThenCycle) {
  ASSERT_EQ(step(1, 0.0), 0);
  // CHECK at iteration 6 without a rise above 1: SWITCH to the rotation
  // constraints, two loading vectors updated each iteration.
  ASSERT_EQ(step(6, 1.0), 0);
  EXPECT_EQ(f.stage[0], 12);
  EXPECT_EQ(f.stage[1], 16);
  const std::string m = messages();
  EXPECT_NE(m.find("XFA model fitted with rotation."), std::string::npos);
  EXPECT_NE(m.find("XFA model: updating 2 loading vectors each iteration."), std::string::npos);
  std::vector<int32_t> f1 = all(11), f2 = all(11);
  f1[0] = 4;
  f2[0] = f2[1] = 4;
  EXPECT_EQ(factor_codes(1), f1);
  EXPECT_EQ(factor_codes(2), f2);

  // CYCLE: iteration 7 holds factor 2 and frees factor 1 (7 mod 2 = 1);
  // iteration 8 the other way round; fixed loadings stay fixed.
  ASSERT_EQ(step(7, 5.0), 0);
  std::vector<int32_t> free1 = all(1), held2 = all(11);
  free1[0] = 4;
  held2[0] = held2[1] = 4;
  EXPECT_EQ(factor_codes(1), free1);
  EXPECT_EQ(factor_codes(2), held2);
  EXPECT_EQ(factor_codes(3), all(1));
  ASSERT_EQ(step(8, 5.0), 0);
  std::vector<int32_t> held1 = all(11), free2 = all(1);
  held1[0] = 4;
  free2[0] = free2[1] = 4;
  EXPECT_EQ(factor_codes(1), held1);
  EXPECT_EQ(factor_codes(2), free2);
}

TEST_F(Schedule, ReleaseWhenTheFreeLoadingsSettle) {
  // Two parameters after the component: a held loading of a later XFA
  // component (released with this one) and a held parameter of another type.
  f.gam.push_back(0.3);
  f.gam.push_back(0.4);
  f.codes = std::vector<int32_t>(f.gam.size(), 1);
  f.ptype = std::vector<int32_t>(f.gam.size(), 0);
  f.prev = f.gam;
  f.trace.assign(f.gam.size(), 0.0);
  f.lowb.assign(f.gam.size(), 0.0);
  f.ph.assign(f.gam.size() * 6, 0);
  f.xfa.assign(f.gam.size(), 0.0);
  f.entry().npar() = p * (k + 1);
  ASSERT_EQ(step(1, 0.0), 0);
  f.codes[24] = f.codes[25] = 11;
  f.ptype[24] = 6;
  f.ptype[25] = 1;

  // Iteration 4: the free loadings drift; nothing is released.
  ASSERT_EQ(step(4, 5.0), 0);
  EXPECT_EQ(factor_codes(1), all(11));
  // Iteration 5 > 12 / 3 with settled loadings: every held loading from
  // this component on is released.
  ASSERT_EQ(step(5, 5.0, true), 0);
  EXPECT_EQ(factor_codes(1), all(1));
  EXPECT_EQ(factor_codes(2), all(1));
  EXPECT_EQ(f.codes[24], 1);
  EXPECT_EQ(f.codes[25], 11);
  EXPECT_EQ(f.a.xfa_dll, 1.0);
  EXPECT_EQ(f.stage[0], 1);
  EXPECT_EQ(f.stage[1], 11);
}

TEST_F(Schedule, HeldLoadingsLetGoAtStageZero) {
  ASSERT_EQ(step(1, 0.0), 0);
  f.stage[0] = 0;
  ASSERT_EQ(step(2, 5.0), 0);
  EXPECT_EQ(factor_codes(1), all(1));
  EXPECT_EQ(factor_codes(2), all(1));
}

TEST_F(Xfa, AveragingAgainstDrift) {
  // No schedule, no held loading, the likelihood settled (change below
  // 0.001) and a small drift: every parameter moves half-way back.
  const int p = 3, k = 2;
  const std::vector<double> t = parameters(p, k);
  Former f(15, p + k, t, false);
  prepare(f, k);
  f.prev = t;
  for (double& x : f.prev) x *= 1.01;
  f.a.xfa_dll = 0.0005;
  ASSERT_EQ(f.run(4), 0);
  for (size_t q = 0; q < t.size(); ++q) EXPECT_DOUBLE_EQ(f.gam[q], (t[q] + 1.01 * t[q]) / 2) << q;
  // With a larger change in log-likelihood the values stay.
  Former g(15, p + k, t, false);
  prepare(g, k);
  g.prev = f.prev;
  g.a.xfa_dll = 0.005;
  ASSERT_EQ(g.run(4), 0);
  EXPECT_EQ(g.gam, t);
}

TEST_F(Xfa, SpecificVariancesAtTheirBoundary) {
  const int p = 3, k = 1;
  Former f(15, p + k, {1e-6, 5e-6, 5e-6, 1.0, 1.0, 1.0}, false);
  prepare(f, k);
  f.xfa[0] = 1.0;  // the update's flag of psi_1
  f.ptype[0] = 1;
  f.codes[2] = 7;
  ASSERT_EQ(f.run(2), 0);
  EXPECT_EQ((std::vector<double>(f.gam.begin(), f.gam.begin() + 3)),
            (std::vector<double>{0, 0, 0}));
  EXPECT_EQ((std::vector<int32_t>(f.codes.begin(), f.codes.begin() + 3)),
            (std::vector<int32_t>{7, 8, 7}));
  EXPECT_EQ(f.xfa[0], 0.0);
  EXPECT_EQ(f.a.diagzero, -1);

  // After two successive falls in the log-likelihood the zeros coded
  // above 6 come back at 2e-5.
  f.a.xfa_llfalls = 2;
  f.a.xfa_dll = 5.0;  // no drift control
  ASSERT_EQ(f.run(3), 0);
  EXPECT_EQ((std::vector<double>(f.gam.begin(), f.gam.begin() + 3)),
            (std::vector<double>{kv::sp(2e-5f), kv::sp(2e-5f), kv::sp(2e-5f)}));
  EXPECT_EQ((std::vector<int32_t>(f.codes.begin(), f.codes.begin() + 3)),
            (std::vector<int32_t>{1, 1, 1}));
  EXPECT_NE(units::take_memory(19).find("Check PSI"), std::string::npos);
}

}  // namespace
