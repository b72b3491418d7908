// The spatial diagnostics of a grid (see auto2d.h), in the order they are
// printed.  Residual (i, j) stands at (i - 1) nc + j.  The residual scale
// sigma is the square root of the variance handed in, and is handed back.
#include "graphics/auto2d.h"

#include <algorithm>
#include <cmath>

#include "foundation/ffmt.h"
#include "foundation/text.h"
#include "graphics/gridvariogram.h"
#include "graphics/residplots.h"
#include "graphics/resprint.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;
using kv::ffmt::I0;

namespace kv::graphics {
namespace {

constexpr std::string_view kMap = "<LOo- +xXH>";
constexpr double kFirstPass = 4.5;       // |e| / sigma listed in the first pass
constexpr double kFinal = double(3.3f);  // the final threshold in units of the scale
constexpr int32_t kMapWidth = 75;

std::string outlier_record(int32_t s, int32_t j, int32_t nc, int32_t i, int32_t nr, double v) {
  return " Residual [section" + I(s, 3) + ", column " + I0(j) + " (of " + I0(nc) + "), row " + I0(i) + " (of " +
         I0(nr) + ")] is" + F(v, 6, 2) + " SD";
}

// The map character of a residual.
char map_char(double e, double sigma, double missing) {
  if (e == missing) return ' ';
  const double t = 2 * e / sigma + 6.5;
  const int32_t k = std::isfinite(t) ? int32_t(std::clamp(std::trunc(t), 1.0, 11.0)) : (t > 0 ? 11 : 1);
  return kMap[size_t(k - 1)];
}

}  // namespace

std::string section_plot_name(int32_t s) {
  std::string n = I(std::max(s, 1), 5);
  for (size_t k = 2; k <= 3; ++k)
    if (n[k] == ' ') n[k] = '_';
  n[0] = 'S';
  n[1] = 'n';
  return n + "   ";
}

Autocorrelations grid_autocorrelations(kv::RealView e, int32_t nr, int32_t nc, int32_t maxlag, double missing) {
  Autocorrelations A;
  auto at = [&](int32_t i, int32_t j) { return e(int64_t(i - 1) * nc + j); };
  // The mean of the values present; whether they are all equal, which
  // the sum of squared deviations from a rounded mean need not show.
  double sum = 0, lo = 0, hi = 0;
  int64_t n = 0;
  for (int64_t k = 1; k <= int64_t{nr} * nc; ++k)
    if (e(k) != missing) {
      sum += e(k);
      lo = n == 0 ? e(k) : std::min(lo, e(k));
      hi = n == 0 ? e(k) : std::max(hi, e(k));
      ++n;
    }
  A.mean = n > 0 ? sum / double(n) : 0.0;
  A.L1 = std::min({std::max(nr / 3, 3), maxlag / 2, nr});
  A.L2 = std::min({std::max(nc / 3, 3), 10, nc});
  if (A.L1 < 1 || A.L2 < 1) return A;
  const int32_t rows = 2 * A.L1 - 1;
  A.a.assign(size_t(rows * A.L2), 0.0);
  // The two sums of a lag pair; both residuals of a term must be present.
  auto term = [&](double u, double v) { return u == missing || v == missing ? 0.0 : (u - A.mean) * (v - A.mean); };
  std::vector<double> plus(size_t(A.L1 * A.L2)), minus(size_t(A.L1 * A.L2));
  for (int32_t q = 0; q < A.L2; ++q)
    for (int32_t p = 0; p < A.L1; ++p) {
      double sp = 0, sm = 0;
      for (int32_t i = p + 1; i <= nr; ++i)
        for (int32_t j = q + 1; j <= nc; ++j) {
          sp += term(at(i, j), at(i - p, j - q));
          sm += term(at(i - p, j), at(i, j - q));
        }
      plus[size_t(q * A.L1 + p)] = sp;
      minus[size_t(q * A.L1 + p)] = sm;
    }
  A.c0 = lo == hi ? 0.0 : plus[0];
  if (A.c0 == 0) return A;
  for (int32_t q = 0; q < A.L2; ++q)
    for (int32_t p = 0; p < A.L1; ++p) {
      A.a[size_t(q * rows + A.L1 - p - 1)] = minus[size_t(q * A.L1 + p)] / A.c0;
      A.a[size_t(q * rows + A.L1 + p - 1)] = plus[size_t(q * A.L1 + p)] / A.c0;
    }
  return A;
}

}  // namespace kv::graphics

