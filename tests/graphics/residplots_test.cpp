// The residual and variogram plots on their display lists, in hardcopy-only
// mode: coordinates worked out here from the plots' formulas (the
// perspective box and surface of the variogram, the runs and diamonds of
// the field plot, the circles of the row and column plot, the histogram
// outline, the polar sectors, the panels and raster of residuals against
// fitted values), the texts that depend on the values, the files written
// by plot selection, and the pixels of two pages rendered to PNG.
#include "graphics/residplots.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/kvconst.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"
#include "support/capture.h"
#include "support/workfolder.h"

namespace kit = kv::kit;
using kit::PrimKind;

namespace {

constexpr double kMiss = kv::kMissing;

// Hardcopy only, graphics on without files, the selection given.
void start(int32_t gphsel) {
  // A test may call start() several times, so the resets come first: the checks for an empty page
  // only mean something once the page of the previous plot is gone.
  kit::testing::reset();
  kv::graphics::reset_page_notices();
  kit::initialise();
  kit::open_main(128);
  facode::onlyhard = 1;
  facode::grstate = 0;
  facode::gphsel = gphsel;
  // The run of blanks inside the title matters. The headings expected below hold "Field trial" but
  // not "of 1999", so they also check that the part after the blanks is dropped.
  alphacommon::title = "Field trial   of 1999";
  // The variogram heading is expected with the first 20 characters of this only, so the year must
  // not show up in it.
  alphacommon::dtetme = "Mon Dec 14 00:00:00 2026";
  kit::line_type(0);
}

// Copies the primitives of one kind in the order they were drawn, which is what lets the tests
// address them by index. The default ltype of -1 takes every line type, while 0 and above select
// one.
std::vector<kit::Prim> prims(PrimKind k, int32_t ltype = -1) {
  std::vector<kit::Prim> out;
  for (const kit::Prim& p : kit::testing::last_page())
    if (p.kind == k && (ltype < 0 || p.ltype == ltype)) out.push_back(p);
  return out;
}

std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (const auto& p : prims(PrimKind::text)) out.push_back(p.text);
  return out;
}

// The whole string must match, so leading and trailing blanks in an expected text count as part of
// the layout under test.
bool has_text(const std::string& t) {
  const auto all = texts();
  return std::find(all.begin(), all.end(), t) != all.end();
}

struct Pt {
  float x, y;
};

// EXPECT_FLOAT_EQ allows 4 units in the last place, so the expected points have to be worked out
// in float, much as the plot does it. Positions that go through double belong in expect_near_line.
void expect_line(const kit::Prim& p, Pt a, Pt b, const std::string& what) {
  EXPECT_FLOAT_EQ(p.ux1, a.x) << what;
  EXPECT_FLOAT_EQ(p.uy1, a.y) << what;
  EXPECT_FLOAT_EQ(p.ux2, b.x) << what;
  EXPECT_FLOAT_EQ(p.uy2, b.y) << what;
}

// Near-equality for positions computed in double in the routine.
void expect_near_line(const kit::Prim& p, Pt a, Pt b, const std::string& what) {
  EXPECT_NEAR(p.ux1, a.x, 1e-5) << what;
  EXPECT_NEAR(p.uy1, a.y, 1e-5) << what;
  EXPECT_NEAR(p.ux2, b.x, 1e-5) << what;
  EXPECT_NEAR(p.uy2, b.y, 1e-5) << what;
}

// The view is built on the vector's own data pointer, and the non-const reference keeps a
// temporary vector from being passed.
kv::RealView view(std::vector<double>& v) { return kv::RealView(v.data(), static_cast<int64_t>(v.size())); }

}  // namespace

