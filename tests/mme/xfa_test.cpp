// XFA terms with zero specific variances: substituting the trait equations
// out in the area must give the equations of a dense model whose design
// has the loadings substituted in (u_t = sum_f lambda(t,f) f_f for psi_t = 0).
#include <gtest/gtest.h>

#include <cmath>

#include "assembly_fixture.h"

namespace {

using asmfix::Area;
using asmfix::Tables;
using asmfix::Work;
using kvref::Component;
using kvref::Mat;

struct Xfa {
  int p, k, levels;
  std::vector<double> psi;  // p
  Mat lambda;               // p x k
};

// Precision of (u, f) with f ~ N(0, I), u | f ~ N(Lambda f, Psi), over the
// traits in `keep` and the factors: [[Psi^-1, -Psi^-1 L], [-L'Psi^-1, I + L'Psi^-1 L]].
Mat precision(const Xfa& x, const std::vector<int>& keep) {
  const int nk = int(keep.size()), n = nk + x.k;
  Mat pr(n, n);
  for (int f = 1; f <= x.k; ++f) pr(nk + f, nk + f) = 1.0;
  for (int i = 1; i <= nk; ++i) {
    const int t = keep[size_t(i - 1)];
    const double ip = 1.0 / x.psi[size_t(t - 1)];
    pr(i, i) = ip;
    for (int f = 1; f <= x.k; ++f) {
      pr(i, nk + f) = pr(nk + f, i) = -ip * x.lambda(t, f);
      for (int g = 1; g <= x.k; ++g) pr(nk + f, nk + g) += ip * x.lambda(t, f) * x.lambda(t, g);
    }
  }
  return pr;
}

class XfaSubstitution : public ::testing::TestWithParam<int> {};

// Arrangement 1 (XFA first, index slowest) and 2 (XFA last, fastest).
TEST_P(XfaSubstitution, MatchesDenseSubstitutedDesign) {
  const int arrangement = GetParam();
  Xfa x{4, 2, 5, {0.6, 0.0, 0.0, 0.8}, Mat(4, 2)};
  kvref::Rng rng(91 + uint64_t(arrangement));
  for (double& v : x.lambda.v) v = rng.uniform(-1.0, 1.0);
  const int order = x.p + x.k, L = x.levels, nrec = 40;
  auto col = [&](int a, int l) { return arrangement == 1 ? (a - 1) * L + l : (l - 1) * order + a; };

  // Records touch two traits of one level: the zero traits meet each other
  // and the others through the residual cross-products.
  kvref::Model m;
  m.x = kvref::random_fixed(nrec, 2, rng);
  Mat z(nrec, order * L);
  for (int r = 1; r <= nrec; ++r) {
    const int l = 1 + rng.below(L), t1 = 1 + (r - 1) % x.p, t2 = 1 + (r + rng.below(x.p - 1)) % x.p;
    z(r, col(t1, l)) = 1.0;
    z(r, col(t2, l)) += rng.normal();
  }
  m.y = kvref::random_response(m.x, rng);
  m.r = kvref::Structure{1, {Component::identity(nrec)}};
  m.theta = {1.3};
  // The area's model: the trait design as it is (G comes from the tables).
  m.terms.push_back({z, kvref::Structure{0, {Component::fixed(Mat::identity(order * L))}}, "xfa"});

  // Reference: zero traits substituted out of the design, and G the inverse
  // of the precision of the kept traits and the factors.
  std::vector<int> keep, kept_cols, zero_cols;
  for (int t = 1; t <= x.p; ++t)
    if (x.psi[size_t(t - 1)] != 0.0) keep.push_back(t);
  const int nk = int(keep.size());
  Mat zs(nrec, (nk + x.k) * L);
  auto scol = [&](int a, int l) {
    return arrangement == 1 ? (a - 1) * L + l : (l - 1) * (nk + x.k) + a;
  };
  for (int r = 1; r <= nrec; ++r)
    for (int l = 1; l <= L; ++l) {
      for (int i = 1; i <= nk; ++i) zs(r, scol(i, l)) = z(r, col(keep[size_t(i - 1)], l));
      for (int f = 1; f <= x.k; ++f) {
        double v = z(r, col(x.p + f, l));
        for (int t = 1; t <= x.p; ++t)
          if (x.psi[size_t(t - 1)] == 0.0) v += x.lambda(t, f) * z(r, col(t, l));
        zs(r, scol(nk + f, l)) = v;
      }
    }
  const Mat pk = precision(x, keep);
  const Mat gi =
      arrangement == 1 ? kvref::kron(pk, Mat::identity(L)) : kvref::kron(Mat::identity(L), pk);
  kvref::Model ref = m;
  ref.terms[0] = {zs, kvref::Structure{0, {Component::fixed(kvref::inverse_spd(gi))}}, "sub"};
  const kvref::Fit f = kvref::fit(ref);

  // The system's tables: gammas = (sigma2, psi, lambda by columns); the XFA
  // component's inverse rows are the precision with zero rows for the
  // substituted traits.
  Tables t(m);
  t.gammas = {1.3};
  const int first = int(t.gammas.size()) + 1;
  t.gammas.insert(t.gammas.end(), x.psi.begin(), x.psi.end());
  for (int fct = 1; fct <= x.k; ++fct)
    for (int tr = 1; tr <= x.p; ++tr) t.gammas.push_back(x.lambda(tr, fct));
  const int32_t rs = t.add_struct(nrec, 0);
  Mat pfull(order, order);
  {
    std::vector<int> idx = keep;
    for (int fct = 1; fct <= x.k; ++fct) idx.push_back(x.p + fct);
    for (size_t i = 0; i < idx.size(); ++i)
      for (size_t j = 0; j < idx.size(); ++j) pfull(idx[i], idx[j]) = pk(int(i) + 1, int(j) + 1);
  }
  int32_t s0;
  if (arrangement == 1) {
    s0 = t.add_struct(order, 15, first, order);
    t.entry(s0).option() = x.k;
    t.entry(s0).coord() = 1;
    t.set_packed(s0, pfull);
    t.add_struct(L, 0);
  } else {
    s0 = t.add_struct(L, 0);
    const int32_t sx = t.add_struct(order, 15, first, order);
    t.entry(sx).option() = x.k;
    t.set_packed(sx, pfull);
  }
  const StructRows src = t.source();
  Area area(m.neq(), 1 + m.p(), 40 * m.neq() * m.neq());
  Work w(4 * (m.neq() + nrec));
  XxsArgs xs = asmfix::section_args(t, area, w, src, 1, nrec, rs, 1, 1.3);
  zkvxxs(xs);
  ASSERT_EQ(xs.ifault, 0);
  std::vector<int32_t> sizes{m.p(), order * L}, subm{0, 0}, vcode{0, 20000 + s0};
  XxgArgs g;
  g.area = &area.a;
  g.nfactp = 2;
  g.eqs_per_term = kv::IntView(sizes.data(), 2);
  g.submodels = kv::IntView(subm.data(), 2);
  g.varcode = kv::IntView(vcode.data(), 2);
  g.gammas = kv::RealView(t.gammas.data(), int64_t(t.gammas.size()));
  g.rows = &src;
  g.u = xs.u;
  g.scatter = xs.scatter;
  g.cols = xs.unitlist;
  zkvxxg(g);
  ASSERT_EQ(g.ifault, 0);
  EXPECT_EQ(g.xfa_switch, -1);

  // Compare on the equations that remain; the substituted ones are empty.
  const Mat c = area.dense();
  const int e0 = 1 + m.p();
  std::vector<int> map;  // reference equation -> area equation
  for (int e = 1; e <= e0; ++e) map.push_back(e);
  const int nref = ref.neq();
  map.resize(size_t(nref), 0);
  for (int a = 1; a <= nk + x.k; ++a)
    for (int l = 1; l <= L; ++l) {
      const int area_a = a <= nk ? keep[size_t(a - 1)] : x.p + (a - nk);
      map[size_t(e0 + scol(a, l) - 1)] = e0 + col(area_a, l);
    }
  Mat sub(nref, nref);
  for (int i = 1; i <= nref; ++i)
    for (int j = 1; j <= nref; ++j) sub(i, j) = c(map[size_t(i - 1)], map[size_t(j - 1)]);
  EXPECT_LT(asmfix::reldiff(sub, f.m), 1e-13);
  for (int tr = 1; tr <= x.p; ++tr) {
    if (x.psi[size_t(tr - 1)] != 0.0) continue;
    for (int l = 1; l <= L; ++l) {
      const int e = e0 + col(tr, l);
      EXPECT_EQ(area.a.pairs(1, e - area.a.neqd), 0) << "trait " << tr << " level " << l;
      for (int j = 1; j <= m.neq(); ++j) ASSERT_EQ(c(e, j), 0.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Arrangements, XfaSubstitution, ::testing::Values(1, 2));

// Without a zero specific variance only the diagonal nodes are made; with
// more than 100 factors the substitution refuses.
TEST(XfaSubstitutionEdges, NoZeroPsiAndTooManyFactors) {
  std::vector<double> words(4000, 0.0);
  EqArea a = eqarea_layout(kv::RealView(words.data(), int64_t(words.size())), 9, 1);
  eqarea_clear(a);
  std::vector<double> par{0.5, 0.4, 0.3, 0.2};  // psi_1, psi_2, lambda(1,1), lambda(2,1)
  int32_t p = 0, sw = 0, fault = 0;
  ASSERT_EQ(zkvxxf(a, 2, kv::RealView(par.data(), 4), 1, 1, 3, 2, p, sw, fault), 0);
  EXPECT_EQ(p, 2);
  EXPECT_EQ(sw, 0);
  EXPECT_EQ(a.lx, 8 + 6);  // the six term equations got their diagonals
  for (int e = 3; e <= 8; ++e) {
    const int32_t r = e - 1;
    EXPECT_EQ(a.pairs(1, a.pairs(2, r)), e);
  }
  std::vector<double> zero(300, 0.1);
  zero[0] = 0.0;
  ASSERT_EQ(zkvxxf(a, 2, kv::RealView(zero.data(), 300), 1, 101, 102, 1, p, sw, fault), 1);
  EXPECT_EQ(fault, 315);
}

}  // namespace
