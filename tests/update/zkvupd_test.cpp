// The variance-parameter update against dense references: one update of
// every canned model at step size 1 lands on theta + I_A^-1 s (the AI matrix
// and score formed densely from tests/support/refmodel in the program's
// parameterisation, the profiled scale not moved but its share of the
// Newton step returned for the report); repeated updates of a
// balanced one-way model reach the ANOVA estimates; and small hand-worked
// cases for the passes: equated parameters, singular pivots, the change
// figure, held marks, the AI-condition restart, centring, US blocks and
// the log lines.
#include "update/zkvupd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/refmodel.h"
#include "support/updref.h"
#include "update/runner.h"
#include "update/steprules.h"

namespace {

using kvref::Canned;
using kvref::Component;
using kvref::Mat;
namespace units = kv::units;

using updtest::Runner;

using updref::ProgramForm;
using updref::program_form;
using updref::types_of;

class Update : public ::testing::Test {
 protected:
  void SetUp() override { zkvupd_saved = {}; }
  kvtest::Capture capture{units::kScreen, units::kLog};
};

TEST_F(Update, OneUpdateOfEveryCannedModelIsTheNewtonStep) {
  for (Canned cn : kvref::all_canned()) {
    SCOPED_TRACE(kvref::canned_name(cn));
    zkvupd_saved = {};
    // Responses drawn from the model, then a point from which no rule
    // limits the dense Newton step: the correlations shifted and the
    // variances (the scale excepted) multiplied by the factors of the table.
    kvref::Model m = updref::start_model(cn);
    const int32_t k = m.nparams();
    ASSERT_TRUE(updref::steps_within_rules(m));
    const ProgramForm p = program_form(m, m.theta);
    Runner r(k, k);
    r.gammas = m.theta;
    for (int32_t i = 0; i < k; ++i) r.prvgam[size_t(i)] = 0.95 * m.theta[size_t(i)];
    r.tgamma = p.types;
    r.set_ai(p.ai);
    r.score.assign(p.score.begin(), p.score.end());
    r.score.push_back(0.0);
    r.a.excluded = p.scale;
    r.a.stepsz = 1.0;
    r.run();
    ASSERT_EQ(r.a.ifault, 0);
    const Mat inv = kvref::inverse_spd(p.ai);
    std::vector<double> step(size_t(k), 0.0);
    for (int32_t i = 1; i <= k; ++i)
      for (int32_t j = 1; j <= k; ++j) step[size_t(i - 1)] += inv(i, j) * p.score[size_t(j - 1)];
    double big = 0.0;
    for (int32_t i = 1; i <= k; ++i)
      for (int32_t j = 1; j <= k; ++j)
        if (i != p.scale && j != p.scale) big = std::max(big, std::fabs(inv(i, j)));
    for (int32_t i = 1; i <= k; ++i) {
      const double expect =
          i == p.scale ? m.theta[size_t(i - 1)] : m.theta[size_t(i - 1)] + step[size_t(i - 1)];
      EXPECT_NEAR(r.gammas[size_t(i - 1)], expect, 1e-8 * std::fabs(expect)) << "parameter " << i;
      EXPECT_EQ(r.rgmstr[size_t(i - 1)], 1) << "no rule limits parameter " << i;
      for (int32_t j = 1; j <= i; ++j) {
        if (i != p.scale && j != p.scale) {
          EXPECT_NEAR(r.inverse(i, j), inv(i, j), 1e-10 * big) << "inverse " << i << "," << j;
        }
      }
    }
    // The profiled scale's component of the Newton step, which goes with
    // the changes of the others (none without a profiled scale).
    const double ds = p.scale >= 1 ? step[size_t(p.scale - 1)] : 0.0;
    EXPECT_NEAR(r.a.excluded_step, ds, 1e-8 * std::max(std::fabs(ds), 1e-6));
    // The realised changes and the previous vector.
    for (int32_t i = 1; i <= k; ++i) {
      EXPECT_DOUBLE_EQ(r.wscore[size_t(i - 1)], r.gammas[size_t(i - 1)] - m.theta[size_t(i - 1)]);
      EXPECT_EQ(r.prvgam[size_t(i - 1)], m.theta[size_t(i - 1)]);
    }
    EXPECT_EQ(r.a.stepsz, 1.0);
    EXPECT_EQ(r.opt[36], 1000);
  }
}

// A balanced one-way random model: 10 groups of 6 records.  The REML
// estimates are the ANOVA ones: sigma_e^2 = MSE and sigma_a^2 =
// (MSA - MSE) / 6 when MSA > MSE.
struct OneWay {
  kvref::Model m;
  double msa = 0.0, mse = 0.0;
};

OneWay one_way(bool below) {
  constexpr int groups = 10, per = 6;
  OneWay o;
  kvref::Rng rng(11);
  o.m.x = Mat(groups * per, 1, 1.0);
  Mat z(groups * per, groups);
  std::vector<double> effect(groups);
  for (int g = 0; g < groups; ++g) effect[size_t(g)] = below ? 0.0 : 1.5 * rng.normal();
  for (int g = 0; g < groups; ++g)
    for (int r = 0; r < per; ++r) {
      z(g * per + r + 1, g + 1) = 1.0;
      o.m.y.push_back(5.0 + effect[size_t(g)] + rng.normal());
    }
  if (below) {
    // Group means pulled together: MSA well below MSE.
    for (int g = 0; g < groups; ++g) {
      double mean = 0.0;
      for (int r = 0; r < per; ++r) mean += o.m.y[size_t(g * per + r)] / per;
      for (int r = 0; r < per; ++r) o.m.y[size_t(g * per + r)] += 0.9 * (5.0 - mean);
    }
  }
  kvref::RandomTerm t;
  t.z = z;
  t.g.scale = 1;
  t.g.comps = {Component::identity(groups)};
  o.m.terms = {t};
  o.m.r.scale = 2;
  o.m.r.comps = {Component::identity(groups * per)};
  o.m.theta = {0.5, 1.0};
  double grand = 0.0;
  for (double v : o.m.y) grand += v / (groups * per);
  double ssa = 0.0, sse = 0.0;
  for (int g = 0; g < groups; ++g) {
    double mean = 0.0;
    for (int r = 0; r < per; ++r) mean += o.m.y[size_t(g * per + r)] / per;
    ssa += per * (mean - grand) * (mean - grand);
    for (int r = 0; r < per; ++r) sse += std::pow(o.m.y[size_t(g * per + r)] - mean, 2);
  }
  o.msa = ssa / (groups - 1);
  o.mse = sse / (groups * (per - 1));
  return o;
}

// Updates until the largest change is below 1e-9 (at most 60); the codes
// that parameter 1 passed through are collected.
struct Iterated {
  std::vector<double> theta;
  double sigma2 = 0.0;
  std::vector<int32_t> codes_seen;
  int32_t iterations = 0;
};

Iterated iterate(const kvref::Model& model) {
  zkvupd_saved = {};
  Runner r(2, 2);
  r.gammas = model.theta;
  r.prvgam = model.theta;
  r.tgamma = {2, 1};
  r.a.stepsz = 1.0;
  Iterated out;
  double prev_ll = 0.0;
  for (int32_t it = 1; it <= 60; ++it) {
    const ProgramForm p = program_form(model, r.gammas);
    r.set_ai(p.ai);
    r.score = {p.score[0], p.score[1], 0.0};
    r.a.nit = it;
    r.a.excluded = 2;
    r.a.dloglik = it == 1 ? 0.0 : p.loglik - prev_ll;
    prev_ll = p.loglik;
    const std::vector<double> before = r.gammas;
    r.run();
    out.codes_seen.push_back(r.rgmstr[0]);
    out.sigma2 = p.sigma2;
    out.iterations = it;
    double change = 0.0;
    for (int i = 0; i < 2; ++i) change = std::max(change, std::fabs(r.gammas[size_t(i)] - before[size_t(i)]));
    if (change < 1e-9) break;
  }
  out.theta = r.gammas;
  out.sigma2 = program_form(model, r.gammas).sigma2;
  return out;
}

TEST_F(Update, OneWayModelConvergesToTheAnovaEstimates) {
  const OneWay o = one_way(false);
  ASSERT_GT(o.msa, o.mse);
  const Iterated it = iterate(o.m);
  EXPECT_LT(it.iterations, 60);
  EXPECT_NEAR(it.sigma2 * it.theta[1], o.mse, 1e-6 * o.mse);
  const double sa = (o.msa - o.mse) / 6.0;
  EXPECT_NEAR(it.sigma2 * it.theta[0], sa, 1e-6 * sa);
}

TEST_F(Update, OneWayModelWithMsaBelowMseEndsAtTheBoundary) {
  const OneWay o = one_way(true);
  ASSERT_LT(o.msa, o.mse);
  const Iterated it = iterate(o.m);
  const auto seen = [&](int32_t c) {
    return std::find(it.codes_seen.begin(), it.codes_seen.end(), c) != it.codes_seen.end();
  };
  // Sent towards zero (77 becomes Z at the end of its update), then held.
  EXPECT_TRUE(seen(2));
  EXPECT_EQ(it.codes_seen.back(), 7);
  EXPECT_LT(it.theta[0], 1e-5);
  EXPECT_GE(it.theta[0], 0.0);
  // With the group variance at the boundary the residual is the total
  // mean square about the grand mean.
  const double total = (9.0 * o.msa + 50.0 * o.mse) / 59.0;
  EXPECT_NEAR(it.sigma2 * it.theta[1], total, 1e-4 * total);
}

TEST_F(Update, StepSizeAboveOneActsThroughItsReciprocal) {
  auto once = [](double s, std::vector<int32_t>& opt) {
    zkvupd_saved = {};
    Runner r(2, 2);
    r.set_ai(Mat::identity(2, 4.0));
    r.aiel(2, 1) = 1.0;
    r.score = {0.4, -0.2, 0.0};
    r.a.stepsz = s;
    r.run();
    opt = r.opt;
    return r.gammas;
  };
  std::vector<int32_t> o1, o2;
  const std::vector<double> half = once(0.5, o1), two = once(2.0, o2);
  EXPECT_EQ(half, two);
  EXPECT_EQ(o2[36], 500);
  // Half the Newton step of [[4,1],[1,4]] d = (0.4, -0.2).
  EXPECT_NEAR(two[0], 1.0 + 0.5 * (4 * 0.4 + 0.2) / 15.0, 1e-15);
  EXPECT_NEAR(two[1], 1.0 + 0.5 * (-4 * 0.2 - 0.4) / 15.0, 1e-15);
}

TEST_F(Update, WithoutPositionsCodesStillMoveOn) {
  Runner r(3, 0);
  r.rgmstr = {2, 77, 1};
  r.a.stepsz = 0.49;
  r.run();
  EXPECT_EQ(r.rgmstr, (std::vector<int32_t>{1, 2, 1}));
  EXPECT_EQ(r.a.stepsz, 0.7);
  EXPECT_GE(r.a.change, 100);
}

TEST_F(Update, EntryMarksAndPreviousValues) {
  // From iteration 2 a P value below 1e-9 enters as B and keeps its value.
  Runner r(2, 2);
  r.gammas = {5e-10, 1.0};
  r.set_ai(Mat::identity(2));
  r.score = {1.0, 0.0, 0.0};
  r.run();
  EXPECT_EQ(r.rgmstr[0], 7);
  EXPECT_EQ(r.gammas[0], 5e-10);
  // In iteration 1 it is still free.
  Runner r1(2, 2);
  r1.gammas = {5e-10, 1.0};
  r1.set_ai(Mat::identity(2));
  r1.score = {1e-9, 0.0, 0.0};
  r1.a.nit = 1;
  r1.run();
  EXPECT_EQ(r1.rgmstr[0], 1);
}

TEST_F(Update, PreviousValueOfZeroAndCentring) {
  // Two parameters that step down by 0.1 from 1 in an even iteration at
  // step size 1: with their previous values of 0 taken as 0.975 (s) of
  // the value they oscillate with growing amplitude, so the update restarts
  // at step size 0.5.
  zkvupd_saved = {};
  zkvupd_saved.prevstepsz = 1.0;
  Runner r(2, 2);
  r.prvgam = {0.0, 0.0};
  r.set_ai(Mat::identity(2));
  r.score = {-0.1, -0.1, 0.0};
  r.a.nit = 2;
  r.a.unit = units::kLog;
  r.run();
  EXPECT_DOUBLE_EQ(r.gammas[0], 0.95);
  EXPECT_DOUBLE_EQ(r.gammas[1], 0.95);
  EXPECT_EQ(zkvupd_saved.prevstepsz, 0.5);
  EXPECT_EQ(r.a.stepsz, std::sqrt(0.5));
  EXPECT_EQ(r.prvgam, (std::vector<double>{1.0, 1.0}));
  EXPECT_NE(capture.take(units::kLog).find(" Reset StepSz in AISCOR/zkvupd "), std::string::npos);
  // A value of 0 keeps its previous value of 0 (and takes a third of its step).
  zkvupd_saved = {};
  Runner z(1, 1);
  z.gammas = {0.0};
  z.prvgam = {0.0};
  z.set_ai(Mat::identity(1));
  z.score = {0.3, 0.0};
  z.a.nit = 1;
  z.run();
  EXPECT_EQ(z.prvgam[0], 0.0);
  EXPECT_DOUBLE_EQ(z.gammas[0], 0.1);
}

TEST_F(Update, EquatedParametersFollowTheirBase) {
  struct C {
    int32_t equated, base;
    int32_t nit, type2;
    bool warned;
  } cases[] = {{2, 1, 1, 1, true}, {2, 1, 2, 1, false}, {1, 2, 1, 2, false}};
  for (const C& c : cases) {
    SCOPED_TRACE(std::to_string(c.equated) + " equated to " + std::to_string(c.base) +
                 " in iteration " + std::to_string(c.nit));
    kvtest::Capture cap{units::kScreen};
    zkvupd_saved = {};
    Runner r(2, 2);
    r.gammas = {1.0, 1.0};
    r.gammas[size_t(c.equated - 1)] = 2.0;
    r.tgamma = {2, c.type2};
    r.geq[size_t(c.equated - 1)] = c.base;
    const double cf = 2.0;
    r.gmcon[size_t(c.equated - 1)] = cf;
    Mat a(2, 2);
    a(1, 1) = 2.0;
    a(2, 2) = 1.0;
    a(1, 2) = a(2, 1) = 0.5;
    r.set_ai(a);
    const double s[2] = {0.3, -0.1};
    r.score = {s[0], s[1], 0.0};
    r.a.nit = c.nit;
    r.run();
    const int32_t e = c.equated, b = c.base;
    const double info = a(b, b) + 2 * cf * a(b, e) + cf * cf * a(e, e);
    const double step = (s[b - 1] + cf * s[e - 1]) / info;
    EXPECT_DOUBLE_EQ(r.gammas[size_t(b - 1)], 1.0 + step);
    EXPECT_DOUBLE_EQ(r.gammas[size_t(e - 1)], cf * (1.0 + step));
    EXPECT_EQ(r.rgmstr[size_t(e - 1)], 5);
    EXPECT_DOUBLE_EQ(r.inverse(b, b), 1.0 / info);
    EXPECT_DOUBLE_EQ(r.inverse(e, b), cf / info);
    EXPECT_DOUBLE_EQ(r.inverse(e, e), cf * cf / info);
    EXPECT_EQ(kvtest::stored(3, "Parameter constraints link parameters of different types!"),
              c.warned);
  }
}

TEST_F(Update, SingularPivotIsHeld) {
  // Three positions whose third is the sum of the other two: no pair is
  // collinear, but position 1's eliminated pivot is 0.
  Runner r(3, 3);
  Mat a(3, 3);
  a(1, 1) = a(2, 2) = 1.0;
  a(3, 3) = 2.0;
  a(3, 1) = a(1, 3) = a(3, 2) = a(2, 3) = 1.0;
  r.set_ai(a);
  r.score = {0.1, 0.2, 0.3, 0.0};
  r.run();
  EXPECT_EQ(r.rgmstr, (std::vector<int32_t>{6, 1, 1}));
  EXPECT_EQ(r.a.ifault, -1);
  EXPECT_EQ(r.gammas[0], 1.0);
  EXPECT_EQ(r.opt[35], 1);
  // Positions 2 and 3 solve [[1,1],[1,2]] d = (0.2, 0.3).
  EXPECT_NEAR(r.gammas[1], 1.0 + 0.1, 1e-15);
  EXPECT_NEAR(r.gammas[2], 1.0 + 0.1, 1e-15);
}

TEST_F(Update, ChangeFigure) {
  struct C {
    double gamma, score;
    int32_t expect;
  } cases[] = {
      {0.5, 0.3, 0},    // new value 0.8 within 0.9 (s) SE of zero
      {1.0, 0.3, 30},   // |change| 100 / SE
      {1.0, 30.0, 100}, // a limited step
      {1.0, 1e4, 100},  // capped, and limited
  };
  for (const C& c : cases) {
    zkvupd_saved = {};
    Runner r(1, 1);
    r.gammas = {c.gamma};
    r.set_ai(Mat::identity(1));
    r.score = {c.score, 0.0};
    r.run();
    EXPECT_EQ(r.a.change, c.expect) << c.gamma << " " << c.score;
  }
}

TEST_F(Update, HeldMarkLastsOneUpdate) {
  // A limited step holds its parameter for the rest of the update; in the
  // next update the parameter takes its Newton step again.
  zkvupd_saved = {};
  Runner r(2, 2);
  Mat a = Mat::identity(2);
  a(1, 2) = a(2, 1) = -0.2;
  r.set_ai(a);
  r.score = {30.0, 0.1, 0.0};
  r.run();
  EXPECT_EQ(r.rgmstr[0], 51);
  EXPECT_DOUBLE_EQ(r.gammas[0], 15.81138801574707);
  // Parameter 2 was solved again with parameter 1's held change.
  EXPECT_NEAR(r.gammas[1], 1.0 + 0.1 + 0.2 * (15.81138801574707 - 1.0), 1e-12);
  EXPECT_EQ(r.a.adjusted, 1);
  const double g1 = r.gammas[0], g2 = r.gammas[1];
  r.set_ai(a);
  r.score = {0.5, 0.0, 0.0};
  r.a.nit = 3;
  r.run();
  EXPECT_EQ(r.rgmstr[0], 1);
  const double d = 0.5 / (1.0 - 0.04);
  EXPECT_NEAR(r.gammas[0], g1 + d, 1e-12);
  EXPECT_NEAR(r.gammas[1], g2 + 0.2 * d, 1e-12);
}

TEST_F(Update, AiConditionRestartsOncePerCall) {
  Runner r(2, 2);
  Mat a = Mat::identity(2);
  a(1, 2) = a(2, 1) = 0.9995;
  r.set_ai(a);
  r.score = {1.0, 0.0, 0.0};
  r.a.unit = units::kLog;
  r.run();
  const std::string log = capture.take(units::kLog);
  size_t n = 0;
  for (size_t p = log.find(" Applying AI matrix penalty"); p != std::string::npos;
       p = log.find(" Applying AI matrix penalty", p + 1))
    ++n;
  EXPECT_EQ(n, 1u) << log;
  EXPECT_NE(log.find("XFA Condition "), std::string::npos);
  // After it, the limited step set its held mark again.
  EXPECT_GT(r.rgmstr[0], 50);
  EXPECT_LT(r.a.stepsz, 1.0);
}

// A 2 x 2 US block (parameters 1 to 3) of a term with an identity partner
// of q levels, at the values (1, cov, 1) with AI = I.
Runner us_runner(double cov, double push, int32_t q = 4) {
  Runner r(3, 3);
  r.gammas = {1.0, cov, 1.0};
  r.prvgam = r.gammas;
  r.tgamma = {2, 4, 2};
  r.set_ai(Mat::identity(3));
  r.score = {0.0, push, 0.0, 0.0};
  r.add_struct(2, 3, 9, 1);
  r.add_struct(q, 0, 0, 0);
  r.tyfact = {20001};
  r.rlevel = {2 * q};
  r.a.nfactp = 1;
  return r;
}

TEST_F(Update, UsBlocks) {
  // A block that stays positive definite passes.
  {
    Runner r = us_runner(0.9, 0.05);
    r.run();
    EXPECT_EQ(r.a.ifault, 0);
    EXPECT_DOUBLE_EQ(r.gammas[1], 0.95);
  }
  // A step out of the parameter space: at step size 1 in iteration 2 the
  // step is halved first (0.9 + 0.25 still leaves the space), EM follows at
  // 0.5; from 0.8 it follows at once.  The EM step (mode 5) is
  // G0 + G0 S G0 / q.
  const double g0 = 1.0, c0 = 0.9, sc = 0.5, q = 4.0;
  const double want[3] = {g0 + 2.0 * c0 * g0 * sc / q, c0 + (g0 * g0 + c0 * c0) * sc / q, g0 + 2.0 * c0 * g0 * sc / q};
  for (double step : {1.0, double(0.8f)}) {
    SCOPED_TRACE(step);
    zkvupd_saved = {};
    kvtest::Capture cap{units::kScreen};
    Runner r = us_runner(c0, sc);
    r.a.stepsz = step;
    r.opt[32] = 5;
    r.run();
    const std::string out = cap.take(units::kScreen);
    EXPECT_NE(out.find("CALLING EMU-B"), std::string::npos);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(r.gammas[size_t(i)], want[i], 1e-14);
      EXPECT_EQ(r.rgmstr[size_t(i)], 61);
    }
    EXPECT_EQ(r.opt[9], 1);
    EXPECT_EQ(r.opt[36], step == 1.0 ? 500 : 800);
  }
  // With o = 0 a positive-definite block whose step a rule limited gets no EM.
  {
    Runner r = us_runner(0.1, 0.0);
    r.score[0] = -30.0;
    r.run();
    EXPECT_EQ(r.opt[9], 0);
    EXPECT_EQ(r.rgmstr[1], 1);
    EXPECT_EQ(r.rgmstr[2], 1);
  }
  // o = 31: EM for the block in iterations 1 to 3 even when it is positive
  // definite (held at the EM value, code 61), not in iteration 4.
  for (int32_t nit = 1; nit <= 4; ++nit) {
    SCOPED_TRACE(nit);
    zkvupd_saved = {};
    kvtest::Capture cap{units::kScreen};
    Runner r = us_runner(0.1, 0.02);
    r.opt[32] = 31;
    r.a.nit = nit;
    r.run();
    EXPECT_EQ(r.rgmstr[0], nit <= 3 ? 61 : 1);
  }
}

