// The G update list against the dense reference model: each column k of the
// list read back as a dense matrix must be (dG/dtheta_k) G^-1 u on the
// term's equations, and the design rows times it the reference working
// variable dV/dtheta_k P y; the log-determinant shares against log|G|.
#include "mme/gupdate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "gupdate_fixture.h"
#include "mme/xfarel.h"

namespace {

using gufix::Layout;
using gufix::GRun;
using kvref::Component;
using kvref::Mat;
using kvref::Structure;

// One random term g over `order` levels, nrec records with an intercept and
// a covariate; R = s2 I with the last parameter.
kvref::Model one_term(const Structure& g, std::vector<double> theta, uint64_t seed, int nrec = 0) {
  kvref::Rng rng(seed);
  kvref::Model m;
  const int q = g.order();
  if (nrec == 0) nrec = 3 * q + 4;
  m.x = kvref::random_fixed(nrec, 2, rng);
  Mat z(nrec, q);
  for (int r = 1; r <= nrec; ++r) {
    z(r, r <= q ? r : 1 + rng.below(q)) = 1.0;
    if (rng.uniform() < 0.3) z(r, 1 + rng.below(q)) += 0.5;  // some records on two levels
  }
  m.terms.push_back({z, g, "t"});
  theta.push_back(0.7);
  m.r = Structure{int(theta.size()), {Component::identity(nrec)}};
  m.theta = theta;
  m.y = kvref::random_response(m.x, rng);
  return m;
}

Mat pedigree_a(int n, uint64_t seed) { return kvref::relationship(kvref::random_pedigree(n, 3, seed)); }

struct Case {
  std::string name;
  kvref::Model model;
};

std::vector<Case> ordinary_cases() {
  std::vector<Case> c;
  c.push_back({"scalar", one_term(Structure{1, {Component::identity(5)}}, {1.3}, 1)});
  c.push_back({"ar1", one_term(Structure{0, {Component::diag(1, 1), Component::ar1(6, 2)}},
                               {1.4, 0.45}, 2)});
  c.push_back({"relationship", one_term(Structure{1, {Component::fixed(pedigree_a(7, 5))}}, {0.9}, 3)});
  c.push_back({"us x I", one_term(Structure{0, {Component::us(2, 1), Component::identity(5)}},
                                  {1.2, 0.3, 0.8}, 4)});
  c.push_back({"I x us", one_term(Structure{0, {Component::identity(4), Component::us(2, 1)}},
                                  {1.2, -0.4, 0.9}, 5)});
  c.push_back({"diag x I", one_term(Structure{0, {Component::diag(3, 1), Component::identity(4)}},
                                    {0.5, 1.5, 2.0}, 6)});
  c.push_back({"us x A", one_term(Structure{0, {Component::us(2, 1), Component::fixed(pedigree_a(6, 9))}},
                                  {1.1, 0.35, 0.6}, 7)});
  c.push_back({"three components",
               one_term(Structure{0, {Component::us(2, 1), Component::ar1(3, 4), Component::identity(2)}},
                        {1.0, 0.2, 0.7, -0.35}, 8)});
  return c;
}

// Solutions in equation order from the reference fit.
std::vector<double> solutions(const Layout& l, const kvref::Fit& f) {
  std::vector<double> sol(size_t(l.neq), 0.0);
  for (size_t i = 0; i < f.sol.size(); ++i) sol[i + 1] = f.sol[i];
  return sol;
}

// Design rows of the present records (MME equations of the term) times D.
Mat design_times(const Layout& l, const Mat& d) {
  const std::vector<int> pres = l.model.present();
  const Mat& z = l.model.terms[0].z;
  Mat out(int(pres.size()), d.cols);
  for (size_t i = 0; i < pres.size(); ++i)
    for (int c = 1; c <= z.cols; ++c) {
      const double zc = z(pres[i], c);
      if (zc == 0.0) continue;
      for (int k = 1; k <= d.cols; ++k) out(int(i) + 1, k) += zc * d(l.eq_of_col[size_t(c - 1)], k);
    }
  return out;
}

double column_reldiff(const Mat& a, const Mat& b, int k) {
  double big = 0.0, diff = 0.0;
  for (int i = 1; i <= a.rows; ++i) {
    big = std::max(big, std::fabs(b(i, k)));
    diff = std::max(diff, std::fabs(a(i, k) - b(i, k)));
  }
  return big == 0.0 ? diff : diff / big;
}

TEST(GUpdate, RowsAreDerivativeTimesInverseTimesSolutions) {
  for (Case& c : ordinary_cases()) {
    SCOPED_TRACE(c.name);
    Layout l(c.model);
    const kvref::Fit f = kvref::fit(l.model);
    std::vector<double> sol = solutions(l, f);
    GRun run(l, sol, 3);  // little room: the list must grow on the way
    ASSERT_EQ(run.go(), 0);
    ASSERT_TRUE(run.sorted(l.neq));
    const int K = l.model.nparams();
    const Mat d = run.dense(l.neq, K);
    // Term equations against the dense product.
    const kvref::Structure& g = l.model.terms[0].g;
    const Mat gm = g.matrix(l.model.theta);
    const int p = l.model.p(), q = gm.rows;
    Mat u(q, 1);
    for (int i = 1; i <= q; ++i) u(i, 1) = f.sol[size_t(p + i - 1)];
    const Mat ginvu = kvref::inverse_spd(gm) * u;
    for (int k = 1; k <= K; ++k) {
      SCOPED_TRACE("parameter " + std::to_string(k));
      const Mat want = g.derivative(l.model.theta, k) * ginvu;
      Mat got(q, 1);
      for (int i = 1; i <= q; ++i) got(i, 1) = d(1 + p + i, k);
      EXPECT_LE(column_reldiff(got, want, 1), 1e-11);
    }
    // Nothing outside the term's equations.
    for (int r = 1; r <= 1 + p; ++r) {
      for (int k = 1; k <= K; ++k) EXPECT_EQ(d(r, k), 0.0);
    }
    // Design rows times D: the reference working variables.
    const Mat zd = design_times(l, d);
    for (int k = 1; k <= K; ++k) {
      if (!g.owns(k)) continue;
      EXPECT_LE(column_reldiff(zd, f.wv, k), 1e-10) << "parameter " << k;
    }
  }
}

TEST(GUpdate, LogDeterminantShares) {
  for (Case& c : ordinary_cases()) {
    SCOPED_TRACE(c.name);
    Layout l(c.model);
    const kvref::Fit f = kvref::fit(l.model);
    std::vector<double> sol = solutions(l, f);
    GRun run(l, sol, 1000);
    ASSERT_EQ(run.go(), 0);
    const kvref::Structure& g = l.model.terms[0].g;
    if (g.scale > 0) {
      const double gamma = l.model.theta[size_t(g.scale - 1)];
      EXPECT_NEAR(run.g.logdet_g, g.order() * std::log(gamma), 1e-10);
    } else {
      EXPECT_NEAR(run.g.logdet_g, kvref::logdet_spd(g.matrix(l.model.theta)), 1e-10);
    }
  }
  // A relationship matrix with one genetic group (field 5 = 1) crossed with
  // US(2): levels 2 x 5, so the relationship adds 2 L(A) and the US
  // (5 - 1) x 2 / 2 = 4 L(US).
  kvref::Model m = one_term(Structure{0, {Component::us(2, 1), Component::fixed(pedigree_a(5, 3))}},
                            {1.0, 0.2, 0.5}, 11);
  Layout l(m);
  kv::ExtRecord(l.t.lcainv, 1).groupsdf() = 1;
  l.t.logdet[0] = 0.25;   // L(US)
  l.t.logdet[1] = -1.5;   // L(A)
  std::vector<double> sol(size_t(l.neq), 0.0);
  GRun run(l, sol, 100);
  ASSERT_EQ(run.go(), 0);
  EXPECT_NEAR(run.g.logdet_g, 2 * -1.5 + 4 * 0.25, 1e-12);
}

// XFA terms with zero specific variances: the solutions come from the
// marginal quantities (u = G a, factors (Lambda' x K) a, the zero-psi trait
// blocks hold the multipliers a_j = Z_j'Py).
enum class Other { identity, relationship, ar1 };
struct XfaCase {
  std::string name;
  bool last;
  Other other;
  std::vector<double> psi;
  int nf = 2;
};

TEST(GUpdate, XfaTermsGiveTheWorkingVariables) {
  const std::vector<XfaCase> cases = {
      {"XFA x I, one zero psi", false, Other::identity, {0.6, 0.0, 0.9}},
      {"XFA x I, two zero psi", false, Other::identity, {0.0, 0.5, 0.0}},
      {"I x XFA, one zero psi", true, Other::identity, {0.6, 0.0, 0.9}},
      {"XFA x A, one zero psi", false, Other::relationship, {0.6, 0.0, 0.9}},
      {"XFA x A, two zero psi", false, Other::relationship, {0.0, 0.5, 0.0}},
      {"A x XFA, one zero psi", true, Other::relationship, {0.6, 0.0, 0.9}},
      {"A x XFA, two zero psi", true, Other::relationship, {0.0, 0.5, 0.0}},
      {"XFA x A, no zero psi", false, Other::relationship, {0.6, 0.4, 0.9}},
      {"XFA x A, singular G", false, Other::relationship, {0.0, 0.5, 0.0}, 1},
      {"A x XFA, singular G", true, Other::relationship, {0.0, 0.5, 0.0}, 1},
      {"XFA x AR1, one zero psi", false, Other::ar1, {0.6, 0.0, 0.9}},
      {"AR1 x XFA, two zero psi", true, Other::ar1, {0.0, 0.5, 0.0}},
  };
  for (int relkind : {7, 9}) {
    for (const XfaCase& xc : cases) {
      const bool rel = xc.other == Other::relationship;
      if (relkind == 9 && !rel) continue;  // the storage kind plays no part
      SCOPED_TRACE(xc.name + (relkind == 7 ? " (sparse)" : " (packed)"));
      const int nt = 3, nf = xc.nf, m = 5;
      std::vector<double> theta = xc.psi;
      kvref::Rng rng(77);
      for (int i = 0; i < nt * nf; ++i) theta.push_back(rng.uniform(0.3, 1.2) * (i % 4 == 1 ? -1 : 1));
      const int ar_param = nt * (1 + nf) + 1;
      if (xc.other == Other::ar1) theta.push_back(0.55);
      const Component other = rel ? Component::fixed(pedigree_a(m, 21))
                              : xc.other == Other::ar1 ? Component::ar1(m, ar_param)
                                                       : Component::identity(m);
      const Mat kmat = other.matrix(theta);
      const Component x = Component::xfa(nt, nf, 1);
      const Structure g{0, xc.last ? std::vector<Component>{other, x} : std::vector<Component>{x, other}};
      Layout l(one_term(g, theta, 31, 24), relkind);
      const kvref::Fit f = kvref::fit(l.model);
      // a = Z'Py over the reference columns.
      const std::vector<int> pres = l.model.present();
      const Mat zp = kvref::select_rows(l.model.terms[0].z, pres);
      const Mat py = f.p * Mat::column(f.y);
      const Mat a = kvref::transpose(zp) * py;
      const Mat u = g.matrix(l.model.theta) * a;
      std::vector<double> sol(size_t(l.neq), 0.0);
      const int p = l.model.p();
      auto lam = [&](int j, int ff) { return l.model.theta[size_t(nt + (ff - 1) * nt + j - 1)]; };
      // Trait (j, level lv) in the reference columns and in the equations.
      auto refcol = [&](int j, int lv) { return xc.last ? (lv - 1) * nt + j : (j - 1) * m + lv; };
      auto eq = [&](int j, int lv) {
        return 1 + p + (xc.last ? (lv - 1) * (nt + nf) + j : (j - 1) * m + lv);
      };
      for (int j = 1; j <= nt; ++j)
        for (int lv = 1; lv <= m; ++lv)
          sol[size_t(eq(j, lv) - 1)] = xc.psi[size_t(j - 1)] == 0.0 ? a(refcol(j, lv), 1) : u(refcol(j, lv), 1);
      for (int ff = 1; ff <= nf; ++ff)
        for (int lv = 1; lv <= m; ++lv) {
          double s = 0.0;
          for (int j = 1; j <= nt; ++j)
            for (int l2 = 1; l2 <= m; ++l2) s += lam(j, ff) * kmat(lv, l2) * a(refcol(j, l2), 1);
          sol[size_t(eq(nt + ff, lv) - 1)] = s;
        }
      GRun run(l, sol, 4 * m * (nt + nf) * nt * m);
      ASSERT_EQ(run.go(), 0);
      const int K = l.model.nparams();
      const Mat zd = design_times(l, run.dense(l.neq, K));
      for (int k = 1; k < K; ++k) {  // every G parameter
        if (k <= nt && xc.psi[size_t(k - 1)] == 0.0) continue;
        EXPECT_LE(column_reldiff(zd, f.wv, k), 1e-10) << "parameter " << k;
      }
      // The zero-psi trait solutions are rebuilt from the factors.
      for (int j = 1; j <= nt; ++j) {
        if (xc.psi[size_t(j - 1)] != 0.0) continue;
        for (int lv = 1; lv <= m; ++lv) EXPECT_NEAR(sol[size_t(eq(j, lv) - 1)], u(refcol(j, lv), 1), 1e-10);
      }
    }
  }
}

}  // namespace

