// VCM constraint models in the update: the change to the model's own
// parameters and back (identity model, one parameter shared by three),
// the type-mismatch Warning, the restraint of modelled values to their
// parameter space, the allocation failure, and updates of two scalar terms
// tied by a model reaching the REML estimate of the one-term model whose
// design joins both (dense reference).
#include "update/vcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/refmodel.h"
#include "support/updref.h"
#include "update/runner.h"
#include "update/testseam.h"

namespace {

using kvref::Mat;
using updtest::Runner;
namespace units = kv::units;

// The model's column after one coefficient column: the code, M by rows of
// q, P by groups of q.
void set_model(Runner& r, int32_t q, int32_t rr, const std::vector<double>& m, const std::vector<double>& p) {
  r.gmcon.assign(size_t(r.n), 0.0);
  r.gmcon.push_back(1000.0 * q + rr);
  r.gmcon.insert(r.gmcon.end(), m.begin(), m.end());
  r.gmcon.insert(r.gmcon.end(), p.begin(), p.end());
  r.a.ngmcon = 1;
}

Mat spd(int n) {
  Mat h(n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) h(i, j) = (i == j ? 4.0 + i : 0.3 * (i + j) / n);
  return h;
}

class Vcm : public ::testing::Test {
 protected:
  void SetUp() override { zkvupd_saved = {}; }
  kvtest::Capture capture{units::kScreen, units::kLog};
};

TEST_F(Vcm, IdentityModelPassesThrough) {
  Runner r(3, 3);
  r.gammas = r.entry = r.current = r.prvgam = {0.4, 0.7, 1.1};
  r.geq = {-1, -1, 0};
  set_model(r, 2, 2, {1, 0, 0, 1}, {1, 0, 0, 1});
  r.bind();
  const Mat h = spd(3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= i; ++j) r.wai[size_t(kv::packed_lower(i, j) - 1)] = h(i, j);
  r.ai = r.wai;
  r.ai.resize(r.aicopy.size());
  r.wscore = {0.5, -0.2, 0.3, 0.0};
  const std::vector<double> wai0 = r.wai, ai0 = r.ai, ws0 = r.wscore, g0 = r.gammas;
  r.bind();
  VcmWork w;
  ASSERT_TRUE(vcm_allocate(w, 2, 2));
  vcmcs(r.a, w);
  EXPECT_EQ(r.gammas, g0);
  EXPECT_EQ(r.wscore, ws0);
  EXPECT_EQ(r.wai, wai0);
  EXPECT_EQ(r.rgmstr, (std::vector<int32_t>{1, 1, 1}));
  vcminv(r.a, w);
  EXPECT_EQ(r.gammas, g0);
  EXPECT_EQ(r.ai, ai0);
}

TEST_F(Vcm, OneParameterSharedByThree) {
  Runner r(4, 4);
  r.gammas = r.entry = r.current = r.prvgam = {0.3, 0.6, 0.9, 2.0};
  r.geq = {-1, -1, -1, 0};
  set_model(r, 1, 3, {1, 1, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3});
  const Mat h = spd(4);
  r.wai.assign(r.wai.size(), 0.0);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= i; ++j) r.wai[size_t(kv::packed_lower(i, j) - 1)] = h(i, j);
  r.rai = std::vector<double>(r.wai.begin(), r.wai.begin() + long(r.rai.size()));
  r.wscore = {1.0, 2.0, 3.0, 4.0, 0.0};
  r.bind();
  VcmWork w;
  ASSERT_TRUE(vcm_allocate(w, 1, 3));
  vcmcs(r.a, w);
  EXPECT_NEAR(r.gammas[0], 0.6, 1e-15);
  EXPECT_EQ(r.gammas[1], 0.0);
  EXPECT_EQ(r.gammas[2], 0.0);
  EXPECT_EQ(r.rgmstr, (std::vector<int32_t>{1, 5, 5, 1}));
  EXPECT_DOUBLE_EQ(r.wscore[0], 6.0);
  EXPECT_EQ(r.wscore[1], 0.0);
  EXPECT_EQ(r.score[0], 6.0);
  auto el = [&](std::vector<double>& v, int i, int j) { return v[size_t(kv::packed_sym(i, j) - 1)]; };
  double block = 0.0;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) block += h(i, j);
  EXPECT_NEAR(el(r.wai, 1, 1), block, 1e-13);
  EXPECT_NEAR(el(r.wai, 4, 1), h(4, 1) + h(4, 2) + h(4, 3), 1e-14);
  EXPECT_EQ(el(r.wai, 4, 4), h(4, 4));
  for (int j = 1; j <= 4; ++j) {
    EXPECT_EQ(el(r.wai, 2, j), 0.0);
    EXPECT_EQ(el(r.wai, 3, j), 0.0);
    EXPECT_EQ(el(r.rai, 2, j), 0.0);
  }
  EXPECT_NEAR(el(r.rai, 1, 1), block, 1e-13);
  // Back: every modelled parameter takes the anchor's new value; the
  // returned inverse is spread through M.
  r.gammas[0] = 0.7;
  r.wscore = {0.1, 0.0, 0.0, 0.0, 0.0};
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= i; ++j) r.ai[size_t(kv::packed_lower(i, j) - 1)] = i == 2 || i == 3 || j == 2 || j == 3 ? 0.0 : 10.0 * i + j;
  vcminv(r.a, w);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(r.gammas[size_t(i)], 0.7);
    EXPECT_DOUBLE_EQ(r.wscore[size_t(i)], 0.1);
  }
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(el(r.ai, i, j), 11.0);
    EXPECT_EQ(el(r.ai, 4, i), 41.0);
  }
  EXPECT_EQ(el(r.ai, 4, 4), 44.0);
}

