// The residual check (see reschk.h).  Per trait: the ranges, a 25 x 60 grid
// of counts printed as a text plot, then over the non-zero residuals the
// scale (mean |r| / 0.8) and, when every fitted value is positive, the
// least-squares slope of ln|r| on ln(fitted) and the slope of the log root
// mean square in eight regions of fitted value on the log mean fitted value
// of the region.  Then the slope tables, the histogram and summary, and the
// large residuals.
#include "graphics/reschk.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/units.h"
#include "foundation/zkvzro.h"
#include "graphics/histogram.h"
#include "graphics/residplots.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;

namespace {

constexpr int32_t kRows = 25, kCols = 60;
constexpr double kLarge = 3.7;  // a residual beyond this many scales is listed

// The plot name of a section: at most three digits survive.
std::string plot_name(int32_t section) {
  if (section >= 1 && section <= 9) return "_RvE_" + I(section, 1);
  if (section >= 10 && section <= 99) return "_RvE" + I(section, 2);
  if (section >= 100) return "RvE" + I(section, 6).substr(3, 3);
  return "_RvE";
}

// A heading and the values ten to a line in F7.2.  The layout's new line
// comes before each group of ten, so a count that fills its last line ends
// with an empty line, as the layout does.
void slope_table(int32_t stream, const std::string& heading, int32_t section, const std::vector<double>& b) {
  units::write_line(stream, heading + I(section, 4));
  std::string line;
  for (size_t k = 0; k < b.size(); ++k) {
    line += F(b[k], 7, 2);
    if ((k + 1) % 10 == 0) {
      units::write_line(stream, line);
      line.clear();
    }
  }
  units::write_line(stream, line);
}

// A line of the large-residual list: record, data value, and the values
// eight on the first line and twelve to each further line.
void stnd_line(int32_t stream, int32_t record, double data, const std::vector<double>& v) {
  std::string line = " STND RES" + I(record, 7) + G(data, 13, 5);
  for (size_t k = 0; k < v.size(); ++k) {
    if (k >= 8 && (k - 8) % 12 == 0) {
      units::write_line(stream, line);
      line = "   ";
    }
    line += k < 8 ? F(v[k], 10, 2) : F(v[k], 6, 2);
  }
  units::write_line(stream, line);
}

// Least-squares slope of y on x from the sums over n points.
double ls_slope(double n, double sx, double sy, double sxx, double sxy) {
  return (sxy - sy * sx / n) / (sxx - sx * sx / n);
}

}  // namespace

namespace kv::graphics {

TraitCheck scale_and_slopes(kv::RealView residuals, kv::RealView fitted, int32_t j, int32_t traits,
                            int32_t records, double fmin, double fmax, double m, kv::RealView work, bool& flagged) {
  const int32_t T = traits, N = records;
  auto at = [&](kv::RealView a, int32_t i) { return a(static_cast<int64_t>(i - 1) * T + j); };
  // g-h. The sums (work 1..60: 1-5 the log sums, 7-30 three per region,
  // 31-32 the sum of |r| and its count).
  zkvzro(work, 60);
  double& n = work(1);
  double& sy = work(2);
  double& sx = work(3);
  double& sxx = work(4);
  double& sxy = work(5);
  auto region = [&](int32_t g, int32_t field) -> double& { return work(6 + 3 * (g - 1) + field); };
  double& sabs = work(31);
  double& cnt = work(32);
  for (int32_t i = 1; i <= N; ++i) {
    const double r = at(residuals, i);
    if (!(std::fabs(r) > m && std::fabs(r) > 1e-11)) continue;
    sabs += std::fabs(r);
    cnt += 1;
    if (fmin > 0) {
      const double f = at(fitted, i);
      const double x = std::log(f), y = std::log(std::fabs(r));
      n += 1;
      sy += y;
      sx += x;
      sxx += x * x;
      sxy += x * y;
      const auto g = std::clamp(static_cast<int32_t>(10 * (f - fmin) / (fmax - fmin)), 1, 8);
      region(g, 1) += 1;
      region(g, 2) += f;
      region(g, 3) += r * r;
    }
  }
  // i. Scale.
  TraitCheck c;
  c.scale = sabs == 0 ? 1.0 : (sabs / std::max(cnt, 1.0)) / 0.8;
  // j. First slope: ln|r| on ln(fitted).
  if (!(n >= 10 && n >= cnt - 0.05 && sxx - sx * sx / n > m)) return c;
  c.b1 = ls_slope(n, sx, sy, sxx, sxy);
  if (c.b1 > 0.4) flagged = true;
  // k. Second slope: log root mean square on log mean fitted value by region.
  double rn = 0, rx = 0, ry = 0, rxx = 0, rxy = 0;
  for (int32_t g = 1; g <= 8; ++g) {
    const double k = region(g, 1);
    if (k <= 1) continue;
    const double xr = std::log(region(g, 2) / k), yr = 0.5 * std::log(region(g, 3) / k);
    rn += 1;
    rx += xr;
    ry += yr;
    rxx += xr * xr;
    rxy += xr * yr;
  }
  if (rn > 2) c.b2 = ls_slope(rn, rx, ry, rxx, rxy);
  else if (c.b1 < 0.2) c.b1 = 0;
  return c;
}

}  // namespace kv::graphics

