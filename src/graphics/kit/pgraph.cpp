// Presentation graphs (see pgraph.h): the graph's state, and each operation
// drawn in the graph's data units through the kit's units, which are put
// back to the caller's after it.
#include "graphics/kit/pgraph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "graphics/kit/kit.h"

namespace kv::kit {

namespace {

// Holds one graph for the whole process and draws it through the kit's primitives. The setters
// just store the area, data range, axis crossing, texts and styles; the drawing operations read
// that state at the moment they run, so it has to be set before the border, scale or points it
// should affect. Operations that draw in data units make an InDataUnits object, which swaps the
// kit's units and puts them back when it goes out of scope. The title and pg_units_to_gr_units
// work in the caller's units instead, from the area's fractions.
struct SetStyle {
  int32_t symbol = 1, fill = 0, line = 0, colour1 = 1, colour2 = 1;
};

struct Graph {
  float px1 = 0, py1 = 0, px2 = 1, py2 = 1;  // area, fractions of the viewport
  float xmin = 0, ymin = 0, xmax = 1, ymax = 1;
  float axx = 0, axy = 0;
  float ytick1 = 0, ytick2 = 0, xtick1 = 0, xtick2 = 0;
  float yscale = 0.52f, xscale = 0.45f;
  char type = 'X';
  int32_t nsets = 1, npoints = 0;
  std::array<SetStyle, 8> styles{};
  std::vector<std::string> xtexts;
  std::vector<float> xuser;
};

Graph& g() {
  static Graph graph;
  return graph;
}

// Draws in the graph's data units for the life of the object: the kit's
// units are set so that the data range fills the graph area, and the
// caller's units come back at the end.
class InDataUnits {
 public:
  // Widens the data range to the whole viewport, so that the range itself lands on the graph area.
  // With x data 0..10 on area 0.2..0.7, wx is 10 / 0.5 = 20 and the units run from -4 to 16:
  // fraction 0.2 is then 0 and fraction 0.7 is 10. The 1e-6 floor keeps an area of no width from
  // dividing by zero.
  InDataUnits() {
    current_units(x1_, y1_, x2_, y2_);
    const Graph& s = g();
    const float wx = (s.xmax - s.xmin) / std::max(s.px2 - s.px1, 1e-6f);
    const float wy = (s.ymax - s.ymin) / std::max(s.py2 - s.py1, 1e-6f);
    const float ux1 = s.xmin - s.px1 * wx, uy1 = s.ymin - s.py1 * wy;
    units(ux1, uy1, ux1 + wx, uy1 + wy);
  }
  ~InDataUnits() { units(x1_, y1_, x2_, y2_); }
  InDataUnits(const InDataUnits&) = delete;
  InDataUnits& operator=(const InDataUnits&) = delete;

 private:
  float x1_, y1_, x2_, y2_;
};

// Magnitudes under 1e-12 print as 0, because a tick reached by repeated addition can miss zero by
// a rounding error, and a minus zero would print as "-0".
std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", std::fabs(v) < 1e-12 ? 0.0 : v);
  return buf;
}

// Set numbers past 8 share the eighth style and those below 1 the first, so the index stays inside
// the array.
const SetStyle& style_of(int32_t set) {
  return g().styles[static_cast<size_t>(std::clamp(set, 1, 8) - 1)];
}

// One marker of the style at (x, y), data units.
void marker(const SetStyle& st, float x, float y) {
  if (st.symbol <= 0) return;
  const Graph& s = g();
  // One hundredth of the viewport's width, expressed in x data units, so the marker size does not
  // depend on the data range.
  const float r = 0.01f * (s.xmax - s.xmin) / std::max(s.px2 - s.px1, 1e-6f);
  colour_n(st.colour1);
  circle(x, y, r);
  // A filled marker: rings down to its centre.
  if (st.fill == 3)
    for (float f = 0.75f; f > 0.1f; f -= 0.25f) circle(x, y, r * f);
}

}  // namespace

std::vector<double> nice_ticks(double lo, double hi) {
  std::vector<double> ticks;
  // Written as a negation so that a NaN limit gives no ticks either, like an empty or reversed
  // range.
  if (!(hi > lo)) return ticks;
  const double raw = (hi - lo) / 5.0;
  // The step is the smallest of 1, 2, 5 or 10 times p that reaches a fifth of the range. For
  // 0..37, raw is 7.4 and p is 1, so 10 is chosen and the ticks are 0, 10, 20 and 30.
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  double step = p;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= raw) {
      step = m * p;
      break;
    }
  // Starts at the first multiple of the step not below lo; the 1e-9 allowances keep a tick that
  // rounding puts just outside either end.
  for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + 1e-9 * step; v += step) ticks.push_back(v);
  return ticks;
}

void pg_area(float x1, float y1, float x2, float y2) {
  Graph& s = g();
  s.px1 = x1;
  s.py1 = y1;
  s.px2 = x2;
  s.py2 = y2;
}

void pg_title(std::string_view text, char justify) {
  const Graph& s = g();
  float x1, y1, x2, y2;
  current_units(x1, y1, x2, y2);
  const float fx = justify == 'L' ? s.px1 : 0.5f * (s.px1 + s.px2);
  char_justify(justify == 'L' ? 'L' : 'C');
  // The text sits 0.02 of the viewport height above the area's top, worked out in the caller's
  // units.
  char_out(x1 + (x2 - x1) * fx, y1 + (y2 - y1) * (s.py2 + 0.02f), text);
}

// Styles and tick texts are reset here, while the area, data range, axis crossing and user scale
// carry over from the graph before.
void pg_new_graph1(int32_t nsets, int32_t npoints, char type) {
  Graph& s = g();
  s.nsets = std::max(nsets, 1);
  s.npoints = std::max(npoints, 0);
  s.type = type == 'S' || type == 's' ? 'S' : 'X';
  s.styles.fill(SetStyle{});
  s.xtexts.clear();
}

