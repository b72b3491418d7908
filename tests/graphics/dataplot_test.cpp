// Data plots drawn from a record store of the test's own, in hardcopy-only
// mode without files: the panel layout, the circles at the places the
// layout formulas give, the raster above 2000 points, the frequency polygon,
// the trait profiles, the names line, the notices, and the text copy in the
// residual file.
#include "graphics/dataplot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/kvconst.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"
#include "support/capture.h"

namespace kit = kv::kit;

namespace {

std::vector<std::vector<double>> g_records;  // fields 1.. of each record

void test_store(kv::RealView, kv::IntView, kv::RealView buffer, int32_t n) {
  ASSERT_LT(n, 0);
  const auto& r = g_records.at(static_cast<size_t>(-n - 1));
  for (size_t f = 0; f < r.size(); ++f) buffer(static_cast<int64_t>(f + 1)) = r[f];
}

constexpr double kMiss = kv::kMissing;

// A run in hardcopy-only mode with graphics on and no files written.
void start(int32_t ntrt = 1) {
  kit::testing::reset();
  kv::graphics::reset_page_notices();
  kit::initialise();
  kit::open_main(128);
  facode::onlyhard = 1;
  facode::grstate = 0;
  facode::ntrt = ntrt;
  alphacommon::title = "Data plot trial   more of the title";
  const char* names[] = {"yield", "height", "weight", "block", "variety"};
  for (int f = 1; f <= 5; ++f) alphacommon::factor(f) = names[f - 1];
  kv::graphics::record_store = &test_store;
}

// Draws plot 1 of the records with fields 1..5.
void draw(int32_t ix, int32_t iy, int32_t ig, int32_t ij) {
  aidplt(kv::RealView(), kv::IntView(), smllcm::dvec.view(), 5, static_cast<int32_t>(g_records.size()), ix, iy, ig,
         ij, 1, kMiss);
}

std::vector<kit::Prim> of_kind(kit::PrimKind k, int32_t ltype = -1) {
  std::vector<kit::Prim> out;
  for (const kit::Prim& p : kit::testing::last_page())
    if (p.kind == k && (ltype < 0 || p.ltype == ltype)) out.push_back(p);
  return out;
}

std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (const kit::Prim& p : of_kind(kit::PrimKind::text)) out.push_back(p.text);
  return out;
}

}  // namespace

TEST(Aidplt, GroupsGivePanelsAndCirclesAtTheirPlaces) {
  kvtest::Capture cap{kv::units::kRes, kv::units::kListing, kv::units::kScreen};
  start();
  // x in field 4, y in field 1, groups 1 to 5 in field 5.
  g_records.clear();
  for (int i = 0; i < 10; ++i) g_records.push_back({1.0 + i * i % 7, 0, 0, 2.0 * i, 1.0 + i % 5});  // y 1 to 5
  draw(4, 1, 5, 0);
  // Five groups: 3 columns, 2 rows; units from the layout.
  const auto t = texts();
  for (const char* n : {"  1", "  2", "  3", "  4", "  5"})
    EXPECT_NE(std::find(t.begin(), t.end(), n), t.end()) << n;
  EXPECT_EQ(std::find(t.begin(), t.end(), "  6"), t.end());
  // Borders: one between the rows, two between the columns.
  EXPECT_EQ(of_kind(kit::PrimKind::line, 0).size(), 3u);
  const auto circles = of_kind(kit::PrimKind::circle);
  ASSERT_EQ(circles.size(), 10u);
  const float xmin = 0, xmax = 18, ymin = 1, ymax = 5;
  const float W = 1.1f * (xmax - xmin), M = 1.1f * (ymax - ymin);
  for (size_t i = 0; i < 10; ++i) {
    const int p = static_cast<int>(i % 5);
    const float x = 2.0f * i, y = 1.0f + i * i % 7;
    EXPECT_FLOAT_EQ(circles[i].ux1, p % 3 + 0.05f + (x - xmin) / W) << i;
    EXPECT_FLOAT_EQ(circles[i].uy1, p / 3 + 0.05f + (y - ymin) / M) << i;
    EXPECT_FLOAT_EQ(circles[i].ur, 0.0033f * 3);
    // Page coordinates from units (-0.05, -0.05) to (3.05, 2.2).
    EXPECT_NEAR(circles[i].x1, (circles[i].ux1 + 0.05) / 3.1, 1e-6);
    EXPECT_NEAR(circles[i].y1, (circles[i].uy1 + 0.05) / 2.25, 1e-6);
  }
}