void auto2d(const kv::graphics::Auto2dArgs& a) {
  using namespace kv::graphics;
  const int32_t nr = a.nr, nc = a.nc, s = a.section;
  const int64_t cells = int64_t{nr} * nc;
  auto at = [&](int32_t i, int32_t j) { return a.resid(int64_t(i - 1) * nc + j); };
  bool no_graphics = false;
  bool& graphics = a.graphics != nullptr ? *a.graphics : no_graphics;
  // 1. The scale, handed back; the plot name.
  const double sigma = std::sqrt(std::max(*a.variance, 0.0));
  *a.variance = sigma;
  const std::string plotname = section_plot_name(s);
  std::string label(a.label.substr(0, std::min<size_t>(a.label.size(), 24)));
  label.resize(24, ' ');
  // 2. Heading.
  units::write_line(a.stream, "");
  units::write_line(a.stream, " Spatial diagnostic statistics of " + label + I(nr, 5) + I(nc, 5));
  // 3. Too few cells for the statistics.
  if (cells < 4) return;
  // 4. The variogram.
  if (std::max(nr, nc) < 10000) {
    S2dsvgArgs v;
    v.plotname = plotname;
    v.label = label;
    v.y = a.resid;
    v.nr = nr;
    v.nc = nc;
    v.sigma = sigma;
    v.stream = a.stream;
    v.graphics = &graphics;
    v.missing = a.missing;
    v.spatial = a.spatial;
    v.twoway = a.twoway;
    s2dsvg(v);
  }
  // 5. First outlier pass with the row and column means.
  if (nc > 1 && nr > 1 && nr + nc <= 10000 && nr + nc <= a.nedf) {
    std::vector<double> csum(size_t(nc), 0.0), rsum(size_t(nr), 0.0);
    std::vector<int32_t> ccount(size_t(nc), 0), rcount(size_t(nr), 0);
    for (int32_t j = 1; j <= nc; ++j)
      for (int32_t i = 1; i <= nr; ++i) {
        const double e = at(i, j);
        if (e == a.missing) continue;
        if (std::fabs(e) / sigma > kFirstPass)
          units::write_line(a.stream, outlier_record(s, j, nc, i, nr, std::fabs(e) / sigma));
        csum[size_t(j - 1)] += e;
        ccount[size_t(j - 1)] += 1;
        rsum[size_t(i - 1)] += e;
        rcount[size_t(i - 1)] += 1;
      }
    for (int32_t j = 1; j <= nc; ++j) csum[size_t(j - 1)] /= std::max(ccount[size_t(j - 1)], 1);
    for (int32_t i = 1; i <= nr; ++i) rsum[size_t(i - 1)] /= std::max(rcount[size_t(i - 1)], 1);
    if (graphics && cells < 1000)
      plotrc(plotname, kv::RealView(csum.data(), nc, "column means"), nc, kv::RealView(rsum.data(), nr, "row means"),
             nr, a.resid, a.missing, graphics);
  }
  // 6. Autocorrelations; a field without spread ends here.
  const Autocorrelations A = grid_autocorrelations(a.resid, nr, nc, a.maxlag, a.missing);
  if (A.c0 == 0 || A.a.empty()) return;
  const int32_t arows = 2 * A.L1 - 1;
  auto block = [&](int out) {
    if (A.L1 == 1) {
      std::string line = I(1, 4);
      for (int32_t q = 1; q <= A.L2; ++q) line += F(A(1, q), 6, 2);
      units::write_line(out, line);
      return;
    }
    for (int32_t q = 1; q <= A.L2; ++q) {
      std::string line = I(q, 4);
      for (int32_t r = 1; r <= arows; ++r) line += F(A(r, q), 6, 2);
      units::write_line(out, line);
    }
  };
  if (a.print < 0) {
    if (a.to_screen) block(a.screen);
    return;
  }
  // 7. Headings of the map.
  units::write_line(a.stream, "  Residual Plot   and    Autocorrelations");
  const float se = std::sqrt(1.0f / float(std::max(a.nedf, 1)));
  units::write_line(a.stream, "   <LOo- +xXH>             [se" + F(double(se), 8, 3) + "]");
  // 8. The map.
  std::vector<std::string> map;
  int32_t W = 0;
  bool beside = false;
  if (nr <= kMapWidth) {
    const bool by_rows = nr <= nc;
    W = by_rows ? std::min(nc, kMapWidth) : nr;
    const int32_t lines = by_rows ? nr : nc;
    for (int32_t l = 1; l <= lines; ++l) {
      std::string m;
      for (int32_t k = 1; k <= W; ++k) m += map_char(by_rows ? at(l, k) : at(k, l), sigma, a.missing);
      map.push_back(m);
    }
    beside = 7 * arows + W <= 76;
  } else if (nc > 1) {
    // Newspaper layout: g segments of the short side to a line.
    const int32_t sh = std::min(nr, nc), lg = std::max(nr, nc);
    const int32_t g = (std::max(sh, kMapWidth) + 1) / (sh + 1);
    const int32_t B = (lg - 1) / g + 1;
    for (int32_t b = 1; b <= B; ++b) {
      std::string m;
      for (int32_t el = b; el <= lg; el += B) {
        if (el > b) m += '|';
        for (int32_t k = 1; k <= sh; ++k) m += map_char(nr > nc ? at(el, k) : at(k, el), sigma, a.missing);
      }
      map.push_back(m);
    }
  } else {
    const int32_t lines = (nr - 1) / kMapWidth + 1;
    const int32_t len = (nr + lines - 1) / lines;
    for (int32_t from = 1; from <= nr; from += len) {
      std::string m;
      for (int32_t i = from; i <= std::min(nr, from + len - 1); ++i) m += map_char(at(i, 1), sigma, a.missing);
      map.push_back(m);
    }
  }
  for (size_t l = 1; l <= map.size(); ++l) {
    std::string line = "  |" + map[l - 1] + "|";
    if (beside && int32_t(l) <= A.L2) {
      line += I(int64_t(l), 4);
      for (int32_t r = 1; r <= arows; ++r) line += F(A(r, int32_t(l)), 7, 3);
    }
    units::write_line(a.stream, line);
  }
  // 9. The autocorrelations as a block when they are not beside the map.
  if (!beside) {
    block(a.stream);
    if (a.to_screen) block(a.screen);
  }
  // 10. The percentage table.
  units::write_line(a.stream, "");
  units::write_line(a.stream, "   Residuals [Percentage of sigma = " + G(sigma, 11, 4) + "]");
  const bool row_lines = (nc < 25 && nr > 25) || (nr <= nc && nc <= 25);
  auto pct = [&](double e) { return I(e == a.missing ? 0 : nearest(100 * e / sigma), 5); };
  for (int32_t l = 1; l <= (row_lines ? nr : nc); ++l) {
    std::vector<std::string> f;
    for (int32_t k = 1; k <= (row_lines ? nc : nr); ++k) f.push_back(pct(row_lines ? at(l, k) : at(k, l)));
    write_fields(a.stream, " ", f, 25, " ");
  }
  // 11. The profile chart.
  if (cells < 10000) rowplt(a.resid, nc, nr, a.stream, a.missing);
  // 12. The final outlier list: a threshold for the whole grid, or one per
  // column of a long narrow grid.
  double T = kFinal * sigma;
  if (sigma == 1.0) {
    double sum = 0;
    int64_t n = 0;
    for (int64_t k = 1; k <= cells; ++k)
      if (a.resid(k) != a.missing) {
        sum += std::fabs(a.resid(k));
        ++n;
      }
    T = n > 1 ? kFinal * sum / double(n) : sum;
  }
  const bool per_column = nc < 20 && nr > nc + 20;
  int32_t count = 0;
  std::string last;
  for (int32_t j = 1; j <= nc; ++j) {
    if (per_column) {
      double sum = 0;
      for (int32_t i = 1; i <= nr; ++i) sum += std::fabs(at(i, j));
      T = 4.125 * sum / nr;
    }
    if (!(T > 0)) continue;  // no scale: nothing stands out
    for (int32_t i = 1; i <= nr; ++i) {
      const double e = at(i, j);
      if (e == a.missing || !(std::fabs(e) > T)) continue;
      last = outlier_record(s, j, nc, i, nr, kFinal * e / T);
      units::write_line(a.stream, last);
      ++count;
    }
  }
  if (count == 1) {
    units::write_line(units::kListing, last);
    units::write_line(units::kScreen, last);
  } else if (count >= 2) {
    const std::string summary = I(count, 10) + " possible outliers: in section" + I(s, 4) + " (see .res file)";
    units::write_line(units::kListing, summary);
    units::write_line(units::kScreen, summary);
    units::write_line(a.stream, I0(count) + " possible outliers in section " + I0(s) + ": test value " +
                                    std::string(kv::trim(G(T, 20, 12))));
  }
  // 13. The field plot.
  if (graphics && cells < 10000) plotres(plotname, "residuals   ", a.resid, nc, nr, a.missing, graphics);
}
