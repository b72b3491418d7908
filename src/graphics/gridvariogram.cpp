// The grid variogram and the profile chart (see gridvariogram.h).
//
// s2dsvg: pairs every value with the values of the same and earlier rows
// up to 163 rows and 164 columns away, sums the squared differences by
// (row class, column class), turns the sums into semivariances relative to
// sigma^2, and prints the chart and the table from them.  rowplt: one trace
// per row or column, blocks of traces side by side, seven lines each.
#include "graphics/gridvariogram.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/text.h"
#include "graphics/residplots.h"
#include "graphics/resprint.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;

namespace kv::graphics {
namespace {

constexpr int32_t kLastClass = 21;   // distances from 164 on: never paired across rows
constexpr int32_t kReach = 164;      // the widest column distance paired
constexpr int32_t kShownClasses = 20;
constexpr std::string_view kSymbols = "<LOo-.+xXH>";
constexpr int32_t kFewPairs = 5;     // a cell of this many pairs or fewer is not shown

}  // namespace

std::vector<int32_t> distance_classes(int32_t n) {
  std::vector<int32_t> c(size_t(std::max(n, 0)));
  int32_t v = 9;
  for (int32_t k = 1; k <= n; ++k) {
    if (k <= 9) {
      c[size_t(k - 1)] = k;
      continue;
    }
    if (k > (v - 8) * (v - 8) + v) v = std::min(v + 1, kLastClass);
    c[size_t(k - 1)] = v;
  }
  return c;
}

GridVariogram grid_variogram(kv::RealView y, int32_t nr, int32_t nc, double sigma, double missing, bool twoway) {
  GridVariogram g;
  if (nr < 1 || nc < 1) return g;
  g.nr = nr;
  g.nc = nc;
  g.rows = std::min(nr, kShownClasses);
  const int64_t width = 2 * int64_t{nc} + 1;
  g.value.assign(size_t(g.rows * width), 0.0);
  g.count.assign(size_t(g.rows * width), 0);
  // 1. Classes far enough for every distance met and for the row labels.
  const std::vector<int32_t> C = distance_classes(std::max({nr, nc, kReach + 1}));
  auto cls = [&](int32_t k) { return C[size_t(k - 1)]; };
  auto yv = [&](int32_t i, int32_t j) { return y(int64_t(i - 1) * nc + j); };
  // 2. Accumulate every pair of the same or an earlier row.
  for (int32_t i = 1; i <= nr; ++i)
    for (int32_t j = 1; j <= nc; ++j) {
      const double a = yv(i, j);
      if (a == missing) continue;
      for (int32_t p = 1; p <= i; ++p) {
        const int32_t rc = cls(i - p + 1);
        if (rc == kLastClass) continue;
        for (int32_t jp = std::max(1, j - kReach); jp <= std::min(nc, j + kReach); ++jp) {
          const double b = yv(p, jp);
          if (b == missing) continue;
          const int32_t d = j - jp;
          const int32_t k = cls(std::abs(d) + 1);
          const int32_t cc = twoway ? (d < 0 ? -(k - 1) : k - 1) : k;
          const int64_t at = g.at(rc, cc);
          g.value[size_t(at)] += (a - b) * (a - b);
          g.count[size_t(at)] += 1;
        }
      }
    }
  // 3. The classes shown.
  g.nrc = std::clamp(cls(std::max(nr, 1)) - 1, 1, kShownClasses);
  g.ncc = std::clamp(cls(std::max(nc, 1)) - 1, 1, kShownClasses);
  g.lo = twoway ? -(g.ncc - 1) : 1;
  g.hi = twoway ? g.ncc - 1 : g.ncc;
  // 4. Normalise; the point with itself is no pair.
  g.count[size_t(g.at(1, twoway ? 0 : 1))] = 0;
  g.vmin = double(1e12f);
  g.vmax = double(-1e12f);
  for (int32_t r = 1; r <= std::min(g.nrc, g.rows); ++r)
    for (int32_t c = g.lo; c <= g.hi; ++c) {
      const int64_t at = g.at(r, c);
      const int32_t n = g.count[size_t(at)];
      if (n > 0 && sigma * n > 0) g.value[size_t(at)] /= 2 * sigma * sigma * n;
      if (n > kFewPairs) {
        g.vmin = std::min(g.vmin, g.value[size_t(at)]);
        g.vmax = std::max(g.vmax, g.value[size_t(at)]);
      }
    }
  g.range_min = g.vmin;
  g.range_max = g.vmax;
  // 5. A flat table still gets a scale.
  g.vmax = variogram_top(g.vmin, g.vmax);
  return g;
}

double variogram_top(double vmin, double vmax) { return vmin + double(1e-8f) >= vmax ? vmin + 1 : vmax; }

namespace {

// The row label of row class r: its largest distance.
int32_t row_label(const std::vector<int32_t>& C, int32_t r) {
  for (size_t k = 0; k < C.size(); ++k)
    if (C[k] > r) return int32_t(k + 1) - 2;
  return int32_t(C.size()) - 1;
}

}  // namespace
}  // namespace kv::graphics

