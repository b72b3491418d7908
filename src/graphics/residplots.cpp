// Residual and variogram plots (see residplots.h).  Each routine tests the
// plot selection, works out its scales, then draws its page through the
// page protocol: open on the first pass, draw, pause, and draw again while
// the pause asks for it.  Positions are 32-bit reals and the geometry
// constants are single precision, as the kit takes them.
#include "graphics/residplots.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/units.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"

namespace kit = kv::kit;
using kv::ffmt::F;
using kv::ffmt::I;

namespace {

// The directions of the perspective frame: the inner axis at 30 degrees,
// the outer one along (-0.71414286, 0.7).
constexpr float kCos30 = 0.8660254f, kSin30 = 0.5f;
constexpr float kOuterX = 0.71414286f, kOuterY = 0.7f;

// gphsel is a bit mask: plotvg and plotsvg share bit 1, plothist tests bit 2 and plotrc bit 4.
// With gphsel = 5 the selection admits the first two and plotrc, but not plothist.
bool selected(int32_t bit) { return (facode::gphsel & bit) != 0; }

// The page protocol around one drawing of the page.
void page(std::string_view title, std::string_view plotname, const std::function<void()>& draw) {
  // child is filled before the loop and handed to grpause on each pass, while key decides whether
  // the page is drawn again. Since draw can run more than once, a drawing must rebuild whatever it
  // accumulates, as the callers do by declaring their point lists and sums inside it.
  int32_t child = 0, key = 0;
  bool first = true;
  newplot(title, plotname, child);
  do {
    draw();
    grpause(key, child, first);
  } while (key == kv::graphics::kRedraw);
}

std::string date_text() { return std::string(alphacommon::dtetme.sub(1, 20)); }

// Characters i to j (1-based) of a text, shorter when the text is.
std::string chars(std::string_view s, size_t i, size_t j) {
  // Positions start at 1 and i must not exceed j. Starting past the end gives an empty text, where
  // substr could throw; otherwise j is cut to the length, so chars("abcd", 3, 6) takes min(6, 4) -
  // 3 + 1 = 2 characters, "cd".
  if (i > s.size()) return "";
  return std::string(s.substr(i - 1, std::min(j, s.size()) - i + 1));
}

// Nearest integer, halves away from zero.
int64_t nint(double v) { return static_cast<int64_t>(std::llround(v)); }

void line_through(const std::vector<std::pair<float, float>>& pts) {
  // The first point only moves the pen, so an empty list draws nothing and a single point leaves
  // no line. The pen stays at the last point, and plotres relies on that to carry a trace on to
  // its base line.
  for (size_t k = 0; k < pts.size(); ++k) {
    if (k == 0) kit::move_to(pts[k].first, pts[k].second);
    else kit::line_to(pts[k].first, pts[k].second);
  }
}

// A vertical stroke from (x, y - 0.4) to (x, y + 0.4) at the mean, and the
// diamond it makes with the points of the largest and smallest values.
void stroke_and_diamond(float mean_at, float hi_at, float lo_at, float centre, bool vertical) {
  // along is the direction in which values are measured. With vertical set it is x, so the stroke
  // stands upright; without it the two coordinates change places and the same path lies on its
  // side.
  auto pt = [&](float along, float across) {
    return vertical ? std::pair<float, float>{along, across} : std::pair<float, float>{across, along};
  };
  // One pen path draws everything: up the stroke, out to the largest value, back to the foot, out
  // to the smallest, and up to the head. The half-width of 0.4 keeps neighbours one unit apart
  // from touching.
  line_through({pt(mean_at, centre - 0.4f), pt(mean_at, centre + 0.4f), pt(hi_at, centre),
                pt(mean_at, centre - 0.4f), pt(lo_at, centre), pt(mean_at, centre + 0.4f)});
}

// The number is made seven wide and its first character dropped. Both limits are strict, so
// exactly 100 still gets two decimals and exactly 1 gets four.
std::string field7(float v) {
  const std::string f = v > 100 ? F(v, 7, 0) : v > 1 ? F(v, 7, 2) : F(v, 7, 4);
  return f.substr(1);
}

}  // namespace

