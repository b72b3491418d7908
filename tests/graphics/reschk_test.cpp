// The residual check on small fixtures: the text plot worked out by hand
// (digits, "*" for ten or more, the zero line), the scale and the two
// slopes against least-squares fits computed here by centred sums, the
// slope tables and notice, the large-residual list with its extra lines,
// the plot names by section, and where each line goes.
#include "graphics/reschk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/facode.h"
#include "foundation/kvconst.h"
#include "graphics/kit/kit.h"
#include "support/capture.h"

namespace units = kv::units;

namespace {

constexpr double kMiss = kv::kMissing;

// Residuals and fitted values, trait fastest.
struct Fixture {
  int32_t traits = 1, records = 0;
  std::vector<double> r, f, e1, e2;
  void add(std::vector<double> rr, std::vector<double> ff) {
    r.insert(r.end(), rr.begin(), rr.end());
    f.insert(f.end(), ff.begin(), ff.end());
    e1.insert(e1.end(), rr.size(), 0.0);
    e2.insert(e2.end(), rr.size(), 0.0);
    ++records;
  }
};

struct Out {
  std::string res, listing, screen;
};

kv::RealView view(std::vector<double>& v) { return kv::RealView(v.data(), static_cast<int64_t>(v.size())); }

Out check(Fixture& x, int32_t section, bool list = true, bool testmode = false, int32_t level = 0) {
  kvtest::Capture cap{units::kRes, units::kListing, units::kScreen};
  std::vector<double> work(static_cast<size_t>(1700 + x.traits), -7.0);
  reschk(section, view(x.r), view(x.e1), view(x.e2), view(x.f), x.records, x.traits, view(work), units::kRes, false,
         list, kMiss, testmode, level);
  return {cap.take(units::kRes), cap.take(units::kListing), cap.take(units::kScreen)};
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < s.size()) {
    const size_t e = s.find('\n', p);
    out.push_back(s.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// A plot line: background by kind, then marks at 1-based columns.
std::string plot_line(char kind, std::vector<std::pair<int, char>> marks = {}) {
  std::string l = kind == '-' ? std::string(60, '-') : "." + std::string(58, ' ') + ".";
  for (auto [c, ch] : marks) l[static_cast<size_t>(c - 1)] = ch;
  return "     " + l;
}

bool has_line(const std::string& text, const std::string& prefix) {
  for (const auto& l : lines_of(text))
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// Least-squares slope by centred sums.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= static_cast<double>(x.size());
  my /= static_cast<double>(y.size());
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
  return sxy / sxx;
}

}  // namespace

// Ten residuals 1 at fitted 1 (row 24, column 1), nine -1 at fitted 3 (row
// 0, column 60), one 0 at fitted 2 (row int(12.495) = 12, column
// int(29.995) + 1 = 30).  The zero line: 25 - nint(12.5) = 12, the line
// holding row 12.  Scale 19/19/0.8 = 1.25, nothing beyond 3.7 scales; all
// |r| are 1, so ln|r| is 0 and the first slope 0: no slope report.
TEST(Reschk, TextPlotDigitsStarAndZeroLine) {
  Fixture x;
  for (int i = 0; i < 10; ++i) x.add({1}, {1});
  for (int i = 0; i < 9; ++i) x.add({-1}, {3});
  x.add({0}, {2});
  const Out out = check(x, 7);
  std::vector<std::string> expected = {
      "", " Plot of Residuals [   -1.0000    1.0000] vs Fitted values [    1.0000    3.0000] _RvE_7",
      plot_line('-', {{1, '*'}})};
  for (int k = 1; k <= 11; ++k) expected.push_back(plot_line('.'));
  expected.push_back(plot_line('-', {{30, '1'}}));
  for (int k = 13; k <= 23; ++k) expected.push_back(plot_line('.'));
  expected.push_back(plot_line('-', {{60, '9'}}));
  const auto got = lines_of(out.res);
  ASSERT_GT(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(out.res.find("SLOPES"), std::string::npos);
  EXPECT_EQ(out.res.find("STND RES"), std::string::npos);
  EXPECT_TRUE(has_line(out.res, " Histogram of RvE_7_A: MaxFreq"));
  EXPECT_EQ(out.listing, "");
  EXPECT_EQ(out.screen, "");
}

TEST(Reschk, PlotNamesBySection) {
  const std::pair<int32_t, const char*> cases[] = {{0, "_RvE"}, {7, "_RvE_7"}, {12, "_RvE12"}, {123, "RvE123"},
                                                   {1234, "RvE234"}};
  for (auto [section, name] : cases) {
    Fixture x;
    for (int i = 1; i <= 12; ++i) x.add({i % 3 - 1.0}, {1.0 * i});
    check(x, section);
    EXPECT_EQ(kv::graphics::kept::SITE.trimmed(), name) << section;
  }
}

// Trait 1: all residuals 0 at fitted 11..31; trait 2: residuals +-0.1 at
// fitted i - 3, with 5 at record 2 (fitted -1) and at record 21 (fitted
// 18).  Trait 1's ranges widen to +-1e-5, its zero line (25 - nint(12.5)
// = line 12) holds every point, its scale is 1.  Trait 2's scale is
// (19 x 0.1 + 10) / 21 / 0.8 = 0.708333, so 5 is 7.06 scales; record 2 is
// left out for its fitted value.  Neither trait has slopes (no non-zero
// residual; a fitted value not above 0).
TEST(Reschk, TwoTraitsLargeResidualsAndSkippedRecords) {
  Fixture x;
  x.traits = 2;
  for (int i = 1; i <= 21; ++i) {
    const double r2 = (i == 2 || i == 21) ? 5.0 : (i % 2 ? -0.1 : 0.1);
    x.add({0, r2}, {10.0 + i, i - 3.0});
  }
  x.e1[41] = 1.5, x.e1[40] = 2.5;
  x.e2[40] = 3.0, x.e2[41] = -4.0;
  const std::string stnd = " STND RES     21   31.000          0.00      7.06";
  const std::string count = "       1 possible outliers in Section 3: see .res file\n";
  const Out out = check(x, 3, true, true, 3);
  const auto got = lines_of(out.res);
  // Two plots; the first trait's zero line holds its 21 points.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind(" Plot of", 0) == 0; }),
            2);
  ASSERT_GE(got.size(), 27u);
  EXPECT_EQ(got[1].substr(0, 41), " Plot of Residuals [   -0.0000    0.0000]");
  EXPECT_EQ(std::count(got[14].begin(), got[14].end(), '1'), 21) << got[14];
  EXPECT_EQ(out.res.find("SLOPES"), std::string::npos);
  // The list, with the extra lines of test mode at level 3.
  const std::vector<std::string> tail = {stnd,
                                         " STND RES     21   31.000          2.50      1.50",
                                         " STND RES     21   31.000          3.00     -4.00",
                                         " The preceding lines report the data record number,",
                                         "     a data value to help identify the record, and,",
                                         "     the scaled (by an approximate standard deviation) residual."};
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(tail.size()), got.end()), tail);
  EXPECT_EQ(out.listing, count);
  EXPECT_EQ(out.screen, count);
  // Level 2: no extra lines.
  const Out two = check(x, 3, true, true, 2);
  EXPECT_NE(two.res.find(stnd + "\n The preceding"), std::string::npos);
  // Without the list: nothing about large residuals anywhere.
  const Out quiet = check(x, 3, false);
  EXPECT_EQ(quiet.res.find("STND RES"), std::string::npos);
  EXPECT_EQ(quiet.res.find("preceding"), std::string::npos);
  EXPECT_EQ(quiet.listing, "");
  EXPECT_EQ(quiet.screen, "");
}

