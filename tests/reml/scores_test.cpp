// The REML scores through the iteration against the dense reference model:
// after the G and R scores the score vector holds the trace part
// -1/2 tr(P dV/dtheta) of every working variable, and after the quadratic
// part it is the REML score, checked against the closed form and against
// central differences of the dense log-likelihood.  Parameters are the
// program's: with the residual scale profiled, V = sigma^2 H(gamma) and
// the differences are taken in gamma with sigma^2 profiled.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "reml/iteration.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"

namespace {

namespace units = kv::units;
using kvref::Canned;
using kvref::Mat;

kvref::Model away(Canned c) {
  kvref::Model m = kvref::canned(c, 3);
  for (size_t k = 0; k < m.theta.size(); ++k)
    m.theta[k] *= 1.0 + 0.07 * double(k + 1) / double(m.theta.size());
  return m;
}

// The parameters of the working-variable columns, as the iteration numbers
// them (the fixture's parameters are numbered from 1).
std::vector<int32_t> wv_params(const itfix::Fixture& f) {
  int32_t scale = f.sections[1];
  const int32_t nf = f.a.nfactp, ng = int32_t(f.gammas.size());
  if (f.a.nsect >= 2 && nf >= 1)
    for (int32_t i = 1; i <= nf; ++i)
      if (f.tgamma[size_t(i - 1)] == 0 && f.gammas[size_t(i - 1)] == 0.0) {
        scale = i;
        break;
      }
  std::vector<int32_t> p;
  for (int32_t k = 1; k <= ng; ++k) {
    const double g = f.gammas[size_t(k - 1)];
    if (g != kv::kMissing && (g != 0.0 || k > nf || k == scale)) p.push_back(k);
  }
  return p;
}

// The score vector the pass leaves in W.
std::vector<double> scores_of(itfix::Fixture& f) {
  const int64_t s0 = f.lx - f.a.nainv - f.a.nstruc;
  const int64_t first = s0 - 2 * int64_t(f.a.ngamma);
  std::vector<double> s;
  for (int32_t j = 1; j <= f.a.nwv; ++j) s.push_back(f.a.w(first + j - 1));
  return s;
}

// What the quadratic part added to score j: sigma^2 times the scale
// column's element of the AI matrix as the pass leaves it.
double quadratic_added(const itfix::Fixture& f, int32_t j) {
  const int32_t c = f.a.scale_col;
  const int64_t at = j < c ? kv::packed_lower(c, j) : kv::packed_lower(j, c);
  return f.a.sigma2 * f.ai[size_t(at - 1)];
}

// One model through the pass and every check: the trace part (1e-8), the
// closed-form score and the central difference in the program's
// parameterisation (1e-5).  `skip` names fixture parameters whose scores
// are not compared (a multivariate section's fixed scale).
struct Case {
  std::string name;
  kvref::Model m;
  itfix::Converted cv;
  bool profiled = true;
};

void check_scores(Case& c, int32_t expected_status = fault::kNoUpd) {
  SCOPED_TRACE(c.name);
  itfix::Fixture f(c.cv.b);
  const int32_t st = f.run(1);
  ASSERT_EQ(st, expected_status) << kvtest::stored_messages().size();
  const std::vector<int32_t> params = wv_params(f);
  ASSERT_EQ(int32_t(params.size()), f.a.nwv);
  const std::vector<double> s = scores_of(f);
  const double s2 = c.profiled ? f.a.sigma2 : 1.0;
  // The program's parameters as reference parameters: gamma as they stand;
  // with the scale profiled the variances times sigma^2.
  const kvref::Fit at_gamma = kvref::fit(c.m);
  kvref::Model scaled = c.m;
  for (size_t k = 0; k < c.cv.ref_of.size(); ++k)
    if (c.cv.ref_of[k] > 0 && c.cv.variance[k]) scaled.theta[size_t(c.cv.ref_of[k] - 1)] *= s2;
  const kvref::Fit at_theta = kvref::fit(scaled);
  const int nedf = int(c.m.present().size()) - c.m.p();
  // The profiled log-likelihood as a function of gamma.
  auto profiled = [&](const std::vector<double>& gamma) {
    kvref::Model mm = c.m;
    mm.theta = gamma;
    double sig = 1.0;
    if (c.profiled) sig = kvref::fit(mm).ypy / nedf;
    for (size_t k = 0; k < c.cv.ref_of.size(); ++k)
      if (c.cv.ref_of[k] > 0 && c.cv.variance[k]) mm.theta[size_t(c.cv.ref_of[k] - 1)] *= sig;
    return kvref::loglik(mm, mm.theta);
  };
  for (int32_t j = 1; j <= f.a.nwv; ++j) {
    const int32_t k = params[size_t(j - 1)];
    const int rk = c.cv.ref_of[size_t(k - 1)];
    if (rk == 0) continue;
    SCOPED_TRACE("parameter " + std::to_string(k) + " (reference " + std::to_string(rk) + ")");
    const double trace = -0.5 * kvref::trace(at_gamma.p * at_gamma.dv[size_t(rk - 1)]);
    const double tpart = s[size_t(j - 1)] - quadratic_added(f, j);
    EXPECT_NEAR(tpart, trace, 1e-8 * std::max(1.0, std::fabs(trace))) << "trace part";
    // The scale column's own score is not the program's (its column of the
    // working variables is y; the update clears it).
    if (j == f.a.scale_col) continue;
    const double factor = c.cv.variance[size_t(k - 1)] ? s2 : 1.0;
    const double closed = factor * at_theta.score[size_t(rk - 1)];
    EXPECT_NEAR(s[size_t(j - 1)], closed, 1e-5 * std::max(1.0, std::fabs(closed))) << "closed form";
    const double h = 1e-4 * std::fabs(c.m.theta[size_t(rk - 1)]);
    std::vector<double> up = c.m.theta, down = c.m.theta;
    up[size_t(rk - 1)] += h;
    down[size_t(rk - 1)] -= h;
    const double fd = (profiled(up) - profiled(down)) / (2 * h);
    EXPECT_NEAR(s[size_t(j - 1)], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << "difference";
  }
}

Case canned_case(Canned cn, int32_t neqd = 1) {
  Case c;
  c.name = std::string(kvref::canned_name(cn)) + " NEQD " + std::to_string(neqd);
  c.m = away(cn);
  c.cv = itfix::from_model(c.m, neqd);
  c.profiled = c.m.ntr == 1;
  return c;
}

TEST(Scores, EveryCannedModel) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  for (Canned cn : kvref::all_canned())
    for (int32_t neqd : {1, 3}) {
      Case c = canned_case(cn, neqd);
      check_scores(c);
    }
}

}  // namespace