namespace kv::graphics {

std::string range_text(double lo, double hi) {
  // The larger magnitude picks one format for both ends, so they always agree in decimals. For lo
  // = -1200 and hi = 3, m is 1200 and both are printed as whole numbers.
  const double m = std::max(std::fabs(lo), hi);
  if (m < 1) return F(lo, 10, 6) + F(hi, 10, 6);
  if (m < 1000) return F(lo, 10, 2) + F(hi, 10, 2);
  return I(nint(lo), 10) + I(nint(hi), 10);
}

}  // namespace kv::graphics

using kv::graphics::range_text;
using kv::graphics::title_line;

void plotvg(std::string_view label, std::string_view name, kv::RealView v, int32_t p, int32_t q, int32_t r,
            int32_t s, double vmax, bool& graphics) {
  // 1-2. Selection and the screen.
  if (!selected(1)) return;
  // Clearing graphics tells the caller that no screen could be had; being deselected, just above,
  // leaves the flag as it was.
  if (kit::info_error(1) == 1) {
    kv::units::write_line(kv::units::kScreen, "Graphics screen not available " + kv::ffmt::I0(1));
    graphics = false;
    return;
  }
  // 3. Scales: F the first lag drawn, H the height of the box.
  const int32_t Fl = std::max(p, 0);
  const float fq = static_cast<float>(q), fs = static_cast<float>(s);
  const float H = std::max(0.5f * fq, 0.7f * fs);
  const float top = static_cast<float>(vmax);
  // Each outer position holds 2r + 1 lags, from -r to r, with the inner lag fastest. For r = 3,
  // lag 0 at outer position 2 is element 7 + 0 + 3 + 1 = 11. Lags outside -r to r would read a
  // neighbouring position's values.
  auto value = [&](int32_t j, int32_t i) { return v(static_cast<int64_t>(i - 1) * (2 * r + 1) + j + r + 1); };
  // The first lag drawn sits at x = 0. Each inner lag moves the point right and up, each outer
  // position left and up, and py adds the value on top of that.
  auto px = [&](int32_t j, int32_t i) {
    return kCos30 * static_cast<float>(j - Fl) - kOuterX * static_cast<float>(i - 1);
  };
  // A value equal to vmax rises by exactly H, the height of the box, so vmax must not be zero.
  auto py = [&](int32_t j, int32_t i, double z) {
    return kSin30 * static_cast<float>(j - Fl) + kOuterY * static_cast<float>(i - 1) + static_cast<float>(z) * H / top;
  };
  const std::string lab(label.substr(0, std::min<size_t>(label.size(), 8)));
  const std::string title = "Variogram of " + std::string(kv::rtrim(name)) + lab;
  // Only characters 3 to 6 of the label reach the plot name, so labels that agree there give the
  // same name.
  const std::string plotname = "_V" + chars(lab, 3, 6);
  page(title, plotname, [&] {
    const float span = static_cast<float>(q - Fl + 1);
    kit::units(-kOuterX * fs, -0.1f * H, kCos30 * span, 1 + H + 0.5f * span + 0.7f * fs);
    kit::char_justify('C');
    // 4. Title lines.
    const float xc = (kCos30 * fq - kOuterX * fs) / 2;
    const float yt = 0.5f * fq + H + 0.7f * fs;
    kit::char_out(xc, yt, title_line() + "   " + lab);
    kit::char_out(xc, 0.95f * yt, "    Variogram of " + std::string(kv::rtrim(name)) + " " + date_text());
    // 5. Vertical scale.
    kit::char_out(-kOuterX * (fs - 1), kOuterY * (fs - 1) + 0.1f, "0  ");
    const std::string vt = vmax < 10 ? F(vmax, 9, 6) : vmax < 10000 ? F(vmax, 9, 1) : I(nint(vmax), 9);
    kit::char_out(-kOuterX * (fs - 2), kOuterY * (fs - 1) + H, vt + "   ");
    // 6. Axis names; a zero count of the other side counts as long.
    kit::char_out(-0.35707143f * fs, 0.05f, s > 0 && q / s < 3 ? "Outer displacement" : "Outer");
    // The division is between integers: s = 11 and q = 4 give 2 and the full name, s = 12 gives 3
    // and the short one. Testing q first avoids dividing by zero.
    kit::char_out(0.4330127f * fq, 0.05f, q > 0 && s / q < 3 ? "Inner displacement" : "Inner");
    // 7. The box, then its hidden edges broken.
    const float ax = -kOuterX * (fs - 1), ay = kOuterY * (fs - 1);
    // Three floor corners besides the origin describe the box: a at the far outer end, b at the
    // last inner lag, and d, their sum, diagonally opposite the origin.
    const float bx = kCos30 * static_cast<float>(q - Fl), by = kSin30 * static_cast<float>(q - Fl);
    const float dx = bx + ax, dy = by + ay;
    line_through({{ax, ay}, {0, 0}, {bx, by}, {bx, by + H}, {dx, dy + H}, {ax, ay + H}, {ax, ay}});
    kit::line_type(1);
    line_through({{ax, ay}, {dx, dy}, {bx, by}});
    line_through({{dx, dy}, {dx, dy + H}});
    kit::line_type(0);
    // 8. The surface along the inner lags, then along the outer positions,
    // with the mirror values broken where the lower lag reaches them.
    for (int32_t i = 1; i <= s; ++i) {
      std::vector<std::pair<float, float>> pts, mirror;
      for (int32_t j = Fl; j <= q; ++j) {
        pts.emplace_back(px(j, i), py(j, i, value(j, i)));
        // The mirror reads lag -j, which exists only while j does not exceed r. A negative p makes
        // Fl zero, so both curves start from the same lag-0 point.
        if (p < 0) mirror.emplace_back(px(j, i), py(j, i, value(-j, i)));
      }
      line_through(pts);
      if (p < 0) {
        kit::line_type(2);
        line_through(mirror);
        kit::line_type(0);
      }
    }
    for (int32_t j = Fl; j <= q; ++j) {
      std::vector<std::pair<float, float>> pts, mirror;
      for (int32_t i = 1; i <= s; ++i) {
        pts.emplace_back(px(j, i), py(j, i, value(j, i)));
        // At outer position 1 the mirror takes the value at +j, so both curves of a lag leave from
        // the same point and part only from position 2 on. The test here also admits p = 0, unlike
        // the one for the inner direction.
        if (p <= 0) mirror.emplace_back(px(j, i), py(j, i, i == 1 ? value(j, 1) : value(-j, i)));
      }
      line_through(pts);
      if (p <= 0) {
        kit::line_type(2);
        line_through(mirror);
        kit::line_type(0);
      }
    }
  });
  // A negative grstate once the page is done clears the caller's flag; plotres and plotrc end the
  // same way.
  if (facode::grstate < 0) graphics = false;
}