void pg_units(float xmin, float ymin, float xmax, float ymax) {
  Graph& s = g();
  // An empty range is refused and the earlier one kept, since pg_units_to_gr_units divides by it.
  if (xmin == xmax || ymin == ymax) return;
  s.xmin = xmin;
  s.ymin = ymin;
  s.xmax = xmax;
  s.ymax = ymax;
}

void pg_axes_xy(float x, float y) {
  g().axx = x;
  g().axy = y;
}

void pg_border() {
  const Graph& s = g();
  InDataUnits d;
  // The line type stays 0 after the call; InDataUnits puts back the units alone.
  line_type(0);
  move_to(s.xmin, s.ymin);
  line_to(s.xmax, s.ymin);
  line_to(s.xmax, s.ymax);
  line_to(s.xmin, s.ymax);
  line_to(s.xmin, s.ymin);
}

void pg_y_tick_pos1(float x1, float x2) {
  g().ytick1 = x1;
  g().ytick2 = x2;
}
void pg_x_tick_pos1(float y1, float y2) {
  g().xtick1 = y1;
  g().xtick2 = y2;
}
void pg_y_scale_pos(float position) { g().yscale = position; }
void pg_x_scale_pos(float position) { g().xscale = position; }
void pg_x_text(const std::vector<std::string>& texts) { g().xtexts = texts; }
void pg_x_user_scale(std::span<const float> values) { g().xuser.assign(values.begin(), values.end()); }

void pg_y_scale_left(std::string_view options) {
  const Graph& s = g();
  const bool numbers = options.find('N') != std::string_view::npos;
  InDataUnits d;
  const float len = 0.02f * (s.xmax - s.xmin);
  for (double v : nice_ticks(s.ymin, s.ymax)) {
    join(s.axx, static_cast<float>(v), s.axx + len, static_cast<float>(v));
    if (numbers) {
      char_justify('R');
      // Right-justified, so the numbers end at the same distance left of the axis however long
      // they are.
      char_out(s.axx - len * s.yscale, static_cast<float>(v), number_text(v));
    }
  }
  char_justify('C');
}

void pg_x_scale(std::string_view options) {
  const Graph& s = g();
  const bool numbers = options.find('N') != std::string_view::npos;
  InDataUnits d;
  std::vector<double> at;
  if (!s.xuser.empty())
    for (float v : s.xuser) at.push_back(v);
  else
    at = nice_ticks(s.xmin, s.xmax);
  const float len = 0.03f * (s.ymax - s.ymin);
  const float below = s.axy - (s.ymax - s.ymin) * 0.06f * (1.0f + s.xscale);
  char_justify('C');
  for (size_t i = 0; i < at.size(); ++i) {
    const float v = static_cast<float>(at[i]);
    // A value outside the range is skipped but still uses up its text: with user values 0, 5, 10
    // on a range of 2..10, the second text goes to 5.
    if (v < s.xmin || v > s.xmax) continue;
    join(v, s.axy, v, s.axy + len);
    if (i < s.xtexts.size())
      char_out(v, below, s.xtexts[i]);
    else if (numbers)
      char_out(v, below, number_text(at[i]));
  }
}

void pg_units_to_gr_units(float x, float y, float& gx, float& gy) {
  const Graph& s = g();
  float x1, y1, x2, y2;
  current_units(x1, y1, x2, y2);
  // Data to fraction of the area, to fraction of the viewport, to the caller's units. On area
  // 0.2..0.7 with data 0..10, x = 5 is fraction 0.45 of the viewport.
  gx = x1 + (x2 - x1) * (s.px1 + (s.px2 - s.px1) * (x - s.xmin) / (s.xmax - s.xmin));
  gy = y1 + (y2 - y1) * (s.py1 + (s.py2 - s.py1) * (y - s.ymin) / (s.ymax - s.ymin));
}

void pg_style(int32_t set, int32_t symbol, int32_t fill, int32_t line, int32_t colour1, int32_t colour2) {
  if (set < 1 || set > 8) return;
  g().styles[static_cast<size_t>(set - 1)] = SetStyle{symbol, fill, line, colour1, colour2};
}

void pg_scatter_plot(std::span<const float> x, std::span<const float> y) {
  const Graph& s = g();
  InDataUnits d;
  const size_t n = std::min(x.size(), y.size());
  // Without a set size the points form one set. With npoints 3, seven points fall into sets 1, 1,
  // 1, 2, 2, 2, 3.
  const size_t per = s.npoints > 0 ? static_cast<size_t>(s.npoints) : n;
  for (size_t i = 0; i < n; ++i) marker(style_of(static_cast<int32_t>(i / per) + 1), x[i], y[i]);
}

void pg_xy_pairs(std::span<const float> x, std::span<const float> y) {
  const Graph& s = g();
  InDataUnits d;
  const size_t n = std::min(x.size(), y.size());
  const size_t per = s.npoints > 0 ? static_cast<size_t>(s.npoints) : n;
  for (size_t k = 0; k * per < n; ++k) {
    const SetStyle& st = style_of(static_cast<int32_t>(k) + 1);
    colour_n(st.colour1);
    line_type(0);
    const size_t end = std::min(n, (k + 1) * per);
    // Stops one short of the set's end, so neighbouring sets are not joined and a single point
    // draws no line.
    for (size_t i = k * per; i + 1 < end; ++i) join(x[i], y[i], x[i + 1], y[i + 1]);
    for (size_t i = k * per; i < end; ++i) marker(st, x[i], y[i]);
  }
}

}  // namespace kv::kit