// The sign of p decides which broken mirror lines are expected: both sets for p below 0, only
// those along the outer positions for p equal to 0, none for p above 0. The cases cover all three.
TEST(Plotvg, BoxSurfaceAndTextsByLags) {
  struct Case {
    int32_t p, q, r, s;
    double vmax;
    const char* outer;
    const char* inner;
    std::string vtext;
  };
  // The cases also vary the axis lengths and the size of vmax. A short axis gets the short caption
  // ("Outer" with s = 2, "Inner" with q = 1), and the number of decimals in the value text falls
  // as vmax grows.
  const Case cases[] = {
      {-2, 3, 3, 4, 2.5, "Outer displacement", "Inner displacement", " 2.500000   "},
      {0, 3, 3, 4, 250, "Outer displacement", "Inner displacement", "    250.0   "},
      {1, 6, 6, 2, 12345.6, "Outer", "Inner displacement", "    12346   "},
      {0, 1, 2, 3, 1, "Outer displacement", "Inner", " 1.000000   "},
  };
  for (const Case& c : cases) {
    const std::string what = "p=" + std::to_string(c.p) + " q=" + std::to_string(c.q);
    start(9);
    kit::line_type(2);  // the line type in force, inherited by the box
    std::vector<double> v;
    // Values run with j from -r to r fastest, then i. The extra 0.5 for negative j makes the
    // values at j and -j differ for every whole j (they would meet only at j = 2.5), so a mirror
    // line taken from the wrong side fails.
    for (int i = 1; i <= c.s; ++i)
      for (int j = -c.r; j <= c.r; ++j) v.push_back(0.1 * (j + c.r + 1) + 0.01 * i + (j < 0 ? 0.5 : 0));
    // Index of lag j at outer position i. With r = 3, val(-1, 2) is element 7 + 2 = 9.
    auto val = [&](int j, int i) { return v[static_cast<size_t>((i - 1) * (2 * c.r + 1) + j + c.r)]; };
    bool flag = true;
    plotvg("Sn__1   ", "yield", view(v), c.p, c.q, c.r, c.s, c.vmax, flag);
    EXPECT_TRUE(flag);
    // Drawing starts at lag 0 when p is negative; the negative lags then appear only as mirror
    // lines.
    const int F = std::max(c.p, 0);
    // H is the height of the box, taken from the longer of the two scaled axes: max(1.5, 2.8) =
    // 2.8 for q = 3, s = 4, and max(3, 1.4) = 3 for q = 6, s = 2.
    const float s = static_cast<float>(c.s), H = std::max(0.5f * c.q, 0.7f * c.s);
    // Base of the box in perspective: A ends the outer axis, B the inner one, and D is the far
    // corner A + B. For p = 0, q = 3, s = 4 they are about (-2.14, 2.1), (2.60, 1.5) and (0.46,
    // 3.6).
    const Pt A{-0.71414286f * (s - 1), 0.7f * (s - 1)}, O{0, 0};
    const Pt B{0.8660254f * static_cast<float>(c.q - F), 0.5f * static_cast<float>(c.q - F)};
    const Pt D{B.x + A.x, B.y + A.y};
    auto up = [&](Pt a) { return Pt{a.x, a.y + H}; };
    const auto lines = prims(PrimKind::line);
    ASSERT_GE(lines.size(), 9u) << what;
    // The visible outline is one closed path of six edges, so each point is the end of one edge
    // and the start of the next. Both the order and the direction are checked.
    const Pt box[] = {A, O, B, up(B), up(D), up(A), A};
    for (int k = 0; k < 6; ++k) {
      expect_line(lines[static_cast<size_t>(k)], box[k], box[k + 1], what + " box " + std::to_string(k));
      EXPECT_EQ(lines[static_cast<size_t>(k)].ltype, 2) << what;
    }
    // The three edges that meet at the far corner D lie behind the surface and come in type 1,
    // whatever type was in force before.
    expect_line(lines[6], A, D, what + " hidden");
    expect_line(lines[7], D, B, what + " hidden");
    expect_line(lines[8], D, up(D), what + " hidden");
    for (int k = 6; k <= 8; ++k) EXPECT_EQ(lines[static_cast<size_t>(k)].ltype, 1) << what;
    // The surface: the first segment along the inner lags, and the broken
    // mirror lines by the sign of p.
    auto pt = [&](int j, int i, double z) {
      // Lags are counted from F, so the first one drawn sits on the outer axis, and a value equal
      // to vmax rises by the full height H. In the first case the value at (0, 1) is 0.41, which
      // gives the point (0, 0.41 x 2.8 / 2.5) = (0, 0.459).
      return Pt{0.8660254f * static_cast<float>(j - F) - 0.71414286f * static_cast<float>(i - 1),
                0.5f * static_cast<float>(j - F) + 0.7f * static_cast<float>(i - 1) +
                    static_cast<float>(z) * H / static_cast<float>(c.vmax)};
    };
    expect_line(lines[9], pt(F, 1, val(F, 1)), pt(F + 1, 1, val(F + 1, 1)), what + " surface");
    const auto broken = prims(PrimKind::line, 2);
    // A line along the lags has q - F segments for each of s positions; a line along the positions
    // has s - 1 segments for each of q - F + 1 lags. With p = -2, q = 3, s = 4 that is 12 and 12,
    // so 30 broken lines with the box.
    const size_t outer_mirror = c.p < 0 ? static_cast<size_t>(c.s * (c.q - F)) : 0;
    const size_t inner_mirror = c.p <= 0 ? static_cast<size_t>((c.q - F + 1) * (c.s - 1)) : 0;
    EXPECT_EQ(broken.size(), 6 + outer_mirror + inner_mirror) << what;  // the box's six in type 2
    // The box takes the first six type 2 lines, so index 6 is the first mirror segment. It stands
    // at the positions of lags F and F + 1 but at the heights of -F and -F - 1.
    if (c.p < 0) expect_line(broken[6], pt(F, 1, val(-F, 1)), pt(F + 1, 1, val(-F - 1, 1)), what + " mirror");
    if (c.p == 0) {
      // Along the outer positions, from the value at (j, 1) to the mirror
      // value at (-j, 2); the last lag drawn last.
      const int j = c.q;
      // The last lag contributes the final s - 1 broken lines, so its first segment is found by
      // counting back from the end: 18 - 3 = 15 in the second case.
      expect_line(broken[broken.size() - static_cast<size_t>(c.s - 1)], pt(j, 1, val(j, 1)), pt(j, 2, val(-j, 2)),
                  what + " outer mirror");
    }
    // Solid lines form the full grid of the surface: 4 x 3 + 4 x 3 = 24 in the first case, 2 x 5 +
    // 6 x 1 = 16 in the third, where F is 1.
    EXPECT_EQ(prims(PrimKind::line, 0).size(),
              static_cast<size_t>(c.s * (c.q - F) + (c.q - F + 1) * (c.s - 1)))
        << what;
    // Texts.
    EXPECT_TRUE(has_text(c.outer)) << what;
    EXPECT_TRUE(has_text(c.inner)) << what;
    EXPECT_TRUE(has_text(c.vtext)) << what;
    EXPECT_TRUE(has_text("Field trial      Sn__1   ")) << what;
    EXPECT_TRUE(has_text("    Variogram of yield Mon Dec 14 00:00:00 ")) << what;
  }
}