// |r| = sqrt(f) for f = 1..40: ln|r| = 0.5 ln f, and in every region the
// root mean square is the square root of the mean fitted value, so both
// slopes are 0.5; the first above 0.4 sends its table to the listing and
// the notice to the residual file.
TEST(Reschk, SteepSlopeReportedWithNotice) {
  Fixture x;
  for (int i = 1; i <= 40; ++i) x.add({(i % 2 ? -1 : 1) * std::sqrt(i)}, {1.0 * i});
  const Out out = check(x, 1);
  const std::string t1 = " SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section   1\n   0.50\n";
  const std::string t2 = " SLOPES FOR LOG(SDi) on LOG(PVBari) for Section   1\n   0.50\n";
  const std::string notice =
      " Notice: The second [set of] slope[s] are derived after splitting\n"
      "         the X (PV) space into 8 regions and regressing the\n"
      "         log(StandardDeviation within region) against log(Mean PV in region)\n"
      "         One-slope is a suggested power transformation to remove any dependence\n"
      "         of variance on mean: i.e. 0==> OK, 0.5 ==> SQRT, 1.0 ==> log.\n"
      "         Transformation will not reduce the slope if the heterogeneity\n"
      "         is not mean dependent.\n";
  EXPECT_NE(out.res.find(t1 + t2 + notice), std::string::npos) << out.res;
  EXPECT_EQ(out.listing, t1);
}

