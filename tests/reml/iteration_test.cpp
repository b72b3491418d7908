// One REML iteration through the test layout against the dense reference
// model: solutions, log|C|, the error degrees of freedom, sigma^2 and the
// REML log-likelihood in both forms, the second iteration on the kept
// order and symbolic structure, a dropped term, the Lagrangian restart, the
// status of a response that is not a number and the words the pass reports.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/units.h"
#include "reml/iteration.h"
#include "reml/workareas.h"
#include "sparse/zkvxxail.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "foundation/blocks/ecode.h"
#include "foundation/blocks/linklists.h"
#include "mme/nodelist.h"
#include "support/refmodel.h"

namespace {

using kvref::Canned;
namespace units = kv::units;

class Iteration : public ::testing::Test {
 protected:
  kvtest::Capture capture{units::kScreen};
};

// Stored messages as one text.
std::string messages() {
  std::string all;
  for (const kvtest::StoredMessage& m : kvtest::stored_messages()) all += m.text + "\n";
  return all;
}

// The pass ends at the first step this build does not have.
bool ended_at_standin(int32_t st) { return st == fault::kStopBeforeUpd; }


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
      EXPECT_NEAR(f.a.results.xdxdet, ref.logdet_c, 1e-9);
      EXPECT_NEAR(f.a.results.loglik, ref.loglik, 1e-8);
    }
    if (several) continue;
    // The scale profiled out: sigma^2 = y'Py / nedf, and LogL is the
    // reference's at the parameters scaled by it.
    cv.b.codes[size_t(cv.b.section_param - 1)] = 1;
    itfix::Fixture f(cv.b);
    ASSERT_TRUE(ended_at_standin(f.run(1)));
    const int32_t nedf = int32_t(m.present().size()) - m.p();  // X has full rank
    EXPECT_EQ(f.a.results.nedf, nedf);
    EXPECT_NEAR(f.a.results.sigma2, ref.ypy / nedf, 1e-12 * ref.ypy);
    kvref::Model scaled = m;
    for (size_t k = 0; k < cv.ref_of.size(); ++k)
      if (cv.ref_of[k] > 0 && cv.variance[k]) scaled.theta[size_t(cv.ref_of[k] - 1)] *= f.a.results.sigma2;
    EXPECT_NEAR(f.a.results.loglik, kvref::loglik(scaled, scaled.theta), 1e-8);
  }
}

INSTANTIATE_TEST_SUITE_P(Canned, EveryModel, ::testing::ValuesIn(kvref::all_canned()),
                         [](const auto& info) { return std::string(kvref::canned_name(info.param)); });


// A second iteration at new values reuses the order and the symbolic
// structure and gives what a fresh first iteration gives.
TEST_F(Iteration, SecondIterationReusesTheOrderAndTheStructure) {
  for (Canned c : {Canned::two_terms, Canned::pedigree_term, Canned::bivariate_us}) {
    SCOPED_TRACE(kvref::canned_name(c));
    const kvref::Model m = away(c);
    itfix::Converted cv = itfix::from_model(m);
    cv.b.codes[size_t(cv.b.section_param - 1)] = 4;
    itfix::Fixture f(cv.b);
    ASSERT_TRUE(ended_at_standin(f.run(1)));
    const int64_t words = f.aiopt[optslot::kOrderWords - 1];
    EXPECT_GT(words, 0);
    // The order area: one word per equation from LX - slot 27.
    const auto op = f.x.end() - words - 1;
    const std::vector<double> order_words(op, op + m.neq());
    EXPECT_EQ(f.ordwork[0], 0);  // the symbolic structure is valid
    // New values: every variance a little larger.
    itfix::Converted cv2 = cv;
    for (size_t k = 0; k < cv2.b.gammas.size(); ++k)
      if (cv2.variance[k]) cv2.b.gammas[k] *= 1.3;
    for (size_t k = 0; k < f.gammas.size(); ++k) f.gammas[k] = cv2.b.gammas[k];
    ASSERT_TRUE(ended_at_standin(f.run(2)));
    EXPECT_EQ(f.aiopt[optslot::kOrderWords - 1], words);
    EXPECT_EQ(std::vector<double>(op, op + m.neq()), order_words);
    itfix::Fixture fresh(cv2.b);
    ASSERT_TRUE(ended_at_standin(fresh.run(1)));
    for (int32_t e = 2; e <= m.neq(); ++e)
      EXPECT_NEAR(f.solution(e), fresh.solution(e), 1e-12 * std::max(1.0, std::fabs(fresh.solution(e))));
    EXPECT_NEAR(f.a.results.loglik, fresh.a.results.loglik, 1e-12 * std::fabs(fresh.a.results.loglik));
    EXPECT_NEAR(f.a.results.xdxdet, fresh.a.results.xdxdet, 1e-12 * std::fabs(fresh.a.results.xdxdet));
  }
}