void reschk(int32_t section, kv::RealView residuals, kv::RealView extra1, kv::RealView extra2, kv::RealView fitted,
            int32_t records, int32_t traits, kv::RealView work, int32_t stream, bool graphics, bool list,
            double missing, bool testmode, int32_t level) {
  namespace kept = kv::graphics::kept;
  const int32_t T = traits, N = records;
  if (T < 1 || N < 1) return;
  const double m = -missing;
  auto at = [&](kv::RealView a, int32_t j, int32_t i) { return a(static_cast<int64_t>(i - 1) * T + j); };
  // 1-2. The plot name, and the page of residuals against fitted values.
  kept::SITE = plot_name(section);
  if (graphics) airesp(residuals, fitted, T, N, missing, kept::SITE.trimmed());
  // Results by trait.  A trait without a plot keeps scale 1 and slopes 0,
  // and takes no part in the large-residual test.
  std::vector<double> s(static_cast<size_t>(T), 1.0), b1(static_cast<size_t>(T), 0.0),
      b2(static_cast<size_t>(T), 0.0);
  std::vector<bool> checked(static_cast<size_t>(T), false);
  bool flagged = false;
  // 3. Each trait.
  for (int32_t j = 1; j <= T; ++j) {
    const auto jj = static_cast<size_t>(j - 1);
    // a-b. Ranges over the present residuals, empty ones widened.
    double rmin = 0, rmax = 0, fmin = 1e25, fmax = -1e25;
    for (int32_t i = 1; i <= N; ++i) {
      const double r = at(residuals, j, i);
      if (r == missing) continue;
      rmin = std::min(rmin, r);
      rmax = std::max(rmax, r);
      fmin = std::min(fmin, at(fitted, j, i));
      fmax = std::max(fmax, at(fitted, j, i));
    }
    if (fmin > fmax - 1e-5) {
      const double f = fmin;
      fmax = f + 1e-5;
      fmin = f - 1e-5;
    }
    if (rmin > rmax - 1e-5) {
      const double r = rmin;
      rmax = r + 1e-5;
      rmin = r - 1e-5;
    }
    // c. The grid (work 1..1500, row fastest); no present residual, or
    // fitted values beyond 1e10, skip the trait.
    zkvzro(work, kRows * kCols);
    if (fmax > 1e10) continue;
    checked[jj] = true;
    auto cell = [&](int32_t row, int32_t col) -> double& { return work(static_cast<int64_t>(col - 1) * kRows + row + 1); };
    // d. Counts by row (0 at the bottom) and column.
    for (int32_t i = 1; i <= N; ++i) {
      const double r = at(residuals, j, i);
      if (r == missing) continue;
      const auto row = std::clamp(static_cast<int32_t>((r - rmin) * 24.99 / (rmax - rmin)), 0, kRows - 1);
      const auto col =
          std::clamp(static_cast<int32_t>((at(fitted, j, i) - fmin) * 59.99 / (fmax - fmin)) + 1, 1, kCols);
      cell(row, col) += 1;
    }
    // e. Heading.
    units::write_line(stream, "");
    units::write_line(stream, " Plot of Residuals [" + F(rmin, 10, 4) + F(rmax, 10, 4) + "] vs Fitted values [" +
                                  F(fmin, 10, 4) + F(fmax, 10, 4) + "] " + std::string(kept::SITE.sub(1, 6)));
    // f. The 25 lines, top first; the zero line is dashed like the edges.
    const auto zero_k = kRows - static_cast<int32_t>(std::llround(25.0 * (-rmin) / (rmax - rmin)));
    for (int32_t k = 0; k < kRows; ++k) {
      if (k == 0 || k == kRows - 1 || k == zero_k) {
        kept::LINE = std::string(kCols, '-');
      } else {
        kept::LINE = "";
        kept::LINE[1] = '.';
        kept::LINE[kCols] = '.';
      }
      for (int32_t col = 1; col <= kCols; ++col) {
        const double c = cell(kRows - 1 - k, col);
        if (c > 9.5) kept::LINE[col] = '*';
        else if (c >= 1) kept::LINE[col] = static_cast<char>('0' + static_cast<int>(c));
      }
      units::write_line(stream, "     " + kept::LINE.str());
    }
    // g-k. Scale and slopes.
    const kv::graphics::TraitCheck c = kv::graphics::scale_and_slopes(residuals, fitted, j, T, N, fmin, fmax, m,
                                                                      work, flagged);
    s[jj] = c.scale;
    b1[jj] = c.b1;
    b2[jj] = c.b2;
  }
  // 4. Slope report.
  double any = 0;
  for (double b : b1) any += std::fabs(b);
  if (any > 0) {
    const std::string h1 = " SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section";
    slope_table(stream, h1, section, b1);
    if (flagged) slope_table(units::kListing, h1, section, b1);
    slope_table(stream, " SLOPES FOR LOG(SDi) on LOG(PVBari) for Section", section, b2);
    if (flagged) {
      units::write_line(stream, " Notice: The second [set of] slope[s] are derived after splitting");
      for (const char* t : {"the X (PV) space into 8 regions and regressing the",
                            "log(StandardDeviation within region) against log(Mean PV in region)",
                            "One-slope is a suggested power transformation to remove any dependence",
                            "of variance on mean: i.e. 0==> OK, 0.5 ==> SQRT, 1.0 ==> log.",
                            "Transformation will not reduce the slope if the heterogeneity", "is not mean dependent."})
        units::write_line(stream, std::string(9, ' ') + t);
    }
  }
  // 5. Histogram and summary, named without the leading underscore.
  std::string name(kept::SITE.view());
  if (name[0] == '_') name.erase(0, 1);
  prdist(residuals, N, T, stream, true, graphics, name);
  // 6. Large residuals.
  if (!list) return;
  int32_t count = 0;
  std::vector<double> v(static_cast<size_t>(T));
  for (int32_t i = 1; i <= N; ++i) {
    bool large = false;
    for (int32_t j = 1; j <= T && !large; ++j) {
      const double r = at(residuals, j, i);
      large = checked[static_cast<size_t>(j - 1)] && std::fabs(r) > m && at(fitted, j, i) > 0 &&
              std::fabs(r) > kLarge * s[static_cast<size_t>(j - 1)];
    }
    if (!large) continue;
    ++count;
    const double data = at(residuals, 1, i) + at(fitted, 1, i);
    for (int32_t j = 1; j <= T; ++j) v[static_cast<size_t>(j - 1)] = at(residuals, j, i) / s[static_cast<size_t>(j - 1)];
    stnd_line(stream, i, data, v);
    if (testmode && level > 2) {
      for (kv::RealView e : {extra1, extra2}) {
        for (int32_t j = 1; j <= T; ++j) v[static_cast<size_t>(j - 1)] = at(e, j, i);
        stnd_line(stream, i, data, v);
      }
    }
  }
  // 7. What the list means, and its count.
  if (count > 0) {
    units::write_line(stream, " The preceding lines report the data record number,");
    units::write_line(stream, "     a data value to help identify the record, and,");
    units::write_line(stream, "     the scaled (by an approximate standard deviation) residual.");
    const std::string c = I(count, 8) + " possible outliers in Section " + kv::ffmt::I0(section) + ": see .res file";
    units::write_line(units::kListing, c);
    units::write_line(units::kScreen, c);
  }
}