TEST(Aidplt, RasterAbove2000Points) {
  kvtest::Capture cap{kv::units::kRes, kv::units::kListing, kv::units::kScreen};
  for (int n : {2000, 2001}) {
    start();
    g_records.clear();
    for (int i = 0; i < n; ++i) g_records.push_back({static_cast<double>(i % 13), 0, 0, i % 20 + 0.0, 1});
    draw(4, 1, 0, 0);
    std::set<std::pair<int, int>> cells;
    const float W = 1.1f * 19, M = 1.1f * 12;
    for (const auto& r : g_records)
      cells.emplace(static_cast<int>(319.0f * (static_cast<float>(r[3]) / W)),
                    static_cast<int>(223.0f * (static_cast<float>(r[0]) / M)));
    const auto circles = of_kind(kit::PrimKind::circle);
    if (n == 2000) {
      EXPECT_EQ(circles.size(), 2000u);
    } else {
      EXPECT_EQ(circles.size(), cells.size());
      EXPECT_LE(cells.size(), 260u);  // 20 x 13 distinct points at most
      EXPECT_FLOAT_EQ(circles[0].ur, 0.0022f);
    }
  }
}

TEST(Aidplt, OnlyXGivesAFrequencyPolygon) {
  kvtest::Capture cap{kv::units::kRes, kv::units::kListing, kv::units::kScreen};
  for (int n : {10, 50}) {
    start();
    g_records.clear();
    for (int i = 0; i < n; ++i) g_records.push_back({0, 0, 0, static_cast<double>(i % 9), 0});
    draw(4, 0, 0, 0);
    // One panel: no borders; the polygon's segments join min(n + 1, 33) bins.
    EXPECT_EQ(of_kind(kit::PrimKind::line, 0).size(), static_cast<size_t>(std::min(n + 1, 33) - 1)) << n;
    EXPECT_TRUE(of_kind(kit::PrimKind::circle).empty());
    const auto t = texts();
    EXPECT_EQ(t[1], "block");  // the names line: the X name alone
  }
}

TEST(Aidplt, ThreeTraitsByGroupDrawProfiles) {
  kvtest::Capture cap{kv::units::kRes, kv::units::kListing, kv::units::kScreen};
  start(3);
  g_records = {{1, 2, 3, 0, 1}, {2, kMiss, 4, 0, 1}, {3, 1, 2, 0, 2}, {1, 1, 1, 0, 2}};
  draw(0, 1, 5, 1);
  const auto t = texts();
  EXPECT_EQ(t[1], std::string("Y=yield          X=Traits    G=variety"));
  // Four records: 3 + 2 + 3 + 3 circles and 2 + 1 + 2 + 2 joins.
  EXPECT_EQ(of_kind(kit::PrimKind::circle).size(), 11u);
  // Lines of type 0: the border between the two panels and the joins.
  EXPECT_EQ(of_kind(kit::PrimKind::line, 0).size(), 1u + 7u);
  // Without joining, one circle per present value.
  start(3);
  draw(0, 1, 5, 0);
  EXPECT_EQ(of_kind(kit::PrimKind::circle).size(), 11u);
}

TEST(Aidplt, TooFewRecordsAndBadFieldsDrawNothing) {
  kvtest::Capture cap{kv::units::kRes, kv::units::kListing, kv::units::kScreen};
  start();
  g_records = {{1, 0, 0, 2, 1}, {kMiss, 0, 0, kMiss, 1}};
  draw(4, 1, 0, 0);
  EXPECT_EQ(cap.take(kv::units::kListing), " Warning: !X !Y !G ignored. There is no data to plot\n");
  EXPECT_TRUE(kit::testing::last_page().empty());
  g_records = {{1, 0, 0, 2, 1}, {2, 0, 0, 3, 1}};
  draw(6, 1, 0, 0);
  draw(0, 0, 0, 0);
  facode::ntrt = 3;
  draw(0, 4, 0, 0);  // traits 4 to 6 run past the record
  EXPECT_TRUE(kit::testing::last_page().empty());
  EXPECT_EQ(cap.take(kv::units::kListing), "");
  EXPECT_EQ(cap.take(kv::units::kRes), "");
}

