// The text variogram of a field on a grid (s2dsvg) and the residual
// profile chart (rowplt).
//
// s2dsvg forms the sample semivariogram of an nr x nc field by classes of
// row and of column distance, prints it on the stream it is given as a
// symbol chart with percentages and as a table of numbers, and hands the
// table to the variogram page (plotvg).  rowplt draws the values along the
// longer direction of a grid as seven-line character traces.
//
// Nothing must run before them but plotio when graphics are on.  Their
// tables are their own allocations, sized from nr and nc; nothing is kept
// from one call to the next.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "foundation/views.h"

namespace kv::graphics {

// The distance classes C(1..n): distance d (in rows or in columns) falls in
// class C(d + 1); classes 1 to 8 hold one distance each, then they widen
// up to class 21 (164 and more).
std::vector<int32_t> distance_classes(int32_t n);

// The two tables of a grid variogram: table row r is row class r (1 to
// min(nr, 20)), and word nc + 1 + c of a row holds column class c for
// c = -nc..nc.  value holds the semivariances relative to sigma^2 once
// normalised (the sums before), count the pairs.
struct GridVariogram {
  int32_t nr = 0, nc = 0;
  int32_t rows = 0;           // table rows held
  int32_t nrc = 0, ncc = 0;   // row and column classes shown
  int32_t lo = 0, hi = 0;     // column classes shown
  double vmin = 0, vmax = 0;  // over the cells of more than 5 pairs (vmax after widening)
  double range_min = 0, range_max = 0;  // the same before vmax is widened
  std::vector<double> value;
  std::vector<int32_t> count;
  int64_t at(int32_t r, int32_t c) const { return int64_t(r - 1) * (2 * nc + 1) + nc + c; }
  double v(int32_t r, int32_t c) const { return value[size_t(at(r, c))]; }
  int32_t n(int32_t r, int32_t c) const { return count[size_t(at(r, c))]; }
};

// The top of the symbol scale: vmax, or vmin + 1 when the two are no more
// than the single-precision 1e-8 apart, so that the scale never divides
// by zero.
double variogram_top(double vmin, double vmax);

// Forms the tables: y(i, j) at (i - 1) nc + j, values equal to missing
// left out; twoway gives signed column classes.
GridVariogram grid_variogram(kv::RealView y, int32_t nr, int32_t nc, double sigma, double missing, bool twoway);

struct S2dsvgArgs {
  std::string_view plotname;  // 8 characters, handed to the variogram page
  std::string_view label;     // the caller's label (24 or 48 characters)
  kv::RealView y;             // nr x nc values, column index fastest
  int32_t nr = 0, nc = 0;
  double sigma = 1.0;         // the variogram is relative to sigma^2
  int32_t stream = kv::units::kRes;
  bool* graphics = nullptr;   // in/out: also draw the page (the page may clear it)
  double missing = kv::kMissing;
  bool spatial = true;        // print the chart and the table
  bool twoway = false;        // signed column classes
};

}  // namespace kv::graphics

// Prints and plots the variogram; returns its tables.
kv::graphics::GridVariogram s2dsvg(const kv::graphics::S2dsvgArgs& a);

// The profile chart of the nr x nc grid y (the caller passes nc first).
void rowplt(kv::RealView y, int32_t nc, int32_t nr, int32_t stream, double missing);