TEST_F(Update, UsBlockFallBacks) {
  // A block holding a B parameter is regressed to (2 previous + value) / 3,
  // and the scan ends: a second block that left the space is not examined.
  {
    Runner r(6, 6);
    r.gammas = {1.0, 0.9, 1.0, 1.0, 0.9, 1.0};
    r.prvgam = r.gammas;
    r.rgmstr = {1, 1, 7, 1, 1, 1};
    r.set_ai(Mat::identity(6));
    r.score = {0.0, 0.5, 0.0, 0.0, 0.5, 0.0, 0.0};
    r.add_struct(2, 3, 9, 1);
    r.add_struct(2, 3, 9, 4);
    r.a.stepsz = double(0.8f);
    r.run();
    EXPECT_NEAR(r.gammas[1], (2.0 * 0.9 + 1.3) / 3.0, 1e-7);
    EXPECT_NEAR(r.gammas[4], 1.3, 1e-7);
    EXPECT_EQ(r.opt[9], 1);
  }
  // A constrained block (an unconstrained covariance) gets the Notice.
  {
    Runner r = us_runner(0.1, 0.0);
    r.rgmstr = {1, 3, 1};
    r.score[0] = -30.0;
    r.run();
    EXPECT_TRUE(kvtest::stored(0, "No EM update of constrained US structure"));
  }
  // The single EM step (mode 0, iteration 2) of a block far out of the
  // space regresses four times towards the entry values and says so.
  {
    kvtest::Capture cap{units::kScreen};
    Runner r(3, 3);
    r.gammas = {1.0, 0.9, 1.0};
    r.prvgam = r.gammas;
    r.tgamma = {2, 4, 2};
    r.set_ai(Mat::identity(3));
    r.rgmstr = {1, 3, 1};  // no rule limits the covariance's step
    r.score = {0.0, 50.0, 0.0, 0.0};
    r.us_block(2, 1);
    r.a.stepsz = 0.5;
    r.run();
    EXPECT_NE(cap.take(units::kScreen).find(" USEMrb"), std::string::npos);
    // The covariance's step (25) is limited to sqrt(250) times its value
    // and held; the EM step G + G S G (q = 1 without a partner) starts from
    // there, and 1/16 of its distance from the entry values is kept.
    const double b = steprule::kSqrt250 * 0.9;
    EXPECT_NEAR(r.gammas[0], 1.0 + 100.0 * b / 16.0, 1e-11);
    EXPECT_NEAR(r.gammas[1], 0.9 + (b + 50.0 * (1.0 + b * b) - 0.9) / 16.0, 1e-10);
    EXPECT_EQ(r.rgmstr[1], 53);
  }
}

