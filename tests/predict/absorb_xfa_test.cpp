// The absorption of prediction rows with an XFA term whose first trait has
// a zero specific variance: the factor leaves that trait's rows void, and
// the rows' prediction coefficients must reach the factor equations with
// the loadings as weights.  Expected: the dense model with the loadings
// substituted into the design.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absorb_fixture.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "mme/ginverse.h"
#include "predict/absorb.h"
#include "support/capture.h"

namespace {

using absfix::System;
using absfix::Work;
using kvref::Mat;
// Two environments (traits) of an XFA(1) term over three genotypes, crossed
// with two blocks shared by the environments.  Equations: 1 response, 2 and
// 3 the environment means (dense), trait (t, l) 3 + 3(t-1) + l, the factor
// of genotype l 9 + l, block b 12 + b.
constexpr int kNeq = 14, kNeqd = 3, kE0 = 3, kLevels = 3, kTraits = 2;
int trait_eq(int t, int l) { return kE0 + (t - 1) * kLevels + l; }
int factor_eq(int l) { return kE0 + kTraits * kLevels + l; }
int block_eq(int b) { return 12 + b; }

struct Params {
  double psi[kTraits];
  double lambda[kTraits];
  double sigma2, block_var;
};

struct Data {
  Mat w;  // records x kNeq: column e is equation e's design column (column 1
          // unused)
  std::vector<double> y;
};

Data records() {
  Data d;
  kvref::Rng rng(314);
  std::vector<std::vector<int>> rows;
  for (int t = 1; t <= kTraits; ++t)
    for (int l = 1; l <= kLevels; ++l)
      for (int b = 1; b <= 2; ++b)
        if (!(t == 2 && l == 3 && b == 1)) rows.push_back({1 + t, trait_eq(t, l), block_eq(b)});
  d.w = Mat(int(rows.size()), kNeq);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (int e : rows[r]) d.w(int(r) + 1, e) = 1.0;
    d.y.push_back(10.0 + rng.normal());
  }
  return d;
}

// Precision of (traits with psi != 0, factor) of one genotype:
// [[Psi^-1, -Psi^-1 lambda], [-lambda' Psi^-1, 1 + lambda' Psi^-1 lambda]],
// indexed by the XFA index (trait t, or 3 for the factor); zero rows for
// the traits with psi = 0.
Mat precision(const Params& p) {
  Mat pr(kTraits + 1, kTraits + 1);
  pr(3, 3) = 1.0;
  for (int t = 1; t <= kTraits; ++t) {
    if (p.psi[t - 1] == 0.0) continue;
    const double ip = 1.0 / p.psi[t - 1];
    pr(t, t) = ip;
    pr(t, 3) = pr(3, t) = -ip * p.lambda[t - 1];
    pr(3, 3) += ip * p.lambda[t - 1] * p.lambda[t - 1];
  }
  return pr;
}

int xfa_eq(int a, int l) { return a <= kTraits ? trait_eq(a, l) : factor_eq(l); }

// G inverse of the random equations, in equation numbers.
Mat ginverse(const Params& p) {
  Mat g(kNeq, kNeq);
  const Mat pr = precision(p);
  for (int l = 1; l <= kLevels; ++l)
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b) g(xfa_eq(a, l), xfa_eq(b, l)) = pr(a, b);
  for (int b = 1; b <= 2; ++b) g(block_eq(b), block_eq(b)) = 1.0 / p.block_var;
  return g;
}

// The area's system: the data part of the design as it stands and G^-1 with
// zero rows for the zero-psi traits, as the assembly leaves it before the
// substitution.  An element is stored where a record or G^-1 couples.
System area_system(const Data& d, const Params& p) {
  System s(kNeq, kNeqd);
  const Mat g = ginverse(p);
  const int n = d.w.rows;
  for (int i = 1; i <= kNeq; ++i)
    for (int j = 1; j <= i; ++j) {
      double v = 0.0;
      bool coupled = false;
      for (int r = 1; r <= n; ++r) {
        const double wi = i == 1 ? d.y[size_t(r - 1)] : d.w(r, i);
        const double wj = j == 1 ? d.y[size_t(r - 1)] : d.w(r, j);
        v += wi * wj / p.sigma2;
        coupled = coupled || (wi != 0.0 && wj != 0.0);
      }
      if (i == 1 || j == 1) {
        s.m(i, j) = s.m(j, i) = v;
      } else if (coupled || g(i, j) != 0.0) {
        s.set(i, j, v + g(i, j));
      }
    }
  return s;
}

// The reference: the zero-psi traits' design columns moved onto the factor
// columns weighted by their loadings, G^-1 of the remaining traits and
// factors.  Solutions by equation (0 for the substituted ones), log|C|.
struct Ref {
  std::vector<double> sol;
  double logdet = 0.0, ypy = 0.0;
  Mat c;  // by equation, substituted ones zero
};

