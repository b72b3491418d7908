// The spatial diagnostics of a grid: plot names, the early ends (too few
// cells, no spread), the first and final outlier lists with their three
// thresholds (the scale, the mean absolute residual when the scale is 1,
// per column on long narrow grids), the autocorrelations and means against
// direct sums over the grid, the map layouts (by rows with the lags beside
// it, newspaper, one column) and the autocorrelation block.
#include "graphics/auto2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"
#include "support/capture.h"
#include "support/workfolder.h"

namespace units = kv::units;
using kv::ffmt::F;

namespace {

constexpr double kMiss = kv::kMissing;

struct Out {
  std::string res, listing, screen;
  double sigma = 0;
  std::vector<std::string> lines() const {
    std::vector<std::string> l;
    std::istringstream in(res);
    for (std::string s; std::getline(in, s);) l.push_back(s);
    return l;
  }
};

Out run(std::vector<double>& e, int32_t nr, int32_t nc, double variance, int32_t nedf, int32_t section = 1) {
  kvtest::Capture cap{units::kRes, units::kListing, units::kScreen};
  kv::graphics::Auto2dArgs a;
  a.section = section;
  a.resid = kv::RealView(e.data(), int64_t(e.size()));
  a.variance = &variance;
  a.nr = nr;
  a.nc = nc;
  a.nedf = nedf;
  a.label = "Residuals";
  auto2d(a);
  return Out{cap.take(units::kRes), cap.take(units::kListing), cap.take(units::kScreen), variance};
}

// A small pattern: |e| at most 0.3, no two neighbours alike.
std::vector<double> pattern(int32_t nr, int32_t nc) {
  std::vector<double> e(size_t(nr * nc));
  for (int32_t i = 1; i <= nr; ++i)
    for (int32_t j = 1; j <= nc; ++j) e[size_t((i - 1) * nc + j - 1)] = 0.1 * ((3 * i + 7 * j) % 7 - 3);
  return e;
}

size_t occurrences(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// The lag sums written out over all pairs of cells (i, j) and (i', j')
// with i' = i - p and j' = j - q (plus), or i' = i - p and j' = j + q
// (minus: the pair taken in the other column direction).
double lag_sum(const std::vector<double>& e, int32_t nr, int32_t nc, int32_t p, int32_t q, bool plus, double m) {
  double s = 0;
  for (int32_t a = 0; a < nr * nc; ++a)
    for (int32_t b = 0; b < nr * nc; ++b) {
      const int32_t i = a / nc + 1, j = a % nc + 1, i2 = b / nc + 1, j2 = b % nc + 1;
      if (i - i2 != p || (plus ? j - j2 : j2 - j) != q) continue;
      if (e[size_t(a)] == kMiss || e[size_t(b)] == kMiss) continue;
      s += (e[size_t(a)] - m) * (e[size_t(b)] - m);
    }
  return s;
}

}  // namespace

TEST(Auto2d, PlotNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {1, "Sn__1   "}, {12, "Sn_12   "}, {123, "Sn123   "}, {0, "Sn__1   "}, {12345, "Sn345   "}};
  for (const auto& [s, name] : cases) EXPECT_EQ(kv::graphics::section_plot_name(s), name) << s;
}

TEST(Auto2d, TooFewCellsGiveTheHeadingOnly) {
  std::vector<double> e = {1, 2, 3};
  const Out o = run(e, 1, 3, 6.25, 10);
  EXPECT_EQ(o.res, "\n Spatial diagnostic statistics of Residuals                   1    3\n");
  EXPECT_EQ(o.sigma, 2.5);
}