std::string term_a(int32_t t, int32_t& status) {
  status = 0;
  std::string n = t == 2 ? "a" : "?";
  n.resize(24, ' ');
  return n;
}

// A random term whose variance is exactly 0 in the first iteration is
// dropped: named in two Notices, code B, sub-model 11, a new order, and
// the log-likelihood of the model without it.
TEST_F(Iteration, TermWithZeroVarianceIsDropped) {
  kvref::Model m = away(Canned::two_terms);
  itfix::Converted cv = itfix::from_model(m);
  ASSERT_EQ(cv.b.term_code[1], 2);  // term 2 ("a") is simple, its parameter is 2
  cv.b.gammas[1] = 0.0;
  cv.b.codes[size_t(cv.b.section_param - 1)] = 4;
  itrhooks::modelterm = &term_a;
  itfix::Fixture f(cv.b);
  const int32_t st = f.run(1);
  itrhooks::modelterm = &itrhooks::modelterm_standin;
  ASSERT_TRUE(ended_at_standin(st)) << st << messages();
  const std::string msg = messages();
  EXPECT_NE(msg.find("a dropped from model because variance is negligible."), std::string::npos);
  EXPECT_NE(msg.find("but it could be just an issue of the scale of a variate."), std::string::npos);
  EXPECT_EQ(f.rgmstr[1], 7);
  EXPECT_EQ(f.submds[1], 11);
  EXPECT_GT(f.aiopt[optslot::kOrderWords - 1], 0);
  kvref::Model without = m;
  const int q = without.terms[0].z.cols;
  without.terms.erase(without.terms.begin());
  EXPECT_NEAR(f.a.results.loglik, kvref::loglik(without, without.theta), 1e-8);
  (void)q;
  // Without a name service the drop cannot be reported: the pass ends.
  itfix::Fixture g(cv.b);
  EXPECT_EQ(g.run(1), fault::kNoModelterm);
}

// A response that is not a number: status 999, and the words the pass
// reports on return.
TEST_F(Iteration, NotANumberAndTheWordsReportedOnReturn) {
  const kvref::Model m = away(Canned::scalar_diag);
  itfix::Converted cv = itfix::from_model(m);
  {
    itfix::Fixture f(cv.b);
    ASSERT_TRUE(ended_at_standin(f.run(1)));
    const int64_t p6 = f.aiopt[optslot::kWorkBelow - 1];
    const int64_t na = 0, ns = 1, ng = int64_t(cv.b.gammas.size());
    EXPECT_EQ(p6, f.lx - na - 2 * ns - 2 * ng - ng * (ng + 1) / 2);
    EXPECT_EQ(f.aiopt[optslot::kTopZero - 1], 0);
    EXPECT_GT(f.aiopt[optslot::kTopTaken - 1], f.lx - p6);
    EXPECT_EQ(f.aiopt[optslot::kZeroWeights - 1], 0);
    EXPECT_EQ(f.aiopt[optslot::kOrderWords - 1], f.lx - (p6 - ng - m.neq()));
    // The factor region starts above the dense part and the equation heads.
    EXPECT_GT(f.rowptr[size_t(m.neq())], 1);
    EXPECT_LT(f.rowptr[size_t(m.neq())], f.lx - f.aiopt[optslot::kTopTaken - 1]);
  }
  cv.b.y[3] = std::numeric_limits<double>::quiet_NaN();
  itfix::Fixture f(cv.b);
  EXPECT_EQ(f.run(1), fault::kNotANumber);
}