TEST(Plotvg, SelectionAndGraphicsOff) {
  start(8);  // even: no variogram
  std::vector<double> v(21, 1.0);
  bool flag = true;
  plotvg("Sn__1   ", "yield", view(v), 0, 3, 3, 3, 1, flag);
  EXPECT_TRUE(kit::testing::last_page().empty());
  EXPECT_TRUE(flag);
  start(9);
  // With grstate at -1 a page is still recorded, but the flag comes back false. In the unselected
  // call above it stays true.
  facode::grstate = -1;
  plotvg("Sn__1   ", "yield", view(v), 0, 3, 3, 3, 1, flag);
  EXPECT_FALSE(kit::testing::last_page().empty());
  EXPECT_FALSE(flag);
}

// Five positions by two traces; trace 1 is 1, 2, (missing), 4, 5 and trace 2
// is 0.5, -1, 1.5, 0, 2.  The range -1 to 5 gives L = 4.5.
TEST(Plotres, RunsMeansAndDiamonds) {
  start(8);
  std::vector<double> v = {1, 2, kMiss, 4, 5, 0.5, -1, 1.5, 0, 2};
  bool flag = true;
  plotres("Sn__1   ", "residual", view(v), 5, 2, kMiss, flag);
  const float L = 0.75f * 6;
  const auto solid = prims(PrimKind::line, 0);
  ASSERT_GE(solid.size(), 12u);
  // Each trace has its own baseline at y = t, and values are scaled by L around it. In trace 1 the
  // value 1 lies at 1.222 and the value 5 at 2.111.
  auto y = [&](float t, double z) { return t + static_cast<float>(z) / L; };
  // Trace 1: two runs, each widened by half a position, then back to (Z, 1).
  const Pt run[] = {{0.5f, y(1, 1)}, {1, y(1, 1)}, {2, y(1, 2)}, {2.5f, y(1, 2)},
                    {3.5f, y(1, 4)}, {4, y(1, 4)}, {5, y(1, 5)}, {5.5f, y(1, 5)}};
  // The missing third value splits the trace. The first run covers 0.5 to 2.5 and the second 3.5
  // to 5.5, with no line across the gap.
  expect_near_line(solid[0], run[0], run[1], "run 1");
  expect_near_line(solid[1], run[1], run[2], "run 1");
  expect_near_line(solid[2], run[2], run[3], "run 1");
  expect_near_line(solid[3], run[4], run[5], "run 2");
  expect_near_line(solid[4], run[5], run[6], "run 2");
  expect_near_line(solid[5], run[6], run[7], "run 2");
  expect_near_line(solid[6], run[7], {5, 1}, "close");
  // Its mean 3 as a stroke at x = 6 + 3 / L, the diamond to 5 / L and 1 / L.
  const float mx = 6 + 3 / L;
  // The mean is (1 + 2 + 4 + 5) / 4 = 3, the missing value being left out of the divisor too, so
  // the stroke stands at x = 6.667.
  expect_near_line(solid[7], {mx, 0.6f}, {mx, 1.4f}, "stroke");
  expect_near_line(solid[8], {mx, 1.4f}, {6 + 5 / L, 1}, "diamond");
  expect_near_line(solid[10], {mx, 0.6f}, {6 + 1 / L, 1}, "diamond");
  // Along the top (y = 3): positions 1, 2, 4 and 5 hold two values; position
  // 1 has mean 0.75, largest 1, smallest 0.5.
  const size_t top = solid.size() - 4 * 5;
  // Every mark takes five lines, a stroke and four diamond sides, so the four marks are the last
  // 20 solid lines. Position 3 holds a single value and gets no mark.
  expect_near_line(solid[top], {0.6f, 3 + 0.75f / L}, {1.4f, 3 + 0.75f / L}, "top stroke");
  expect_near_line(solid[top + 1], {1.4f, 3 + 0.75f / L}, {1, 3 + 1 / L}, "top diamond");
  expect_near_line(solid[top + 3], {0.6f, 3 + 0.75f / L}, {1, 3 + 0.5f / L}, "top diamond");
  // Reference lines broken.
  const auto broken = prims(PrimKind::line, 1);
  ASSERT_EQ(broken.size(), 4u);
  expect_line(broken[2], {6, 0.5f}, {6, 2.5f}, "reference");
  expect_line(broken[3], {5.3f, 3}, {0.7f, 3}, "reference");
  EXPECT_TRUE(has_text("Range:      -1.00      5.00"));
  EXPECT_TRUE(flag);
  // All values equal: no page at all.
  start(8);
  std::vector<double> same(10, 2.0);
  // Equal values make the range 0, and L with it, which would leave no scale to divide by.
  plotres("Sn__1   ", "residual", view(same), 5, 2, kMiss, flag);
  EXPECT_TRUE(kit::testing::last_page().empty());
}

