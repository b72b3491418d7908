// The grid variogram and the profile chart: the distance classes against
// the printed class table, the semivariances and pair counts against a
// brute-force pass over all pairs of cells, hand-worked charts of small
// fields (a 3 x 3 field with and without signed column classes, a field
// without spread, a field too small for any usable cell), the silent form
// that still draws, a field wider than the pairing reach, and profile
// charts worked out by hand.
#include "graphics/gridvariogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"
#include "support/capture.h"

namespace units = kv::units;
using kv::graphics::GridVariogram;

namespace {

// The class table as printed: (class, first distance, last distance).
struct ClassRange {
  int32_t cls, from, to;
};
const ClassRange kTable[] = {{1, 0, 0},     {2, 1, 1},     {3, 2, 2},     {4, 3, 3},      {5, 4, 4},
                             {6, 5, 5},     {7, 6, 6},     {8, 7, 7},     {9, 8, 9},      {10, 10, 13},
                             {11, 14, 19},  {12, 20, 27},  {13, 28, 37},  {14, 38, 49},   {15, 50, 63},
                             {16, 64, 79},  {17, 80, 97},  {18, 98, 117}, {19, 118, 139}, {20, 140, 163},
                             {21, 164, 100000}};

int32_t table_class(int32_t d) {
  for (const ClassRange& c : kTable)
    if (d >= c.from && d <= c.to) return c.cls;
  return -1;
}

// A deterministic field with a few missing cells.
std::vector<double> field(int32_t nr, int32_t nc, double missing, int every = 0) {
  std::vector<double> y(size_t(nr * nc));
  uint32_t s = 12345u;
  for (size_t k = 0; k < y.size(); ++k) {
    s = s * 1664525u + 1013904223u;
    y[k] = double(s >> 8) / double(1u << 24) * 4.0 - 2.0 + 0.1 * double(k % 7);
    if (every > 0 && k % size_t(every) == 3) y[k] = missing;
  }
  return y;
}

kv::RealView view(std::vector<double>& v) { return kv::RealView(v.data(), int64_t(v.size())); }

std::string run_s2dsvg(std::vector<double>& y, int32_t nr, int32_t nc, bool twoway, std::string_view label,
                       GridVariogram* out = nullptr, bool spatial = true) {
  kvtest::Capture cap{units::kRes};
  kv::graphics::S2dsvgArgs a;
  a.plotname = "Sn__1   ";
  a.label = label;
  a.y = view(y);
  a.nr = nr;
  a.nc = nc;
  a.sigma = 1.0;
  a.missing = kv::kMissing;
  a.spatial = spatial;
  a.twoway = twoway;
  GridVariogram g = s2dsvg(a);
  if (out != nullptr) *out = g;
  return cap.take(units::kRes);
}

}  // namespace

TEST(GridVariogram, ClassesFollowThePrintedTable) {
  const std::vector<int32_t> C = kv::graphics::distance_classes(200);
  ASSERT_EQ(C.size(), 200u);
  for (int32_t k = 1; k <= 200; ++k) EXPECT_EQ(C[size_t(k - 1)], table_class(k - 1)) << "distance " << k - 1;
}