// Records on a mean and on level 1 of a random term whose levels'
// inverse is `rec` (variance 1), the residual variance 1 and fixed.
itfix::Builder levels_with_inverse(const std::vector<double>& y, itfix::Builder::Record rec) {
  itfix::Builder b;
  b.neq = 2 + rec.n;
  for (double v : y) {
    b.y.push_back(v);
    b.rows.push_back({{2, 1.0}, {3, 1.0}});
  }
  b.term_eqs = {1, rec.n};
  b.term_code = {0, 10000 + 2};
  b.term_levels = {0, 0};
  b.add_param(kv::kMissing, 0);
  b.add_param(0.0, 0);
  const int32_t pa = b.add_param(1.0, 2);
  b.section_param = b.add_param(1.0, 1, 4);
  const int32_t n = rec.n;
  const int32_t r1 = b.add_record(std::move(rec));
  b.add_comp({int32_t(y.size()), 0, 0, 0, 0});
  b.add_comp({n, -r1, pa, 1, 0});
  return b;
}

// A constraint among the levels of a random term: Y (diagonal 1) coupled
// to X (diagonal 4) by 2 leaves X a pivot of exactly 0 once Y is
// eliminated (the given order, kept by a negative method, eliminates Y
// first), and X's coupling to Z (which has the records) lets the
// absorption mend it by a swap.  The pass restarts once with the
// swap and then ends as any pass of this build, with the solutions of the
// dense system.
TEST_F(Iteration, ConstraintEquationRestartsThePassOnce) {
  // Equations: 1 response, 2 mean, 3..5 the levels Z, X, Y.
  const std::vector<double> y = {3.1, 2.4, 3.9, 2.2};
  const double sa = 1.0, se = 1.0;
  itfix::Builder::Record rec;
  rec.n = 3;
  rec.ptr = {0, 1, 3};
  rec.cols = {1, 1, 2, 2, 3};
  rec.vals = {10.0, 0.5, 4.0, 2.0, 1.0};
  const itfix::Builder b = levels_with_inverse(y, rec);
  itfix::Fixture f(b);
  f.aiopt[optslot::kDetail - 1] = 1;
  f.aiopt[optslot::kOrderMethod - 1] = -1;
  const int32_t st = f.run(1);
  const std::string screen = capture.take(units::kScreen);
  ASSERT_TRUE(ended_at_standin(st)) << st << "\n" << messages() << screen;
  // The dense system: C x = r.
  kvref::Mat c(4, 4);
  std::vector<double> rhs(4, 0.0);
  for (double v : y) {
    for (int i : {1, 2}) {
      rhs[size_t(i - 1)] += v / se;
      for (int j : {1, 2}) c(i, j) += 1.0 / se;
    }
  }
  const double g[3][3] = {{10, 0.5, 0}, {0.5, 4, 2}, {0, 2, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c(2 + i, 2 + j) += g[i][j] / sa;
  // Gaussian elimination with row pivoting (C is not positive definite).
  for (int k = 1; k <= 4; ++k) {
    int p = k;
    for (int i = k + 1; i <= 4; ++i)
      if (std::fabs(c(i, k)) > std::fabs(c(p, k))) p = i;
    for (int j = 1; j <= 4; ++j) std::swap(c(k, j), c(p, j));
    std::swap(rhs[size_t(k - 1)], rhs[size_t(p - 1)]);
    for (int i = k + 1; i <= 4; ++i) {
      const double m = c(i, k) / c(k, k);
      for (int j = k; j <= 4; ++j) c(i, j) -= m * c(k, j);
      rhs[size_t(i - 1)] -= m * rhs[size_t(k - 1)];
    }
  }
  std::vector<double> sol(4, 0.0);
  for (int i = 4; i >= 1; --i) {
    double v = rhs[size_t(i - 1)];
    for (int j = i + 1; j <= 4; ++j) v -= c(i, j) * sol[size_t(j - 1)];
    sol[size_t(i - 1)] = v / c(i, i);
  }
  for (int e = 2; e <= 5; ++e) EXPECT_NEAR(f.solution(e), sol[size_t(e - 2)], 1e-10) << e;
  // One swap, one restart.
  const size_t first = screen.find(" Move");
  ASSERT_NE(first, std::string::npos) << screen;
  EXPECT_EQ(screen.find(" Move", first + 1), std::string::npos) << screen;
}

// A restart that does not mend the order: five levels (equations 3 to 7,
// eliminated from the last down) whose inverse has a level with a zero
// diagonal coupled only to level 1, and levels 4 and 5 coupled so that the
// moved order meets a zero pivot again.  The second report has no fewer
// equations: status 2990, its Error, and the option table is not copied
// back.
TEST_F(Iteration, ALagrangianCountThatDoesNotFallEndsThePass) {
  // The inverse by lower rows: (1,1) 10; (2,2) 4; (3,1) 1, (3,3) 0;
  // (4,1) 0.5, (4,2) 1, (4,4) 1; (5,4) 1, (5,5) 1.
  itfix::Builder::Record rec;
  rec.n = 5;
  rec.ptr = {0, 1, 2, 4, 7};
  rec.cols = {1, 2, 1, 3, 1, 2, 4, 4, 5};
  rec.vals = {10.0, 4.0, 1.0, 0.0, 0.5, 1.0, 1.0, 1.0, 1.0};
  const itfix::Builder b = levels_with_inverse({3.1, 2.4, 3.9, 2.2}, rec);
  itfix::Fixture f(b);
  f.aiopt[optslot::kDetail - 1] = 1;
  f.aiopt[optslot::kOrderMethod - 1] = -1;
  f.aiopt[optslot::kVsfCount - 1] = 12345;  // the pass clears its copy
  const int32_t st = f.run(1);
  const std::string screen = capture.take(units::kScreen);
  EXPECT_EQ(st, fault::kLagrangian) << messages() << screen;
  EXPECT_NE(messages().find(" Lagrangian Equation order issue was not fixed."), std::string::npos);
  EXPECT_EQ(f.aiopt[optslot::kVsfCount - 1], 12345);
  // One move in each of the two passes.
  const size_t first = screen.find(" Move");
  ASSERT_NE(first, std::string::npos) << screen;
  const size_t second = screen.find(" Move", first + 1);
  ASSERT_NE(second, std::string::npos) << screen;
  EXPECT_EQ(screen.find(" Move", second + 1), std::string::npos) << screen;
}

// Many records of two traits on a trait mean each, with record weights:
// the pattern, weight and equation areas are then large against the rest.
itfix::Builder two_trait_means(int32_t units, bool weights) {
  itfix::Builder b;
  kvref::Rng rng(17);
  b.neq = 3;
  b.ntr = 2;
  for (int32_t u = 1; u <= units; ++u)
    for (int32_t t = 1; t <= 2; ++t) {
      b.y.push_back(u % 7 == 0 && t == 2 ? kv::kMissing : 5.0 + t + rng.normal());
      b.rows.push_back({{1 + t, 1.0}});
    }
  b.term_eqs = {2};
  b.term_code = {0};
  b.term_levels = {0};
  b.add_param(kv::kMissing, 0);
  b.add_comp({units, 0, 0, 0, 0});
  const int32_t first = b.add_param(1.0, 3);
  b.add_param(0.3, 3);
  b.add_param(1.4, 3);
  b.add_comp({2, 9, first, 3, 0});
  b.section_param = b.add_param(1.0, 1, 4);
  b.nspat = 2;
  if (weights) {
    itfix::Builder::Record w;
    w.form = 8;
    w.n = 2 * units;
    for (int32_t i = 0; i < w.n; ++i) w.vals.push_back(0.5 + 0.01 * (i % 50));
    b.add_record(w);
  }
  return b;
}

// Each workspace diagnostic is reached by shrinking the work area, and
// gives status 6.
TEST_F(Iteration, ShrinkingTheWorkAreaReachesEachDiagnostic) {
  struct Scan {
    const char* what;
    bool two_traits;
    int64_t from, to, step;
    std::vector<std::string> tags;
  };
  const std::vector<Scan> scans = {
      {"one trait, top of the area", false, 20300, 20700, 4, {"VITR_436", "VITR_646"}},
      {"one trait, working variables", false, 140000, 140001, 1, {"VITR_1153"}},
      {"one trait, ordering", false, 40000, 40001, 1, {"MME too large for workspace allocated_828"}},
      {"two traits, patterns", true, 17850, 18150, 1,
       {"VITR_436", "VITR_457_LCODE", "VITR_512_LXFREE", "VITR_551"}},
      {"two traits, weights", true, 18150, 20000, 5, {"VITR_551", "VITR_618"}},
  };
  const kvref::Model m = away(Canned::scalar_diag);
  const itfix::Converted cv = itfix::from_model(m);
  for (const Scan& sc : scans) {
    SCOPED_TRACE(sc.what);
    const itfix::Builder b = sc.two_traits ? two_trait_means(400, true) : cv.b;
    std::string seen;
    for (int64_t lx = sc.from; lx < sc.to; lx += sc.step) {
      zkverror("", 0);
      itfix::Fixture f(b, lx);
      if (sc.two_traits) f.aiopt[optslot::kWeights - 1] = f.lcainv(3, 1);
      const int32_t st = f.run(1);
      const std::string out = capture.take(units::kScreen) + messages();
      if (st == kv::kInsufficientWorkspace) {
        seen += out;
      } else {
        EXPECT_TRUE(ended_at_standin(st)) << lx << " " << st << out;
      }
    }
    for (const std::string& tag : sc.tags) EXPECT_NE(seen.find(tag), std::string::npos) << tag;
  }
}

bool refuse(NodeList&, int64_t) { return false; }
bool refuse_growth(NodeList&, int64_t, int64_t) { return false; }

// The list areas: allocated once per run (status 88 with its Errors when
// they cannot be had), and the G-inverse update rows growing (966).
TEST_F(Iteration, ListAreas) {
  const kvref::Model m = away(Canned::us_term);
  itfix::Converted cv = itfix::from_model(m);
  ecode::xdwwll.release();
  ecode::lbwvll.release();
  ecode::lxdwwll = ecode::llbwvll = 0;
  set_list_allocation(&refuse);
  {
    itfix::Fixture f(cv.b);
    EXPECT_EQ(f.run(1), fault::kListAlloc);
    EXPECT_NE(messages().find("Failed to allocate workspace for LinkList processing;"), std::string::npos);
    EXPECT_NE(messages().find("reduce initial !WORKSPACE allocation 1-5% and try again."), std::string::npos);
    EXPECT_NE(capture.take(units::kScreen).find("Failed to allocate XDWWLL"), std::string::npos);
  }
  set_list_allocation(nullptr);
  zkverror("", 0);
  itfix::Fixture f(cv.b);
  ASSERT_TRUE(ended_at_standin(f.run(1)));
  const int32_t first = ecode::lxdwwll;
  const int32_t nwv = f.a.results.nwv;
  EXPECT_EQ(first, int32_t(float(m.nrec() + 2 * m.neq()) * std::sqrt(float(nwv + 3))));
  EXPECT_EQ(ecode::llbwvll, first / 2);
  // The G-inverse rows take NEQ int(sqrt(nwv + 10)) nodes.
  EXPECT_GE(ecode::ldggiu, m.neq() * int32_t(std::sqrt(float(nwv + 10))));
  ASSERT_TRUE(ended_at_standin(f.run(2)));
  EXPECT_EQ(ecode::lxdwwll, first);
  // Growth refused: the pass ends with the code of the G-inverse rows.
  linklists::cnv.release();
  linklists::lencnv = 0;
  set_node_growth(&refuse_growth);
  itfix::Fixture g(cv.b);
  EXPECT_EQ(g.run(1), fault::kGrowGinv);
  set_node_growth(nullptr);
  EXPECT_NE(messages().find("Failed to extend LinkList DGGIU"), std::string::npos);
}

bool refuse_inside(NodeList& l, int64_t n, int64_t keep) { return keep == 0 && l.grow(n, keep); }

// Record rows that fill up inside a residual section whose records are not
// independent: the growth keeps the rows in use; refused, the pass ends with
// a status of its own (never 0).
TEST_F(Iteration, RecordRowsGrowInsideASection) {
  const kvref::Model m = away(Canned::ar1xar1);
  const itfix::Converted cv = itfix::from_model(m);
  const auto small_lists = [] {
    if (ecode::xdwwll.size() == 0) {
      ASSERT_TRUE(ecode::xdwwll.grow(1000));
      ecode::lxdwwll = 1000;
    }
    ecode::lbwvll.release();
    ASSERT_TRUE(ecode::lbwvll.grow(4));
    ecode::llbwvll = 4;
  };
  small_lists();
  {
    itfix::Fixture f(cv.b);
    EXPECT_EQ(f.run(1), fault::kStopBeforeUpd);
    EXPECT_GT(ecode::llbwvll, 2 * m.nrec());  // grown at the start and inside
    // The residuals of every record were formed on the way.
    for (int r = 1; r <= m.nrec(); ++r) {
      double fitted = 0.0;
      for (const auto& [e, c] : m.design_row(r))
        if (e > 1) fitted += c * f.solution(e);
      EXPECT_NEAR(f.res[size_t(r - 1)], m.y[size_t(r - 1)] - fitted, 1e-12) << r;
    }
  }
  small_lists();
  set_node_growth(&refuse_inside);
  itfix::Fixture f(cv.b);
  const int32_t st = f.run(1);
  set_node_growth(nullptr);
  EXPECT_TRUE(st == fault::kGrowSection || st == fault::kGrowRecord) << st;
  EXPECT_NE(messages().find("Failed to extend LinkList LBWVLL"), std::string::npos);
}

}  // namespace

namespace {

// An animal model: n animals with parents among the earlier ones (known
// parents, no inbreeding), one record each, a fixed herd effect; A-inverse
// by the rules for known parents.
itfix::Builder animal_model(int32_t n, int32_t nherd, uint32_t seed) {
  itfix::Builder b;
  const int32_t a0 = 1 + nherd;
  b.neq = a0 + n;
  kvref::Rng rng(seed);
  std::vector<std::map<int32_t, double>> ainv(size_t(n) + 1);
  for (int32_t a = 1; a <= n; ++a) {
    const int32_t s = a > n / 10 ? a - 1 - rng.below(std::min(a - 1, 60)) : 0;
    const int32_t d = a > n / 10 ? a - 1 - rng.below(std::min(a - 1, 400)) : 0;
    const double delta = (s && d && s != d) ? 2.0 : (s || d) ? 4.0 / 3.0 : 1.0;
    ainv[size_t(a)][a] += delta;
    for (int32_t p : {s, s != d ? d : 0})
      if (p) {
        ainv[size_t(a)][p] -= delta / 2;
        ainv[size_t(p)][p] += delta / 4;
      }
    if (s && d && s != d) ainv[size_t(std::max(s, d))][std::min(s, d)] += delta / 4;
    b.y.push_back(10.0 + 0.001 * double(rng.below(2000)));
    b.rows.push_back({{2 + rng.below(nherd), 1.0}, {a0 + a, 1.0}});
  }
  const int32_t r1 = b.add_record(itfix::sparse_record(ainv));
  b.term_eqs = {nherd, n};
  b.term_code = {0, 10000 + 2};
  b.term_levels = {0, 0};
  b.add_param(-1e-37, 0);
  b.add_param(0.0, 0);
  const int32_t pa = b.add_param(0.5, 2);
  b.section_param = b.add_param(1.0, 1);
  b.add_comp({n, 0, 0, 0, 0});
  b.add_comp({n, -r1, pa, 1, 0});
  return b;
}

// A work area too small for the symbolic layout: the pass ends with the
// layout's status and its messages, as before, and reports the work area
// it needs (more room can give another order, so the figure depends on
// where it ran out); an attempt at that size is enough at once, with the
// factor of a roomy one.  Smaller areas run out in earlier steps, with
// their own messages and no figure.
TEST_F(Iteration, LayoutShortfallSaysWhichWorkAreaIsEnough) {
  kvtest::Capture listing{units::kListing};
  const itfix::Builder b = animal_model(3000, 20, 11);
  itfix::Fixture roomy(b);
  const int32_t st0 = roomy.run(1);
  ASSERT_TRUE(ended_at_standin(st0)) << st0 << messages() << listing.take(units::kListing) << capture.take(units::kScreen);
  EXPECT_EQ(roomy.a.results.lx_needed, 0);
  std::vector<int64_t> short_of, needed;
  for (int64_t lx = 560000; lx <= 820000; lx += 20000) {
    zkverror("", 0);
    itfix::Fixture f(b, lx);
    const int32_t st = f.run(1);
    const std::string out = listing.take(units::kListing);
    if (st != fault::kXxaiShuffleOverflow) {
      EXPECT_EQ(f.a.results.lx_needed, 0) << lx;
      continue;
    }
    EXPECT_NE(out.find("Error: Insufficient workspace for symbolic absorbtion."), std::string::npos) << lx;
    EXPECT_NE(messages().find("Workspace overflow during shuffleE 2283"), std::string::npos) << lx;
    EXPECT_GT(f.a.results.lx_needed, lx);
    short_of.push_back(lx);
    needed.push_back(f.a.results.lx_needed);
  }
  ASSERT_GE(short_of.size(), 5u);
  for (const int64_t n : {needed.front(), needed.back()}) {
    zkverror("", 0);
    itfix::Fixture again(b, n);
    ASSERT_TRUE(ended_at_standin(again.run(1))) << n << messages() << listing.take(units::kListing);
    EXPECT_NEAR(again.a.results.xdxdet, roomy.a.results.xdxdet, 1e-10 * std::fabs(roomy.a.results.xdxdet)) << n;
  }
}

// A work area that starts beyond 2^31 words: the pass reports the position
// of the weights' square roots as a 64-bit offset into the workspace.  The
// area is real; only its starting word (lxbase, which the pass adds to its
// own positions and uses for nothing else) is moved, so the offset reported
// must move by exactly as much, and the rest of the option table with it
// stay as the run at the true start leaves it.  (Last of the file: its
// two-trait pass leaves list areas that the tests above count.)
TEST_F(Iteration, WorkAreaBeyond2To31WordsKeepsItsOffsets) {
  const itfix::Builder b = two_trait_means(60, true);
  std::array<int64_t, 80> base{};
  for (const int64_t shift : {int64_t{0}, (int64_t{1} << 31) + 12345, int64_t{3} << 32}) {
    SCOPED_TRACE(shift);
    itfix::Fixture f(b);
    f.aiopt[optslot::kWeights - 1] = f.lcainv(3, 1);
    f.a.lxbase = f.lxbase + shift;
    ASSERT_TRUE(ended_at_standin(f.run(1))) << messages();
    if (shift == 0) {
      base = f.aiopt;
      EXPECT_GT(base[optslot::kWeights - 1], f.lxbase);
      continue;
    }
    for (size_t i = 0; i < base.size(); ++i) {
      const int64_t expect = base[i] + (i == size_t(optslot::kWeights - 1) ? shift : 0);
      EXPECT_EQ(f.aiopt[i], expect) << "slot " << i + 1;
    }
  }
}

}  // namespace