void plotres(std::string_view label, std::string_view name, kv::RealView v, int32_t q, int32_t r, double missing,
             bool& graphics) {
  // Any value of 8 or more passes, whatever the lower bits 1, 2 and 4 that choose other plots.
  if (facode::gphsel < 8) return;
  // The range, the missing value included; too small a range draws nothing.
  double m0 = DBL_MAX, m1 = -DBL_MAX;
  // The product is formed in 64 bits so that a large field cannot overflow the count.
  for (int64_t k = 1; k <= static_cast<int64_t>(q) * r; ++k) {
    m0 = std::min(m0, v(k));
    m1 = std::max(m1, v(k));
  }
  const double Ld = 0.75 * (m1 - m0);
  // An empty field leaves m0 above m1, so Ld is negative and the routine stops here too. The
  // negated test also turns away a NaN, which a plain "less than" would let through.
  if (!(Ld > 0.00001)) return;
  // One trace spacing stands for L, three quarters of the range. With values from -3 to 5, L is 6
  // and a value of 3 is drawn half a spacing above its base line.
  const float L = static_cast<float>(Ld);
  const float fq = static_cast<float>(q), fr = static_cast<float>(r);
  const float H = std::max(0.5f * fq, 0.7f * fr);
  const float f0 = static_cast<float>(m0), f1 = static_cast<float>(m1);
  // The longer dimension runs across; each index of the shorter is a trace.
  const int32_t Z = std::max(q, r), W = std::min(q, r);
  // Storage has the q index fastest in both cases; only the roles of pos and idx change. For q = 3
  // and r = 5, position 4 of trace 2 is element 3 * 3 + 2 = 11.
  auto at = [&](int32_t pos, int32_t idx) {
    return q >= r ? v(static_cast<int64_t>(idx - 1) * q + pos) : v(static_cast<int64_t>(pos - 1) * q + idx);
  };
  const std::string lab(label.substr(0, std::min<size_t>(label.size(), 8)));
  const std::string title = "Field plot of " + std::string(kv::rtrim(name)) + lab;
  page(title, "_S" + chars(lab, 3, 6), [&] {
    // Texts in the perspective frame.
    kit::units(-kOuterX * fr, 0.25f * (f0 / L) * H, kCos30 * fq, 1.05f * (0.25f * f1 / L) * H + 0.5f * fq + 0.7f * fr);
    kit::char_justify('C');
    const float xc = (kCos30 * fq - kOuterX * fr) / 2;
    const float yt = 0.5f * fq + 0.25f * (f1 / L) * H + 0.7f * fr;
    kit::char_out(xc, 0.97f * yt, title_line() + "   " + lab);
    kit::char_out(xc, 0.93f * yt, "    Field plot of " + std::string(kv::rtrim(name)) + date_text());
    kit::char_out(xc / 2, 0.89f * yt, "Range: " + range_text(m0, m1));
    // The traces.
    const float fZ = static_cast<float>(Z), fW = static_cast<float>(W);
    // From here the page is measured in positions across and traces up, replacing the frame used
    // for the texts. The extra 2.5 on the right and 3.5 at the top make room for the summaries
    // centred on Z + 1 and W + 1.
    kit::units(0.5f, 0, fZ + 2.5f, fW + 3.5f);
    for (int32_t t = 1; t <= W; ++t) {
      const float base = static_cast<float>(t);
      kit::line_type(1);
      kit::join(1, base, fZ, base);
      kit::line_type(0);
      bool drawn = false;
      double sum = 0, hi = -Ld, lo = Ld;
      int32_t count = 0;
      // The loop has no step of its own: a missing value advances pos by one, and a run advances
      // it past its last value. With position 3 of 4 missing, the runs span 0.5 to 2.5 and 3.5 to
      // 4.5.
      for (int32_t pos = 1; pos <= Z;) {
        if (at(pos, t) == missing) {
          ++pos;
          continue;
        }
        // One run of present values, widened by half a position each end.
        std::vector<std::pair<float, float>> pts;
        const float y0 = base + static_cast<float>(at(pos, t)) / L;
        pts.emplace_back(static_cast<float>(pos) - 0.5f, y0);
        int32_t last = pos;
        for (; pos <= Z && at(pos, t) != missing; ++pos) {
          const double z = at(pos, t);
          pts.emplace_back(static_cast<float>(pos), base + static_cast<float>(z) / L);
          sum += z;
          ++count;
          hi = std::max(hi, z);
          lo = std::min(lo, z);
          // pos has already moved beyond the run when the inner loop ends, so the run's final
          // position is kept separately for the half-step that closes it.
          last = pos;
        }
        pts.emplace_back(static_cast<float>(last) + 0.5f, pts.back().second);
        line_through(pts);
        drawn = true;
      }
      // This continues from where the pen stopped at the end of the last run, so nothing may be
      // drawn in between. A trace with no present values has no such point and is skipped.
      if (drawn) kit::line_to(fZ, base);
      if (count > 0)
        stroke_and_diamond(fZ + 1 + static_cast<float>(sum / count) / L, fZ + 1 + static_cast<float>(hi) / L,
                           fZ + 1 + static_cast<float>(lo) / L, base, true);
    }
    kit::line_type(1);
    // These two lines mark zero for the summaries: x = Z + 1 for the trace diamonds on the right,
    // y = W + 1 for the position diamonds above.
    kit::join(fZ + 1, 0.5f, fZ + 1, fW + 0.5f);
    kit::join(fZ + 0.3f, fW + 1, 0.7f, fW + 1);
    kit::line_type(0);
    // Across the traces, for each position with more than one value.
    for (int32_t pos = 1; pos <= Z; ++pos) {
      double sum = 0, hi = -Ld, lo = Ld;
      int32_t count = 0;
      for (int32_t t = 1; t <= W; ++t) {
        const double z = at(pos, t);
        if (z == missing) continue;
        sum += z;
        ++count;
        hi = std::max(hi, z);
        lo = std::min(lo, z);
      }
      // With a single value the mean, largest and smallest coincide and there is no spread to
      // show.
      if (count < 2) continue;
      stroke_and_diamond(fW + 1 + static_cast<float>(sum / count) / L, fW + 1 + static_cast<float>(hi) / L,
                         fW + 1 + static_cast<float>(lo) / L, static_cast<float>(pos), false);
    }
  });
  if (facode::grstate < 0) graphics = false;
}

