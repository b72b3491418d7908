// The polar variogram: sectors by request and by slope (the boundaries of
// each test), the distance scale, a regular 10 x 10 grid against a
// brute-force pass that takes each pair's sector as the nearest direction,
// the one-coordinate classes, the headings and plot titles, the text plot's
// height and symbols, and points or values without spread.
#include "graphics/polarvariogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"
#include "support/capture.h"

namespace units = kv::units;
namespace kept = kv::graphics::kept;

namespace {

std::string run(std::vector<double>& xy, int32_t dims, std::vector<double>& v, int32_t sectors, int32_t section = 1,
                bool graphics = false, std::string_view name = "") {
  kvtest::Capture cap{units::kRes};
  kv::graphics::SpatvgArgs a;
  a.section = section;
  a.coords = kv::RealView(xy.data(), int64_t(xy.size()));
  a.points = int32_t(v.size());
  a.dims = dims;
  a.values = kv::RealView(v.data(), int64_t(v.size()));
  a.graphics = graphics;
  a.name = name;
  a.sectors = sectors;
  spatvg(a);
  return cap.take(units::kRes);
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> l;
  std::istringstream in(s);
  for (std::string x; std::getline(in, x);) l.push_back(x);
  return l;
}

void hardcopy_only() {
  kv::kit::testing::reset();
  kv::graphics::reset_page_notices();
  kv::kit::initialise();
  kv::kit::open_main(128);
  facode::onlyhard = 1;
  facode::grstate = 0;
  facode::gphsel = 9;
  alphacommon::title = "Polar";
}

bool page_has(const std::string& text) {
  for (const kv::kit::Prim& p : kv::kit::testing::last_page())
    if (p.text == text) return true;
  return false;
}

}  // namespace

TEST(PolarVariogram, SectorsByRequestAndBySlope) {
  const std::pair<int32_t, int32_t> asked[] = {{0, 4}, {4, 4}, {5, 4}, {6, 6}, {7, 6}, {8, 8}, {9, 8}, {40, 8}};
  for (const auto& [a, s] : asked) EXPECT_EQ(kv::graphics::variogram_sectors(a), s) << a;
  struct Case {
    int32_t S;
    double w;
    int32_t sector;
  };
  const Case cases[] = {
      {4, 1000, 2}, {4, -2.43, 2}, {4, 2.42, 3}, {4, 0.43, 3},  {4, 0.42, 4},  {4, -0.42, 4}, {4, -0.43, 1},
      {6, 3.74, 3}, {6, -3.74, 3}, {6, 3.732, 4}, {6, 1.01, 4}, {6, 1, 5},     {6, 0.269, 5}, {6, 0.268, 6},
      {6, -0.267, 6}, {6, -0.268, 1}, {6, -1, 1}, {6, -1.01, 2}, {8, 5.01, 4}, {8, 5, 5},      {8, 1.51, 5},
      {8, 1.5, 6},  {8, 1, 6},     {8, 0.68, 6}, {8, 0.67, 7}, {8, 0.21, 7},  {8, 0.2, 8},   {8, -0.19, 8},
      {8, -0.2, 1}, {8, -0.66, 1}, {8, -0.67, 2}, {8, -1.49, 2}, {8, -1.5, 3}, {8, -4.9, 3}, {8, -5.1, 4}};
  for (const Case& c : cases) EXPECT_EQ(kv::graphics::slope_sector(c.w, c.S), c.sector) << c.S << " " << c.w;
}

TEST(PolarVariogram, RegularGridAgainstAllPairs) {
  std::vector<double> xy, v;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      xy.push_back(x);
      xy.push_back(y);
      v.push_back(std::sin(0.7 * x) + 0.3 * y * y / 10 + 0.05 * ((x * y) % 3));
    }
  EXPECT_EQ(kv::graphics::distance_scale(kv::RealView(xy.data(), 200), 100, 2), 12.0 / 9);
  const std::string out = run(xy, 2, v, 4);
  // Four sectors at 135, 90, 45 and 0 degrees: each pair to the nearest.
  double sum[5][13] = {}, V = 0;
  int count[5][13] = {};
  for (double e : v) V += e * e / 100;
  for (int i = 0; i < 100; ++i)
    for (int k = i + 1; k < 100; ++k) {
      const double dx = xy[size_t(2 * i)] - xy[size_t(2 * k)], dy = xy[size_t(2 * i + 1)] - xy[size_t(2 * k + 1)];
      const int c = std::min(int(std::sqrt(dx * dx + dy * dy) * 12 / 9), 12);
      double angle = std::atan2(dy, dx) * 180 / M_PI;
      if (angle < 0) angle += 180;
      if (angle >= 180) angle -= 180;
      int best = 1;
      double gap = 1e9;
      for (int s = 1; s <= 4; ++s) {
        const double dir = 180 - s * 45, d = std::fabs(angle - dir);
        const double g = std::min(d, 180 - d);
        if (g < gap) gap = g, best = s;
      }
      count[best][c] += 1;
      sum[best][c] += (v[size_t(i)] - v[size_t(k)]) * (v[size_t(i)] - v[size_t(k)]);
    }
  for (int s = 1; s <= 4; ++s)
    for (int c = 0; c <= 12; ++c) {
      EXPECT_EQ(kept::COUNTS(s, c + 1), count[s][c]) << s << "," << c;
      const double want = count[s][c] > 0 ? 0.5 * sum[s][c] / count[s][c] : (c == 0 ? 0.0 : -1.0);
      EXPECT_NEAR(kept::VG(s, c + 1), want, 1e-12) << s << "," << c;
    }
  // Neighbours along x (0 degrees, sector 4) and along y (90, sector 2) in
  // class 1; class 0 empty.
  EXPECT_EQ(kept::COUNTS(4, 2), 90);
  EXPECT_EQ(kept::COUNTS(2, 2), 90);
  EXPECT_EQ(kept::COUNTS(4, 1), 0);
  const auto l = lines(out);
  EXPECT_EQ(l[1], " Spatial variogram for section   1");
  // Sector 4's lines: angle 0, class 0 at 0.0 with a count of 0.
  std::string pct = kv::ffmt::I(0, 4);
  for (int c = 0; c <= 12; ++c) pct += kv::ffmt::F(100 * std::max(kept::VG(4, c + 1), 0.0) / V, 7, 1);
  EXPECT_EQ(l[8], pct);
  EXPECT_EQ(l[9].substr(0, 9), "        0");
  EXPECT_EQ(l.back(), " Angles: 135  90  45  0");
}