Ref reference(const Data& d, const Params& p) {
  const auto substituted = [&](int e) {
    for (int t = 1; t <= kTraits; ++t)
      for (int l = 1; l <= kLevels; ++l)
        if (e == trait_eq(t, l) && p.psi[t - 1] == 0.0) return true;
    return false;
  };
  Mat ws = d.w;
  for (int r = 1; r <= ws.rows; ++r)
    for (int t = 1; t <= kTraits; ++t)
      for (int l = 1; l <= kLevels; ++l)
        if (p.psi[t - 1] == 0.0) {
          ws(r, factor_eq(l)) += p.lambda[t - 1] * ws(r, trait_eq(t, l));
          ws(r, trait_eq(t, l)) = 0.0;
        }
  std::vector<int> keep;
  for (int e = 2; e <= kNeq; ++e)
    if (!substituted(e)) keep.push_back(e);
  const Mat g = ginverse(p);
  const int k = int(keep.size());
  Mat c(k, k), rhs(k, 1);
  Ref ref;
  ref.c = Mat(kNeq, kNeq);
  for (int i = 1; i <= k; ++i) {
    const int ei = keep[size_t(i - 1)];
    for (int r = 1; r <= ws.rows; ++r) rhs(i, 1) += ws(r, ei) * d.y[size_t(r - 1)] / p.sigma2;
    for (int j = 1; j <= k; ++j) {
      const int ej = keep[size_t(j - 1)];
      for (int r = 1; r <= ws.rows; ++r) c(i, j) += ws(r, ei) * ws(r, ej) / p.sigma2;
      c(i, j) += g(ei, ej);
      ref.c(ei, ej) = c(i, j);
    }
  }
  const Mat sol = kvref::inverse_spd(c) * rhs;
  ref.logdet = kvref::logdet_spd(c);
  ref.sol.assign(size_t(kNeq) + 1, 0.0);
  for (double y : d.y) ref.ypy += y * y / p.sigma2;
  for (int i = 1; i <= k; ++i) {
    ref.sol[size_t(keep[size_t(i - 1)])] = sol(i, 1);
    ref.ypy -= rhs(i, 1) * sol(i, 1);
  }
  return ref;
}

// Assembles the system of p into w and substitutes the zero-psi traits.
void assemble(Work& w, const Data& d, const Params& p) {
  w.assemble(area_system(d, p));
  std::vector<double> par = {p.psi[0], p.psi[1], p.lambda[0], p.lambda[1]};
  int32_t order_p = 0, sw = 0, fault = 0;
  ASSERT_EQ(zkvxxf(w.area, kE0, kv::RealView(par.data(), 4), 1, 1, kTraits + 1, kLevels, order_p, sw, fault),
            0);
  w.a.lx = w.area.lx;
}

// Terms: the environment means (2 equations), the XFA(1) x I(3) term (9),
// the blocks (2); structure entries 1 (XFA over 3 = 2 traits + 1 factor)
// and 2 (identity over the genotypes).
struct Terms {
  std::vector<int32_t> rlevel{2, 9, 2}, tyfact{0, 2 * 10000 + 1, 0};
  std::vector<int32_t> struc = std::vector<int32_t>(2 * kv::StructEntry::kWords, 0);
  std::vector<double> gammas;
  explicit Terms(const Params& p) {
    const kv::IntView st(struc.data(), int64_t(struc.size()), "struc");
    kv::StructEntry x(st, 1), i(st, 2);
    x.size() = kTraits + 1;
    x.model() = vmodel::kXfa;
    x.first() = 1;
    x.option() = 1;
    i.size() = kLevels;
    gammas = {p.psi[0], p.psi[1], p.lambda[0], p.lambda[1], p.block_var, p.sigma2};
  }
  void bind(kv::predict::PraArgs& a) {
    a.nfactp = 3;
    a.rlevel = kv::IntView(rlevel.data(), 3, "rlevel");
    a.tyfact = kv::IntView(tyfact.data(), 3, "tyfact");
    a.struc = kv::IntView(struc.data(), int64_t(struc.size()), "struc");
    a.lstruc = kv::StructEntry::kWords;
    a.gammas = kv::RealView(gammas.data(), int64_t(gammas.size()), "gammas");
  }
};

// The emptied trait rows last, as the absorption of such a term orders them.
std::vector<int32_t> xfa_order() {
  std::vector<int32_t> o(size_t(kNeq) + 1);
  for (int q = 0; q <= kNeqd; ++q) o[size_t(q)] = q;
  const std::vector<int32_t> rest = {factor_eq(1),   block_eq(1),    trait_eq(2, 1), factor_eq(2),
                                     block_eq(2),    factor_eq(3),   trait_eq(2, 2), trait_eq(2, 3),
                                     trait_eq(1, 2), trait_eq(1, 1), trait_eq(1, 3)};
  for (size_t i = 0; i < rest.size(); ++i) o[size_t(kNeqd) + 1 + i] = rest[i];
  return o;
}