void plotrc(std::string_view label, kv::RealView means1, int32_t q, kv::RealView means2, int32_t s,
            kv::RealView resid, double missing, bool& graphics) {
  if (!selected(4)) return;
  double c0 = 0, c1 = 0;
  // Starting both ends at zero keeps c0 at or below zero and c1 at or above it, so h cannot come
  // out negative.
  for (int64_t k = 1; k <= static_cast<int64_t>(q) * s; ++k) {
    c0 = std::min(c0, resid(k));
    c1 = std::max(c1, resid(k));
  }
  const float h = 0.4f * static_cast<float>(std::max(-c0, c1));
  // All residuals zero: no height to draw in.
  if (!(h > 0)) return;
  // Rows and columns are both stretched over the longer count. For q = 10 and s = 4, u is 11: rows
  // fall at 1 to 10 and columns at 3, 5.5, 8 and 10.5, the extra half setting them off from the
  // rows.
  const float u = static_cast<float>(std::max(q, s) + 1);
  auto x1 = [&](int32_t i) { return static_cast<float>(i) * (u - 1) / static_cast<float>(q); };
  auto x2 = [&](int32_t j) { return static_cast<float>(j) * (u - 1) / static_cast<float>(s) + 0.5f; };
  const std::string lab(label.substr(0, std::min<size_t>(label.size(), 8)));
  page("Residuals by rows/columns. Sec: " + lab, "_R" + chars(lab, 3, 6), [&] {
    kit::units(0, -0.25f * h, u, 2.5f * h);
    kit::char_justify('C');
    kit::char_out(u / 2, 2.3625f * h, title_line() + "   " + lab);
    kit::char_out(u / 2, 2.2275f * h, "Residuals V Row and Column position: " + date_text());
    kit::char_out(u / 2, 2.115f * h, "Range: " + range_text(c0, c1));
    kit::join(x1(1), 1.5f * h, x1(q), 1.5f * h);
    kit::join(x2(1), 0.5f * h, x2(s), 0.5f * h);
    kit::line_type(2);
    std::vector<std::pair<float, float>> m1, m2;
    // Means and residuals are both divided by 6 so that they share a scale. If the largest
    // magnitude is 6, h is 2.4, the zero lines lie at 3.6 and 1.2, and residuals reach at most 1
    // from them, so the two bands of circles stay apart.
    for (int32_t i = 1; i <= q; ++i) m1.emplace_back(x1(i), 1.5f * h + static_cast<float>(means1(i)) / 6);
    for (int32_t j = 1; j <= s; ++j) m2.emplace_back(x2(j), 0.5f * h + static_cast<float>(means2(j)) / 6);
    line_through(m1);
    line_through(m2);
    kit::line_type(0);
    for (int32_t j = 1; j <= s; ++j)
      for (int32_t i = 1; i <= q; ++i) {
        // Each present residual is drawn twice, above its row in the upper band and above its
        // column in the lower one.
        const double z = resid(static_cast<int64_t>(j - 1) * q + i);
        if (z == missing) continue;
        kit::circle(x1(i), 1.5f * h + static_cast<float>(z) / 6, u / 200);
        kit::circle(x2(j), 0.5f * h + static_cast<float>(z) / 6, u / 150);
      }
  });
  if (facode::grstate < 0) graphics = false;
}