// Three rows by two columns, one residual missing: h = 0.4 x 3, u = 4.
TEST(Plotrc, CirclesAtTheirHeights) {
  start(4);
  std::vector<double> r = {1, -3, 2, kMiss, 0.5, -1};  // (i, j), i fastest
  std::vector<double> m1 = {1, -1.25, 0.5}, m2 = {0, -0.25};
  bool flag = true;
  // The residuals are stored with the first index fastest, and each one present is drawn twice: in
  // the upper band against its first index and in the lower band against its second.
  plotrc("Sn__1   ", view(m1), 3, view(m2), 2, view(r), kMiss, flag);
  const float h = 0.4f * 3, u = 4;
  const auto circles = prims(PrimKind::circle);
  // Five residuals are present, so ten circles are expected.
  ASSERT_EQ(circles.size(), 10u);
  size_t k = 0;
  for (int j = 1; j <= 2; ++j)
    for (int i = 1; i <= 3; ++i) {
      const double z = r[static_cast<size_t>((j - 1) * 3 + i - 1)];
      // A missing residual leaves no circles, so k must not advance here or all later pairs would
      // be compared with the wrong circles.
      if (z == kMiss) continue;
      // The circles come in pairs. The first residual, 1 at (1, 1), lies at (1, 1.8 + 1/6) in the
      // upper band and at (2, 0.6 + 1/6) in the lower.
      EXPECT_NEAR(circles[k].ux1, i * (u - 1) / 3, 1e-6);
      EXPECT_NEAR(circles[k].uy1, 1.5f * h + z / 6, 1e-6);
      EXPECT_FLOAT_EQ(circles[k].ur, u / 200);
      EXPECT_NEAR(circles[k + 1].ux1, j * (u - 1) / 2 + 0.5, 1e-6);
      EXPECT_NEAR(circles[k + 1].uy1, 0.5f * h + z / 6, 1e-6);
      EXPECT_FLOAT_EQ(circles[k + 1].ur, u / 150);
      k += 2;
    }
  // The means broken (type 2), two and one segments.
  const auto means = prims(PrimKind::line, 2);
  // The two segments of the first-index means come first, so index 2 is the single segment of the
  // second-index means.
  ASSERT_EQ(means.size(), 3u);
  expect_near_line(means[0], {1, 1.5f * h + 1.f / 6}, {2, 1.5f * h - 1.25f / 6}, "first-index means");
  expect_near_line(means[2], {2, 0.5f * h}, {3.5f, 0.5f * h - 0.25f / 6}, "second-index means");
  EXPECT_TRUE(has_text("Range:      -3.00      2.00"));
}