class PredictAbsorbXfa : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing, kv::units::kLog};
};

TEST_F(PredictAbsorbXfa, ZeroPsiTraitPredictsThroughItsFactor) {
  const Data d = records();
  const Params p{{0.0, 0.7}, {1.2, -0.8}, 1.5, 0.6};
  const praf::Factored fa(kNeq, kNeqd, xfa_order(), [&](Work& w) { assemble(w, d, p); });
  ASSERT_EQ(fa.fac().pairs(1, fa.fac().last(kNeq)), 0) << "the last row is void";
  const Ref ref = reference(d, p);
  // The reference over equations 2..neq, the substituted trait left out.
  Mat c(kNeq - 1, kNeq - 1);
  for (int i = 2; i <= kNeq; ++i)
    for (int j = 2; j <= kNeq; ++j) c(i - 1, j - 1) = ref.c(i, j);
  std::set<int> out;
  for (int l = 1; l <= kLevels; ++l) out.insert(trait_eq(1, l));
  const Mat g = praf::ginverse(c, out);

  for (int n : {1, 5}) {
    SCOPED_TRACE("n " + std::to_string(n));
    // Genotype means in each environment, a trait-1 level alone, a block.
    praf::Design dsg(n);
    const std::vector<std::map<int, double>> rows = {
        {{2, 1.0}, {trait_eq(1, 1), 1.0}, {factor_eq(1), 0.5}},
        {{3, 1.0}, {trait_eq(2, 2), 1.0}, {factor_eq(2), -0.8}},
        {{trait_eq(1, 3), 1.0}},
        {{2, 0.5}, {3, 0.5}, {trait_eq(1, 2), 0.5}, {trait_eq(2, 2), 0.5}},
        {{block_eq(1), 1.0}, {trait_eq(1, 1), 0.25}},
    };
    for (int k = 1; k <= n; ++k) dsg.rows[size_t(k)] = rows[size_t(k - 1)];
    if (n > 1) dsg.table(1, n);
    // The substituted rows.
    praf::Design sub = dsg;
    for (int k = 1; k <= n; ++k) {
      auto& r = sub.rows[size_t(k)];
      for (int l = 1; l <= kLevels; ++l)
        if (auto it = r.find(trait_eq(1, l)); it != r.end()) {
          r[factor_eq(l)] += p.lambda[0] * it->second;
          r.erase(it);
        }
    }
    Terms t(p);
    praf::Call call(fa, dsg);
    t.bind(call.a);
    ASSERT_EQ(kv::predict::zkvpra(call.a), 0);
    const Mat dm = praf::design_matrix(sub, kNeq);
    const Mat v = dm * g * kvref::transpose(dm);
    for (int k = 1; k <= n; ++k) {
      double val = 0.0;
      for (const auto& [e, cf] : sub.rows[size_t(k)]) val += cf * ref.sol[size_t(e)];
      EXPECT_NEAR(call.pv[size_t(k - 1)], val, 1e-9 * std::max(1.0, std::fabs(val))) << k;
      EXPECT_GT(call.first(k), 0) << k;
      for (int q = n > 1 ? 1 : k; q <= k; ++q)
        EXPECT_NEAR(call.var(k, q), v(k, q), 1e-9 * std::max(1.0, v(k, k))) << k << "," << q;
    }
  }
}

// The rewrite takes its nodes at used + 1: a pool without room for them
// fails with status 6 and the abort marker, writing nothing past the pool.
TEST_F(PredictAbsorbXfa, RewriteChecksItsTakes) {
  const Data d = records();
  const Params p{{0.0, 0.7}, {1.2, -0.8}, 1.5, 0.6};
  const praf::Factored fa(kNeq, kNeqd, xfa_order(), [&](Work& w) { assemble(w, d, p); });
  praf::Design dsg(2);
  dsg.rows[1] = {{trait_eq(1, 1), 1.0}, {factor_eq(1), 1.0}};
  dsg.rows[2] = {{trait_eq(1, 1), 1.0}, {trait_eq(1, 2), 1.0}};
  Terms t(p);
  // The design fills the pool (14 heads and one node); the rewrite needs
  // one node more, for prediction 2 in the row of genotype 1's factor.
  praf::Call call(fa, dsg, kNeq + 1);
  ASSERT_EQ(call.a.used, kNeq + 1);
  t.bind(call.a);
  EXPECT_EQ(kv::predict::zkvpra(call.a), kv::predict::kPredictNoRoom);
  EXPECT_EQ(call.base(1), kv::predict::kPredictAbort);
  for (int64_t i = kNeq + 2; i <= call.pool.size(); ++i) EXPECT_EQ(call.pool(i).column, -77) << "node " << i;
}

}  // namespace