TEST(Aidplt, TitleCutAtThreeBlanksOrDrawnWhole) {
  kvtest::Capture cap{kv::units::kRes, kv::units::kListing, kv::units::kScreen};
  start();
  g_records = {{1, 0, 0, 2, 1}, {2, 0, 0, 3, 1}};
  draw(4, 1, 0, 0);
  EXPECT_EQ(texts()[0], "Data plot trial");
  const std::string whole = "A title of sixty characters with single blanks only, 0123456";
  ASSERT_EQ(whole.size(), 60u);
  alphacommon::title = whole;
  draw(4, 1, 0, 0);
  EXPECT_EQ(texts()[0], whole);
}

// Twelve records, x = 1..12 and y below; y from 2 to 12 with mean 6.5.
// Worked by hand: M = 1.1 * 10 = 11, W = 1.1 * 11 = 12.1;
//   first line: 0.05 + 4.5 / 11 = 0.4590909, then x: 1, 12, 12, 6.5;
//   second line: 0.05 + 5.5 / 12.1 = 0.5045455, then y: 2, 12, 12, 6.5.
// Raster column int(319 (x - 1) / 12.1) goes to character column / 4 + 1,
// raster row int(223 (y - 2) / 11); rows are printed eight to a line from
// row 223 down.  The bar: int(0.25 * 319 * 5.5 / 12.1) = 36; the dashed
// line holds raster row 223 - int(223 * 4.5 / 11) = 132 from the top (the
// 17th line).  So (1, 2) is a 1 at character 1 of the last line, (2, 4) at
// raster (26, 40) a 1 at character 7 of line 23, (12, 12) at raster
// (290, 202) a 1 at character 73 of line 3.
TEST(Aidplt, ResidualFileTextAndCharacterPlot) {
  kvtest::Capture cap{kv::units::kRes, kv::units::kListing, kv::units::kScreen};
  start();
  const double ys[] = {2, 4, 3, 5, 6, 5, 7, 8, 7, 9, 10, 12};
  g_records.clear();
  for (int i = 0; i < 12; ++i) g_records.push_back({ys[i], 0, 0, i + 1.0, 1});
  facode::onlyhard = 0;  // pause, with an expose before the answer
  kit::testing::feed_messages({{kit::kMsgExpose, 0}, {kit::kMsgKey, 13}});
  draw(4, 1, 0, 0);
  const std::string res = cap.take(kv::units::kRes);
  const std::string expected =
      "          \n"
      "          Data plot trial\n"
      "          Y=yield                 X=block\n"
      " 0.459090918 1.00000000 12.0000000 12.0000000 6.50000000\n"
      " 0.504545450 2.00000000 12.0000000 12.0000000 6.50000000\n"
      "          Y-axis:    2.0000   12.0000   X-axis:    1.0000   12.0000\n"
      "                                    |\n"
      "                                    |\n"
      "                                    |                                    1\n"
      "                                    |\n"
      "                                    |\n"
      "                                    |\n"
      "                                    |\n"
      "                                    |                             1\n"
      "                                    |\n"
      "                                    |\n"
      "                                    |                       1\n"
      "                                    |\n"
      "                                    |          1\n"
      "                                    |\n"
      "                                    |\n"
      "                                    |   1            1\n"
      " -----------------------------------|--------------------------------------------\n"
      "                           1        |\n"
      "                                    |\n"
      "                                    |\n"
      "                    1            1  |\n"
      "                                    |\n"
      "       1                            |\n"
      "                                    |\n"
      "                                    |\n"
      "              1                     |\n"
      "                                    |\n"
      " 1                                  |\n"
      " |----+----|----+----|----+----|----+----|----+----|----+----|----+----|----+----\n"
      "\n";
  EXPECT_EQ(res, expected);
}