TEST_F(Vcm, TypeMismatchWarnsInIterationOneOnly) {
  for (int32_t nit : {1, 2}) {
    SCOPED_TRACE(nit);
    kvtest::Capture cap{units::kScreen};
    Runner r(3, 3);
    r.gammas = r.entry = r.current = r.prvgam = {0.5, 0.5, 0.5};
    r.geq = {-1, -1, -1};
    r.tgamma = {2, 1, 2};  // a variance and ratios on one model parameter
    set_model(r, 1, 3, {1, 1, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3});
    r.a.nit = nit;
    r.bind();
    VcmWork w;
    ASSERT_TRUE(vcm_allocate(w, 1, 3));
    vcmcs(r.a, w);
    EXPECT_EQ(kvtest::stored(0, "VCM constraints link parameters of different types!"), nit == 1);
    vcminv(r.a, w);
    EXPECT_EQ(r.tgamma, (std::vector<int32_t>{2, 1, 2}));
  }
}

TEST_F(Vcm, Restraint) {
  // One modelled parameter (M = P = 1): old, new and the type.
  struct Case {
    int32_t type;
    double old, now, want;
    bool message;
  };
  for (const Case& c : {Case{3, 0.9, 1.3, (0.9 + 2.0) / 3.0, true}, Case{1, 0.5, -0.2, 0.25, true},
                        Case{4, 0.1, -0.8, -0.5, true}, Case{2, 0.5, 0.6, 0.6, false},
                        Case{3, 0.5, -0.2, -0.25, true}, Case{2, 0.4, -3.0, 0.2, true}}) {
    SCOPED_TRACE(c.now);
    kvtest::Capture cap{units::kScreen};
    Runner r(2, 2);
    r.gammas = {c.now, 1.0};
    r.prvgam = {c.old, 1.0};
    r.tgamma = {c.type, 2};
    r.geq = {-1, 0};
    set_model(r, 1, 1, {1}, {1});
    r.bind();
    VcmWork w;
    ASSERT_TRUE(vcm_allocate(w, 1, 1));
    w.l = {1};
    w.apos = {1};
    EXPECT_EQ(vcm_restrain(r.a, w), c.message ? 1 : 0);
    EXPECT_NEAR(r.gammas[0], c.want, 1e-15);
    EXPECT_EQ(kvtest::stored(0, "Some VCM constrained parameters restrained to parameter space"), c.message);
    if (c.message) {
      EXPECT_NEAR(r.wscore[0], c.want - c.old, 1e-15);
    }
  }
  // Restrained values that hardly move: the modelled parameters become B,
  // and the six Warnings appear once each.
  {
    kvtest::Capture cap{units::kScreen};
    Runner r(2, 2);
    r.gammas = {1.0005, 1.0005};
    r.prvgam = {0.998, 0.998};
    r.tgamma = {3, 3};
    r.geq = {-1, -1};
    set_model(r, 1, 2, {1, 1}, {0.5, 0.5});
    r.bind();
    VcmWork w;
    ASSERT_TRUE(vcm_allocate(w, 1, 2));
    w.l = {1, 2};
    w.apos = {1, 2};
    EXPECT_EQ(vcm_restrain(r.a, w), 2);
    EXPECT_NEAR(r.gammas[0], (0.998 + 2.0) / 3.0, 1e-15);
    EXPECT_EQ(r.rgmstr, (std::vector<int32_t>{7, 7}));
    int32_t six = 0;
    for (const kvtest::StoredMessage& m : kvtest::stored_messages()) {
      six += m.text.rfind("Modelled parameters, sigma_m", 0) == 0 || m.text.rfind("using sigma_m = M", 0) == 0 ||
             m.text.rfind("and the VCM parameters", 0) == 0 || m.text.rfind("but they and related", 0) == 0 ||
             m.text.rfind("The VCM model should", 0) == 0 || m.text.rfind("parameters and fixing these.", 0) == 0;
    }
    EXPECT_EQ(six, 6);
  }
}