// Ten traits fill the line of slopes, and the layout's next new line is
// still written: an empty line ends each table.
TEST(Reschk, TenTraitsFillTheSlopeLine) {
  Fixture x;
  x.traits = 10;
  for (int i = 1; i <= 40; ++i) {
    std::vector<double> r(10, (i % 2 ? -1 : 1) * std::sqrt(i)), f(10, 1.0 * i);
    x.add(r, f);
  }
  const Out out = check(x, 2);
  std::string row;
  for (int k = 0; k < 10; ++k) row += "   0.50";
  EXPECT_NE(out.res.find(" SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section   2\n" + row + "\n\n SLOPES FOR LOG(SDi)"),
            std::string::npos);
}

// Scale and slopes against fits worked here: noisy |r| against f, with a
// zero and a missing residual that take no part.
TEST(Reschk, ScaleAndSlopesMatchIndependentFits) {
  std::vector<double> r, f;
  for (int i = 1; i <= 30; ++i) {
    f.push_back(2 + 0.5 * i);
    r.push_back((i % 2 ? -1 : 1) * std::pow(f.back(), 0.7) * (1 + 0.2 * ((i * 7) % 5)));
  }
  r[4] = 0;
  r[9] = kMiss;
  const double fmin = 2.5, fmax = 17;
  double sabs = 0;
  std::vector<double> lx, ly;
  std::vector<double> cnt(9, 0), sf(9, 0), s2(9, 0);
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] == 0 || r[i] == kMiss) continue;
    sabs += std::fabs(r[i]);
    lx.push_back(std::log(f[i]));
    ly.push_back(std::log(std::fabs(r[i])));
    const int g = std::clamp(static_cast<int>(10 * (f[i] - fmin) / (fmax - fmin)), 1, 8);
    cnt[g] += 1, sf[g] += f[i], s2[g] += r[i] * r[i];
  }
  std::vector<double> rx, ry;
  for (int g = 1; g <= 8; ++g)
    if (cnt[g] > 1) rx.push_back(std::log(sf[g] / cnt[g])), ry.push_back(0.5 * std::log(s2[g] / cnt[g]));
  ASSERT_GT(rx.size(), 2u);
  std::vector<double> work(1700, 0);
  bool flagged = false;
  const auto c = kv::graphics::scale_and_slopes(view(r), view(f), 1, 1, 30, fmin, fmax, 1e-37, view(work), flagged);
  EXPECT_NEAR(c.scale, sabs / static_cast<double>(lx.size()) / 0.8, 1e-12);
  EXPECT_NEAR(c.b1, slope(lx, ly), 1e-12);
  EXPECT_NEAR(c.b2, slope(rx, ry), 1e-12);
  EXPECT_TRUE(flagged);  // about 0.7
  // A fitted value not above 0: scale only.
  flagged = false;
  const auto z = kv::graphics::scale_and_slopes(view(r), view(f), 1, 1, 30, -0.1, fmax, 1e-37, view(work), flagged);
  EXPECT_NEAR(z.scale, c.scale, 1e-15);
  EXPECT_EQ(z.b1, 0.0);
  EXPECT_EQ(z.b2, 0.0);
  EXPECT_FALSE(flagged);
}