TEST(Auto2d, AutocorrelationsAndMeansEqualDirectSums) {
  const int32_t nr = 7, nc = 9;
  std::vector<double> e(size_t(nr * nc));
  for (size_t k = 0; k < e.size(); ++k) e[k] = std::sin(1.7 * double(k)) + 0.3 * double(k % 4);
  e[10] = kMiss;
  const kv::graphics::Autocorrelations A = kv::graphics::grid_autocorrelations(
      kv::RealView(e.data(), int64_t(e.size())), nr, nc, 12, kMiss);
  double m = 0;
  int n = 0;
  for (double v : e)
    if (v != kMiss) m += v, ++n;
  m /= n;
  EXPECT_NEAR(A.mean, m, 1e-14);
  ASSERT_EQ(A.L1, 3);  // max(7 / 3, 3), 12 / 2, 7
  ASSERT_EQ(A.L2, 3);  // max(9 / 3, 3), 10, 9
  const double c0 = lag_sum(e, nr, nc, 0, 0, true, m);
  for (int32_t p = 0; p < A.L1; ++p)
    for (int32_t q = 0; q < A.L2; ++q) {
      EXPECT_NEAR(A(A.L1 + p, q + 1), lag_sum(e, nr, nc, p, q, true, m) / c0, 1e-12) << p << "," << q;
      EXPECT_NEAR(A(A.L1 - p, q + 1), lag_sum(e, nr, nc, p, q, false, m) / c0, 1e-12) << p << "," << q;
    }
  // The printed block (the 9-column map leaves room beside it only for
  // 7 x 5 + 9 = 44 <= 76: the lags stand beside the first three map lines).
  const Out o = run(e, nr, nc, 1.0, 50);
  const auto l = o.lines();
  const auto map = std::find(l.begin(), l.end(), "  Residual Plot   and    Autocorrelations");
  ASSERT_NE(map, l.end()) << o.res;
  for (int32_t q = 1; q <= 3; ++q) {
    std::string want = kv::ffmt::I(q, 4);
    for (int32_t r = 1; r <= 2 * A.L1 - 1; ++r) want += F(A(r, q), 7, 3);
    EXPECT_EQ(map[1 + q].substr(3 + 9 + 1), want) << q;
  }
  EXPECT_EQ(map[1 + 4].size(), size_t(3 + 9 + 1)) << "no lags beside map line 4";
}

TEST(Auto2d, OutlierListedInBothPassesAndOnTheScreen) {
  // sigma = 2: a residual of 9.2 is 4.6 sigma, above 4.5 and 3.3.
  std::vector<double> e = pattern(6, 8);
  e[size_t(1 * 8 + 2)] = 9.2;  // row 2, column 3
  const std::string record = " Residual [section  1, column 3 (of 8), row 2 (of 6)] is  4.60 SD";
  Out o = run(e, 6, 8, 4.0, 40);
  EXPECT_EQ(occurrences(o.res, record + "\n"), 2u) << o.res;
  EXPECT_EQ(o.listing, record + "\n");
  EXPECT_EQ(o.screen, record + "\n");
  // With nr + nc above the residual degrees of freedom only the final pass lists it.
  o = run(e, 6, 8, 4.0, 13);
  EXPECT_EQ(occurrences(o.res, record + "\n"), 1u) << o.res;
}