TEST(GridVariogram, SemivariancesAndCountsEqualAllPairs) {
  struct Case {
    int32_t nr, nc;
    bool twoway;
    double sigma;
  };
  const Case cases[] = {{24, 30, false, 1.7}, {24, 30, true, 1.7}, {5, 41, true, 1.0}, {31, 3, false, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nr) + " x " + std::to_string(c.nc) + (c.twoway ? " two-way" : ""));
    std::vector<double> y = field(c.nr, c.nc, kv::kMissing, 11);
    const GridVariogram g = kv::graphics::grid_variogram(view(y), c.nr, c.nc, c.sigma, kv::kMissing, c.twoway);
    // Every ordered pair of cells whose partner lies in the same or an
    // earlier row, less than 164 rows and at most 164 columns away.
    const int32_t width = 2 * c.nc + 1, rows = std::min(c.nr, 20);
    std::vector<double> sum(size_t(rows * width), 0.0);
    std::vector<int32_t> count(size_t(rows * width), 0);
    for (int32_t i = 1; i <= c.nr; ++i)
      for (int32_t j = 1; j <= c.nc; ++j)
        for (int32_t p = 1; p <= c.nr; ++p)
          for (int32_t q = 1; q <= c.nc; ++q) {
            const double a = y[size_t((i - 1) * c.nc + j - 1)], b = y[size_t((p - 1) * c.nc + q - 1)];
            if (p > i || a == kv::kMissing || b == kv::kMissing || std::abs(j - q) > 164) continue;
            const int32_t rc = table_class(i - p);
            if (rc == 21) continue;
            const int32_t k = table_class(std::abs(j - q));
            const int32_t cc = c.twoway ? (j < q ? -(k - 1) : k - 1) : k;
            const size_t at = size_t((rc - 1) * width + c.nc + cc);
            sum[at] += (a - b) * (a - b);
            count[at] += 1;
          }
    count[size_t(c.nc + (c.twoway ? 0 : 1))] = 0;  // the point with itself
    EXPECT_EQ(g.nrc, std::min(table_class(c.nr - 1) - 1, 20));
    EXPECT_EQ(g.ncc, std::min(table_class(c.nc - 1) - 1, 20));
    for (int32_t r = 1; r <= rows; ++r)
      for (int32_t cc = -c.nc; cc <= c.nc; ++cc) {
        const size_t at = size_t((r - 1) * width + c.nc + cc);
        EXPECT_EQ(g.n(r, cc), count[at]) << r << "," << cc;
        const bool shown = r <= g.nrc && cc >= g.lo && cc <= g.hi && count[at] > 0;
        const double want = shown ? sum[at] / (2 * c.sigma * c.sigma * count[at]) : sum[at];
        EXPECT_NEAR(g.v(r, cc), want, 1e-12 * std::max(1.0, std::fabs(want))) << r << "," << cc;
      }
  }
}

// y(i, j) = j: semivariance 1/2 at column distance 1 and 0 at distance 0,
// in every row class; the counts are worked out by hand in the comments.
TEST(GridVariogram, ThreeByThreeChartByHand) {
  std::vector<double> y = {1, 2, 3, 1, 2, 3, 1, 2, 3};
  const std::string legend =
      " Legend: The characters <, L, O, o, -, ., +, x, X, H and > each represent\n"
      "                        9% of the range; * represents NA.\n";
  // Row distance 0: 12 pairs at column distance 1; row distance 1: 6 at 0
  // and 8 at 1.  The cell (0, 0) holds only the points with themselves.
  EXPECT_EQ(run_s2dsvg(y, 3, 3, false, "Residuals               "),
            " Abbreviated Variogram of Residuals;\n"
            " range       0.000 <LOo-.+xXH>       0.500 as Percent of max\n"
            " Lag  0 *>    0 100\n"
            " Lag  1 <>    0 100\n" +
                legend +
                " Variogram values (times   4.000    )\n"
                " Lag  0 0.00 2.00\n"
                " Lag  1 0.00 2.00\n");
  // Signed classes: 6 pairs each way at row distance 0, 4 each way (too
  // few: "*", their percentages still printed) at row distance 1.
  EXPECT_EQ(run_s2dsvg(y, 3, 3, true, "Residuals"),
            " Abbreviated Variogram of Residuals;\n"
            " range       0.000 <LOo-.+xXH>       0.500 as Percent of max\n"
            " Lag  0 >*>  100   0 100\n"
            " Lag  1 *<*  100   0 100\n" +
                legend +
                " Variogram values (times   4.000    )\n"
                " Lag  0 2.00 0.00 2.00\n"
                " Lag  1 2.00 0.00 2.00\n");
}

TEST(GridVariogram, HeadingsAndDegenerateScales) {
  // A label of two names joined by a point.
  std::vector<double> y = {1, 2, 3, 1, 2, 3, 1, 2, 3};
  std::string out = run_s2dsvg(y, 3, 3, false, "Gen.Env");
  EXPECT_EQ(out.substr(0, out.find('\n')), " Abbreviated Variogram of Gen.Env; rows relate to Gen.");
  // All usable cells equal: the scale is widened by 1, the range printed as found.
  std::vector<double> flat(12, 2.5);
  GridVariogram g;
  out = run_s2dsvg(flat, 3, 4, false, "Residuals", &g);
  EXPECT_EQ(g.vmin, 0.0);
  EXPECT_EQ(g.vmax, 1.0);
  EXPECT_NE(out.find(" range       0.000 <LOo-.+xXH>       0.000 as Percent of max\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Lag  0 *<<    0   0   0\n"), std::string::npos) << out;
  // No cell of more than 5 pairs: vmin stays at the start value, every
  // symbol is "*" and the range does not fit its fields.
  std::vector<double> small = {1, 2, 4, 8};
  out = run_s2dsvg(small, 2, 2, false, "Residuals", &g);
  EXPECT_EQ(g.vmin, double(1e12f));
  EXPECT_EQ(g.vmax, double(1e12f) + 1);
  EXPECT_NE(out.find(" range************ <LOo-.+xXH>************ as Percent of max\n Lag  0 *    0\n"),
            std::string::npos)
      << out;
}

