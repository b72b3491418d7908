// Margins of a two-way prediction table (!FITMARGIN): plain means of the
// cells when every cell is estimable; otherwise the additive model (no
// interaction) fitted to the estimable cells by least squares, with the
// variance of its parameters from the cells' variance matrix, the fitted
// values and variances written into the cells that are not estimable, and
// the margins taken from the fit.
//
// Before: the absorption has formed the prediction vector, the variance
// profile and base(p) with the estimability marks in the PCODE table.
// After: the margins, their variances and flags; the table's cells that are
// not estimable hold the fitted values and variances.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/views.h"

namespace kv::predict {

// The margins of a table of r x c cells: entries 1..r belong to the levels
// of the fast factor, r+1..r+c to those of the slow factor.  A flag is 1
// when every cell of the margin is estimable, else the smallest first(p)
// of its cells (0 or negative), printed as N.
struct TableMargins {
  std::vector<double> value, variance;
  std::vector<int32_t> flag;
};

// in     r, c (cell (i, j) is prediction o + (j-1) r + i), o, limit on r + c,
//        pcode (base(p), first(p) per prediction; first(p) > 0 estimable)
// in/out pv (prediction vector), profile (element (p, q), q <= p, at
//        base(p) + q)
// out    m; returns 0, -1 when r + c exceeds the limit, or the number of
//        singular pivots of the additive model (nothing written).
int32_t zkvprz(kv::RealView pv, kv::RealView profile, kv::IntView pcode, int32_t r, int32_t c, int32_t o,
               int32_t limit, TableMargins& m);

}  // namespace kv::predict
