// Small multi-trait models with an XFA term for the iteration tests: three
// traits on one factor, the second trait's specific variance 0 (or the
// second and third: G = Lambda Lambda' + Psi is then singular), the XFA
// first or last in its term and crossed with an identity or with a
// relationship matrix A.  Each record is one trait of one level; the fixed
// part is the trait means and a covariate; the residual is theta(1) I.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "support/itfix.h"
#include "support/refmodel.h"

namespace xfamodels {

struct XfaModel {
  std::string name;
  kvref::Model m;
  std::vector<int> zero_psi;  // reference parameters of the zero specific variances
};

inline XfaModel xfa_model(bool xfa_first, bool with_a, int zeros, uint64_t seed) {
  using kvref::Component;
  using kvref::Mat;
  const int t = 3, q = 10, n = 66;
  kvref::Rng rng(seed);
  XfaModel x;
  x.name = std::string(xfa_first ? "XFA x " : "") + (with_a ? "A" : "I") + (xfa_first ? "" : " x XFA") +
           (zeros == 1 ? ", one zero psi" : ", two zero psi");
  kvref::Model& m = x.m;
  m.x = Mat(n, t + 1);
  Mat z(n, t * q);
  for (int r = 1; r <= n; ++r) {
    // Every trait of every level first, then random ones.
    const int k = r <= t * q ? r - 1 : rng.below(t * q);
    const int i = k % t + 1, l = k / t + 1;
    m.x(r, i) = 1.0;
    m.x(r, t + 1) = rng.normal();
    z(r, xfa_first ? (i - 1) * q + l : (l - 1) * t + i) = 1.0;
  }
  const Component xfa = Component::xfa(t, 1, 2);
  const Component other =
      with_a ? Component::fixed(kvref::relationship(kvref::random_pedigree(q, 4, seed + 5)))
             : Component::identity(q);
  m.terms.push_back({z, kvref::Structure{0, xfa_first ? std::vector<Component>{xfa, other}
                                                       : std::vector<Component>{other, xfa}},
                     "xfa"});
  m.theta = {0.9, 0.45, 0.0, zeros == 1 ? 0.35 : 0.0, 0.8, 0.6, -0.5};
  m.y = kvref::random_response(m.x, rng);
  // Trait effects lambda_i f_l + sqrt(psi_i) e_il added, so that the
  // response carries the term.
  std::vector<double> u(size_t(t * q));
  for (int l = 1; l <= q; ++l) {
    const double f = rng.normal();
    for (int i = 1; i <= t; ++i)
      u[size_t((l - 1) * t + i - 1)] = m.theta[size_t(4 + i - 1)] * f + std::sqrt(m.theta[size_t(i)]) * rng.normal();
  }
  for (int r = 1; r <= n; ++r)
    for (int i = 1; i <= t; ++i)
      for (int l = 1; l <= q; ++l)
        if (z(r, xfa_first ? (i - 1) * q + l : (l - 1) * t + i) != 0.0) m.y[size_t(r - 1)] += u[size_t((l - 1) * t + i - 1)];
  m.r = kvref::Structure{1, {Component::identity(n)}};
  x.zero_psi = zeros == 1 ? std::vector<int>{3} : std::vector<int>{3, 4};
  return x;
}

inline std::vector<XfaModel> xfa_models() {
  return {xfa_model(true, false, 1, 21), xfa_model(false, false, 1, 22), xfa_model(true, true, 1, 23),
          xfa_model(false, true, 1, 24),  xfa_model(true, false, 2, 25),  xfa_model(false, true, 2, 26)};
}

}  // namespace xfamodels