kv::graphics::GridVariogram s2dsvg(const kv::graphics::S2dsvgArgs& a) {
  using namespace kv::graphics;
  GridVariogram g = grid_variogram(a.y, a.nr, a.nc, a.sigma, a.missing, a.twoway);
  if (g.rows < 1) return g;
  const std::vector<int32_t> C = distance_classes(std::max({a.nr, a.nc, kReach + 1}));
  const int32_t nrc = std::min(g.nrc, g.rows);
  const double s2 = a.sigma * a.sigma;
  if (a.spatial) {
    // Heading: the range as it was found, before the widening.
    const std::string_view label = kv::rtrim(a.label);
    std::string first = " Abbreviated Variogram of " + std::string(label) + ";";
    const size_t dot = a.label.find('.');
    if (dot != std::string_view::npos) first += " rows relate to " + std::string(a.label.substr(0, dot + 1));
    units::write_line(a.stream, first);
    units::write_line(a.stream, " range" + F(g.range_min * s2, 12, 3) + " <LOo-.+xXH>" + F(g.range_max * s2, 12, 3) +
                                    " as Percent of max");
    // Symbol rows: a symbol per column class, then the percentages of vmax.
    const int32_t shown = g.hi - g.lo + 1;
    for (int32_t r = 1; r <= nrc; ++r) {
      std::string symbols;
      std::vector<std::string> pct;
      for (int32_t c = g.lo; c <= g.hi; ++c) {
        const double v = g.v(r, c);
        if (g.n(r, c) <= kFewPairs) {
          symbols += '*';
        } else {
          const int32_t k = std::clamp(int32_t(std::floor((v - g.vmin) * 10.99 / (g.vmax - g.vmin) + 1)), 1, 11);
          symbols += kSymbols[size_t(k - 1)];
        }
        pct.push_back(I(nearest(100 * v / g.vmax), 4));
      }
      const std::string lead = " Lag" + I(row_label(C, r), 3) + " " + symbols + " ";
      write_fields(a.stream, lead, pct, 25, std::string(size_t(9 + shown), ' '));
    }
    // Legend and the table of values.
    units::write_line(a.stream, " Legend: The characters <, L, O, o, -, ., +, x, X, H and > each represent");
    units::write_line(a.stream, std::string(24, ' ') + "9% of the range; * represents NA.");
    const double f = g.vmax > 1 && g.vmax < 10 ? 1.0 : 2 / (g.vmin + g.vmax);
    units::write_line(a.stream, " Variogram values (times " + G(f, 11, 4) + ")");
    for (int32_t r = 1; r <= nrc; ++r) {
      std::vector<std::string> vals;
      for (int32_t c = g.lo; c <= g.hi; ++c) vals.push_back(F(f * g.v(r, c), 5, 2));
      write_fields(a.stream, " Lag" + I(row_label(C, r), 3), vals, 41, "");
    }
  }
  // The page: the semivariances of the rows shown.
  if (a.graphics != nullptr && *a.graphics && int64_t{nrc} * a.nc > 2) {
    kv::RealView table(g.value.data(), int64_t{nrc} * (2 * int64_t{a.nc} + 1), "variogram table");
    plotvg(a.plotname, a.label, table, g.lo, g.hi, a.nc, nrc, g.vmax, *a.graphics);
  }
  return g;
}

void rowplt(kv::RealView y, int32_t nc, int32_t nr, int32_t stream, double missing) {
  constexpr int32_t kWidth = 77;
  // 1. The scale: the largest magnitude, missing values included.
  double ymax = 0;
  for (int64_t k = 1; k <= int64_t{nr} * nc; ++k) ymax = std::max(ymax, std::fabs(y(k)));
  // 2. Traces along the longer direction.
  const bool by_rows = nc > nr;
  const int32_t L = by_rows ? nc : nr, K = by_rows ? nr : nc;
  if (L < 1 || K < 1) return;
  auto value = [&](int32_t t, int32_t k) { return by_rows ? y(int64_t(t - 1) * nc + k) : y(int64_t(k - 1) * nc + t); };
  // 3. Traces per block.
  int32_t g = std::max(76 / L, 1);
  if (g > 1 && (L + 1) * g > 76) --g;
  // 4-5. Each block: line 7 at the top, line 4 the axis.
  std::string lines[8];
  auto clear = [&](bool bar) {
    for (int32_t l = 1; l <= 7; ++l) lines[l] = std::string(size_t(kWidth), ' ');
    if (bar)
      for (int32_t l = 1; l <= 7; ++l) lines[l][0] = '|';
  };
  auto flush = [&] {
    units::write_line(stream, " ");
    for (int32_t l = 7; l >= 1; --l) units::write_line(stream, " " + lines[l]);
  };
  auto put = [&](int32_t line, int32_t col, char ch) { lines[line][size_t(col - 1)] = ch; };
  for (int32_t first = 1; first <= K; first += g) {
    clear(true);
    int32_t col = 1;
    for (int32_t t = first; t <= std::min(K, first + g - 1); ++t) {
      for (int32_t k = 1; k <= L; ++k) {
        if (++col > kWidth) {
          flush();
          clear(false);
          col = 1;
        }
        const double e = value(t, k);
        put(4, col, '-');
        const int32_t h = int32_t(std::trunc(8 * (ymax > 0 ? e / ymax : 0.0) + 10.5));
        if (h < 4) {
          put(1, col, '*');
        } else if (e == missing) {
          // the axis mark stays
        } else if (h > 17) {
          put(7, col, '*');
        } else {
          put(h / 2 - 1, col, h % 2 == 0 ? ',' : '\'');
        }
      }
      // The bar after a trace; a trace that fills the last column has none.
      if (++col <= kWidth)
        for (int32_t l = 1; l <= 7; ++l) put(l, col, '|');
    }
    flush();
  }
}