void plothist(std::string_view label, kv::IntView counts, int32_t nb, int32_t peak, double lo, double hi) {
  // The range text comes before the selection test, as the page's texts
  // are made from it.
  const double m = std::max(-lo, hi);
  // The text is built from fields of 10, 10 and 8 characters, and the page cuts it again at 20 to
  // separate the range from the peak count. A change to any width must be made in those cuts as
  // well.
  const std::string range = m < 1 ? F(lo, 10, 6) + F(hi, 10, 6) + I(peak, 8)
                            : m < 1000 ? F(lo, 10, 2) + F(hi, 10, 2) + I(peak, 8)
                                       : I(nint(lo), 10) + I(nint(hi), 10) + I(peak, 8);
  if (!selected(2)) return;
  const float pk = static_cast<float>(peak), wide = static_cast<float>(nb + 2);
  page("Histogram of residuals: range " + range.substr(0, 20) + ": " + std::string(label), "_H" + chars(label, 3, 6),
       [&] {
         kit::units(0, -0.1f * pk, wide, 1.15f * pk);
         kit::char_justify('C');
         kit::char_out(wide / 2, 1.12f * pk, title_line() + "   " + std::string(label));
         kit::char_out(wide / 2, 1.05f * pk, "Histogram of residuals " + date_text());
         kit::char_out(0.2f * wide, 0.9f * pk, "Range: " + range.substr(0, 20));
         kit::char_out(0.2f * wide, 0.95f * pk, "Peak Count: " + range.substr(20, 8));
         // Zero is placed by its share of the range: lo = -2 and hi = 6 give 0.25 of the width.
         // Equal ends would divide by zero, so the mark is left out.
         if (lo != hi) kit::char_out(wide * static_cast<float>(lo / (lo - hi)), -0.05f * pk, "0");
         kit::join(1, 0, static_cast<float>(nb + 1), 0);
         // The bars are one continuous outline, so this move must come just before the loop. Bar b
         // runs from b - 1 to b - 0.1 and drops to zero, leaving a gap of 0.1 that the line to the
         // next bar crosses.
         kit::move_to(0, 0);
         for (int32_t b = 1; b <= nb; ++b) {
           const float c = static_cast<float>(counts(b)), x = static_cast<float>(b);
           kit::line_to(x - 1, c);
           kit::line_to(x - 0.1f, c);
           kit::line_to(x - 0.1f, 0);
         }
       });
}

