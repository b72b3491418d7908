// The REML scores through the iteration against the dense reference model:
// after the G and R scores the score vector holds the trace part
// -1/2 tr(P dV/dtheta) of every working variable, and after the quadratic
// part it is the REML score, checked against the closed form and against
// central differences of the dense log-likelihood.  Parameters are the
// program's: with the residual scale profiled, V = sigma^2 H(gamma) and
// the differences are taken in gamma with sigma^2 profiled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "reml/iteration.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"
#include "xfa_models.h"

namespace {

namespace units = kv::units;
using kvref::Canned;
using kvref::Mat;

// The parameters of the working-variable columns, as the iteration numbers
// them (the fixture's parameters are numbered from 1).
std::vector<int32_t> wv_params(const itfix::Fixture& f) {
  int32_t scale = 0;
  return itfix::wv_params(f, scale);
}

// The score vector the pass leaves in W.
std::vector<double> scores_of(itfix::Fixture& f) {
  const int64_t s0 = f.lx - f.a.structs.nainv - f.a.structs.nstruc;
  const int64_t first = s0 - 2 * int64_t(f.a.params.ngamma);
  std::vector<double> s;
  for (int32_t j = 1; j <= f.a.results.nwv; ++j) s.push_back(f.a.w(first + j - 1));
  return s;
}

// What the quadratic part added to score j: sigma^2 times the scale
// column's element of the AI matrix as the pass leaves it.
double quadratic_added(const itfix::Fixture& f, int32_t j) {
  const int32_t c = f.a.results.scale_col;
  const int64_t at = j < c ? kv::packed_lower(c, j) : kv::packed_lower(j, c);
  return f.a.results.sigma2 * f.ai[size_t(at - 1)];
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
  int32_t adji = 0;  // option slot 9
  // Fixture parameters that get no trace part (a fixed section scale).
  std::vector<int32_t> unscored;
  // Reference parameters not compared (an XFA's zero specific variance,
  // fixed at its boundary).
  std::vector<int> excepted;
};

// How a fixture parameter scales with the profiled sigma^2: variances with
// sigma^2, XFA loadings with sigma, the rest not at all.
double sigma_power(const itfix::Converted& cv, size_t k, double s2) {
  if (cv.variance[k]) return s2;
  if (std::find(cv.loadings.begin(), cv.loadings.end(), int32_t(k) + 1) != cv.loadings.end())
    return std::sqrt(s2);
  return 1.0;
}

void check_scores(Case& c, int32_t expected_status = fault::kStopBeforeUpd) {
  SCOPED_TRACE(c.name);
  itfix::Fixture f(c.cv.b);
  f.aiopt[optslot::kDfCorrection - 1] = c.adji;
  const int32_t st = f.run(1);
  ASSERT_EQ(st, expected_status) << kvtest::stored_messages().size();
  const std::vector<int32_t> params = wv_params(f);
  ASSERT_EQ(int32_t(params.size()), f.a.results.nwv);
  const std::vector<double> s = scores_of(f);
  const double s2 = c.profiled ? f.a.results.sigma2 : 1.0;
  // The program's parameters as reference parameters: gamma as they stand;
  // with the scale profiled the variances times sigma^2.
  const kvref::Fit at_gamma = kvref::fit(c.m);
  kvref::Model scaled = c.m;
  for (size_t k = 0; k < c.cv.ref_of.size(); ++k)
    if (c.cv.ref_of[k] > 0) scaled.theta[size_t(c.cv.ref_of[k] - 1)] *= sigma_power(c.cv, k, s2);
  const kvref::Fit at_theta = kvref::fit(scaled);
  const int nedf = int(c.m.present().size()) - c.m.p();
  // The profiled log-likelihood as a function of gamma.
  auto profiled = [&](const std::vector<double>& gamma) {
    kvref::Model mm = c.m;
    mm.theta = gamma;
    double sig = 1.0;
    if (c.profiled) {
      // The projection form where a singular G leaves the MME form undefined.
      const kvref::Fit at = kvref::fit(mm);
      sig = (at.cinv.rows == 0 ? at.ypy_projection : at.ypy) / nedf;
    }
    for (size_t k = 0; k < c.cv.ref_of.size(); ++k)
      if (c.cv.ref_of[k] > 0) mm.theta[size_t(c.cv.ref_of[k] - 1)] *= sigma_power(c.cv, k, sig);
    return kvref::loglik(mm, mm.theta);
  };
  for (int32_t j = 1; j <= f.a.results.nwv; ++j) {
    const int32_t k = params[size_t(j - 1)];
    const int rk = c.cv.ref_of[size_t(k - 1)];
    if (rk == 0 || std::find(c.excepted.begin(), c.excepted.end(), rk) != c.excepted.end()) continue;
    SCOPED_TRACE("parameter " + std::to_string(k) + " (reference " + std::to_string(rk) + ")");
    const double tpart = s[size_t(j - 1)] - quadratic_added(f, j);
    if (std::find(c.unscored.begin(), c.unscored.end(), k) != c.unscored.end()) {
      EXPECT_NEAR(tpart, 0.0, 1e-12 * std::max(1.0, std::fabs(s[size_t(j - 1)]))) << "no trace part";
      continue;
    }
    const double trace = -0.5 * kvref::trace(at_gamma.p * at_gamma.dv[size_t(rk - 1)]);
    EXPECT_NEAR(tpart, trace, 1e-8 * std::max(1.0, std::fabs(trace))) << "trace part";
    // The scale column's own score is not the program's (its column of the
    // working variables is y; the update clears it).
    if (j == f.a.results.scale_col) continue;
    const double factor = sigma_power(c.cv, size_t(k - 1), s2);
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
  c.m = kvref::canned_away(cn);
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


// ---------------------------------------------------------------------------
// Models beyond the canned ones, each made from a canned model.

Case make_case(const std::string& name, const kvref::Model& m, bool profiled = true) {
  Case c;
  c.name = name;
  c.m = m;
  c.cv = itfix::from_model(m);
  c.profiled = profiled;
  return c;
}

// Term j's two components in the other order, its Z columns following.
kvref::Model swapped(kvref::Model m, size_t j) {
  kvref::RandomTerm& t = m.terms[j];
  const int n1 = t.g.comps[0].n, n2 = t.g.comps[1].n;
  Mat z(t.z.rows, t.z.cols);
  for (int r = 1; r <= t.z.rows; ++r)
    for (int i1 = 1; i1 <= n1; ++i1)
      for (int i2 = 1; i2 <= n2; ++i2) z(r, (i2 - 1) * n1 + i1) = t.z(r, (i1 - 1) * n2 + i2);
  t.z = z;
  std::swap(t.g.comps[0], t.g.comps[1]);
  return m;
}

// A fixed effect and one random term with structure g over q levels,
// residual theta(1) I.
kvref::Model one_term(kvref::Structure g, int q, int n, std::vector<double> theta, uint64_t seed) {
  kvref::Rng rng(seed);
  kvref::Model m;
  m.x = kvref::random_fixed(n, 2, rng);
  m.terms.push_back({kvref::random_factor(n, q, rng), std::move(g), "t"});
  m.y = kvref::random_response(m.x, rng);
  m.r = kvref::Structure{1, {kvref::Component::identity(n)}};
  m.theta = std::move(theta);
  return m;
}

// Every response present (the I x US forms have no missing traits).
kvref::Model all_present(kvref::Model m, uint64_t seed) {
  kvref::Rng rng(seed);
  for (double& y : m.y)
    if (y == kv::kMissing) y = rng.normal();
  return m;
}

TEST(Scores, StructuresOfTheGTerms) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  using kvref::Component;
  std::vector<Case> cases;
  // An identity with a scaling parameter as a one-component structure.
  {
    Case c = canned_case(Canned::scalar_diag);
    c.name = "scaled identity";
    itfix::Builder& b = c.cv.b;
    const int32_t k = b.term_code[1];
    b.term_code[1] = 10000 + b.add_comp({b.term_eqs[1], 0, k, 1, 0});
    cases.push_back(c);
  }
  // gamma A with A^-1 held as a diagonal (kind 8) and as a dense
  // triangle (kind 9).
  {
    const int q = 9;
    std::vector<double> d;
    for (int i = 1; i <= q; ++i) d.push_back(0.5 + 0.1 * i);
    Case c8 = make_case("gamma D, kind 8",
                        one_term(kvref::Structure{2, {Component::fixed(Mat::diagonal(d))}}, q, 30,
                                 {1.1, 0.6}, 5));
    itfix::Builder::Record& r8 = c8.cv.b.records[0];
    r8 = itfix::Builder::Record{};
    r8.form = 8;
    r8.n = q;
    for (double v : d) r8.vals.push_back(1.0 / v);
    cases.push_back(c8);
    Case c9 = canned_case(Canned::pedigree_term);
    c9.name = "gamma A, kind 9";
    const Mat ainv = kvref::inverse_spd(c9.m.terms[0].g.comps[0].known);
    itfix::Builder::Record& r9 = c9.cv.b.records[0];
    r9 = itfix::Builder::Record{};
    r9.form = 9;
    r9.n = ainv.rows;
    r9.vals = kvref::pack_lower(ainv);
    cases.push_back(c9);
  }
  // I x US, DIAG x I, US x A.
  cases.push_back(make_case("I x US", swapped(kvref::canned_away(Canned::us_term), 0)));
  {
    kvref::Model m = kvref::canned_away(Canned::us_term);
    m.terms[0].g.comps[0] = Component::diag(2, 2);
    m.theta = {1.05, 1.3, 0.45};
    cases.push_back(make_case("DIAG x I", m));
  }
  {
    kvref::Model m = kvref::canned_away(Canned::pedigree_term);
    const Mat a = m.terms[0].g.comps[0].known;
    kvref::Model us = one_term(kvref::Structure{0, {Component::us(2, 2), Component::fixed(a)}}, 2 * a.rows,
                               60, {1.1, 0.8, 0.25, 0.6}, 7);
    cases.push_back(make_case("US x A", us));
  }
  // Three components: US (zkvscb), AR1 correlation (zkvsca), identity.
  cases.push_back(make_case(
      "US x AR1 x I",
      one_term(kvref::Structure{0, {Component::us(2, 2), Component::ar1(3, 5), Component::identity(2)}},
               12, 60, {0.9, 0.8, 0.2, 0.5, 0.45}, 9)));
  // A term followed by a term with a negative code that shares its
  // variance: N counts both, the equations advance term by term.
  {
    Case c = canned_case(Canned::scalar_diag);
    c.name = "term with a negative-code follower";
    itfix::Builder& b = c.cv.b;
    const int32_t q = b.term_eqs[1], k = b.term_code[1];
    const int32_t s = b.add_comp({q, 0, k, 1, 0});
    b.term_eqs = {b.term_eqs[0], q - 3, 3};
    b.term_code = {0, 10000 + s, -1};
    b.term_levels = {0, q - 3, 3};
    cases.push_back(c);
  }
  for (Case& c : cases) check_scores(c);
}

// The bivariate model with every trait present written US x I: records
// trait by trait, R = US(2) x I.
Case us_x_i() {
  const kvref::Model b = all_present(kvref::canned_away(Canned::bivariate_us), 3);
  const int nu = b.nrec() / 2;
  kvref::Model m = b;
  auto to = [nu](int r) { return ((r - 1) % 2) * nu + (r - 1) / 2 + 1; };
  for (int r = 1; r <= b.nrec(); ++r) {
    m.y[size_t(to(r) - 1)] = b.y[size_t(r - 1)];
    for (int j = 1; j <= b.x.cols; ++j) m.x(to(r), j) = b.x(r, j);
    for (size_t t = 0; t < b.terms.size(); ++t)
      for (int j = 1; j <= b.terms[t].z.cols; ++j) m.terms[t].z(to(r), j) = b.terms[t].z(r, j);
  }
  m.r = kvref::Structure{0, {b.r.comps[1], b.r.comps[0]}};
  m.ntr = 1;
  Case c;
  c.name = "US x I residual";
  c.m = m;
  c.profiled = false;
  c.cv = itfix::from_model(b);
  std::swap(c.cv.b.comps[0], c.cv.b.comps[1]);
  c.cv.b.ntr = 1;
  c.cv.b.y = {};
  c.cv.b.rows = {};
  for (int r = 1; r <= m.nrec(); ++r) {
    c.cv.b.y.push_back(m.y[size_t(r - 1)]);
    std::vector<std::pair<int32_t, double>> row;
    for (const auto& [e, v] : m.design_row(r))
      if (e > 1) row.push_back({e, v});
    c.cv.b.rows.push_back(row);
  }
  return c;
}

// XFA terms with one and two zero specific variances, the XFA first and
// last, crossed with I and with A, the residual scale profiled and fixed.  The scores of
// the loadings and the other specific variances are the REML scores of the
// marginal model, whose G is Lambda Lambda' + Psi over the traits.
// A model with an XFA term, its zero specific variances not compared; with
// `fixed` the residual scale is fixed (neither profiled nor scored).
Case xfa_case(const std::string& name, const kvref::Model& m, const std::vector<int>& zero_psi, bool fixed) {
  Case c = make_case(name + (fixed ? ", scale fixed" : ", scale profiled"), m, !fixed);
  c.excepted = zero_psi;
  if (fixed) {
    itfix::Builder& b = c.cv.b;
    b.codes[size_t(b.section_param - 1)] = 4;
    c.unscored = {b.section_param};
  }
  return c;
}

TEST(Scores, XfaTermsWithAZeroSpecificVariance) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  for (const xfamodels::XfaModel& x : xfamodels::xfa_models())
    for (bool fixed : {false, true}) {
      Case c = xfa_case(x.name, x.m, x.zero_psi, fixed);
      check_scores(c);
    }
}

// Three components with the XFA first: its zero-psi rows are taken out
// over the levels of the other two.  The residual scale is fixed: with two
// components that carry variances, sigma^2 has no one place in the
// reference's parameters.
TEST(Scores, XfaFirstOfThreeComponents) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  using kvref::Component;
  Case c = xfa_case(
      "XFA x I x US",
      one_term(kvref::Structure{0, {Component::xfa(2, 1, 2), Component::identity(3), Component::us(2, 6)}}, 12,
               60, {0.9, 0.4, 0.0, 0.7, 0.6, 0.8, 0.2, 0.5}, 9),
      {3}, true);
  check_scores(c);
}