TEST(Plothist, OutlineAndZeroMark) {
  start(2);
  std::vector<int32_t> counts = {2, 5, 0, 3};
  plothist("RvE_1_A  ", kv::IntView(counts.data(), 4), 4, 5, -1, 2);
  const auto lines = prims(PrimKind::line);
  // One axis line, then three segments for each of the four bins. Bin 3 has a count of 0, yet its
  // flat and zero-length segments are drawn and counted as well.
  ASSERT_EQ(lines.size(), 1u + 12u);
  expect_line(lines[0], {1, 0}, {5, 0}, "axis");
  Pt at{0, 0};
  for (int b = 1; b <= 4; ++b) {
    const float c = static_cast<float>(counts[static_cast<size_t>(b - 1)]), x = static_cast<float>(b);
    // The outline is one continuous path: to the left top of the bar, across 0.9 units, and down
    // to the axis. From the second bin on, the first step slants over the gap of 0.1, for instance
    // from (0.9, 0) to (1, 5).
    const Pt next[] = {{x - 1, c}, {x - 0.1f, c}, {x - 0.1f, 0}};
    for (int k = 0; k < 3; ++k) {
      expect_line(lines[static_cast<size_t>(1 + 3 * (b - 1) + k)], at, next[k], "bin " + std::to_string(b));
      at = next[k];
    }
  }
  // "0" at 6 x (-1) / (-3) = 2; the texts from the 28-character range text.
  bool zero = false;
  for (const auto& t : prims(PrimKind::text))
    if (t.text == "0") zero = std::fabs(t.ux1 - 2) < 1e-6 && std::fabs(t.uy1 + 0.25f) < 1e-6;
  EXPECT_TRUE(zero);
  EXPECT_TRUE(has_text("Range:      -1.00      2.00"));
  EXPECT_TRUE(has_text("Peak Count:        5"));
  EXPECT_TRUE(has_text("Field trial      RvE_1_A  "));
  // Without bit 2: nothing.
  start(13);
  plothist("RvE_1_A  ", kv::IntView(counts.data(), 4), 4, 5, -1, 2);
  EXPECT_TRUE(kit::testing::last_page().empty());
}

TEST(Plotsvg, SectorsAnglesAndSkippedSector) {
  for (bool skip : {false, true}) {
    start(1);
    kit::line_type(0);
    // 13 distance classes of 8 sectors, the sector running fastest.
    std::vector<double> sv(104);
    for (int k = 1; k <= 13; ++k)
      for (int a = 1; a <= 8; ++a) sv[static_cast<size_t>((k - 1) * 8 + a - 1)] = 0.1 * k + 0.01 * a;
    // A negative value marks an empty class, so this sector joins 12 points with 11 segments
    // instead of 12, and its angle is written after class 12.
    sv[(13 - 1) * 8 + 0] = -1;  // sector 1 has no value in the last class
    // A sector holding nothing but zeros is left out altogether, both its line and its angle.
    if (skip)
      for (int k = 1; k <= 13; ++k) sv[static_cast<size_t>((k - 1) * 8 + 2)] = 0;
    plotsvg("Sn__1", view(sv), 8, 26.5f);
    // The largest value is that of sector 8 in class 13, 1.38. Neither of the changes above
    // touches it, so the scale is the same in both passes.
    const double top = 0.1 * 13 + 0.08;
    // Sector a stands at 180 - 22.5 a degrees with the fraction cut off: 157.5 gives 157 for
    // sector 1, and sector 8 gives 0.
    const char* angles[] = {" 157", " 135", " 112", "  90", "  67", "  45", "  22", "   0"};
    for (int a = 1; a <= 8; ++a) {
      // Each sector is drawn in the line type of its own number, which is how its segments are
      // picked out here.
      const auto lines = prims(PrimKind::line, a);
      if (skip && a == 3) {
        EXPECT_TRUE(lines.empty());
        EXPECT_FALSE(has_text(angles[a - 1]));
        continue;
      }
      const size_t segs = a == 1 ? 11u : 12u;
      ASSERT_EQ(lines.size(), segs) << a;
      expect_near_line(lines[0], {1, static_cast<float>((0.1 + 0.01 * a) / top)},
                       {2, static_cast<float>((0.2 + 0.01 * a) / top)}, "sector");
      // Its angle 0.1 to the right of its last point.
      bool found = false;
      for (const auto& t : prims(PrimKind::text))
        if (t.text == angles[a - 1])
          found = std::fabs(t.ux1 - (lines.back().ux2 + 0.1f)) < 1e-6 && std::fabs(t.uy1 - lines.back().uy2) < 1e-6;
      EXPECT_TRUE(found) << a;
    }
    EXPECT_TRUE(has_text("  1.38"));  // the largest value, characters 2 to 7 of F7.2
    EXPECT_TRUE(has_text(" 26.50"));
  }
}