void plotsvg(std::string_view name, kv::RealView sv, int32_t n, float dmax) {
  if (!selected(1)) return;
  // sv holds 13 distances for 8 curves, curve fastest: curve 3 at distance 2 is element 11.
  auto at = [&](int32_t a, int32_t k) { return sv(static_cast<int64_t>(k - 1) * 8 + a); };
  double largest = -DBL_MAX;
  // All 104 elements are scanned even when n is below 8, so the slots of curves that are not drawn
  // still affect the common scale.
  for (int64_t k = 1; k <= 104; ++k) largest = std::max(largest, sv(k));
  // Nothing to scale by: no page.
  if (!(largest > 0)) return;
  const std::string nm = chars(name, 1, 48);
  page("Variogram of Spatial effects : " + nm, "_V" + chars(name, 1, 6), [&] {
    kit::units(0, -0.1f, 14, 1.15f);
    kit::char_justify('C');
    kit::char_out(7, 1.1f, title_line() + "   ");
    kit::char_out(7, 1.05f, "Variogram of " + std::string(kv::rtrim(nm)));
    kit::move_to(1, 1);
    kit::line_to(1, 0);
    kit::line_to(13, 0);
    kit::char_out(0.5f, 1, field7(static_cast<float>(largest)));
    kit::char_out(13, -0.05f, field7(dmax));
    kit::char_out(6.5f, -0.05f, "Distance");
    const std::string sm = "Semivariance";
    for (size_t k = 1; k <= sm.size(); ++k)
      kit::char_out(0.5f, 0.8f - 0.05f * static_cast<float>(k), sm.substr(k - 1, 1));
    for (int32_t a = 1; a <= std::min(n, 8); ++a) {
      double top = -DBL_MAX;
      for (int32_t k = 1; k <= 13; ++k) top = std::max(top, at(a, k));
      // A curve whose largest value is exactly zero is left out, label included.
      if (top == 0) continue;
      kit::line_type(a);
      float lx = 1, ly = static_cast<float>(at(a, 1) / largest);
      kit::move_to(lx, ly);
      for (int32_t k = 2; k <= 13; ++k) {
        // A negative value is passed over, and the line joins the points on either side of it. lx
        // and ly keep the last point drawn, which is where the label goes.
        if (at(a, k) < 0) continue;
        lx = static_cast<float>(k);
        ly = static_cast<float>(at(a, k) / largest);
        kit::line_to(lx, ly);
      }
      // The label is an angle in whole degrees, multiplied before dividing: n = 4 gives 135, 90,
      // 45 and 0, and the first of n = 8 is 1260 / 8, cut to 157.
      kit::char_out(lx + 0.1f, ly, I(180 * (n - a) / n, 4));
    }
  });
}