TEST(Auto2d, FinalThresholds) {
  struct Case {
    const char* what;
    int32_t nr, nc;
    double variance;
    int32_t row, col;
    double big;
  };
  // sigma = 1: T = 3.3 x mean |e|; 10 columns by 40 rows: T = 4.125 x the
  // column's mean |e|, where the scale alone (sigma = 5) would list nothing.
  const Case cases[] = {{"scale 1", 5, 5, 1.0, 3, 4, 4.0}, {"per column", 40, 10, 25.0, 17, 3, 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> e(size_t(c.nr * c.nc));
    for (size_t k = 0; k < e.size(); ++k) e[k] = k % 2 ? 0.1 : -0.1;
    e[size_t((c.row - 1) * c.nc + c.col - 1)] = c.big;
    double T = 0;
    if (c.variance == 1.0) {
      double s = 0;
      for (double v : e) s += std::fabs(v);
      T = double(3.3f) * s / double(e.size());
    } else {
      double s = 0;
      for (int32_t i = 1; i <= c.nr; ++i) s += std::fabs(e[size_t((i - 1) * c.nc + c.col - 1)]);
      T = 4.125 * s / c.nr;
    }
    const std::string record = " Residual [section  1, column " + std::to_string(c.col) + " (of " +
                               std::to_string(c.nc) + "), row " + std::to_string(c.row) + " (of " +
                               std::to_string(c.nr) + ")] is" + F(double(3.3f) * c.big / T, 6, 2) + " SD";
    const Out o = run(e, c.nr, c.nc, c.variance, 0);
    EXPECT_EQ(o.listing, record + "\n");
    EXPECT_EQ(occurrences(o.res, " Residual ["), 1u) << o.res;
  }
  // The single-precision 3.3 (3.2999999523): a residual of 3.29999997
  // sigma stands above the threshold.
  {
    std::vector<double> e = pattern(6, 8);
    e[5] = 2 * 3.29999997;
    const Out o = run(e, 6, 8, 4.0, 0);
    EXPECT_EQ(o.listing, " Residual [section  1, column 6 (of 8), row 1 (of 6)] is  3.30 SD\n");
  }
  // Two outliers: the count on the listing and screen, the test value on .res.
  std::vector<double> e = pattern(6, 8);
  e[3] = 9.0;
  e[20] = -9.0;
  const Out o = run(e, 6, 8, 4.0, 0, 12);
  EXPECT_EQ(o.listing, "         2 possible outliers: in section  12 (see .res file)\n");
  EXPECT_EQ(o.screen, o.listing);
  EXPECT_NE(o.res.find("2 possible outliers in section 12: test value 6.59999990463\n"), std::string::npos) << o.res;
}

// The standard error beside the map legend is sqrt(1/nedf) in single
// precision: at nedf = 160000 the double 0.0025 would print 0.003.
TEST(Auto2d, MapStandardErrorInSinglePrecision) {
  ASSERT_EQ(F(std::sqrt(1.0 / 160000), 8, 3), "   0.003");
  std::vector<double> e = pattern(3, 4);
  const Out o = run(e, 3, 4, 1.0, 160000);
  EXPECT_NE(o.res.find("   <LOo- +xXH>             [se   0.002]\n"), std::string::npos) << o.res;
}

TEST(Auto2d, MapLayouts) {
  // 3 x 40: five autocorrelation rows beside a map 40 wide, lags 0 to 2.
  {
    std::vector<double> e = pattern(3, 40);
    const Out o = run(e, 3, 40, 0.04, 100);
    const auto l = o.lines();
    const auto head = std::find(l.begin(), l.end(), "  Residual Plot   and    Autocorrelations");
    ASSERT_NE(head, l.end());
    EXPECT_EQ(head[1], "   <LOo- +xXH>             [se   0.100]");
    for (int k = 2; k <= 4; ++k) {
      EXPECT_EQ(head[k].size(), size_t(2 + 1 + 40 + 1 + 4 + 35)) << k;
      EXPECT_EQ(head[k].substr(44, 4), kv::ffmt::I(k - 1, 4));
    }
    EXPECT_EQ(head[5], "");
    EXPECT_EQ(head[6].substr(0, 36), "   Residuals [Percentage of sigma = ");
  }
  // 80 x 12: newspaper layout, five segments of 12 to a line, 16 lines;
  // then six lag rows each way as a block of four records.
  {
    std::vector<double> e(80 * 12);
    for (size_t k = 0; k < e.size(); ++k) e[k] = 0.5 * std::sin(double(k)) + (k / 12 == 16 ? 0.6 : 0.0);
    const Out o = run(e, 80, 12, 0.25, 200);
    const auto l = o.lines();
    const auto head = std::find(l.begin(), l.end(), "  Residual Plot   and    Autocorrelations");
    ASSERT_NE(head, l.end());
    // Line 1 shows rows 1, 17, 33, 49, 65: the map symbol of a residual by
    // its half-sigma band (sigma 0.5).
    auto symbol = [](double e) {
      const char* bands = "<LOo- +xXH>";
      int k = 1;
      for (double edge = -2.25; k < 11 && e >= edge * 0.5; edge += 0.5) ++k;
      return bands[k - 1];
    };
    std::string want = "  |";
    for (int row : {1, 17, 33, 49, 65}) {
      if (row > 1) want += '|';
      for (int j = 1; j <= 12; ++j) want += symbol(e[size_t((row - 1) * 12 + j - 1)]);
    }
    EXPECT_EQ(head[2], want + "|");
    EXPECT_EQ(head[17].substr(0, 3), "  |");
    EXPECT_EQ(head[17].size(), size_t(3 + 5 * 12 + 4 + 1)) << "line 16: rows 16, 32, 48, 64, 80";
    for (int q = 1; q <= 4; ++q) EXPECT_EQ(head[17 + q].size(), size_t(4 + 11 * 6)) << q;
    EXPECT_EQ(head[22], "");
  }
}

TEST(Auto2d, SingleRowsAndColumnsAndFlatFields) {
  // nr = 1 (one autocorrelation row) and nc = 1 (one column lag): no means,
  // no first pass, the block is a single record.
  for (bool row : {true, false}) {
    std::vector<double> e(80);
    for (size_t k = 0; k < e.size(); ++k) e[k] = std::cos(0.9 * double(k)) + (k == 40 ? 12.0 : 0.0);
    const Out o = run(e, row ? 1 : 80, row ? 80 : 1, 1.0, 200);
    const auto l = o.lines();
    const auto pct = std::find_if(l.begin(), l.end(), [](const std::string& s) {
      return s.rfind("   Residuals [Percentage", 0) == 0;
    });
    ASSERT_NE(pct, l.end()) << o.res;
    const std::string block = pct[-2];
    EXPECT_EQ(block.substr(0, 4), "   1") << row;
    EXPECT_EQ(block.size(), size_t(4 + (row ? 10 : 11) * 6)) << row;
    EXPECT_EQ(pct[-3].substr(0, 3), "  |") << row;
    EXPECT_EQ(occurrences(o.res, " Residual [section"), 1u) << row << o.res;  // the final pass only
  }
  // All residuals equal: heading, variogram and first pass only.
  std::vector<double> e(30, 0.7);
  const Out o = run(e, 5, 6, 1.0, 50);
  EXPECT_NE(o.res.find(" Abbreviated Variogram of Residuals;"), std::string::npos);
  EXPECT_EQ(o.res.find("Residual Plot"), std::string::npos) << o.res;
  EXPECT_EQ(o.res.find("Percentage"), std::string::npos);
  EXPECT_EQ(o.listing, "");
}

// Under hardcopy-only graphics the row and column plot needs fewer than 1000
// cells, the field plot fewer than 10000; the variogram is drawn for both.
TEST(Auto2d, PlotsByGridSize) {
  struct Case {
    int32_t nr, nc;
    bool rc, field;
  };
  const Case cases[] = {{30, 33, true, true}, {40, 25, false, true}, {100, 100, false, false}};
  kvtest::Capture screen{units::kScreen};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nr) + " x " + std::to_string(c.nc));
    kvtest::WorkFolder wf;
    kv::kit::testing::reset();
    kv::graphics::reset_page_notices();
    alphacommon::gphext = std::string("pglps pl3pl4pl5bmppicdxfcgmwpmwmfhgl") + std::string(24, ' ') + "pngeps  ";
    alphacommon::ylabel = "trial";
    facode::grstate = -1;
    facode::gphdrvr = -1;
    facode::onlyhard = 1;
    facode::gphsel = 15;
    bool graphics = true;
    plotio(graphics);
    std::vector<double> e(size_t(c.nr * c.nc));
    for (size_t k = 0; k < e.size(); ++k) e[k] = std::sin(0.3 * double(k)) + 0.01 * double(k % 17);
    double variance = 1.0;
    kvtest::Capture cap{units::kRes, units::kListing};
    kv::graphics::Auto2dArgs a;
    a.resid = kv::RealView(e.data(), int64_t(e.size()));
    a.variance = &variance;
    a.nr = c.nr;
    a.nc = c.nc;
    a.nedf = 20000;
    a.graphics = &graphics;
    a.label = "Residuals";
    auto2d(a);
    EXPECT_TRUE(std::filesystem::exists("trial_V__1.eps"));
    EXPECT_EQ(std::filesystem::exists("trial_R__1.eps"), c.rc);
    EXPECT_EQ(std::filesystem::exists("trial_S__1.eps"), c.field);
  }
  kv::kit::testing::reset();
}