TEST_F(Update, LogLinesAndTheRDump) {
  // Without the debug switch and with a log stream other than 19 a limited
  // step writes nothing.
  {
    Runner r(1, 1);
    r.set_ai(Mat::identity(1));
    r.score = {30.0, 0.0};
    r.a.unit = units::kScreen;
    r.run();
    EXPECT_EQ(capture.take(units::kScreen), "");
    EXPECT_EQ(capture.take(units::kLog), "");
  }
  // The dump needs the debug switch and stream 19.
  for (bool debug : {false, true})
    for (int32_t unit : {int32_t(units::kScreen), int32_t(units::kLog)}) {
      zkvupd_saved = {};
      Runner r(2, 2);
      r.set_ai(Mat::identity(2));
      r.a.debug = debug;
      r.a.unit = unit;
      r.run();
      const std::string out = capture.take(unit);
      EXPECT_EQ(out.find("GAM <- c(") != std::string::npos, debug && unit == units::kLog);
      EXPECT_EQ(out.find("AIV <- c(") != std::string::npos, debug && unit == units::kLog);
      EXPECT_EQ(out.find("StepSz") != std::string::npos, debug);
    }
  // From m = 100 on the AI values are left out.
  Runner big(100, 100);
  big.set_ai(Mat::identity(100));
  big.a.debug = true;
  big.a.unit = units::kLog;
  big.run();
  const std::string out = capture.take(units::kLog);
  EXPECT_NE(out.find("GAM <- c("), std::string::npos);
  EXPECT_EQ(out.find("AIV <- c("), std::string::npos);
  EXPECT_NE(out.find("diag(solve(AIM))"), std::string::npos);
}

}  // namespace
