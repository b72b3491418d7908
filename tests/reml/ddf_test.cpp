// The KA copy and the derivative matrices of the fixed-effect equations
// through a final iteration, against the dense reference: the copy is
// [y X Z]'R^-1[y X Z] without G^-1 (record rows R^-1 [y X Z] and R^-1), and
// matrix s of the derivative area is X'V^-1 (dV/dtheta_s) V^-1 X, checked
// in closed form and against minus the central difference of X'V^-1 X;
// matrix 0 is the AI-weighted second-order term.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/blocks/linklists.h"
#include "foundation/kvconst.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "mme/nodelist.h"
#include "reml/iteration.h"
#include "reml/testseam.h"
#include "sparse/ddfderiv.h"
#include "support/capture.h"
#include "support/clocks.h"
#include "support/itfix.h"
#include "support/refmodel.h"
#include "xfa_models.h"

namespace {

using kvref::Canned;
using kvref::Component;
using kvref::Mat;
namespace units = kv::units;
namespace os = optslot;

kvref::Model away(Canned c) { return kvref::canned_away(c); }

// Dense reference quantities over the present records.
struct Dense {
  Mat x;     // present records x p
  Mat vinv;  // V^-1
};
Dense dense(const kvref::Model& m, const std::vector<double>& theta) {
  const kvref::Fit f = kvref::fit(m, theta);
  const std::vector<int> pr = m.present();
  std::vector<int> cols;
  for (int j = 1; j <= m.p(); ++j) cols.push_back(j);
  return {kvref::select(m.x, pr, cols), f.vinv};
}
Mat xvx(const kvref::Model& m, const std::vector<double>& theta) {
  const Dense d = dense(m, theta);
  return kvref::transpose(d.x) * d.vinv * d.x;
}

// The working variable of each fixture parameter, as the iteration numbers
// them (0: none).
std::vector<int32_t> wv_numbers(const itfix::Builder& b) {
  const int32_t nf = int32_t(b.term_eqs.size());
  int32_t scale = b.sections.empty() ? b.section_param : b.sections[0][1];
  if (b.sections.size() >= 2)
    for (int32_t i = 1; i <= nf; ++i)
      if (b.types[size_t(i - 1)] == 0 && b.gammas[size_t(i - 1)] == 0.0) {
        scale = i;
        break;
      }
  std::vector<int32_t> wv(b.gammas.size(), 0);
  int32_t n = 0;
  for (int32_t k = 1; k <= int32_t(b.gammas.size()); ++k) {
    const double g = b.gammas[size_t(k - 1)];
    if (g != kv::kMissing && (g != 0.0 || k > nf || k == scale)) wv[size_t(k - 1)] = ++n;
  }
  return wv;
}

// A final iteration asking for the derivative matrices; the derivative area
// lies in the fixture's spare words.
struct DdfRun {
  itfix::Fixture f;
  int64_t ltri = 0;
  explicit DdfRun(itfix::Builder b) : f((b.spare = kv::packed_size(b.neqd) * int64_t(b.gammas.size() + 2), b)) {
    ltri = kv::packed_size(f.a.eqs.neqd);
    f.aiopt[os::kFinal - 1] = 1;
    f.aiopt[os::kDdf - 1] = f.spare_at;
    f.aiopt[os::kUnit - 1] = units::kLog;
  }
  int32_t run() { return f.run(1); }
  // Element (i, j) of matrix s.
  double at(int32_t s, int i, int j) const {
    return f.x[size_t(f.spare_at - 1 + s * ltri + kv::packed_sym(i, j) - 1)];
  }
};

// Largest |a(i, j) - b| over rows and columns 2..NEQD of matrix s, against
// an p x p expectation, relative to the largest expected element.
double rel_err(const DdfRun& r, int32_t s, const Mat& e) {
  double worst = 0.0, scale = std::max(kvref::maxabs(e), 1e-300);
  for (int i = 1; i <= e.rows; ++i)
    for (int j = 1; j <= i; ++j) worst = std::max(worst, std::fabs(r.at(s, i + 1, j + 1) - e(i, j)));
  return worst / scale;
}

std::string messages() {
  std::string all;
  for (const kvtest::StoredMessage& m : kvtest::stored_messages()) all += m.text + "\n";
  return all;
}

class Ddf : public ::testing::Test {
 protected:
  kvtest::Capture capture{units::kScreen, units::kLog};
  kv::StepClocks clocks = kv::set_step_clocks(kvtest::ticking_clocks());
  void TearDown() override {
    kv::set_step_clocks(clocks);
    testseam::ka_copied = nullptr;
    set_node_growth(nullptr);
    set_kad_record_storage(nullptr);
  }
};

// The copy, captured as the iteration takes it.
std::vector<double> copied;
int32_t copied_n = 0;
void capture_ka(kv::RealView ka, int32_t n) {
  copied.assign(ka.data(), ka.data() + ka.size());
  copied_n = n;
}

// Rows 1..NEQ are the assembled equations without G^-1, column 1 of the
// sparse rows 0; the record rows are R^-1 [y X Z] and the R^-1 elements.
TEST_F(Ddf, CopyHoldsTheDataPartOfTheEquations) {
  struct Case {
    std::string name;
    kvref::Model m;
    itfix::Converted cv;
  };
  std::vector<Case> cases;
  for (Canned c : {Canned::scalar_diag, Canned::two_terms, Canned::ar1xar1}) {
    const kvref::Model m = away(c);
    cases.push_back({kvref::canned_name(c), m, itfix::from_model(m, 1 + m.p())});
  }
  {
    const kvref::Model m = away(Canned::two_terms);
    cases.push_back({"NEQD 1", m, itfix::from_model(m, 1)});
  }
  {
    kvref::Model m;
    itfix::Converted cv = itfix::two_sections(m, 1 + kvref::canned_away(Canned::scalar_diag).p());
    cases.push_back({"two sections", m, cv});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kvref::Fit ref = kvref::fit(c.m);
    DdfRun r(c.cv.b);
    copied.clear();
    testseam::ka_copied = capture_ka;
    const int32_t st = r.run();
    testseam::ka_copied = nullptr;
    ASSERT_EQ(st, fault::kStopBeforeUpd) << messages();
    const int32_t neq = c.m.neq(), neqd = r.f.a.eqs.neqd, n = c.m.nrec();
    const bool rows = c.cv.b.nspat >= 2 || !c.cv.b.sections.empty() ||
                      c.cv.b.comps[size_t(c.cv.b.section_first - 1)].npar > 0;
    ASSERT_EQ(copied_n, rows ? neq + n : neq);
    auto ka = [&](int i, int j) { return copied[size_t(kv::packed_sym(i, j) - 1)]; };
    // Equations: the reference's augmented matrix less G^-1.
    double worst = 0.0, scale = kvref::maxabs(ref.m);
    const int p1 = 1 + c.m.p();
    for (int i = 1; i <= neq; ++i)
      for (int j = 1; j <= i; ++j) {
        double e = ref.m(i, j);
        if (i > p1 && j > p1) e -= ref.ginv(i - p1, j - p1);
        if (i > neqd && j == 1) e = 0.0;
        worst = std::max(worst, std::fabs(ka(i, j) - e));
      }
    EXPECT_LT(worst / scale, 1e-13);
    if (neqd == 1) {
      EXPECT_NEAR(ka(1, 1), ref.m(1, 1), 1e-13 * ref.m(1, 1));
    }
    // A random term's diagonal lacks its G^-1 value.
    EXPECT_NEAR(ka(p1 + 1, p1 + 1), ref.m(p1 + 1, p1 + 1) - ref.ginv(1, 1), 1e-12 * scale);
    if (!rows) continue;
    // Record rows: R^-1 [y X Z] in the equation columns, R^-1 in the units'.
    Mat yw(n, neq);
    for (int r2 = 1; r2 <= n; ++r2) {
      yw(r2, 1) = c.m.y[size_t(r2 - 1)];
      for (int j = 1; j < neq; ++j) yw(r2, j + 1) = ref.xz(r2, j);
    }
    const Mat ryw = ref.rinv * yw;
    worst = 0.0;
    for (int u = 1; u <= n; ++u) {
      for (int j = 1; j <= neq; ++j) worst = std::max(worst, std::fabs(ka(neq + u, j) - ryw(u, j)));
      for (int t = 1; t <= u; ++t)
        worst = std::max(worst, std::fabs(ka(neq + u, neq + t) - ref.rinv(u, t)));
    }
    EXPECT_LT(worst / std::max(kvref::maxabs(ryw), kvref::maxabs(ref.rinv)), 1e-13);
  }
}

// Matrix s = X'V^-1 (dV/dtheta_s) V^-1 X for every parameter, in closed
// form and as minus the central difference of X'V^-1 X; the iteration ends
// with slot 42 kept, " Final Kenward done" on the log and the symbolic
// structure marked for a rebuild.
TEST_F(Ddf, DerivativeMatricesOfTheFixedEffectEquations) {
  struct Case {
    std::string name;
    kvref::Model m;
    itfix::Converted cv;
  };
  std::vector<Case> cases;
  for (Canned c : {Canned::scalar_diag, Canned::us_term, Canned::ar1_term, Canned::two_terms,
                   Canned::ar1xar1}) {
    const kvref::Model m = away(c);
    cases.push_back({kvref::canned_name(c), m, itfix::from_model(m, 1 + m.p())});
  }
  {
    kvref::Model m;
    itfix::Converted cv = itfix::two_sections(m, 1 + kvref::canned_away(Canned::scalar_diag).p());
    cases.push_back({"two sections", m, cv});
  }
  // The replay on list rows, and in matrix form (dense panel).
  for (const bool panel : {false, true})
  for (Case& c : cases) {
    SCOPED_TRACE(c.name + (panel ? ", dense panel" : ", list rows"));
    set_kad_dense_replay(panel);
    DdfRun r(c.cv.b);
    const int32_t st = r.run();
    set_kad_dense_replay(true);
    ASSERT_EQ(st, fault::kStopBeforeUpd) << messages();
    EXPECT_EQ(r.f.aiopt[os::kDdf - 1], r.f.spare_at) << messages();
    EXPECT_EQ(r.f.ordwork[0], -1);
    EXPECT_NE(capture.take(units::kLog).find(" Final Kenward done"), std::string::npos);
    const std::vector<int32_t> wv = wv_numbers(c.cv.b);
    const Dense d = dense(c.m, c.m.theta);
    const bool records = r.f.a.structs.nspat >= 2 || r.f.a.structs.nsect >= 2 ||
                         c.cv.b.comps[size_t(c.cv.b.section_first - 1)].npar > 0;
    for (size_t k = 0; k < wv.size(); ++k) {
      if (wv[k] == 0) continue;
      const int ref_k = c.cv.ref_of[k];
      SCOPED_TRACE("parameter " + std::to_string(k + 1));
      const bool residual = ref_k > 0 && c.m.r.owns(ref_k) ;
      if (ref_k == 0 || (residual && !records)) {
        // No part (or the profiled scale without record rows): zero.
        EXPECT_EQ(rel_err(r, wv[k], Mat(c.m.p(), c.m.p())), 0.0);
        continue;
      }
      const kvref::Fit f = kvref::fit(c.m);
      const Mat closed = kvref::transpose(d.x) * d.vinv * f.dv[size_t(ref_k - 1)] * d.vinv * d.x;
      EXPECT_LT(rel_err(r, wv[k], closed), 1e-9);
      const double h = 1e-5 * std::max(1.0, std::fabs(c.m.theta[size_t(ref_k - 1)]));
      std::vector<double> up = c.m.theta, down = c.m.theta;
      up[size_t(ref_k - 1)] += h;
      down[size_t(ref_k - 1)] -= h;
      const Mat fd = kvref::scaled(xvx(c.m, up) - xvx(c.m, down), -0.5 / h);
      EXPECT_LT(rel_err(r, wv[k], fd), 1e-5);
    }
    // Matrix 0 stays zero without the adjustment.
    EXPECT_EQ(rel_err(r, 0, Mat(c.m.p(), c.m.p())), 0.0);
  }
}

// Matrix 0 with slot 44 above 10: sum over the slots of AI(i, j)
// X'V^-1 V_i V^-1 V_j V^-1 X, V of the profiled scale being V / sigma^2;
// also when the first random term begins at equation 3, whose record then
// starts where the scale's default record starts.
TEST_F(Ddf, AdjustmentTermWeightsTheSecondDerivatives) {
  struct Case {
    std::string name;
    kvref::Model m;
  };
  std::vector<Case> cases;
  cases.push_back({"scalar", away(Canned::scalar_diag)});
  cases.push_back({"two terms", away(Canned::two_terms)});
  // The section scale of a correlated residual pairs R_0 V^-1 X with the
  // other slots.
  cases.push_back({"AR1 x AR1 residual", away(Canned::ar1xar1)});
  {
    kvref::Model m = away(Canned::scalar_diag);
    m.x = kvref::select(m.x, [&] {
      std::vector<int> all;
      for (int i = 1; i <= m.nrec(); ++i) all.push_back(i);
      return all;
    }(), {1});
    cases.push_back({"random term from equation 3", m});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itfix::Converted cv = itfix::from_model(c.m, 1 + c.m.p());
    DdfRun r(cv.b);
    r.f.aiopt[os::kDdfAdjust - 1] = 11;
    const double sigma2 = 1.7;
    r.f.a.results.sigma2 = sigma2;
    const std::vector<int32_t> wv = wv_numbers(cv.b);
    int32_t nwv = 0;
    for (int32_t s : wv) nwv = std::max(nwv, s);
    // A symmetric matrix with no zero element in the AI area.
    auto aij = [](int i, int j) { return 0.3 + 0.1 * i * j + (i == j ? 0.5 : 0.0); };
    for (int i = 1; i <= nwv; ++i)
      for (int j = 1; j <= i; ++j) r.f.ai[size_t(kv::packed_lower(i, j) - 1)] = aij(i, j);
    ASSERT_EQ(r.run(), fault::kStopBeforeUpd) << messages();
    // V_s of each slot.
    const kvref::Fit f = kvref::fit(c.m);
    const Dense d = dense(c.m, c.m.theta);
    std::vector<Mat> vs(size_t(nwv) + 1);
    for (size_t k = 0; k < wv.size(); ++k) {
      if (wv[k] == 0) continue;
      const int ref_k = cv.ref_of[k];
      // The profiled scale without record rows takes the default V / sigma^2.
      const bool records = r.f.a.structs.nspat >= 2 || r.f.a.structs.nsect >= 2 ||
                           cv.b.comps[size_t(cv.b.section_first - 1)].npar > 0;
      vs[size_t(wv[k])] = c.m.r.owns(ref_k) && !records ? kvref::scaled(f.v, 1.0 / sigma2)
                                                        : f.dv[size_t(ref_k - 1)];
    }
    Mat expect(c.m.p(), c.m.p());
    for (int i = 1; i <= nwv; ++i)
      for (int j = 1; j <= nwv; ++j)
        expect = expect + kvref::scaled(kvref::transpose(d.x) * d.vinv * vs[size_t(i)] * d.vinv *
                                            vs[size_t(j)] * d.vinv * d.x,
                                        aij(std::max(i, j), std::min(i, j)));
    EXPECT_LT(rel_err(r, 0, expect), 1e-9);
  }
}

// A model whose copy would exceed 10000 rows: both Notices, slot 42
// cleared in the pass's table and the caller's, no matrices.
TEST_F(Ddf, TooLargeACopyIsAbandoned) {
  itfix::Builder b = itfix::crossed(9990, 30, 20, 4, 7);
  b.neqd = 5;
  b.sections = {{4995, b.section_param, 1}, {4995, b.section_param, 1}};
  b.comps[0].size = 4995;
  DdfRun r(b);
  copied_n = 0;
  testseam::ka_copied = capture_ka;
  r.run();  // the fixture's W may be short for this many records: no matter
  EXPECT_EQ(copied_n, 0);
  EXPECT_EQ(r.f.aiopt[os::kDdf - 1], 0);
  EXPECT_TRUE(kvtest::stored_containing(2, "Failed to allocate workspace for calculation of Denominator"));
  EXPECT_TRUE(kvtest::stored_containing(2, "Degrees of Freedom by algebraic derivatives."));
}

// Refuses the first growth of the equation pool only.
bool refused = false;
bool refuse_pool_once(NodeList& l, int64_t n, int64_t keep) {
  if (&l == &linklists::cnv && !refused) {
    refused = true;
    return false;
  }
  return l.grow(n, keep);
}
bool no_records(std::vector<int32_t>&, size_t) { return false; }

// Storage failures: the pool refusing to grow and the term records not had
// both negate slot 42 with the Notice; a random term among the dense
// equations clears the request instead.
TEST_F(Ddf, FailuresNegateTheRequest) {
  const kvref::Model m = away(Canned::two_terms);
  const itfix::Converted cv = itfix::from_model(m, 1 + m.p());
  {
    // The list rows of the replay (the dense panel takes no pool).
    DdfRun r(cv.b);
    linklists::cnv.release();
    refused = false;
    set_node_growth(refuse_pool_once);
    set_kad_dense_replay(false);
    const int32_t st = r.run();
    set_kad_dense_replay(true);
    set_node_growth(nullptr);
    ASSERT_EQ(st, fault::kStopBeforeUpd) << messages();
    EXPECT_EQ(r.f.aiopt[os::kDdf - 1], -r.f.spare_at);
    EXPECT_TRUE(kvtest::stored(4, "Failed to extend LinkList KADXLL-1"));
    EXPECT_TRUE(kvtest::stored(2, "Out of memory forming DDF"));
  }
  {
    DdfRun r(cv.b);
    set_kad_record_storage(no_records);
    ASSERT_EQ(r.run(), fault::kStopBeforeUpd) << messages();
    set_kad_record_storage(nullptr);
    EXPECT_EQ(r.f.aiopt[os::kDdf - 1], -r.f.spare_at);
    EXPECT_TRUE(kvtest::stored(4, "ALLOCATE failure XXKA"));
  }
  {
    // The random term's three equations among the dense ones.
    DdfRun r(itfix::from_model(m, 1 + m.p() + 3).b);
    ASSERT_EQ(r.run(), fault::kStopBeforeUpd) << messages();
    EXPECT_EQ(r.f.aiopt[os::kDdf - 1], 0);
    EXPECT_TRUE(kvtest::stored_starting(2, "Algebraic Denominator DF not formed"));
  }
}

}  // namespace