TEST(Airesp, PanelsCaptionsAndRaster) {
  kvtest::Capture cap{kv::units::kScreen};
  // Five panels: three columns, two rows; panel 2 has no spread of fitted
  // values; the others hold four records.
  start(9);
  const int n = 5, nrec = 4;
  std::vector<double> z(n * nrec), f(n * nrec);
  for (int i = 1; i <= nrec; ++i)
    for (int d = 0; d < n; ++d) {
      // Values are stored record by record, with the sections side by side. Each section has
      // residuals -0.5, 0.75, -0.5 and 0.375 against fitted values 2, 3, 4 and 5, except that the
      // second has 3 throughout.
      z[static_cast<size_t>((i - 1) * n + d)] = (i % 2 ? -0.5 : 0.75) * (i == 4 ? 0.5 : 1);
      f[static_cast<size_t>((i - 1) * n + d)] = d == 1 ? 3.0 : 1.0 + i;
    }
  airesp(view(z), view(f), n, nrec, kMiss, "_RvE_1");
  const auto circles = prims(PrimKind::circle);
  ASSERT_EQ(circles.size(), 4u * nrec);
  for (int d : {0, 2, 3, 4}) {
    // The second panel draws no circles, so the panels after it move up one block in the list: d =
    // 2 is found in block 1.
    const int slot = d == 0 ? 0 : d - 1;
    // Panels fill rows of three from the origin, each inset by 0.05. The fifth, d = 4, starts at
    // (1.05, 1.05).
    const float ox = static_cast<float>(d % 3) + 0.05f, oy = static_cast<float>(d / 3) + 0.05f;
    for (int i = 1; i <= nrec; ++i) {
      const auto& c = circles[static_cast<size_t>(slot * nrec + i - 1)];
      EXPECT_NEAR(c.ux1, ox + 0.9 * (i - 1) / 3.0, 1e-6) << d;
      // The residual range of -0.5 to 0.75 is stretched over 0.85 of the panel, so the last
      // record, 0.375, lies 0.85 x 0.875 / 1.25 = 0.595 above the panel's base. The residuals of
      // the first section serve for every panel because they are all alike.
      EXPECT_NEAR(c.uy1, oy + 0.85 * (z[static_cast<size_t>((i - 1) * n)] + 0.5) / 1.25, 1e-6) << d;
      EXPECT_FLOAT_EQ(c.ur, 0.0022f * 3);
    }
  }
  // Borders: one across, two up; zero lines at oy + 0.85 x 0.5 / 1.25.
  const auto lines = prims(PrimKind::line);
  // Three borders and four zero lines; the panel without spread gets no zero line, and no number
  // either.
  ASSERT_EQ(lines.size(), 3u + 4u);
  expect_line(lines[0], {0, 1}, {3, 1}, "border");
  expect_near_line(lines[3], {0.05f, 0.05f + 0.34f}, {0.95f, 0.05f + 0.34f}, "zero line");
  EXPECT_TRUE(has_text(" 1"));
  EXPECT_FALSE(has_text(" 2"));
  EXPECT_TRUE(has_text(" 5"));
  EXPECT_TRUE(has_text("Field trial   Residuals vs Fitted values _RvE_1"));
  // Captions by the number of columns: characters 11-77, 9-11 and 22-40.
  const std::string whole = "Section  1 Residuals (Y)-0.5000: 0.7500  Fitted values (X)   2.0000:  5.0000 ";
  struct Cap {
    int n;
    std::string text;
  };
  // With one column the section number is dropped and the rest kept. With two, only the number and
  // the residual range remain: " 1 (Y)-0.5000: 0.7500 ".
  for (const Cap& c : {Cap{1, whole.substr(10)}, Cap{2, whole.substr(8, 3) + whole.substr(21, 19)}}) {
    start(9);
    std::vector<double> zz, ff;
    for (int i = 1; i <= nrec; ++i)
      for (int d = 0; d < c.n; ++d) {
        zz.push_back(i % 2 ? -0.5 : 0.75);
        ff.push_back(1.0 + i);
      }
    airesp(view(zz), view(ff), c.n, nrec, kMiss, "_RvE_1");
    EXPECT_TRUE(has_text(c.text)) << c.n << ": " << c.text;
  }
  // Residuals above 1 and above 100 change the caption's layout.
  for (auto [scale, text] : {std::pair{4.0, std::string(" Residuals (Y) -2.00: 3.00    Fitted values (X)     2.00:    5.00")},
                             std::pair{400.0, std::string(" Residuals (Y)  -200:  300    Fitted values (X)        2:       5")}}) {
    start(9);
    std::vector<double> zz, ff;
    for (int i = 1; i <= nrec; ++i) {
      // The scales give residuals of -2 to 3 and -200 to 300. The fitted values stay at 2 to 5,
      // yet their layout is expected to change along with that of the residuals.
      zz.push_back((i % 2 ? -0.5 : 0.75) * scale);
      ff.push_back(1.0 + i);
    }
    airesp(view(zz), view(ff), 1, nrec, kMiss, "_RvE_1");
    // The caption is blank-filled to the 67 characters that remain of 77 once the first 10 are
    // cut.
    EXPECT_TRUE(has_text(text + std::string(77 - 10 - text.size(), ' '))) << text;
  }
  // 12000 records: one circle per occupied cell of the 320 x 224 raster.
  start(9);
  std::vector<double> zz, ff;
  std::set<std::pair<int, int>> cells;
  for (int i = 0; i < 12000; ++i) {
    zz.push_back(std::sin(i * 0.37) * 2);
    // 7919 has no factor in common with 1000, so the fitted values run through all 1000 steps from
    // 10.00 to 19.99 in scattered order.
    ff.push_back(10 + (i * 7919) % 1000 * 0.01);
  }
  // The residual range starts at 0 and can only widen, so it always takes in the zero line. The
  // fitted range starts inverted and comes from the data alone.
  double rmin = 0, rmax = 0, fmin = 1e25, fmax = -1e25;
  for (size_t i = 0; i < zz.size(); ++i) {
    rmin = std::min(rmin, zz[i]), rmax = std::max(rmax, zz[i]);
    fmin = std::min(fmin, ff[i]), fmax = std::max(fmax, ff[i]);
  }
  // The set keeps one entry however many records share a cell. Cutting to int means that a
  // different order of the arithmetic could push a value on a cell edge into the neighbouring
  // cell.
  for (size_t i = 0; i < zz.size(); ++i)
    cells.emplace(static_cast<int>(319 * 0.9 * (ff[i] - fmin) / (fmax - fmin)),
                  static_cast<int>(223 * 0.85 * (zz[i] - rmin) / (rmax - rmin)));
  airesp(view(zz), view(ff), 1, 12000, kMiss, "_RvE_1");
  const auto raster = prims(PrimKind::circle);
  EXPECT_EQ(raster.size(), cells.size());
  EXPECT_LT(raster.size(), 12000u);
  for (const auto& c : raster) {
    // Turns the centre back into column and row, undoing the 0.05 inset. The result has to be
    // whole within 1e-3, and it is then rounded, since cutting could land one cell too low.
    const double col = (c.ux1 - 0.05) * 320, row = (c.uy1 - 0.05) * 224;
    EXPECT_NEAR(col, std::round(col), 1e-3);
    EXPECT_TRUE(cells.count({static_cast<int>(std::lround(col)), static_cast<int>(std::lround(row))}));
  }
}