TEST(PolarVariogram, SlopeOneWithEightSectorsAndThePlotHeight) {
  std::vector<double> xy = {0, 0, 1, 1}, v = {0, 2};
  const auto l = lines(run(xy, 2, v, 8, 3));
  EXPECT_EQ(l[1], " Spatial variogram for section   3");
  // Sector 6 (45 degrees): the only pair, sqrt(2) x 12 = 16.97, class 12.
  EXPECT_EQ(kept::COUNTS(6, 13), 1);
  EXPECT_EQ(l[2 + 2 * 5].substr(0, 4), "  45");
  EXPECT_EQ(l[2 + 2 * 5 + 1].substr(2 + 12 * 7), "      1");
  // The largest semivariance (2) on line 34, labelled 101, drawn with the
  // symbol 6 in column 2 + 6 x 12 + 3; no line above it.
  const std::string top = l[2 + 16];
  EXPECT_EQ(top.substr(0, 6), "  101 ");
  EXPECT_EQ(top.size(), size_t(6 + 78));
  EXPECT_EQ(top[size_t(6 + 77 - 1)], '6');
  EXPECT_EQ(l.back(), " Angles: 157  135  112  90  68  45  22  0");
  EXPECT_EQ(l.size(), size_t(2 + 16 + 34 + 1));
}

TEST(PolarVariogram, OneCoordinate) {
  std::vector<double> x, v;
  for (int i = 0; i <= 10; ++i) x.push_back(i), v.push_back(i % 3);
  EXPECT_NEAR(kv::graphics::distance_scale(kv::RealView(x.data(), 11), 11, 1), 1.1988, 1e-15);
  // On the page the span is 12 / 1.1988 = 10.010010... in single precision.
  hardcopy_only();
  {
    std::vector<double> xs = x, vs = v;
    run(xs, 1, vs, 8, 1, true);
    EXPECT_TRUE(page_has(" 10.01"));
  }
  kv::kit::testing::reset();
  const auto l = lines(run(x, 1, v, 8));
  EXPECT_EQ(kept::COUNTS(1, 12), 1);  // the pair 10 apart: class 11
  EXPECT_EQ(kept::COUNTS(1, 13), 0);
  EXPECT_EQ(l[2].substr(0, 4), "   0");
  EXPECT_EQ(l[2].substr(4 + 12 * 7), "    0.0");
  EXPECT_EQ(l[3].substr(2 + 12 * 7), "      0");
  EXPECT_EQ(l.back(), " Angles: 157  135  112  90  68  45  22  0");
}

TEST(PolarVariogram, HeadingsAndPageTitles) {
  std::vector<double> xy = {0, 0, 1, 0, 0, 1, 2, 2}, v = {1, -1, 0.5, 2};
  hardcopy_only();
  std::string out = run(xy, 2, v, 4, 3, true, "Residuals");
  EXPECT_TRUE(page_has("Variogram of Residuals in Section  3")) << out;
  // The distance the twelve classes cover, 12 / scale, as a 32-bit real:
  // a span of 2 gives 2.00.
  EXPECT_TRUE(page_has("  2.00"));
  hardcopy_only();
  std::string name = "plot";
  name.resize(48, ' ');
  out = run(xy, 2, v, 4, -5, true, name);
  EXPECT_EQ(lines(out)[1], " Spatial variogram for " + name);
  EXPECT_TRUE(page_has("Variogram of plot predictors"));
  kv::kit::testing::reset();
}

TEST(PolarVariogram, NoSpreadIsSaid) {
  // Points all at one place: no classes at all.
  std::vector<double> xy = {2, 3, 2, 3, 2, 3}, v = {1, 2, 3};
  EXPECT_EQ(run(xy, 2, v, 4), "\n Spatial variogram for section   1\n"
                              " The point coordinates have no spread: no variogram is formed.\n");
  // Values all 0: the tables print zeros, the plot is left out.
  std::vector<double> x = {0, 1, 2}, z = {0, 0, 0};
  const auto l = lines(run(x, 1, z, 4));
  EXPECT_EQ(l[2].substr(0, 11), "   0    0.0");
  EXPECT_EQ(l[4], " The values have no spread: no plot is drawn.");
}