// Records in two regions only: no second slope, and a first slope below
// 0.2 is dropped, one above it kept.
TEST(Reschk, TwoRegionsGiveNoSecondSlope) {
  const std::pair<double, double> cases[] = {{1.2, 0.0}, {10.0, 1.0}};  // |r| at f = 10; first slope kept
  for (auto [high, kept] : cases) {
    std::vector<double> r, f;
    for (int i = 0; i < 12; ++i) {
      const bool top = i >= 6;
      f.push_back(top ? 10 : 1);
      r.push_back((i % 2 ? -1 : 1) * (top ? high : (high == 1.2 ? 1.1 : 1.0)));
    }
    std::vector<double> work(1700, 0);
    bool flagged = false;
    const auto c = kv::graphics::scale_and_slopes(view(r), view(f), 1, 1, 12, 1, 10, 1e-37, view(work), flagged);
    EXPECT_NEAR(c.b1, kept, 1e-12) << high;
    EXPECT_EQ(c.b2, 0.0);
  }
}

TEST(Reschk, GraphicsDrawResidualsAgainstFitted) {
  kvtest::Capture cap{units::kRes, units::kScreen};
  kv::kit::testing::reset();
  kv::kit::initialise();
  kv::kit::open_main(128);
  facode::onlyhard = 1;
  facode::grstate = 0;
  facode::gphsel = 9;  // no histogram page
  Fixture x;
  for (int i = 1; i <= 12; ++i) x.add({i % 3 - 1.0}, {1.0 * i});
  std::vector<double> work(1701, 0);
  reschk(7, view(x.r), view(x.e1), view(x.e2), view(x.f), x.records, 1, view(work), units::kRes, true, true, kMiss,
         false, 0);
  const auto& page = kv::kit::testing::last_page();
  ASSERT_FALSE(page.empty());
  EXPECT_NE(page.front().text.find("Residuals vs Fitted values _RvE_7"), std::string::npos) << page.front().text;
}

// A trait whose fitted values pass 1e10 gets no plot and no scale of its
// own: it keeps scale 1 and slopes 0 and takes no part in the large-residual
// test, however large its residuals; a record listed for the other trait
// shows its residual over 1.  Trait 2: +-0.1 with 2 at record 12, scale
// (11 x 0.1 + 2) / 12 / 0.8 = 0.322917, so 2 is 6.19 scales.
TEST(Reschk, SkippedTraitKeepsScaleOneAndIsNotTested) {
  Fixture x;
  x.traits = 2;
  for (int i = 1; i <= 12; ++i) x.add({i == 3 ? 50.0 : 0.5, i == 12 ? 2.0 : (i % 2 ? -0.1 : 0.1)}, {2e10, 1.0 * i});
  const Out out = check(x, 1);
  const auto got = lines_of(out.res);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind(" Plot of", 0) == 0; }),
            1);
  EXPECT_EQ(out.res.find(" STND RES      3"), std::string::npos);
  EXPECT_TRUE(has_line(out.res, " STND RES     12  0.20000E+11      0.50      6.19")) << out.res;
  EXPECT_EQ(out.listing, "       1 possible outliers in Section 1: see .res file\n");
}