// Zero specific variances that the equations cannot take out: an XFA
// component in the middle of its term, two in one term.  The pass is
// refused with the placement status (G^-1 in the equations would not be
// the inverse of the term's G) before any score is formed.
TEST(Scores, MisplacedXfaTermsAreRefused) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  using kvref::Component;
  struct Bad {
    const char* what;
    std::vector<Component> comps;
    std::vector<double> theta;
    std::vector<std::string> errors;
  };
  const std::vector<Bad> bad = {
      {"US x XFA x I",
       {Component::us(2, 2), Component::xfa(2, 1, 5), Component::identity(3)},
       {0.9, 0.8, 0.2, 0.5, 0.4, 0.0, 0.7, 0.6},
       {"XFA component MUST be first or last", "in 3 way structure"}},
      {"XFA x XFA",
       {Component::xfa(2, 1, 2), Component::xfa(2, 1, 6)},
       {0.9, 0.4, 0.0, 0.7, 0.6, 0.5, 0.0, 0.3, 0.8},
       {"Only one XFA term with zero PSIs is permitted"}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    zkverror("", 0);
    itfix::Fixture f(itfix::from_model(one_term(kvref::Structure{0, b.comps}, 12, 60, b.theta, 9)).b);
    EXPECT_EQ(f.run(1), fault::kXfaPlace);
    std::vector<std::string> errors;
    for (const kvtest::StoredMessage& msg : kvtest::stored_messages())
      if (msg.severity == 4) errors.push_back(msg.text);
    EXPECT_EQ(errors, b.errors);
  }
}