namespace {

// Sets up real output files, unlike start(): grstate and gphdrvr are -1 and plotio is called once
// the settings are in place.
void start_files(int32_t gphsel) {
  kit::testing::reset();
  kv::graphics::reset_page_notices();
  // A table of three-character extensions. The 24 blanks are eight empty entries, which keep png
  // and eps at places 21 and 22.
  alphacommon::gphext = std::string("pglps pl3pl4pl5bmppicdxfcgmwpmwmfhgl") + std::string(24, ' ') + "pngeps  ";
  // This becomes the stem of the file names checked below.
  alphacommon::ylabel = "trial";
  facode::grstate = -1;
  facode::gphdrvr = -1;
  facode::onlyhard = 1;
  facode::gphsel = gphsel;
  bool flag = true;
  plotio(flag);
}

}  // namespace

TEST(ResidualPlots, FilesBySelection) {
  kvtest::Capture cap{kv::units::kScreen};
  // 9 is 8 + 1, the field plot and the two variograms; 15 adds 4 and 2, the row and column plot
  // and the histogram.
  for (int32_t sel : {9, 15}) {
    kvtest::WorkFolder wf;
    start_files(sel);
    std::vector<double> v(7 * 3, 0);
    // The values must vary, here from 0.2 to 0.6, because plotres draws no page for equal ones.
    // The same 21 values serve as 7 lags by 3 for the variogram and as 7 by 3 residuals.
    for (size_t k = 0; k < v.size(); ++k) v[k] = 0.1 * static_cast<double>(k % 5) + 0.2;
    bool flag = true;
    plotvg("Sn__1   ", "yield", view(v), 0, 3, 3, 3, 1, flag);
    plotres("Sn__1   ", "yield", view(v), 7, 3, kMiss, flag);
    std::vector<double> m1(7, 0.1), m2(3, 0.2);
    plotrc("Sn__1   ", view(m1), 7, view(m2), 3, view(v), kMiss, flag);
    std::vector<int32_t> counts = {1, 3, 2};
    plothist("Sn__1   ", kv::IntView(counts.data(), 3), 3, 3, -1, 1);
    std::vector<double> sv(104, 0.5);
    plotsvg("Sn__1", view(sv), 4, 10);
    EXPECT_TRUE(std::filesystem::exists("trial_V__1.eps")) << sel;
    EXPECT_TRUE(std::filesystem::exists("trial_S__1.eps")) << sel;
    EXPECT_TRUE(std::filesystem::exists("trial_VSn__1.eps")) << sel;
    EXPECT_EQ(std::filesystem::exists("trial_R__1.eps"), sel == 15);
    EXPECT_EQ(std::filesystem::exists("trial_H__1.eps"), sel == 15);
  }
}

