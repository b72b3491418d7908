// The polar variogram (see polarvariogram.h).  Every pair of points is
// visited once; the class of a pair is its distance times the scale, its
// sector the direction nearest to the pair's slope.  Points without spread
// form no classes and values without spread no plot: either is said in the
// text instead.
#include "graphics/polarvariogram.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ffmt.h"
#include "graphics/residplots.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;

namespace kv::graphics {
namespace {

// Computes, prints and optionally plots how the squared differences between values grow with the
// distance and direction of their points. spatvg scales distances to classes, adds each pair to
// the shared kept tables by sector and class, then turns the sums into semivariances in place. The
// printed lines, the text plot and the graphics page all read those tables, so the steps must keep
// their order.
constexpr int32_t kClasses = 13;  // classes 0 to 12
constexpr int32_t kLines = 35;    // lines of the text plot

}  // namespace

// Integer halving rounds odd requests down before the clamp: 7 gives 6, 0 gives 4 and 20 gives 8.
int32_t variogram_sectors(int32_t asked) { return 2 * std::clamp(asked / 2, 2, 4); }

// Sector s stands for the angle 180 * (S - s) / S, and the bounds are about the tangents of the
// angles midway between neighbours. For S = 4, 0.42 and 2.42 are near tan 22.5 and tan 67.5, so a
// slope of 1 gives sector 3, which is 45 degrees. The tests depend on their order, as each relies
// on those above having failed.
int32_t slope_sector(double w, int32_t S) {
  if (S == 4) {
    if (std::fabs(w) > 2.42) return 2;
    if (w > 0.42) return 3;
    if (w < -0.42) return 1;
    return 4;
  }
  if (S == 6) {
    if (std::fabs(w) > 3.732) return 3;
    if (w > 1) return 4;
    if (w > 0.268) return 5;
    if (w > -0.268) return 6;
    if (w < -1) return 2;
    return 1;
  }
  if (std::fabs(w) > 5) return 4;
  if (w > 1.5) return 5;
  if (w > 0.67) return 6;
  if (w > 0.2) return 7;
  if (w > -0.2) return 8;
  if (w > -0.67) return 1;
  if (w > -1.5) return 2;
  return 3;
}

double distance_scale(kv::RealView coords, int32_t points, int32_t dims) {
  if (dims != 1 && dims != 2) return 0;
  double span[2] = {0, 0};
  for (int32_t d = 1; d <= dims; ++d) {
    double lo = 0, hi = 0;
    for (int32_t i = 1; i <= points; ++i) {
      const double x = coords(int64_t(i - 1) * dims + d);
      // The first point sets both ends, so a range that lies away from zero is not stretched to
      // include it.
      lo = i == 1 ? x : std::min(lo, x);
      hi = i == 1 ? x : std::max(hi, x);
    }
    span[d - 1] = hi - lo;
  }
  const double wide = std::max(span[0], span[1]);
  // Written as a negation so that a NaN span also gives 0, as do no points or coinciding ones.
  if (!(wide > 0) || !std::isfinite(wide)) return 0;
  // With one coordinate the longest distance scales to 11.988 and falls in class 11, so class 12
  // stays empty. With two, a diagonal can pass 12: spans of 10 and 10 give 14.14 * 1.2 = 16.97,
  // which the caller caps at 12.
  return dims == 1 ? 11.988 / wide : 12 / wide;
}

}  // namespace kv::graphics