namespace {

bool failing(NodeList&, int64_t, int64_t) { return false; }

kvref::Model xfa_model(bool last, bool relationship, std::vector<double> psi, int m = 4) {
  std::vector<double> theta = psi;
  for (double l : {0.9, -0.5, 0.6, 0.4, 0.3, -0.8}) theta.push_back(l);
  const Component other = relationship ? Component::fixed(pedigree_a(m, 2)) : Component::identity(m);
  const Component x = Component::xfa(3, 2, 1);
  return one_term(Structure{0, last ? std::vector<Component>{other, x} : std::vector<Component>{x, other}},
                  theta, 13);
}

TEST(GUpdate, Failures) {
  // Growth of the list fails inside zkvwvg.
  {
    Layout l(ordinary_cases()[0].model);
    std::vector<double> sol(size_t(l.neq), 1.0);
    GRun run(l, sol, 0);
    zkverror("", 0);
    set_node_growth(failing);
    const int32_t rc = run.go();
    set_node_growth(nullptr);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(run.pr.status, 6);
    EXPECT_EQ(zkverrlev(3), 2);
    zkverror("", 0);
  }
  // XFA misplaced in three-way terms: in the middle; a relationship matrix
  // in the middle.
  struct Bad {
    const char* what;
    std::vector<Component> comps;
    int32_t messages;
  };
  const std::vector<Bad> bad = {
      {"XFA second of three", {Component::identity(2), Component::xfa(3, 2, 1), Component::identity(2)}, 2},
      {"relationship in the middle", {Component::xfa(3, 2, 1), Component::fixed(pedigree_a(3, 4)), Component::identity(2)}, 1},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    Layout l(one_term(Structure{0, b.comps}, {0.5, 0.0, 0.7, 0.9, -0.5, 0.6, 0.4, 0.3, -0.8}, 3));
    std::vector<double> sol(size_t(l.neq), 1.0);
    GRun run(l, sol, 1000);
    zkverror("", 0);
    EXPECT_EQ(run.go(), 1);
    EXPECT_EQ(run.pr.status, 3020);
    EXPECT_EQ(zkverrlev(3), b.messages);
    zkverror("", 0);
  }
  // Too few free nodes for the relationship rows of an XFA x A term.
  {
    Layout l(xfa_model(false, true, {0.5, 0.0, 0.7}));
    std::vector<double> sol(size_t(l.neq), 1.0);
    GRun run(l, sol, 2);
    zkverror("", 0);
    EXPECT_EQ(run.go(), 1);
    EXPECT_EQ(run.pr.status, 3035);
    EXPECT_EQ(zkverrlev(3), 2);
    zkverror("", 0);
  }
  // An XFA x G product without its XFA partner.
  {
    Layout l(ordinary_cases()[7].model);  // US x AR1 x I
    std::vector<double> sol(size_t(l.neq), 1.0);
    GRun run(l, sol, 1000);
    WvrCall call;
    call.n = l.order;
    call.s = l.s;
    call.k = 3;
    call.w = run.g.sol.sub(2 + l.model.p(), l.order);
    call.eq0 = 1 + l.model.p();
    call.xfa_flag = true;
    zkverror("", 0);
    EXPECT_EQ(zkvwvr(run.pr, call), 1);
    EXPECT_EQ(run.pr.status, 2015);
    EXPECT_EQ(zkverrlev(3), 1);
    zkverror("", 0);
  }
}

// A zero diagonal in a sparse relationship-inverse row: the message for such
// rows, which are left out, the other rows solved.
TEST(GUpdate, LagrangeRowsOfASparseInverse) {
  const kvref::Model none;
  asmfix::Tables t(none);
  Mat kinv(4, 4);
  for (int i = 1; i <= 4; ++i) kinv(i, i) = 2.0;
  kinv(2, 2) = 0.0;
  kinv(4, 4) = 0.0;
  kinv(3, 1) = kinv(1, 3) = 0.5;
  const int32_t rec = t.add_relationship(kinv, 7);
  const int32_t s = t.add_struct(4, -rec);
  const StructRows src = t.source();
  // XFA of one trait (psi 0) and one factor, first; the trait block is 1..4.
  std::vector<double> sol{1, 1, 1, 1, 0, 0, 0, 0};
  std::vector<double> par{0.0, 0.8};
  NodeList list;
  int32_t used = 2, length = 0;
  growll("DGGIU ", list, 0, length, 40);
  std::vector<double> work(200, 0.0);
  std::vector<int32_t> iwork(20, 0);
  int32_t status = 0;
  zkverror("", 0);
  EXPECT_EQ(zkvwvq(kv::RealView(sol.data(), 8), {&list, &used, &length}, 1, 2, 1, 4,
                   kv::RealView(par.data(), 2), t.entry(s), src, kv::RealView(work.data(), 200),
                   kv::IntView(iwork.data(), 20), status),
            0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(zkverrlev(3), 1);  // the store keeps one copy of a repeated message
  zkverror("", 0);
  // Rows 1 and 3 kept: [[2, .5], [.5, 2]]^-1 (1, 1) = (0.4, 0.4); rows 2, 4 out.
  EXPECT_NEAR(sol[0], 0.4, 1e-12);
  EXPECT_NEAR(sol[2], 0.4, 1e-12);
  EXPECT_EQ(sol[1], 0.0);
  EXPECT_EQ(used, 2);
}

TEST(GUpdate, EdgeCases) {
  // A simple term with gamma = 0 before one with gamma = 2: no rows or
  // log-determinant from the first, the second still at its own equations;
  // a term of another section adds nothing.
  {
    Layout l(ordinary_cases()[0].model);  // scalar term of 5 levels
    const int p = l.model.p(), q = 5;
    l.typecode = {0, 1, 2, 2};
    l.neqs = {p, q, q, q};
    l.section = {0, 0, 0, 2};
    l.levels = {0, q, q, q};
    l.model.theta = {0.0, 2.0, 0.7};
    l.wv = {1, 2, 3};
    l.neq = 1 + p + 3 * q;
    std::vector<double> sol(size_t(l.neq), 0.0);
    for (size_t e = 0; e < sol.size(); ++e) sol[e] = 1.0 + double(e);
    GRun run(l, sol, 100);
    run.g.nterms = 4;
    run.g.typecode = kv::IntView(l.typecode.data(), 4);
    run.g.neqs = kv::IntView(l.neqs.data(), 4);
    run.g.section = kv::IntView(l.section.data(), 4);
    run.g.levels = kv::IntView(l.levels.data(), 4);
    ASSERT_EQ(run.go(), 0);
    const Mat d = run.dense(l.neq, 3);
    for (int e = 1; e <= l.neq; ++e) {
      const bool second = e > 1 + p + q && e <= 1 + p + 2 * q;
      EXPECT_EQ(d(e, 1), 0.0);
      EXPECT_DOUBLE_EQ(d(e, 2), second ? double(e) / 2.0 : 0.0) << e;
    }
    EXPECT_NEAR(run.g.logdet_g, q * std::log(2.0), 1e-14);
  }
  // A one-component product whose component is the identity with a scale
  // parameter gives the rows of the simple term: u / gamma.
  {
    Layout l(ordinary_cases()[0].model);  // scalar term of 5 levels, gamma 1.3
    l.typecode[1] = 10000 + l.s;
    l.t.entry(l.s).npar() = 1;
    l.t.entry(l.s).first() = 1;
    l.t.set_scalar(l.s, 1.3);
    std::vector<double> sol(size_t(l.neq), 0.0);
    for (size_t e = 0; e < sol.size(); ++e) sol[e] = 0.5 + double(e);
    GRun run(l, sol, 100);
    ASSERT_EQ(run.go(), 0);
    const Mat d = run.dense(l.neq, 2);
    for (int e = 2 + l.model.p(); e <= l.neq; ++e) EXPECT_NEAR(d(e, 1), sol[size_t(e - 1)] / 1.3, 1e-14);
  }
  // Entries below 1e-10 after the inverse product give no derivative rows
  // (the AR1 correlation), while the variance rows take any non-zero value.
  {
    Layout l(ordinary_cases()[1].model);  // DIAG(1) x AR1(6)
    std::vector<double> sol(size_t(l.neq), 0.0);
    for (int e = 1; e <= 6; ++e) sol[size_t(l.model.p() + e)] = 1e-12 * e;
    GRun run(l, sol, 100);
    ASSERT_EQ(run.go(), 0);
    const Mat d = run.dense(l.neq, 3);
    double ar = 0.0, var = 0.0;
    for (int e = 1; e <= l.neq; ++e) {
      ar += std::fabs(d(e, 2));
      var += std::fabs(d(e, 1));
    }
    EXPECT_EQ(ar, 0.0);
    EXPECT_GT(var, 0.0);
  }
  // With the XFA flag clear an XFA x A term is ordinary: its solutions are
  // left alone and log|G| keeps every share of the relationship matrix.
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "flag set" : "flag clear");
    Layout l(xfa_model(false, true, {0.5, 0.0, 0.7}));
    std::vector<double> sol(size_t(l.neq), 0.0);
    for (size_t e = 0; e < sol.size(); ++e) sol[e] = std::sin(double(e));
    const std::vector<double> before = sol;
    GRun run(l, sol, 2000, flag);
    ASSERT_EQ(run.go(), 0);
    const double lx = l.t.logdet[0], la = l.t.logdet[1];
    EXPECT_NEAR(run.g.logdet_g, 4 * lx + (flag ? 4 : 5) * la, 1e-12);
    EXPECT_EQ(sol == before, !flag);
  }
}