TEST(Scores, StructuresOfTheResidual) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  using kvref::Component;
  std::vector<Case> cases;
  // A direct section whose identity has a variance of its own besides the
  // scale: R = s2 gamma I.
  {
    kvref::Model m = kvref::canned_away(Canned::scalar_diag);
    const int n = m.nrec();
    m.theta.push_back(0.8);
    const int p = int(m.theta.size());
    m.r = kvref::Structure{1, {Component::us(1, p), Component::identity(n)}};
    Case c;
    c.name = "direct section with a scaling parameter";
    c.m = m;
    c.cv = itfix::from_model(kvref::canned_away(Canned::scalar_diag));
    itfix::Builder& b = c.cv.b;
    const int32_t k = b.add_param(0.8, 3);
    c.cv.ref_of.push_back(p);
    c.cv.variance.push_back(false);
    b.comps[0].first = k;
    b.comps[0].npar = 1;
    cases.push_back(c);
  }
  // I x US with every trait present and one trait per record row: the
  // I x US path.
  {
    kvref::Model m = all_present(kvref::canned_away(Canned::bivariate_us), 3);
    Case c = make_case("I x US residual", m, false);
    c.cv.b.ntr = 1;
    cases.push_back(c);
  }
  // The same written US x I (records trait by trait): the general path,
  // rows coupled through the residual rows.
  cases.push_back(us_x_i());
  // A section whose scale is fixed, and components whose parameters are
  // fixed: no scale score, the components' first parameters still scored.
  {
    Case c = canned_case(Canned::ar1xar1);
    c.name = "fixed scale";
    c.profiled = false;
    itfix::Builder& b = c.cv.b;
    b.codes[size_t(b.section_param - 1)] = 4;
    c.unscored = {b.section_param};
    for (const itfix::Comp& comp : std::vector<itfix::Comp>(b.comps.begin(), b.comps.begin() + 2))
      if (comp.first > 0) b.codes[size_t(comp.first - 1)] = 4;
    cases.push_back(c);
  }
  // A record without design entries (its first equation is the next
  // record's response) contributes nothing but its residual.
  {
    kvref::Model m = kvref::canned_away(Canned::ar1xar1);
    for (int j = 1; j <= m.x.cols; ++j) m.x(5, j) = 0.0;
    for (kvref::RandomTerm& t : m.terms)
      for (int j = 1; j <= t.z.cols; ++j) t.z(5, j) = 0.0;
    cases.push_back(make_case("record without design entries", m));
  }
  // Two sections, scales theta(1) and theta(3): R = diag(theta1, theta3) x I.
  for (int32_t adji : {0, 2}) {
    kvref::Model m;
    itfix::Converted cv = itfix::two_sections(m);
    Case c;
    c.name = "two sections, ADJI " + std::to_string(adji);
    c.m = m;
    c.profiled = false;
    c.cv = cv;
    itfix::Fixture probe(c.cv.b);
    (void)probe;
    c.adji = adji;
    cases.push_back(c);
  }
  for (Case& c : cases) check_scores(c);
}
}  // namespace
