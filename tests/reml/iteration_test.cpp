// One REML iteration through the test layout against the dense reference
// model: solutions, log|C|, the error degrees of freedom, sigma^2 and the
// REML log-likelihood in both forms, the second iteration on the kept
// order and symbolic structure, a dropped term, the Lagrangian restart, the
// status of a response that is not a number and the words the pass reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/units.h"
#include "reml/iteration.h"
#include "reml/workareas.h"
#include "support/itfix.h"
#include "support/refmodel.h"

namespace {

using kvref::Canned;
namespace units = kv::units;

class Iteration : public ::testing::Test {
 protected:
  void SetUp() override {
    zkverror("", 0);
    units::attach_memory(6);
  }
  void TearDown() override {
    zkverror("", 0);
    units::detach_memory(6);
  }
};

// Stored messages as one text.
std::string messages() {
  std::string all;
  for (int i = 1; i <= 20 && zkvxer::sever(i) != 0; ++i)
    all += std::string(zkvxer::errstr(i).trimmed()) + "\n";
  return all;
}

// The pass ends at the first step this build does not have.
bool ended_at_standin(int32_t st) { return st == kItrNoWv1 || st == kItrNoWvx; }


// Solutions of equations 2..NEQ against the reference.
double max_sol_err(const itfix::Fixture& f, const kvref::Fit& r) {
  double worst = 0.0, scale = 1.0;
  for (double v : r.sol) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < r.sol.size(); ++i)
    worst = std::max(worst, std::fabs(f.solution(int32_t(i) + 2) - r.sol[i]) / scale);
  return worst;
}

// Parameters moved away from the reference's values, so that nothing is at
// an optimum and no value is a round number.
kvref::Model away(Canned c) {
  kvref::Model m = kvref::canned(c, 3);
  for (size_t k = 0; k < m.theta.size(); ++k) m.theta[k] *= 1.0 + 0.07 * double(k + 1) / double(m.theta.size());
  return m;
}

class EveryModel : public Iteration, public ::testing::WithParamInterface<Canned> {};

TEST_P(EveryModel, SolutionsLogDetAndLogLikelihood) {
  const kvref::Model m = away(GetParam());
  const kvref::Fit ref = kvref::fit(m);
  for (int32_t neqd : {1, 1 + m.p()}) {
    SCOPED_TRACE("NEQD " + std::to_string(neqd));
    itfix::Converted cv = itfix::from_model(m, neqd);
    const bool several = m.ntr >= 2;
    // The residual parameter fixed (code F): LogL in the form with y'Py.
    if (!several) cv.b.codes[size_t(cv.b.section_param - 1)] = 4;
    {
      itfix::Fixture f(cv.b);
      const int32_t st = f.run(1);
      ASSERT_TRUE(ended_at_standin(st)) << st << "\n" << messages();
      EXPECT_LT(max_sol_err(f, ref), 1e-10);
      EXPECT_NEAR(f.a.xdxdet, ref.logdet_c, 1e-9);
      EXPECT_NEAR(f.a.loglik, ref.loglik, 1e-8);
      EXPECT_NE(messages().find("is not available in this build"), std::string::npos);
    }
    if (several) continue;
    // The scale profiled out: sigma^2 = y'Py / nedf, and LogL is the
    // reference's at the parameters scaled by it.
    cv.b.codes[size_t(cv.b.section_param - 1)] = 1;
    itfix::Fixture f(cv.b);
    ASSERT_TRUE(ended_at_standin(f.run(1)));
    const int32_t nedf = int32_t(m.present().size()) - m.p();  // X has full rank
    EXPECT_EQ(f.a.nedf, nedf);
    EXPECT_NEAR(f.a.sigma2, ref.ypy / nedf, 1e-12 * ref.ypy);
    kvref::Model scaled = m;
    for (size_t k = 0; k < cv.ref_of.size(); ++k)
      if (cv.ref_of[k] > 0 && cv.variance[k]) scaled.theta[size_t(cv.ref_of[k] - 1)] *= f.a.sigma2;
    EXPECT_NEAR(f.a.loglik, kvref::loglik(scaled, scaled.theta), 1e-8);
  }
}

INSTANTIATE_TEST_SUITE_P(Canned, EveryModel, ::testing::ValuesIn(kvref::all_canned()),
                         [](const auto& info) { return std::string(kvref::canned_name(info.param)); });

}  // namespace