namespace {

// Owns the surface read from a PNG file. On failure cairo still returns a surface, one with an
// error status, so ok() has to hold before any pixel is read.
struct Image {
  cairo_surface_t* s = nullptr;
  explicit Image(const std::string& path) : s(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Image() { cairo_surface_destroy(s); }
  bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
  uint32_t rgb(int x, int y) const {
    const unsigned char* d = cairo_image_surface_get_data(s);
    // The stride is in bytes, so the row offset is added before the cast to 32-bit pixels. The
    // mask drops the top byte, which holds alpha or nothing, and leaves 0xffffff for white.
    return reinterpret_cast<const uint32_t*>(d + static_cast<size_t>(y) * cairo_image_surface_get_stride(s))[x] &
           0xffffff;
  }
  // Searches a square of 2 x reach + 1 pixels on a side and takes any pixel that is not pure white
  // as ink, so softened line edges count. The whole square must lie within the image.
  bool ink_near(double x, double y, int reach) const {
    for (int dy = -reach; dy <= reach; ++dy)
      for (int dx = -reach; dx <= reach; ++dx)
        if (rgb(static_cast<int>(x) + dx, static_cast<int>(y) + dy) != 0xffffffu) return true;
    return false;
  }
};

// Pixel of a point in user units x1..x2, y1..y2 on the 1024 x 768 image.
struct Units {
  double x1, y1, x2, y2;
  double px(double x) const { return (x - x1) / (x2 - x1) * kit::kPngWidth; }
  // Image rows run downwards while user units run upwards, hence the 1 minus. On the histogram
  // page below, y = 2 falls at (1 - 2.8 / 10) x 768 = 552.96.
  double py(double y) const { return (1 - (y - y1) / (y2 - y1)) * kit::kPngHeight; }
};

}  // namespace

TEST(ResidualPlots, PngPixelsOfHistogramAndResiduals) {
  kvtest::WorkFolder wf;
  start(15);
  std::vector<int32_t> counts = {2, 8, 5, 0, 4, 1};
  plothist("RvE_1_A  ", kv::IntView(counts.data(), 6), 6, 8, -1, 2);
  // The recorded page is rendered directly, since start() sets the plots up without files of their
  // own.
  ASSERT_TRUE(kit::write_page(kit::testing::last_page(), kit::Sink::png, "hist.png"));
  {
    const Image im("hist.png");
    ASSERT_TRUE(im.ok());
    const Units u{0, -0.8, 8, 9.2};
    for (int b = 1; b <= 6; ++b) {
      const double c = counts[static_cast<size_t>(b - 1)];
      // Bar b spans b - 1 to b - 0.1, so b - 0.55 is its middle, away from the sides.
      EXPECT_TRUE(im.ink_near(u.px(b - 0.55), u.py(c), 1)) << "top of bar " << b;
      if (c >= 2) {
        // Halfway up the bar the pixel must be white: bars are outlined, not filled.
        EXPECT_EQ(im.rgb(static_cast<int>(u.px(b - 0.55)), static_cast<int>(u.py(c / 2))), 0xffffffu) << b;
      }
    }
  }
  // One panel of residuals: ink at every point's centre, nothing between.
  start(9);
  std::vector<double> z = {-1, 1, 0.5, -0.25}, f = {1, 2, 3, 4};
  airesp(view(z), view(f), 1, 4, kMiss, "_RvE_1");
  ASSERT_TRUE(kit::write_page(kit::testing::last_page(), kit::Sink::png, "resp.png"));
  const Image im("resp.png");
  ASSERT_TRUE(im.ok());
  const Units u{0, 0, 1, 1.05};
  for (size_t i = 0; i < 4; ++i) {
    const double x = 0.05 + 0.9 * (f[i] - 1) / 3, y = 0.05 + 0.85 * (z[i] + 1) / 2;
    EXPECT_TRUE(im.ink_near(u.px(x), u.py(y), 3)) << i;
  }
  // This spot is clear of all four points and of the zero line, which runs at y = 0.05 + 0.85 / 2
  // = 0.475.
  EXPECT_FALSE(im.ink_near(u.px(0.2), u.py(0.7), 3));
}

// A page is drawn again, whole and once, while the pause asks for it.
TEST(ResidualPlots, RedrawnWhileThePauseAsks) {
  start(15);
  // start() switches to hardcopy only, so this has to follow it for the pause to take place.
  facode::onlyhard = 0;
  // The messages are queued before the plot because the pause runs inside it. The first two ask
  // for a redraw and the key ends the pause.
  kit::testing::feed_messages({{kit::kMsgExpose, 0}, {kit::kMsgResize, 0}, {kit::kMsgKey, 13}});
  std::vector<int32_t> counts = {2, 5, 0, 3};
  plothist("RvE_1_A  ", kv::IntView(counts.data(), 4), 4, 5, -1, 2);
  // One axis and 4 x 3 outline segments, as for a single drawing: each redraw must replace the
  // page, not add to it.
  EXPECT_EQ(prims(PrimKind::line).size(), 13u);
  EXPECT_FALSE(kit::testing::child_open());
}