// The numerical derivatives of the denominator df difference the dense
// part of C-inverse at perturbed parameters: a pass in mode 1 (slot 5)
// with slot 15 set ends after the factorisation with that block in the
// slot -- the same values, bit for bit, that a whole pass leaves in its
// dense block -- and forms nothing else (no working variables, so the AI
// area keeps what it held; the prediction-error values are cleared).
// An XFA term takes the pass on to the G-inverse update rows before it
// ends; with a zero specific variance the reference has no C-inverse, and
// the whole pass's block is the comparison.
TEST_F(Ddf, ModeOnePassLeavesTheDenseInverseForTheNumericalDerivatives) {
  constexpr double kSentinel = 12345.5;
  std::vector<std::pair<std::string, kvref::Model>> models;
  for (Canned cn : kvref::all_canned()) models.emplace_back(kvref::canned_name(cn), away(cn));
  for (const xfamodels::XfaModel& x : xfamodels::xfa_models()) models.emplace_back(x.name, x.m);
  for (const auto& [name, m] : models) {
    const int32_t neqd = 1 + m.p();
    SCOPED_TRACE(name);
    const kvref::Fit ref = kvref::fit(m);
    itfix::Converted cv = itfix::from_model(m, neqd);
    const int64_t ltri = kv::packed_size(int64_t{neqd});
    cv.b.spare = ltri;
    // The whole pass (stopped before the update): its dense block.
    itfix::Fixture whole(cv.b);
    ASSERT_EQ(whole.run(1), fault::kStopBeforeUpd) << messages();
    const std::vector<double> expected(whole.a.w.data(), whole.a.w.data() + ltri);
    // The mode-1 pass.
    itfix::Fixture f(cv.b);
    f.aiopt[os::kItrMode - 1] = 1;
    f.aiopt[os::kDenseCopy - 1] = f.spare_at;
    std::fill(f.ai.begin(), f.ai.end(), kSentinel);
    ASSERT_EQ(f.run(1), 0) << messages();
    const double* slot = f.x.data() + (f.spare_at - 1);
    // Against the reference: C-inverse of the dense equations, column 1 0.
    for (int i = 2; i <= neqd; ++i) EXPECT_EQ(slot[kv::packed_lower(i, 1) - 1], 0.0) << "row " << i;
    if (ref.cinv.rows > 0) {
      double worst = 0.0;
      for (int i = 2; i <= neqd; ++i)
        for (int j = 2; j <= i; ++j)
          worst = std::max(worst, std::fabs(slot[kv::packed_lower(i, j) - 1] - ref.cinv(i - 1, j - 1)));
      EXPECT_LT(worst / kvref::maxabs(ref.cinv), 1e-10);
    }
    EXPECT_EQ(std::memcmp(slot, expected.data(), size_t(ltri) * sizeof(double)), 0)
        << "the slot differs from the whole pass's dense block";
    for (const double a : f.ai) ASSERT_EQ(a, kSentinel);
    for (const double p : f.pev) ASSERT_EQ(p, 0.0);
  }
}