// A long field: the variogram's tables (2 x 3 x 6001 words) are its own,
// not a part of a caller's store of unchecked size.
TEST(Auto2d, LongFieldVariogramInItsOwnStorage) {
  std::vector<double> e(3 * 3000);
  for (size_t k = 0; k < e.size(); ++k) e[k] = std::sin(0.37 * double(k)) + 0.001 * double(k % 101);
  const Out o = run(e, 3, 3000, 1.0, 0);
  const auto l = o.lines();
  const auto at = std::find(l.begin(), l.end(), " Abbreviated Variogram of Residuals;");
  ASSERT_NE(at, l.end());
  // Row classes 1 and 2 by column classes 1 to 20: every cell but the
  // point with itself has pairs enough for a symbol.
  for (int r = 0; r <= 1; ++r) {
    const std::string& row = at[size_t(2 + r)];
    EXPECT_EQ(row.substr(0, 8), " Lag  " + std::to_string(r) + " ");
    EXPECT_EQ(row.substr(8, 20).find_first_of(r == 0 ? " " : "* "), std::string::npos) << row;
    EXPECT_EQ(row[28], ' ') << row;
  }
  EXPECT_EQ(at[2][8], '*');
  EXPECT_EQ(at[4].substr(0, 8), " Legend:");
}