// Forward substitution over the factor rows of a hand-made node store:
// positions 2, 3 ordinary, 4 and 5 factor rows; records(2, p) swaps the
// equations of positions 2/3 and 4/5.
TEST(GUpdate, ForwardSubstitutionOverFactorRows) {
  struct Store {
    std::vector<double> values;
    std::vector<int32_t> pairs;
    std::vector<int64_t> rowend;
    void node(int32_t col, double v) {
      pairs.insert(pairs.end(), {col, 0});
      values.push_back(v);
    }
  };
  auto build = [](int32_t last_head) {
    Store s;
    s.node(3, 0.0);  // position 2: nodes 1-2
    s.node(7, 0.0);
    s.node(2, 0.0);  // position 3: nodes 3-4
    s.node(9, 0.0);
    s.node(3, 2.0);  // position 4: nodes 5-7, right-hand side 10
    s.node(2, 0.5);
    s.node(0, 10.0);
    s.node(4, 3.0);  // position 5: nodes 8-10, right-hand side 4
    s.node(3, 1.0);
    s.node(last_head, 4.0);
    s.rowend = {0, 0, 2, 4, 7, 10};  // a leading 0, then positions 1..5
    return s;
  };
  std::vector<int32_t> rec{0, 1, 0, 3, 0, 2, 0, 5, 0, 4};
  const kv::PairView records{kv::IntView(rec.data(), 10)};
  struct Case {
    const char* what;
    int32_t last_head;
    int32_t rc;
    std::vector<double> sol;
    int32_t messages;
  };
  const std::vector<Case> cases = {
      {"factor rows last", 0, 0, {0, 2, 1, 2, 5.5}, 0},
      {"ordinary row after a factor row", 6, 1, {0, 2, 1, 0, 5.5}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store s = build(c.last_head);
    std::vector<double> sol{0, 2, 1, 0, 0};
    zkverror("", 0);
    EXPECT_EQ(zkvwve(kv::RealView(sol.data(), 5), kv::RealView(s.values.data(), 10),
                     kv::PairView{kv::IntView(s.pairs.data(), 20)}, 0, 1, 5,
                     kv::Int64View(s.rowend.data() + 1, 5), records),
              c.rc);
    EXPECT_EQ(sol, c.sol);
    EXPECT_EQ(zkverrlev(3), c.messages);
    zkverror("", 0);
  }
  // No factor rows: nothing written, nothing stored.
  Store s = build(6);
  s.pairs[2 * 6] = 8;  // position 4's head no longer a factor row
  std::vector<double> sol{0, 2, 1, -1, -1};
  EXPECT_EQ(zkvwve(kv::RealView(sol.data(), 5), kv::RealView(s.values.data(), 10),
                   kv::PairView{kv::IntView(s.pairs.data(), 20)}, 0, 1, 5,
                   kv::Int64View(s.rowend.data() + 1, 5), records),
            0);
  EXPECT_EQ(sol, (std::vector<double>{0, 2, 1, -1, -1}));
  EXPECT_EQ(zkverrlev(1), 0);
}

}  // namespace