// The single-precision 1e-8 (9.99999994e-9) decides: a gap just above it
// keeps the scale, one at it widens it.
TEST(GridVariogram, ScaleWidensAtTheSinglePrecisionGap) {
  EXPECT_EQ(kv::graphics::variogram_top(0.0, 9.999999969e-9), 9.999999969e-9);
  EXPECT_EQ(kv::graphics::variogram_top(0.0, double(1e-8f)), 1.0);
  EXPECT_EQ(kv::graphics::variogram_top(2.0, 1.5), 3.0);
  EXPECT_EQ(kv::graphics::variogram_top(0.5, 0.75), 0.75);
}

// With signed classes a row of 27 column classes puts its last two
// percentages on a second record, under the first ones.
TEST(GridVariogram, WideRowsOfPercentagesContinue) {
  std::vector<double> y = field(2, 60, kv::kMissing);
  GridVariogram g;
  const std::string out = run_s2dsvg(y, 2, 60, true, "Residuals", &g);
  ASSERT_EQ(g.lo, -13);
  ASSERT_EQ(g.hi, 13);
  const size_t at = out.find(" Lag  0 ");
  ASSERT_NE(at, std::string::npos);
  const size_t end1 = out.find('\n', at), end2 = out.find('\n', end1 + 1);
  EXPECT_EQ(end1 - at, size_t(9 + 27 + 25 * 4));
  const std::string cont = out.substr(end1 + 1, end2 - end1 - 1);
  EXPECT_EQ(cont.size(), size_t(9 + 27 + 2 * 4));
  EXPECT_EQ(cont.substr(0, 36), std::string(36, ' '));
  EXPECT_NE(cont.substr(36, 4), "    ");
}

TEST(GridVariogram, SilentFormStillDrawsThePage) {
  kv::kit::testing::reset();
  kv::graphics::reset_page_notices();
  kv::kit::initialise();
  kv::kit::open_main(128);
  facode::onlyhard = 1;
  facode::grstate = 0;
  facode::gphsel = 9;
  alphacommon::title = "Grid";
  std::vector<double> y = field(5, 6, kv::kMissing);
  kvtest::Capture cap{units::kRes};
  kv::graphics::S2dsvgArgs a;
  a.plotname = "Sn__1   ";
  a.label = "Residuals";
  a.y = view(y);
  a.nr = 5;
  a.nc = 6;
  bool graphics = true;
  a.graphics = &graphics;
  a.spatial = false;
  s2dsvg(a);
  EXPECT_EQ(cap.take(units::kRes), "");
  EXPECT_TRUE(graphics);
  bool titled = false;
  for (const kv::kit::Prim& p : kv::kit::testing::last_page())
    titled = titled || p.text == "    Variogram of Residuals " + std::string(alphacommon::dtetme.sub(1, 20));
  EXPECT_TRUE(titled);
  kv::kit::testing::reset();
}

TEST(GridVariogram, WideFieldPairsNoColumnsBeyondTheReach) {
  const int32_t nc = 200;
  std::vector<double> y(size_t(2 * nc));
  for (int32_t k = 0; k < 2 * nc; ++k) y[size_t(k)] = double(k % 13);
  for (bool twoway : {false, true}) {
    const GridVariogram g = kv::graphics::grid_variogram(view(y), 2, nc, 1.0, kv::kMissing, twoway);
    EXPECT_EQ(g.ncc, 20);
    // Row distance 0: each row's ordered pairs at most 164 apart, less the
    // points with themselves; row distance 1 the same pairs across rows.
    int64_t within = 0;
    for (int32_t j = 1; j <= nc; ++j) within += std::min(nc, j + 164) - std::max(1, j - 164) + 1;
    int64_t got0 = 0, got1 = 0;
    for (int32_t c = -nc; c <= nc; ++c) {
      got0 += g.n(1, c);
      got1 += g.n(2, c);
    }
    EXPECT_EQ(got0, 2 * within - 2 * nc) << twoway;
    EXPECT_EQ(got1, within) << twoway;
    // Distance 164 is the last paired: class 21 without signs, 20 with.
    EXPECT_EQ(g.n(2, twoway ? 20 : 21), twoway ? (nc - 164) : 2 * (nc - 164));
  }
}