void airesp(kv::RealView resid, kv::RealView fitted, int32_t n, int32_t nrec, double missing,
            std::string_view label) {
  if (n < 1 || nrec < 1) return;
  constexpr int kCols = 320, kRows = 224;
  // The panels form g columns by l rows, as near square as will hold n. For n = 5, g is 3 and two
  // rows give 6 places; for n = 3, g is 2 and one row is too few, so l becomes 2.
  const auto g = static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  const auto fl = static_cast<int32_t>(std::floor(std::sqrt(static_cast<double>(n))));
  const int32_t l = fl + (fl * g < n ? 1 : 0);
  const float fg = static_cast<float>(g), flr = static_cast<float>(l);
  // Declared outside the drawing so that its storage is reused by later panels and redraws; each
  // use clears it first.
  std::vector<uint8_t> raster;
  page("Residuals vs fitted values    " + std::string(label), label, [&] {
    kit::units(0, 0, fg, 1.05f * flr);
    kit::char_justify('C');
    kit::char_out(fg / 2, flr, title_line() + "Residuals vs Fitted values " + std::string(label));
    for (int32_t y = 1; y <= l - 1; ++y) kit::join(0, static_cast<float>(y), fg, static_cast<float>(y));
    for (int32_t x = 1; x <= g - 1; ++x) kit::join(static_cast<float>(x), 0, static_cast<float>(x), flr);
    for (int32_t d = 0; d < n; ++d) {
      auto z_of = [&](int32_t i) { return resid(static_cast<int64_t>(i - 1) * n + d + 1); };
      auto f_of = [&](int32_t i) { return fitted(static_cast<int64_t>(i - 1) * n + d + 1); };
      // The residual range starts at zero so that the zero line always falls inside the panel. The
      // fitted range starts reversed, so a panel with no present residual fails the width test
      // below and stays empty.
      double rmin = 0, rmax = 0, fmin = 1e25, fmax = -1e25;
      for (int32_t i = 1; i <= nrec; ++i) {
        if (z_of(i) == missing) continue;
        rmin = std::min(rmin, z_of(i));
        rmax = std::max(rmax, z_of(i));
        fmin = std::min(fmin, f_of(i));
        fmax = std::max(fmax, f_of(i));
      }
      if (!(fmax - fmin > 0.00001)) continue;
      // All residuals zero: the points lie on the zero line.
      const double rspan = rmax > rmin ? rmax - rmin : 1.0;
      // Panels fill from the lower left, row by row: with g = 3, d = 4 goes to column 1 of row 1,
      // both counted from 0. The 0.05 is the margin inside the panel.
      const float ox = static_cast<float>(d % g) + 0.05f, oy = static_cast<float>(d / g) + 0.05f;
      // rmin is zero or negative, so the line lies at or above the panel's foot. With rmin = -1
      // and rmax = 3 it is 0.85 / 4, about 0.21, above oy.
      const float zero = oy - static_cast<float>(0.85 * rmin / rspan);
      kit::join(ox, zero, ox + 0.9f, zero);
      // The caption, cut to what the panel width takes.
      const std::string head = "Section" + I(d + 1, 3) + " Residuals (Y)";
      std::string cap;
      if (rmax > 100)
        cap = head + I(nint(rmin), 6) + ":" + I(nint(rmax), 5) + "    Fitted values (X)" + I(nint(fmin), 9) + ":" +
              I(nint(fmax), 8);
      else if (rmax > 1)
        cap = head + F(rmin, 6, 2) + ":" + F(rmax, 5, 2) + "    Fitted values (X)" + F(fmin, 9, 2) + ":" +
              F(fmax, 8, 2);
      else
        cap = head + F(rmin, 7, 4) + ":" + F(rmax, 7, 4) + "  Fitted values (X)" + F(fmin, 9, 4) + ":" +
              F(fmax, 8, 4);
      // Padding to a fixed length lets the cuts below go by column. Three or more panels across
      // show only the section number from columns 9 and 10, two add the residual range from column
      // 22, and a single panel shows everything after the number.
      cap.resize(77, ' ');
      const std::string shown = g >= 3 ? chars(cap, 9, 10) : g == 2 ? chars(cap, 9, 11) + chars(cap, 22, 40)
                                                                     : chars(cap, 11, 77);
      kit::char_out(ox + 0.5f, oy + 0.91f, shown);
      // The points, or one circle per occupied cell of the raster.
      const float rad = 0.0022f * fg;
      // Up to 10000 records get a circle each. Beyond that, records sharing a cell are drawn once,
      // so the number of circles is bounded by the raster and not by nrec.
      if (nrec <= 10000) {
        for (int32_t i = 1; i <= nrec; ++i) {
          if (z_of(i) == missing) continue;
          kit::circle(ox + static_cast<float>(0.9 * (f_of(i) - fmin) / (fmax - fmin)),
                      oy + static_cast<float>(0.85 * (z_of(i) - rmin) / rspan), rad);
        }
      } else {
        raster.assign(static_cast<size_t>(kCols) * kRows, 0);
        for (int32_t i = 1; i <= nrec; ++i) {
          if (z_of(i) == missing) continue;
          // The factor 0.9 keeps the extent of the direct plot: the largest fitted value gives 319
          // * 0.9, cut to 287, and 287 / 320 is about 0.9 of a panel again. Rows do the same with
          // 0.85.
          const auto c = static_cast<int>(319 * (f_of(i) - fmin) / ((fmax - fmin) / 0.9));
          const auto r = static_cast<int>(223 * (z_of(i) - rmin) / (rspan / 0.85));
          if (c < 0 || c >= kCols || r < 0 || r >= kRows) continue;
          raster[static_cast<size_t>(r) * kCols + c] = 1;
        }
        for (int r = 0; r < kRows; ++r)
          for (int c = 0; c < kCols; ++c)
            if (raster[static_cast<size_t>(r) * kCols + c])
              kit::circle(ox + static_cast<float>(c) / kCols, oy + static_cast<float>(r) / kRows, rad);
      }
    }
  });
}