TEST_F(Vcm, AllocationFailure) {
  kvtest::Capture cap{units::kScreen};
  Runner r(2, 2);
  r.geq = {-1, -1};
  set_model(r, 1, 2, {1, 1}, {0.5, 0.5});
  r.set_ai(Mat::identity(2));
  testseam::fail_vcm_allocation = true;
  r.run();
  testseam::fail_vcm_allocation = false;
  EXPECT_EQ(r.a.ifault, fault::kVcmAlloc);
  EXPECT_TRUE(kvtest::stored(0, "ALLOCATE failure VCC_VCM"));
}

// Updates from the dense reference's AI matrix and score: the parameters
// after `iterations` of them (the residual scale, parameter 1, profiled).
std::vector<double> updates(const kvref::Model& m, const std::vector<int32_t>& geq,
                            const std::vector<double>& model, int iterations) {
  std::vector<double> th = m.theta, prev = th;
  for (int it = 1; it <= iterations; ++it) {
    const updref::ProgramForm pf = updref::program_form(m, th);
    Runner r(m.nparams(), m.nparams());
    r.gammas = th;
    r.prvgam = prev;
    r.tgamma = pf.types;
    r.geq = geq;
    if (!model.empty()) {
      r.gmcon.assign(size_t(r.n), 0.0);
      r.gmcon.insert(r.gmcon.end(), model.begin(), model.end());
      r.a.ngmcon = 1;
    }
    r.set_ai(pf.ai);
    r.score = pf.score;
    r.score.push_back(0.0);
    r.a.nit = it;
    r.a.excluded = 1;
    r.run();
    prev = th;
    th = r.gammas;
  }
  return th;
}

TEST_F(Vcm, TiedTermsReachTheJoinedTermEstimate) {
  auto [two, one] = updref::tied_pair();
  two.theta = {1.0, 0.5, 0.5};
  const std::vector<double> joined = updates(one, {0, 0}, {}, 40);
  const std::vector<double> tied = updates(two, {0, -2, -2}, {1002.0, 1.0, 1.0, 0.5, 0.5}, 40);
  EXPECT_NEAR(tied[1], joined[1], 1e-5 * joined[1]);
  EXPECT_NEAR(tied[2], joined[1], 1e-5 * joined[1]);
  // The estimate is a stationary point of the joined model.
  EXPECT_LT(std::fabs(updref::program_form(one, joined).score[1]), 1e-6);
}

}  // namespace
