// The Kenward-adjusted matrix of the dense solutions (zkvkpa) from the
// derivative area that a final iteration forms with the adjustment term
// (matrix 0, list-row replay), against dense algebra on unbalanced reference
// models: the same formula in the iteration's parameters (the variance
// ratios and the profiled scale), and, for a model linear in its variance
// components, the textbook adjusted matrix
//   Phi_A = Phi + 2 Phi [sum_ij W_ij (Q_ij - P_i Phi P_j)] Phi
// formed in the variance-component parameters with the parameter variance
// matrix carried over by the chain rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "report/kenward.h"
#include "support/capture.h"
#include "support/clocks.h"
#include "support/itfix.h"
#include "support/refmodel.h"

namespace {

using kvref::Canned;
using kvref::Mat;
namespace units = kv::units;
namespace os = optslot;
namespace w = kv::wald;

Mat T(const Mat& a) { return kvref::transpose(a); }

// The working variable of each fixture parameter as the iteration numbers
// them (0: none); one residual section.
std::vector<int32_t> wv_numbers(const itfix::Builder& b) {
  const int32_t nf = int32_t(b.term_eqs.size());
  std::vector<int32_t> wv(b.gammas.size(), 0);
  int32_t n = 0;
  for (int32_t k = 1; k <= int32_t(b.gammas.size()); ++k) {
    const double g = b.gammas[size_t(k - 1)];
    if (g != kv::kMissing && (g != 0.0 || k > nf || k == b.section_param)) wv[size_t(k - 1)] = ++n;
  }
  return wv;
}

// One model run through a final iteration that forms the derivative area
// with matrix 0 (the AI area holding `wmat`, sigma^2 = s2), then zkvkpa.
struct KpaRun {
  kvref::Model m;
  itfix::Converted cv;
  std::vector<int32_t> wv;
  int32_t nwv = 0, scale = 0;  // scale: the fixture parameter of the profiled scale
  double s2 = 1.7;
  Mat wmat;                    // W over the working variables
  Mat x, vinv, phi;            // present records; V^-1; (X'V^-1 X)^-1
  std::vector<Mat> vdot;       // per working variable: dV/dtheta (V / sigma^2 for the scale)
  std::vector<double> d, d2;   // D (packed, order p + 1) and the result
  int32_t flag = -1;

