// Values and delta-method variances of functions of variance components, and
// the XML element that reports one result.
//
// Each routine reads the working state (values and the packed variance
// matrix V of components 1..n) and, for the functions that are appended as
// a new component, writes its value, its covariances with every earlier
// component and its variance as the new row of V.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "report/ziradore/session.h"

namespace ziradore {

enum class CalcType : int32_t { linear = 1, ratio = 2, correlation = 3, product = 4, copy = 5 };

struct CalcResult {
  double out = 0.0;   // ratio, correlation: the value
  double out2 = 0.0;  // ratio, correlation, product: the standard error (signed root)
  int64_t pos = 0;    // linear, product: where the new row begins (old n(n+1)/2); ratio: max(i, j)
};

// linear:      appends c(n + 1) + sum c(k) v(k) from s.coef(1..n + 1);
// ratio:       v(i) / v(j);
// correlation: v(i) / sqrt(v(a) v(j));
// product:     appends v(i) v(j);
// copy:        component j onto position i (i = n + 1 appends).
CalcResult vccalc(Session& s, CalcType type, int32_t a, int32_t i, int32_t j);

// Appends sqrt|v(m)| as component t (t > m, t >= n + 1); components n + 1..t - 1
// become zeros with zero rows.  Returns false when v(m) = 0: the root then has
// a zero row and zero variance and is not estimable.
bool vsqrt(Session& s, int32_t t, int32_t m);

// A function g of components 1..n with value value and gradient grad (pairs
// of component number and derivative): appended as component n + 1 with the
// delta-method row (V g) and variance g'V g.
struct Partial {
  int32_t k;
  double d;
};
void append_function(Session& s, double value, const std::vector<Partial>& grad);

// One XML Parameter element inside the open Ziradore element.
void xmlvpr(int32_t position, std::string_view label, double value, double se,
            std::string_view comment);

}  // namespace ziradore