void spatvg(const kv::graphics::SpatvgArgs& a) {
  using namespace kv::graphics;
  namespace kept = kv::graphics::kept;
  const int32_t J = a.dims, N = a.points;
  // 1. Sectors.
  const int32_t S = J == 1 ? 1 : variogram_sectors(a.sectors);
  // 2. Heading.
  units::write_line(a.stream, "");
  if (a.section > 0) {
    units::write_line(a.stream, " Spatial variogram for section " + I(a.section, 3));
  } else {
    std::string name(a.name.substr(0, std::min<size_t>(a.name.size(), 48)));
    name.resize(48, ' ');
    units::write_line(a.stream, " Spatial variogram for " + name);
  }
  // 3. The mean square; the tables cleared.
  double V = 0;
  // The mean square is taken about zero, not about the mean of the values.
  for (int32_t i = 1; i <= N; ++i) V += a.values(i) * a.values(i);
  V = N > 0 ? V / N : 0.0;
  // Cleared before the early return below, so no results of an earlier call remain.
  kept::COUNTS.fill(0);
  kept::VG.fill(0.0);
  for (int32_t l = 1; l <= kLines; ++l) kept::SVG(l) = "";
  const double scale = distance_scale(a.coords, N, J);
  if ((J == 1 || J == 2) && scale == 0) {
    units::write_line(a.stream, " The point coordinates have no spread: no variogram is formed.");
    return;
  }
  // 4. Every pair once.
  auto x = [&](int32_t d, int32_t i) { return a.coords(int64_t(i - 1) * J + d); };
  if (J == 1 || J == 2) {
    for (int32_t i = 1; i < N; ++i)
      for (int32_t k = i + 1; k <= N; ++k) {
        const double e = a.values(i) - a.values(k);
        int32_t c = 0, s = 1;
        if (J == 1) {
          // The cap comes before the conversion, so column c + 1 stays within the table's 13.
          c = int32_t(std::min(std::fabs(x(1, i) - x(1, k)) * scale, 12.0));
        } else {
          const double dx = x(1, i) - x(1, k), dy = x(2, i) - x(2, k);
          c = int32_t(std::min(std::sqrt(dx * dx + dy * dy) * scale, 12.0));
          // A slope of 1000 passes the steepest bound for each S, so vertical pairs go to the 90
          // degree sector, as do coinciding points.
          s = slope_sector(dx == 0 ? 1000.0 : dy / dx, S);
        }
        kept::COUNTS(s, c + 1) += 1;
        kept::VG(s, c + 1) += e * e;
      }
  }
  // 5. Semivariances and the two lines of each sector.
  for (int32_t s = 1; s <= S; ++s) {
    for (int32_t c = 0; c < kClasses; ++c) {
      const int32_t n = kept::COUNTS(s, c + 1);
      double& v = kept::VG(s, c + 1);
      // Squared differences of 4 and 8 give 0.5 * 12 / 2 = 3. An empty class gets -1, which the
      // plot skips and the table prints as 0, except class 0, which gets 0 and is plotted.
      v = n > 0 ? 0.5 * v / n : (c == 0 ? 0.0 : -1.0);
    }
    // Multiplying first keeps the integer division useful: S = 8, s = 1 gives 157.
    std::string line = I(180 * (S - s) / S, 4), counts = "  ";
    for (int32_t c = 0; c < kClasses; ++c) {
      line += F(V > 0 ? 100 * std::max(kept::VG(s, c + 1), 0.0) / V : 0.0, 7, 1);
      counts += I(kept::COUNTS(s, c + 1), 7);
    }
    units::write_line(a.stream, line);
    units::write_line(a.stream, counts);
  }
  // 6-7. The text plot: each line 3% of the largest semivariance.
  double Gmax = 0;
  for (int32_t c = 1; c <= kClasses; ++c)
    for (int32_t s = 1; s <= 8; ++s) Gmax = std::max(Gmax, kept::VG(s, c));
  if (Gmax > 0) {
    const double step = 3 * Gmax / 100;
    for (int32_t s = 1; s <= S; ++s)
      for (int32_t c = 0; c < kClasses; ++c) {
        const double v = kept::VG(s, c + 1);
        if (v < 0) continue;
        const int32_t line = int32_t(std::min(v / step + 1, double(kLines)));
        // Halving s makes sectors 2 and 3 share a column, as do 4 and 5, and 6 and 7; on the same
        // line the later digit replaces the earlier.
        kept::SVG(line)[2 + 6 * c + s / 2] = char('0' + s);
      }
    bool started = false;
    for (int32_t l = kLines; l >= 1; --l) {
      // Blank lines above the highest digit are dropped, while those further down are kept.
      started = started || !kept::SVG(l).trimmed().empty();
      if (started) units::write_line(a.stream, I(3 * l - 1, 5) + " " + std::string(kept::SVG(l).view()));
    }
  } else {
    units::write_line(a.stream, " The values have no spread: no plot is drawn.");
  }
  // 8. Legend.
  if (S == 4) units::write_line(a.stream, " Angles: 135  90  45  0");
  else if (S == 6) units::write_line(a.stream, " Angles:  150  120   90   60   30   0");
  else units::write_line(a.stream, " Angles: 157  135  112  90  68  45  22  0");
  // 9. The page.
  if (a.graphics && Gmax > 0 && scale > 0) {
    std::string title = a.section > 0 ? "Residuals in Section" + I(a.section, 3)
                                      : std::string(kv::rtrim(a.name)) + " predictors";
    title.resize(78, ' ');
    // Reuses the bottom plot line for the title, so this must follow the printing of the text
    // plot.
    kept::SVG(1) = title;
    // The last argument turns 12 classes back into a distance: a scale of 0.2 gives 60.
    plotsvg(kept::SVG(1).view(), kv::RealView(kept::VG.data(), 104, "variogram"), S, float(12 / scale));
  }
}