  explicit KpaRun(Canned c) : m(kvref::canned_away(c)), cv(itfix::from_model(m, 1 + m.p())) {
    wv = wv_numbers(cv.b);
    for (const int32_t s : wv) nwv = std::max(nwv, s);
    const int p = m.p();
    const int64_t L = kv::packed_size(p + 1);
    cv.b.spare = L * int64_t(cv.b.gammas.size() + 2);
    itfix::Fixture f(cv.b);
    f.aiopt[os::kFinal - 1] = 1;
    f.aiopt[os::kDdf - 1] = f.spare_at;
    f.aiopt[os::kDdfAdjust - 1] = 11;
    f.aiopt[os::kUnit - 1] = units::kLog;
    f.a.results.sigma2 = s2;
    // A symmetric positive-definite W with no zero element.
    wmat = Mat(nwv, nwv);
    for (int i = 1; i <= nwv; ++i)
      for (int j = 1; j <= nwv; ++j) wmat(i, j) = 0.05 + 0.02 * i * j + (i == j ? 0.3 * i : 0.0);
    for (int i = 1; i <= nwv; ++i)
      for (int j = 1; j <= i; ++j) f.ai[size_t(kv::packed_lower(i, j) - 1)] = wmat(i, j);
    const int32_t st = f.run(1);
    EXPECT_EQ(st, fault::kStopBeforeUpd);
    EXPECT_GT(f.aiopt[os::kDdf - 1], 0);

    // Dense reference quantities.
    const kvref::Fit fit = kvref::fit(m);
    std::vector<int> cols;
    for (int j = 1; j <= p; ++j) cols.push_back(j);
    x = kvref::select(m.x, m.present(), cols);
    vinv = fit.vinv;
    phi = kvref::inverse_spd(T(x) * vinv * x);
    vdot.assign(size_t(nwv) + 1, Mat());
    for (size_t k = 0; k < wv.size(); ++k) {
      if (wv[k] == 0) continue;
      const int ref = cv.ref_of[k];
      if (m.r.owns(ref)) {
        scale = int32_t(k) + 1;
        vdot[size_t(wv[k])] = kvref::scaled(fit.v, 1.0 / s2);
      } else {
        vdot[size_t(wv[k])] = fit.dv[size_t(ref - 1)];
      }
    }
    Mat dm(p + 1, p + 1);
    dm(1, 1) = s2;
    for (int i = 2; i <= p + 1; ++i) {
      dm(i, 1) = dm(1, i) = 0.25 * i;  // solutions: ignored, copied to D2
      for (int j = 2; j <= p + 1; ++j) dm(i, j) = phi(i - 1, j - 1);
    }
    d = kvref::pack_lower(dm);
    d2.assign(size_t(L), -99.0);

    std::vector<double> vm = kvref::pack_lower(wmat);
    w::KpaArgs a;
    a.d = kv::RealView(d.data(), L, "D");
    a.n = p + 1;
    a.L = L;
    a.area = kv::RealView(f.x.data() + f.spare_at - 1, (nwv + 1) * L, "derivative area");
    a.nslots = nwv;
    a.nparams = int32_t(wv.size());
    a.nfactd = 0;
    a.airow = kv::IntView(wv.data(), int64_t(wv.size()), "AI rows");
    a.vmat = kv::RealView(vm.data(), int64_t(vm.size()), "W");
    a.nwv = nwv;
    a.sigma2 = s2;
    a.scale = scale;
    a.d2 = kv::RealView(d2.data(), L, "D2");
    flag = w::zkvkpa(a);
    // Nothing to list: not formed, D2 untouched.
    a.nwv = 0;
    std::vector<double> keep = d2;
    EXPECT_EQ(w::zkvkpa(a), 1);
    EXPECT_EQ(d2, keep);
  }
  // D2 without its first row and column, as a p x p matrix.
  Mat adjusted() const {
    const int p = m.p();
    Mat r(p, p);
    for (int i = 1; i <= p; ++i)
      for (int j = 1; j <= p; ++j) r(i, j) = d2[size_t(kv::packed_sym(i + 1, j + 1) - 1)];
    return r;
  }
};

double rel(const Mat& a, const Mat& b) { return kvref::maxabs_diff(a, b) / kvref::maxabs(b); }

class KenwardAdjusted : public ::testing::Test {
 protected:
  kvtest::Capture capture{units::kScreen, units::kLog};
  kv::StepClocks clocks = kv::set_step_clocks(kvtest::ticking_clocks());
  void TearDown() override { kv::set_step_clocks(clocks); }
};

// The formula in the iteration's parameters: S_i = X'V^-1 Vdot_i V^-1 X and
// M_ij = X'V^-1 Vdot_i V^-1 Vdot_j V^-1 X, the scale's Vdot being V / sigma^2.
TEST_F(KenwardAdjusted, MatchesTheDenseFormulaFromTheDerivativeArea) {
  for (const Canned c : {Canned::scalar_diag, Canned::two_terms, Canned::us_term}) {
    SCOPED_TRACE(kvref::canned_name(c));
    KpaRun r(c);
    ASSERT_EQ(r.flag, 0);
    ASSERT_GT(r.scale, 0);
    Mat inner(r.m.p(), r.m.p());
    for (int i = 1; i <= r.nwv; ++i) {
      const Mat si = T(r.x) * r.vinv * r.vdot[size_t(i)] * r.vinv * r.x;
      for (int j = 1; j <= r.nwv; ++j) {
        const Mat sj = T(r.x) * r.vinv * r.vdot[size_t(j)] * r.vinv * r.x;
        const Mat mij = T(r.x) * r.vinv * r.vdot[size_t(i)] * r.vinv * r.vdot[size_t(j)] * r.vinv * r.x;
        inner = inner + kvref::scaled(mij - si * r.phi * sj, r.wmat(i, j));
      }
    }
    const Mat expect = r.phi + kvref::scaled(r.phi * inner * r.phi, 2.0);
    EXPECT_LT(rel(r.adjusted(), expect), 1e-9);
    // The correction is not negligible, and column 1 is D's.
    EXPECT_GT(kvref::maxabs_diff(r.adjusted(), r.phi), 1e-3 * kvref::maxabs(r.phi));
    for (int i = 1; i <= r.m.p() + 1; ++i)
      EXPECT_EQ(r.d2[size_t(kv::packed_lower(i, 1) - 1)], r.d[size_t(kv::packed_lower(i, 1) - 1)]);
  }
}

// V = sigma^2 (g V_u + e I) in the iteration's parameters (g, sigma^2) is
// linear in the components (c_u, c_e) = (sigma^2 g, sigma^2 e), where the
// textbook matrix has no second-derivative term; with W carried over as
// J W J' (J = d(c_u, c_e)/d(g, sigma^2)), sigma^2 D2 is that matrix.
TEST_F(KenwardAdjusted, EqualsTheTextbookMatrixOfALinearModel) {
  KpaRun r(Canned::scalar_diag);
  ASSERT_EQ(r.flag, 0);
  ASSERT_EQ(r.nwv, 2);
  const double s2 = r.s2;
  // The reference's parameters: the term's variance (ratio g) and the
  // residual one (e); its V is g V_u + e I.
  size_t kg = 0;
  for (size_t k = 0; k < r.wv.size(); ++k)
    if (int32_t(k) + 1 != r.scale && r.wv[k] > 0) kg = k;
  const int gk = r.cv.ref_of[kg], ek = r.cv.ref_of[size_t(r.scale - 1)];
  const double g = r.m.theta[size_t(gk - 1)], e = r.m.theta[size_t(ek - 1)];
  const kvref::Fit fit = kvref::fit(r.m);
  const Mat gu = fit.dv[size_t(gk - 1)], ge = fit.dv[size_t(ek - 1)];
  ASSERT_LT(kvref::maxabs_diff(fit.v, kvref::scaled(gu, g) + kvref::scaled(ge, e)), 1e-12);
  // J in the working-variable order of W.
  const int wg = r.wv[kg], ws = r.wv[size_t(r.scale - 1)];
  ASSERT_NE(wg, ws);
  Mat J(2, 2);  // rows (c_u, c_e), columns in W's order
  J(1, wg) = s2;
  J(1, ws) = g;
  J(2, ws) = e;
  const Mat wc = J * r.wmat * T(J);
  // The textbook matrix at V = sigma^2 (g V_u + e I).
  const Mat vinv = kvref::scaled(r.vinv, 1.0 / s2);
  const Mat phi = kvref::inverse_spd(T(r.x) * vinv * r.x);
  const std::vector<Mat> vd = {gu, ge};
  Mat lambda(r.m.p(), r.m.p());
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      const Mat pi = kvref::scaled(T(r.x) * vinv * vd[size_t(i)] * vinv * r.x, -1.0);
      const Mat pj = kvref::scaled(T(r.x) * vinv * vd[size_t(j)] * vinv * r.x, -1.0);
      const Mat qij = T(r.x) * vinv * vd[size_t(i)] * vinv * vd[size_t(j)] * vinv * r.x;
      lambda = lambda + kvref::scaled(qij - pi * phi * pj, wc(i + 1, j + 1));
    }
  const Mat textbook = phi + kvref::scaled(phi * lambda * phi, 2.0);
  EXPECT_LT(rel(kvref::scaled(r.adjusted(), s2), textbook), 1e-9);
}

}  // namespace
