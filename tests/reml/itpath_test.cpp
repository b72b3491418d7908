// The first iteration with the iterative solver (slot 5 at least 4): the
// solutions and residuals against the dense reference and against the
// direct path, the degrees of freedom and sigma^2, the AI matrix cleared,
// the parameters kept, the option returned as option mod 10; the second
// iteration takes the direct path.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/optslots.h"
#include "foundation/units.h"
#include "reml/iteration.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"

namespace {

using kvref::Canned;
namespace units = kv::units;
namespace os = optslot;

// The cycles stop at a relative change of about 1e-5 per cycle, so the
// solutions agree with a direct solve to what the contraction of the
// cycles gives; 1e-4 relative to the largest solution holds for every
// model here.
constexpr double kTol = 1e-4;

double rel_sol_err(const std::vector<double>& want, const std::vector<double>& got, int32_t first) {
  double scale = 0.0, worst = 0.0;
  for (double v : want) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < want.size(); ++i)
    worst = std::max(worst, std::fabs(got[i + size_t(first) - 1] - want[i]));
  return worst / scale;
}

// Residuals y - W sol of the reference (missing where y is missing).
std::vector<double> ref_residuals(const kvref::Model& m, const kvref::Fit& f) {
  std::vector<double> r;
  for (int rec = 1; rec <= m.nrec(); ++rec) {
    if (m.y[size_t(rec - 1)] == kv::kMissing) {
      r.push_back(kv::kMissing);
      continue;
    }
    double fit = 0.0;
    for (const auto& [e, v] : m.design_row(rec))
      if (e >= 2) fit += v * f.sol[size_t(e - 2)];
    r.push_back(m.y[size_t(rec - 1)] - fit);
  }
  return r;
}

class IterativePath : public ::testing::TestWithParam<Canned> {
 protected:
  kvtest::Capture capture{units::kScreen};
};

TEST_P(IterativePath, FirstIterationSolvesAndEnds) {
  const kvref::Model m = kvref::canned(GetParam(), 3);
  const kvref::Fit ref = kvref::fit(m);
  const std::vector<double> want_res = ref_residuals(m, ref);
  for (int32_t neqd : {1, 1 + m.p()}) {
    for (int32_t option : {10, 15, 4, 504}) {
      SCOPED_TRACE("NEQD " + std::to_string(neqd) + " option " + std::to_string(option));
      itfix::Converted cv = itfix::from_model(m, neqd);
      itfix::Fixture f(cv.b);
      f.aiopt[os::kItrMode - 1] = option;
      std::fill(f.ai.begin(), f.ai.end(), 7.0);
      std::fill(f.pev.begin(), f.pev.end(), 7.0);
      std::fill(f.prvgam.begin(), f.prvgam.end(), 0.5);
      ASSERT_EQ(f.run(1), 0);
      EXPECT_EQ(f.aiopt[os::kItrMode - 1], option % 10);
      EXPECT_LT(rel_sol_err(ref.sol, f.sol, 2), kTol);
      ASSERT_EQ(int(f.res.size()), m.nrec());
      double scale = 0.0, worst = 0.0;
      for (size_t r = 0; r < want_res.size(); ++r) {
        if (want_res[r] == kv::kMissing) {
          EXPECT_EQ(f.res[r], kv::kMissing);
          continue;
        }
        scale = std::max(scale, std::fabs(want_res[r]));
        worst = std::max(worst, std::fabs(f.res[r] - want_res[r]));
      }
      EXPECT_LT(worst / scale, kTol);
      // Every record counts, less the fixed effects (X has full rank).
      const int32_t df = m.nrec() - m.p();
      EXPECT_EQ(f.a.results.nedf, df);
      EXPECT_EQ(f.noeff[0], m.p());
      EXPECT_NEAR(f.a.results.sigma2, ref.ypy / df, kTol * ref.ypy / df);
      const size_t nwv = size_t(f.a.results.nwv);
      ASSERT_GE(nwv, 2u);
      for (size_t i = 0; i < nwv * (nwv + 1) / 2; ++i) EXPECT_EQ(f.ai[i], 0.0);
      for (double v : f.pev) EXPECT_EQ(v, 0.0);
      EXPECT_EQ(f.gammas, cv.b.gammas);
      EXPECT_EQ(f.prvgam, f.gammas);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Canned, IterativePath, ::testing::ValuesIn(kvref::all_canned()),
                         [](const auto& info) { return std::string(kvref::canned_name(info.param)); });

// Only iteration 1 is solved by iteration: the second takes the direct path
// (ordering, absorption, log|C|), whatever slot 5 says.
TEST(IterativePathOnce, SecondIterationIsDirect) {
  kvtest::Capture capture{units::kScreen};
  const kvref::Model m = kvref::canned(Canned::two_terms, 3);
  const kvref::Fit ref = kvref::fit(m);
  itfix::Converted cv = itfix::from_model(m);
  cv.b.codes[size_t(cv.b.section_param - 1)] = 4;
  itfix::Fixture f(cv.b);
  f.aiopt[os::kItrMode - 1] = 4;
  ASSERT_EQ(f.run(1), 0);
  EXPECT_EQ(f.a.results.xdxdet, 0.0);
  f.aiopt[os::kItrMode - 1] = 4;
  const int32_t st = f.run(2);
  EXPECT_EQ(st, fault::kStopBeforeUpd);
  EXPECT_NEAR(f.a.results.xdxdet, ref.logdet_c, 1e-9);
  EXPECT_LT(rel_sol_err(ref.sol, f.sol, 2), 1e-10);
}

// Two crossed random factors and a fixed effect of 200 cells, about 5,000
// equations: the iterative solutions against those of the absorption.
TEST(IterativePathOnce, CrossedModelMatchesTheAbsorption) {
  kvtest::Capture capture{units::kScreen};
  const itfix::Builder b = itfix::crossed(16000, 3000, 1800, 200, 5);
  ASSERT_GT(b.neq, 5000);
  std::vector<double> direct;
  {
    itfix::Fixture f(b);
    const int32_t st = f.run(1);
    ASSERT_EQ(st, fault::kStopBeforeUpd);
    direct.assign(f.sol.begin() + 1, f.sol.begin() + b.neq);
  }
  for (int32_t option : {10, 4}) {
    SCOPED_TRACE(option);
    itfix::Fixture f(b);
    f.aiopt[os::kItrMode - 1] = option;
    ASSERT_EQ(f.run(1), 0);
    EXPECT_LT(rel_sol_err(direct, f.sol, 2), kTol);
    EXPECT_EQ(f.a.results.nedf, 16000 - 200);
  }
}

}  // namespace
