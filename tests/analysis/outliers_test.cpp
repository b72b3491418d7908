// Outlier statistics of the final iteration, run through the real
// iteration on models of the dense reference: the G-inverse effects and
// their variances diag(G^-1 - G^-1 s C^-1 G^-1), the R-inverse residuals
// and their variances diag(P), against dense algebra; the switch, zero
// parameters, the position-1 equation, the progress line and a pool that
// cannot grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "analysis/outliers.h"
#include "foundation/blocks/ecode.h"
#include "foundation/blocks/linklists.h"
#include "foundation/optslots.h"
#include "foundation/units.h"
#include "mme/nodelist.h"
#include "reml/iteration.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"

namespace {

using kvref::Canned;
using kvref::Mat;
namespace units = kv::units;

class Outliers : public ::testing::Test {
 protected:
  Outliers() {
    itrhooks::zkvrie = &outliers::zkvrie;
    itrhooks::zkvgiua = &outliers::zkvgiua;
    itrhooks::zkvgiud = &outliers::zkvgiud;
  }
  ~Outliers() override {
    itrhooks::zkvrie = nullptr;
    itrhooks::zkvgiua = nullptr;
    itrhooks::zkvgiud = nullptr;
    set_node_growth(nullptr);
  }
  kvtest::Capture capture{units::kScreen};
};

kvref::Model away(Canned c) {
  kvref::Model m = kvref::canned(c, 3);
  for (size_t k = 0; k < m.theta.size(); ++k) m.theta[k] *= 1.0 + 0.05 * double(k + 1);
  return m;
}

// A final iteration with the statistics asked for; the solution area of
// three blocks and the residual area of four columns.
struct FinalRun {
  itfix::Converted cv;
  std::unique_ptr<itfix::Fixture> f;
  int32_t status = 0;
  FinalRun(const kvref::Model& m, int64_t res, int64_t ran, bool fixed = true) : cv(itfix::from_model(m)) {
    if (fixed) cv.b.codes[size_t(cv.b.section_param - 1)] = 4;
    f = std::make_unique<itfix::Fixture>(cv.b);
    f->aiopt[optslot::kFinal - 1] = 1;
    f->aiopt[optslot::kResCols - 1] = res;
    f->aiopt[optslot::kOut - 1] = ran;
    f->sol.assign(size_t(3 * f->a.eqs.neq), 0.0);
    f->a.results.sol = kv::RealView(f->sol.data(), 3 * int64_t{f->a.eqs.neq}, "sol");
    f->res.assign(size_t(4 * f->a.eqs.nrow), 0.0);
    f->a.results.res = kv::RealView(f->res.data(), 4 * int64_t{f->a.eqs.nrow}, "res");
    status = f->run(1);
  }
  double effect(int32_t e) const { return f->sol[size_t(f->a.eqs.neq + e - 1)]; }
  double effvar(int32_t e) const { return f->sol[size_t(2 * f->a.eqs.neq + e - 1)]; }
  double rinvres(int32_t i) const { return f->res[size_t(f->a.eqs.nrow + i - 1)]; }
  double resvar(int32_t i) const { return f->res[size_t(2 * f->a.eqs.nrow + i - 1)]; }
};

int growths = 0;

bool close(double a, double b, double rel) { return std::fabs(a - b) <= rel * std::max(1e-3, std::fabs(b)); }

// G^-1 u and diag(G^-1 - G^-1 C^uu G^-1) of the reference (C^uu the random
// block of C^-1) for every random equation; zeros for the fixed ones.
void expect_random_effects(const FinalRun& r, const kvref::Model& m, const kvref::Fit& ref) {
  const int p = m.p(), q = m.q();
  Mat u(q, 1), cuu(q, q);
  for (int j = 1; j <= q; ++j) {
    u(j, 1) = ref.sol[size_t(p + j - 1)];
    for (int k = 1; k <= q; ++k) cuu(j, k) = ref.cinv(p + j, p + k);
  }
  const Mat gu = ref.ginv * u, gcg = ref.ginv * cuu * ref.ginv;
  for (int j = 1; j <= q; ++j) {
    const int32_t e = 1 + p + j;
    EXPECT_TRUE(close(r.effect(e), gu(j, 1), 1e-9)) << e << " " << r.effect(e) << " " << gu(j, 1);
    const double v = ref.ginv(j, j) - gcg(j, j);
    EXPECT_TRUE(close(r.effvar(e), v, 1e-9)) << e << " " << r.effvar(e) << " " << v;
  }
  for (int32_t e = 1; e <= 1 + p; ++e) {
    EXPECT_EQ(r.effect(e), 0.0);
    EXPECT_EQ(r.effvar(e), 0.0);
  }
}

// The random-effect statistics with variance structures (zkvgiua through
// the factor): scalar terms, a US term, a pedigree term, a scalar and an
// AR1 term together; with the residual parameter fixed the scale is 1.
TEST_F(Outliers, RandomEffectsEqualTheDenseReference) {
  for (Canned c : {Canned::scalar_diag, Canned::us_term, Canned::pedigree_term, Canned::two_terms}) {
    SCOPED_TRACE(kvref::canned_name(c));
    const kvref::Model m = away(c);
    const kvref::Fit ref = kvref::fit(m);
    FinalRun r(m, 0, 3);
    ASSERT_EQ(r.status, fault::kStopBeforeUpd);
    expect_random_effects(r, m, ref);
  }
}

// Every way of forming the quadratic forms gives the dense reference, with
// the scale fixed and profiled: over the inverse through G-inverse rows,
// through the columns of W'R^-1W first (pedigree and AR1 rows reach off the
// factor's pattern, so both inverse forms serve), and through the factor
// alone; the residual statistics over the inverse and through the factor.
TEST_F(Outliers, EveryFormEqualsTheDenseReference) {
  using outliers::detail::Form;
  struct Case {
    Form form;
    bool fixed;
  };
  const Case cases[] = {{Form::automatic, true},          {Form::automatic, false},
                        {Form::design_column_first, true}, {Form::design_column_first, false},
                        {Form::no_design_column, true},    {Form::factor_only, false}};
  for (const Case& k : cases) {
    outliers::detail::form = k.form;
    for (Canned c : {Canned::pedigree_term, Canned::us_term, Canned::two_terms, Canned::ar1xar1}) {
      SCOPED_TRACE(std::string(kvref::canned_name(c)) + " form " + std::to_string(int(k.form)) +
                   (k.fixed ? " fixed" : " profiled"));
      const kvref::Model m = away(c);
      FinalRun r(m, 4, 3, k.fixed);
      ASSERT_EQ(r.status, fault::kStopBeforeUpd);
      const outliers::detail::Counts n = outliers::detail::counts;
      if (k.form == Form::factor_only) {
        EXPECT_EQ(n.through_g + n.through_m, 0);
      }
      if (k.form == Form::design_column_first && c == Canned::pedigree_term) {
        EXPECT_GT(n.through_m, 0);
      }
      kvref::Model at = m;
      if (!k.fixed)
        for (size_t j = 0; j < r.cv.ref_of.size(); ++j)
          if (r.cv.ref_of[j] > 0 && r.cv.variance[j]) at.theta[size_t(r.cv.ref_of[j] - 1)] *= r.f->a.results.sigma2;
      const kvref::Fit ref = kvref::fit(at);
      expect_random_effects(r, m, ref);
      const Mat rw = ref.rinv * ref.xz;
      const Mat pm = ref.rinv - rw * ref.cinv * kvref::transpose(rw);
      for (int i = 1; i <= m.nrec() && k.fixed; ++i)
        EXPECT_TRUE(close(r.resvar(i), pm(i, i), 1e-9)) << i << " " << r.resvar(i) << " " << pm(i, i);
    }
  }
  outliers::detail::form = Form::automatic;
}

// The scale profiled out: the statistics are those of the reference at the
// parameters times sigma^2, with the effects and variances on the scale of
// G / sigma^2 divided by sigma^2 once more (G^-1 on the absolute scale).
TEST_F(Outliers, RandomEffectsTakeTheScale) {
  const kvref::Model m = away(Canned::pedigree_term);
  itfix::Converted cv = itfix::from_model(m);
  FinalRun r(m, 0, 3, false);
  ASSERT_EQ(r.status, fault::kStopBeforeUpd);
  const double s2 = r.f->a.results.sigma2;
  kvref::Model scaled = m;
  for (size_t k = 0; k < r.cv.ref_of.size(); ++k)
    if (r.cv.ref_of[k] > 0 && r.cv.variance[k]) scaled.theta[size_t(r.cv.ref_of[k] - 1)] *= s2;
  const kvref::Fit ref = kvref::fit(scaled);
  expect_random_effects(r, m, ref);
}

bool grown_by_real_storage(NodeList& l, int64_t n, int64_t keep) {
  ++growths;
  return l.grow(n, keep);
}

// A pedigree of 200 animals before a small scalar term: the rows of Y near
// the end of the elimination collect far more entries than twice the last
// term's extent plus 100, so the pool grows by what a batch needs; the
// results still equal the dense reference.
TEST_F(Outliers, PoolGrowsByWhatABatchNeeds) {
  kvref::Rng rng(17);
  kvref::Model m;
  const int n = 260, animals = 200;
  const Mat a = kvref::relationship(kvref::random_pedigree(animals, 20, 23));
  m.x = kvref::random_fixed(n, 1, rng);
  m.terms.push_back({kvref::random_factor(n, animals, rng), kvref::Structure{2, {kvref::Component::fixed(a)}},
                     "animal"});
  m.terms.push_back({kvref::random_factor(n, 2, rng), kvref::Structure{3, {kvref::Component::identity(2)}},
                     "pen"});
  m.y = kvref::random_response(m.x, rng);
  m.r = kvref::Structure{1, {kvref::Component::identity(n)}};
  m.theta = {1.0, 0.8, 0.3};
  const kvref::Fit ref = kvref::fit(m);
  growths = 0;
  set_node_growth(&grown_by_real_storage);
  FinalRun r(m, 0, 3);
  ASSERT_EQ(r.status, fault::kStopBeforeUpd);
  EXPECT_GT(growths, 1);
  EXPECT_EQ(r.f->aiopt[optslot::kOut - 1], 3);
  expect_random_effects(r, m, ref);
}

// A batch of new columns larger than the growth margin: the pool grows by
// what the batch needs, so every entry lands in the pool and reads back.
TEST_F(Outliers, PoolRoomCoversABatchBeyondTheMargin) {
  outliers::detail::Pool pool(3);
  ASSERT_TRUE(pool.start(10));
  std::vector<std::pair<int32_t, double>> batch;
  for (int32_t c = 1; c <= 500; ++c) batch.emplace_back(2 * c, double(c));
  ASSERT_TRUE(pool.room(int64_t(batch.size()), 2 * 1 + 100));
  EXPECT_GE(pool.length(), 3 + 500);
  pool.add(2, batch, 0.5);
  // Interleaved columns into the same row merge in order.
  std::vector<std::pair<int32_t, double>> odd;
  for (int32_t c = 1; c <= 300; ++c) odd.emplace_back(2 * c - 1, 1.0);
  odd.emplace_back(4, 3.0);
  std::sort(odd.begin(), odd.end());
  ASSERT_TRUE(pool.room(int64_t(odd.size()), 102));
  pool.add(2, odd, 1.0);
  std::vector<std::pair<int32_t, double>> row;
  pool.take_row(2, row);
  ASSERT_EQ(row.size(), 800u);
  for (size_t k = 1; k < row.size(); ++k) EXPECT_LT(row[k - 1].first, row[k].first);
  EXPECT_EQ(row[3], (std::pair<int32_t, double>{4, 0.5 * 2 + 3.0}));
  EXPECT_TRUE(pool.empty(2));
}

// Without !OUT (switch below 3) nothing changes; a zero parameter gives
// zeros.
TEST_F(Outliers, SwitchAndZeroParameter) {
  const kvref::Model m = away(Canned::two_terms);
  FinalRun r(m, 0, 2);
  ASSERT_EQ(r.status, fault::kStopBeforeUpd);
  for (int32_t e = 1; e <= r.f->a.eqs.neq; ++e) EXPECT_EQ(r.effvar(e), 0.0);
  // The scalar term's parameter 0 on a direct call.
  FinalRun z(m, 0, 3);
  ItrArgs a = z.f->a;
  std::vector<double> g(z.f->gammas);
  int32_t t1 = 0;
  for (int32_t t = 1; t <= a.terms.nfactp; ++t)
    if (a.terms.tyfact(t) >= 1 && a.terms.tyfact(t) <= 10000) t1 = t;
  ASSERT_GT(t1, 0);
  g[size_t(a.terms.tyfact(t1) - 1)] = 0.0;
  a.params.gammas = kv::RealView(g.data(), int64_t(g.size()), "gammas");
  for (int64_t i = 1; i <= a.results.pev.size(); ++i) a.results.pev(i) = 0.5;
  int32_t sw = 3;
  outliers::zkvgiud(a, sw, 1.0);
  int32_t first = 2;
  for (int32_t t = 1; t < t1; ++t) first += a.terms.rlevel(t);
  for (int32_t e = first; e < first + a.terms.rlevel(t1); ++e) {
    EXPECT_EQ(z.effect(e), 0.0);
    EXPECT_EQ(z.effvar(e), 0.0);
  }
  sw = 2;
  z.f->sol.assign(z.f->sol.size(), 7.0);
  outliers::zkvgiud(a, sw, 1.0);
  EXPECT_EQ(z.effvar(first), 7.0);
}

// zkvgiud: (1 - PEV/g)/(F g) and u/(F g) per equation of a scalar term.
TEST_F(Outliers, WithoutStructuresFromThePredictionErrors) {
  ItrArgs a;
  std::vector<int32_t> rlevel{1, 2, 1}, tyfact{0, 1, 2}, submds{0, 0, 0};
  std::vector<double> gammas{0.5, 2.0}, sol(15, 0.0), pev{0, 0.1, 0.2, 0.3, 0.4};
  for (int i = 0; i < 5; ++i) sol[size_t(i)] = 1.0 + i;
  a.eqs.neq = 5;
  a.terms.nfactp = 3;
  a.terms.rlevel = kv::IntView(rlevel.data(), 3, "rlevel");
  a.terms.tyfact = kv::IntView(tyfact.data(), 3, "tyfact");
  a.terms.submds = kv::IntView(submds.data(), 3, "submds");
  a.params.gammas = kv::RealView(gammas.data(), 2, "gammas");
  a.results.sol = kv::RealView(sol.data(), 15, "sol");
  a.results.pev = kv::RealView(pev.data(), 5, "pev");
  int32_t sw = 3;
  outliers::zkvgiud(a, sw, 3.0);
  const double want[5][2] = {{0, 0}, {0, 0}, {3.0 / 1.5, (1 - 0.2 / 0.5) / 1.5},
                             {4.0 / 1.5, (1 - 0.3 / 0.5) / 1.5}, {5.0 / 6.0, (1 - 0.4 / 2) / 6.0}};
  for (int e = 1; e <= 5; ++e) {
    EXPECT_DOUBLE_EQ(sol[size_t(5 + e - 1)], want[e - 1][0]) << e;
    EXPECT_DOUBLE_EQ(sol[size_t(10 + e - 1)], want[e - 1][1]) << e;
  }
}

// neq above 15000 announces itself; 15000 does not.
TEST_F(Outliers, ProgressLineAbove15000Equations) {
  for (int32_t neq : {15000, 15001}) {
    ItrArgs a;
    std::vector<double> sol(size_t(3 * neq), 0.0);
    std::vector<int32_t> order(size_t(2 * neq), 0);
    a.eqs.neq = neq;
    a.results.sol = kv::RealView(sol.data(), int64_t(sol.size()), "sol");
    ItrFactor f;
    f.order = kv::PairView{kv::IntView(order.data(), int64_t(order.size()), "order")};
    a.factor = &f;
    capture.take(units::kScreen);
    int32_t sw = 3;
    outliers::zkvgiua(a, sw, 1.0);
    const std::string out = capture.take(units::kScreen);
    EXPECT_EQ(out.find(" Calculating !Outlier statistics: this may take some time") != std::string::npos,
              neq > 15000)
        << neq;
  }
}

// Storage for the iteration's own lists, none for the outlier pool.
bool no_growth(NodeList& l, int64_t n, int64_t keep) {
  if (&l == &linklists::cnv || &l == &ecode::xdwwll || &l == &ecode::lbwvll || &l == &ecode::pvdsgn)
    return l.grow(n, keep);
  return false;
}

// A pool that cannot grow: the two Notices, the switch at 1.
TEST_F(Outliers, PoolThatCannotGrow) {
  set_node_growth(&no_growth);
  capture.messages(units::kScreen, true);
  const kvref::Model m = away(Canned::pedigree_term);
  FinalRun r(m, 0, 3);
  ASSERT_EQ(r.status, fault::kStopBeforeUpd);
  EXPECT_EQ(r.f->aiopt[optslot::kOut - 1], 1);
  EXPECT_TRUE(kvtest::stored(2, "Out of memory calculating outlier statistics."));
  EXPECT_TRUE(kvtest::stored(2, "Increase workspace to get outlier statistics."));
}

// The residual statistics: R^-1 e and diag(P) of the reference, for an
// identity structure (e / gamma and (1 - h) / gamma), weights, and an
// AR1 x AR1 field layout.
TEST_F(Outliers, ResidualsEqualTheDenseReference) {
  for (Canned c : {Canned::scalar_diag, Canned::weighted_diag, Canned::ar1xar1, Canned::two_terms}) {
    SCOPED_TRACE(kvref::canned_name(c));
    const kvref::Model m = away(c);
    const kvref::Fit ref = kvref::fit(m);
    FinalRun r(m, 4, 0);
    ASSERT_EQ(r.status, fault::kStopBeforeUpd);
    const std::vector<int> pres = m.present();
    ASSERT_EQ(int(pres.size()), m.nrec());
    Mat e(m.nrec(), 1);
    for (int i = 1; i <= m.nrec(); ++i) {
      double fit = 0.0;
      for (int j = 1; j <= ref.xz.cols; ++j) fit += ref.xz(i, j) * ref.sol[size_t(j - 1)];
      e(i, 1) = ref.y[size_t(i - 1)] - fit;
    }
    const Mat re = ref.rinv * e;
    // P by the mixed-model form R^-1 - R^-1 W C^-1 W' R^-1.
    const Mat rw = ref.rinv * ref.xz;
    const Mat pm = ref.rinv - rw * ref.cinv * kvref::transpose(rw);
    for (int i = 1; i <= m.nrec(); ++i) {
      EXPECT_TRUE(close(r.rinvres(i), re(i, 1), 1e-9)) << i << " " << r.rinvres(i) << " " << re(i, 1);
      EXPECT_TRUE(close(r.resvar(i), pm(i, i), 1e-9)) << i << " " << r.resvar(i) << " " << pm(i, i);
      EXPECT_TRUE(close(r.resvar(i), ref.p(i, i), 1e-8)) << i;
    }
  }
}

// Two residual sections of their own variances (the scale is then 1): R^-1 e
// and diag(P) from a dense computation over the fixture's own design, with
// a unit whose design row is empty keeping exactly 1/gamma.
TEST_F(Outliers, ResidualsOfTwoSections) {
  itfix::Converted cv = itfix::from_model(away(Canned::scalar_diag));
  itfix::Builder& b = cv.b;
  const int32_t n = int32_t(b.y.size()), n1 = n / 2, n2 = n - n1;
  b.rows[size_t(n1 + 1)].clear();  // unit 2 of section 2
  b.comps[0].size = n1;
  const int32_t s2 = b.add_comp({n2, 0, 0, 0, 0});
  const int32_t g2 = b.add_param(2.75, 1);
  b.sections = {{n1, b.section_param, 1}, {n2, g2, s2}};
  itfix::Fixture f(b);
  f.aiopt[optslot::kFinal - 1] = 1;
  f.aiopt[optslot::kResCols - 1] = 4;
  f.res.assign(size_t(4 * n), 0.0);
  f.a.results.res = kv::RealView(f.res.data(), 4 * int64_t{n}, "res");
  ASSERT_EQ(f.run(1), fault::kStopBeforeUpd);
  // The dense mixed model of the fixture: W, R^-1, G^-1 of the scalar term.
  const int32_t m = b.neq - 1;
  Mat w(n, m), rinv(n, n), ginv(m, m), y(n, 1);
  for (int32_t r = 1; r <= n; ++r) {
    for (const auto& [e, c] : b.rows[size_t(r - 1)]) w(r, e - 1) += c;
    rinv(r, r) = 1.0 / b.gammas[size_t((r <= n1 ? b.section_param : g2) - 1)];
    y(r, 1) = b.y[size_t(r - 1)];
  }
  int32_t e0 = 2;
  for (size_t t = 0; t < b.term_eqs.size(); e0 += b.term_eqs[t], ++t)
    if (b.term_code[t] > 0)
      for (int32_t e = e0; e < e0 + b.term_eqs[t]; ++e)
        ginv(e - 1, e - 1) = 1.0 / b.gammas[size_t(b.term_code[t] - 1)];
  const Mat wt = kvref::transpose(w);
  const Mat cinv = kvref::inverse_spd(wt * rinv * w + ginv);
  const Mat sol = cinv * (wt * (rinv * y));
  const Mat re = rinv * (y - w * sol);
  const Mat rw = rinv * w;
  const Mat pm = rinv - rw * cinv * kvref::transpose(rw);
  for (int32_t i = 1; i <= n; ++i) {
    EXPECT_TRUE(close(f.res[size_t(n + i - 1)], re(i, 1), 1e-9)) << i;
    EXPECT_TRUE(close(f.res[size_t(2 * n + i - 1)], pm(i, i), 1e-9)) << i;
  }
  EXPECT_EQ(f.res[size_t(2 * n + n1 + 1)], 1.0 / 2.75);
}

// A section handled through equation codes whose structure row names a
// model by a positive code: fault 1000 + s.
TEST_F(Outliers, CodedSectionWithAModelCodeFails) {
  const kvref::Model m = away(Canned::ar1xar1);
  FinalRun r(m, 4, 0);
  ItrArgs a = r.f->a;
  std::vector<int32_t> order(size_t(2 * a.eqs.neq), 0);
  ItrFactor f;
  f.order = kv::PairView{kv::IntView(order.data(), int64_t(order.size()), "order")};
  a.factor = &f;
  a.structs.necode = 1;
  a.ifault = 0;
  int32_t sw = 4;
  outliers::zkvrie(a, sw);
  EXPECT_EQ(a.ifault, 1001);
  // A section named by a descriptor whose fifth entry is 1 or less: 8000 + s.
  FinalRun w(away(Canned::weighted_diag), 4, 0);
  ItrArgs b = w.f->a;
  b.factor = &f;
  b.structs.necode = 1;
  b.ifault = 0;
  outliers::zkvrie(b, sw);
  EXPECT_EQ(b.ifault, 8001);
}

// Two traits get no residual statistics.
TEST_F(Outliers, TwoTraitsGetNoResidualStatistics) {
  FinalRun r(away(Canned::scalar_diag), 4, 0);
  ItrArgs a = r.f->a;
  std::vector<int32_t> order(size_t(2 * a.eqs.neq), 0);
  ItrFactor f;
  f.order = kv::PairView{kv::IntView(order.data(), int64_t(order.size()), "order")};
  a.factor = &f;
  a.structs.ntr = 2;
  const std::vector<double> before = r.f->res;
  int32_t sw = 4;
  outliers::zkvrie(a, sw);
  EXPECT_EQ(r.f->res, before);
}

}  // namespace