// A 2 x 5 grid: the rows are the traces (nc > nr), both in one block:
// columns 2-6 and 8-12, bars at 1, 7 and 13.  Heights k = trunc(8e/ymax +
// 10.5) with ymax = 1: 1 -> 18 (star on top), -1 -> 2 (star at the bottom),
// 0 -> 10 (line 4), 0.5 -> 14 (line 6), 0.25 -> 12 (line 5), -0.5 -> 6
// (line 2), -0.25 -> 8 (line 3), 0.125 -> 11 (line 4, odd), 0.75 -> 16
// (line 7); the missing value keeps only its axis mark.
TEST(ResidualProfile, ChartByHand) {
  std::vector<double> y = {1, -1, 0, 0.5, kv::kMissing, 0.25, -0.5, -0.25, 0.125, 0.75};
  kvtest::Capture cap{units::kRes};
  rowplt(view(y), 5, 2, units::kRes, kv::kMissing);
  auto line = [](std::vector<std::pair<int, char>> marks, bool axis = false) {
    std::string s(77, ' ');
    for (int c : {1, 7, 13}) s[size_t(c - 1)] = '|';
    if (axis)
      for (int c : {2, 3, 4, 5, 6, 8, 9, 10, 11, 12}) s[size_t(c - 1)] = '-';
    for (auto [c, ch] : marks) s[size_t(c - 1)] = ch;
    return " " + s + "\n";
  };
  EXPECT_EQ(cap.take(units::kRes), " \n" + line({{2, '*'}, {12, ','}}) + line({{5, ','}}) + line({{8, ','}}) +
                                       line({{4, ','}, {11, '\''}}, true) + line({{10, ','}}) + line({{9, ','}}) +
                                       line({{3, '*'}}));
}

TEST(ResidualProfile, BlocksAndLongTraces) {
  struct Case {
    int32_t nr, nc, records;
  };
  // 10 x 30: rows of 30 points, two to a block, five blocks; 40 x 12:
  // columns of 40 points, one to a block.
  for (const Case& c : {Case{10, 30, 5 * 8}, Case{40, 12, 12 * 8}}) {
    std::vector<double> y = field(c.nr, c.nc, kv::kMissing);
    kvtest::Capture cap{units::kRes};
    rowplt(view(y), c.nc, c.nr, units::kRes, kv::kMissing);
    const std::string out = cap.take(units::kRes);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.records) << c.nr;
  }
  // +-ymax: stars on the top and bottom lines; a trace of 100 points goes
  // on in a block of its own without the leading bar.
  std::vector<double> y(100, 0.5);  // 0.5 / 2: line 5, the axis left as it is
  y[0] = 2.0;
  y[1] = -2.0;
  y[80] = 1.875;  // 8 * 0.9375 + 10.5 = 18: the first star above
  y[81] = -1.625;  // -6.5 + 10.5 = 4: the last mark below the stars
  kvtest::Capture cap{units::kRes};
  rowplt(view(y), 1, 100, units::kRes, kv::kMissing);
  std::vector<std::string> l;
  const std::string out = cap.take(units::kRes);
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    l.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(l.size(), 16u);
  EXPECT_EQ(l[1].substr(0, 3), " |*");   // top line, first point
  EXPECT_EQ(l[7].substr(0, 4), " | *");  // bottom line, second point
  EXPECT_EQ(l[4], " |" + std::string(76, '-'));
  EXPECT_EQ(l[12].substr(0, 26), " " + std::string(24, '-') + "|");
  EXPECT_EQ(l[9][5], '*');   // point 81 is column 5 of the second block
  EXPECT_EQ(l[15][6], ',');  // point 82 on line 1
}
