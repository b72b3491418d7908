// A small model with an XFA(1) term whose first trait may have a zero
// specific variance, shared by the absorption tests and the prediction
// tests: the records, the area's system as the assembly leaves it, the
// substitution of the zero-psi traits, and the dense reference with the
// loadings put into the design for those traits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundation/views.h"
#include "mme/ginverse.h"
#include "sparse/absorb_fixture.h"
#include "support/refmodel.h"

namespace xfazp {

using absfix::System;
using absfix::Work;
using kvref::Mat;

// Two environments (traits) of an XFA(1) term over three genotypes, crossed
// with two blocks shared by the environments.  Equations: 1 response, 2 and
// 3 the environment means (dense), trait (t, l) 3 + 3(t-1) + l, the factor
// of genotype l 9 + l, block b 12 + b.
constexpr int kNeq = 14, kNeqd = 3, kE0 = 3, kLevels = 3, kTraits = 2;
inline int trait_eq(int t, int l) { return kE0 + (t - 1) * kLevels + l; }
inline int factor_eq(int l) { return kE0 + kTraits * kLevels + l; }
inline int block_eq(int b) { return 12 + b; }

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

inline Data records() {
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
inline Mat precision(const Params& p) {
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

inline int xfa_eq(int a, int l) { return a <= kTraits ? trait_eq(a, l) : factor_eq(l); }

// G inverse of the random equations, in equation numbers.
inline Mat ginverse(const Params& p) {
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
inline System area_system(const Data& d, const Params& p) {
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

inline Ref reference(const Data& d, const Params& p) {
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
inline void assemble(Work& w, const Data& d, const Params& p) {
  w.assemble(area_system(d, p));
  std::vector<double> par = {p.psi[0], p.psi[1], p.lambda[0], p.lambda[1]};
  int32_t order_p = 0, sw = 0, fault = 0;
  ASSERT_EQ(zkvxxf(w.area, kE0, kv::RealView(par.data(), 4), 1, 1, kTraits + 1, kLevels, order_p, sw, fault),
            0);
  w.a.lx = w.area.lx;
}

}  // namespace xfazp
