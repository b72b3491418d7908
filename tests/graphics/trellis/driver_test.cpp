// The trellis plot's pages in hardcopy-only mode: the panels a page shows,
// titles and file names, GOTO, the files written and the SAVEPLOT copy, the
// limits, and the display list of a page (axes, means, bars, bands, labels).
// Expected positions and names are worked by hand from the layout rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "graphics/kit/kit.h"
#include "graphics/kit/render.h"
#include "graphics/plotpage.h"
#include "support/capture.h"
#include "support/workfolder.h"
#include "trellis_fixture.h"

namespace trellistest {
namespace {

namespace kit = kv::kit;
using kv::graphics::PanelPlace;

class TrellisPages : public Trellis {
 protected:
  void SetUp() override {
    Trellis::SetUp();
    startRun(true);
  }
  // The plot after its set-up (no page drawn).
  TrellisPlot setUp() {
    TrellisPlot t(args());
    t.decodeOptions();
    t.zkvprtsub();
    if (t.ncombfac == 0) t.ncombfac = 1;
    t.findTrait();
    t.setLimits();
    return t;
  }
  static std::vector<std::string> texts() {
    std::vector<std::string> v;
    for (const kit::Prim& p : kit::testing::last_page())
      if (p.kind == kit::PrimKind::text) v.push_back(p.text);
    return v;
  }
  static bool has_text(const std::string& s) {
    const auto v = texts();
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  static size_t count(kit::PrimKind kind) {
    const auto& page = kit::testing::last_page();
    return static_cast<size_t>(std::count_if(page.begin(), page.end(), [&](const kit::Prim& p) { return p.kind == kind; }));
  }
  kvtest::WorkFolder folder;
};

TEST_F(TrellisPages, ThreeFactorsMakeOnePageOfSixPanels) {
  // variety (4) on the x-axis; nitrogen (3) and site (2) condition: 6
  // panels, split 2 rows (2/6 = 0.333) by 3 columns.
  request({{"variety", 4}, {"nitrogen", 3}, {"site", 2}});
  fullTable();
  alphaList(field_of(2), {"N0", "N1", "N2"});
  alphaList(field_of(3), {"S1", "S2"});
  TrellisPlot t(args());
  t.run();
  EXPECT_EQ(t.layN(1), 2);
  EXPECT_EQ(t.layN(2), 3);
  EXPECT_EQ(t.layN(3), 1);
  EXPECT_EQ(t.pagePanels(1).size(), 6u);
  EXPECT_EQ(t.pageFiles, (std::vector<std::string>{"trialPV_1.png"}));
  EXPECT_TRUE(std::filesystem::exists("trialPV_1.png"));
  EXPECT_EQ(t.PLOTTITLE.trimmed(), "kvPVPV_1.ps");
  for (const char* title : {"N0,S1", "N2,S1", "N0,S2", "N2,S2"}) EXPECT_TRUE(has_text(title)) << title;
  EXPECT_TRUE(has_text("Conditioning on nitrogen,site"));
  EXPECT_TRUE(has_text("variety"));
  EXPECT_TRUE(has_text("Predicted Yield"));
  EXPECT_FALSE(kit::testing::child_open());
}

TEST_F(TrellisPages, GivenLayoutWithABlankPagesTwelvePanelsOnThree) {
  // X (4) on the x-axis; A (3) and B (4) condition: 12 panels; LAYOUT 2 3
  // with BLANKPANELS 1: 2 panels in the top row, 3 in the bottom row.
  request({{"X", 4}, {"A", 3}, {"B", 4}});
  fullTable();
  plotopn[5] = 2;
  plotopn[6] = 3;
  plotopn[14] = 1;
  TrellisPlot t(args());
  t.run();
  EXPECT_EQ(t.layN(3), 3);
  EXPECT_EQ(t.pagePanels(1), (std::vector<PanelPlace>{{1, 1, 1}, {1, 2, 2}, {2, 1, 3}, {2, 2, 4}, {2, 3, 5}}));
  EXPECT_EQ(t.pagePanels(2).front(), (PanelPlace{1, 1, 6}));
  EXPECT_EQ(t.pagePanels(3), (std::vector<PanelPlace>{{1, 1, 11}, {1, 2, 12}}));
  EXPECT_EQ(t.pageFiles, (std::vector<std::string>{"trial_1_1.png", "trial_1_2.png", "trial_1_3.png"}));
  for (const std::string& f : t.pageFiles) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  EXPECT_TRUE(t.TEMPTITLE == "Predicted values plot: No  1, page  3 (of  3 pages)");
}

TEST_F(TrellisPages, ExtraBlanksEveryOtherPage) {
  // LAYOUT 2 3, EXTRABLANKS 1 every 2 pages: 6 panels on odd pages, 5 on
  // even ones with the top row's right end blank.
  request({{"X", 4}, {"A", 3}, {"B", 4}});
  fullTable();
  plotopn[5] = 2;
  plotopn[6] = 3;
  plotopn[15] = 1;
  plotopn[16] = 2;
  TrellisPlot t = setUp();
  EXPECT_EQ(t.pagePanels(1).size(), 6u);
  const auto even = t.pagePanels(2);
  EXPECT_EQ(even, (std::vector<PanelPlace>{{1, 1, 7}, {1, 2, 8}, {2, 1, 9}, {2, 2, 10}, {2, 3, 11}}));
  EXPECT_EQ(t.pagePanels(3).front(), (PanelPlace{1, 1, 12}));
}

TEST_F(TrellisPages, TitlesAndFileNames) {
  request({{"A", 3}});
  fullTable();
  TrellisPlot t(args());
  t.ipr = 3;
  t.pageTitles(2, 4, 1);
  EXPECT_EQ(t.PLOTTITLE.trimmed(), "kvPV_3_2.ps");
  EXPECT_TRUE(t.TEMPTITLE == "Predicted values plot: No  3, page  2 (of  4 pages)");
  t.pageTitles(4, 4, 4);
  EXPECT_EQ(t.PLOTTITLE.trimmed(), "kvPVPV_3.ps");
  EXPECT_TRUE(t.TEMPTITLE == "Predicted values plot: No  3");
  t.ipr = 12;
  t.pageTitles(10, 11, 1);
  EXPECT_EQ(t.PLOTTITLE.trimmed(), "kvPV1210.ps");
}

TEST_F(TrellisPages, GotoBeyondTheLastPageShowsTheLast) {
  request({{"X", 4}, {"A", 3}, {"B", 4}});
  fullTable();
  plotopn[4] = 9;  // GOTO 9; 12 panels make one page of 4 x 3
  TrellisPlot t(args());
  t.run();
  EXPECT_EQ(t.layN(3), 1);
  EXPECT_EQ(t.displayStart, 1);
  // With a layout of 2 x 3 (three pages) the GOTO is not used.
  plotopn[5] = 2;
  plotopn[6] = 3;
  plotopn[4] = 2;
  TrellisPlot laid(args());
  laid.run();
  EXPECT_EQ(laid.displayStart, 1);
  EXPECT_EQ(laid.pageFiles.size(), 2u);
}

TEST_F(TrellisPages, GotoStartsTheDisplayAtItsPage) {
  // A covariate x-axis factor and one conditioning factor of 30 levels: 2 pages; GOTO 5 shows page 2,
  // which is then the display's only (last) page.
  request({{"X", 2, true}, {"A", 30}});
  fullTable();
  plotopn[4] = 5;
  TrellisPlot t(args());
  t.run();
  EXPECT_EQ(t.layN(3), 2);
  EXPECT_EQ(t.displayStart, 2);
  EXPECT_EQ(t.pageFiles, (std::vector<std::string>{"trialPV_1.png"}));
}

TEST_F(TrellisPages, SaveplotCopiesTheLastPageFile) {
  request({{"X", 4}, {"A", 3}, {"B", 4}});
  fullTable();
  plotopn[5] = 2;
  plotopn[6] = 3;
  plotopn[40] = 1;
  TrellisPlot t(args());
  t.run();
  ASSERT_TRUE(std::filesystem::exists("SAVED.png"));
  auto bytes = [](const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(bytes("SAVED.png"), bytes(t.pageFiles.back()));
  EXPECT_EQ(t.pageFiles.back(), "trial_1_2.png");
}

TEST_F(TrellisPages, PostScriptDriverWritesEachPageWhole) {
  // Driver 2 leaves the end of each page to newplot and grpause, which
  // finish every page's file: one complete PostScript file per page, and
  // the SAVEPLOT copy of the last.
  startRun(true, 2);
  request({{"X", 4}, {"A", 3}, {"B", 4}});
  fullTable();
  plotopn[5] = 2;
  plotopn[6] = 3;
  plotopn[14] = 1;
  plotopn[40] = 1;  // SAVEPLOT
  TrellisPlot t(args());
  t.run();
  EXPECT_EQ(t.pageFiles, (std::vector<std::string>{"trial_1_1.ps", "trial_1_2.ps", "trial_1_3.ps"}));
  auto bytes = [](const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const std::string& f : t.pageFiles) {
    const std::string b = bytes(f);
    EXPECT_TRUE(b.starts_with("%!PS-Adobe")) << f;
    EXPECT_NE(b.find("%%EOF"), std::string::npos) << f;
    EXPECT_EQ(b.find("%!PS-Adobe", 1), std::string::npos) << f;  // one document
  }
  EXPECT_TRUE(bytes("SAVED.png") == bytes("trial_1_3.ps"));
}

TEST_F(TrellisPages, TooFewRowsIsAProgrammingError) {
  kvtest::Capture capture{kv::units::kScreen};
  request({{"A", 3}});
  pnrow = 2;
  pncol = 2;
  table = {1, 0.1, 2, 0.1};
  TrellisPlot t(args());
  t.run();
  EXPECT_EQ(capture.take(kv::units::kScreen), "Programming error in ZKVPRT: expecting >=3 rows\n");
  EXPECT_TRUE(t.pageFiles.empty());
  EXPECT_TRUE(kit::testing::last_page().empty());
}

TEST_F(TrellisPages, LimitsFollowTheBarsAndTheLevels) {
  // A (3 levels): values 10, 20, 30 with standard errors 1.1, 1.2, 1.3.
  request({{"A", 3}});
  fullTable();
  struct Case {
    int32_t se;
    float lo, hi;  // before the 5 % margins
  };
  for (const Case& c : {Case{-1, 10.0f, 30.0f}, Case{150, 10.0f - 1.5f * 1.1f, 30.0f + 1.5f * 1.3f}}) {
    plotopn[1] = c.se;
    TrellisPlot t = setUp();
    const float r = c.hi - c.lo;
    EXPECT_FLOAT_EQ(t.ymin, c.lo - 0.05f * r) << c.se;
    EXPECT_FLOAT_EQ(t.ymax, c.hi + 0.05f * r) << c.se;
  }
  // x widened by half a level step: (3 - 1) 0.5 / 2 = 0.5 each side.
  plotopn[1] = 0;
  TrellisPlot t = setUp();
  EXPECT_FLOAT_EQ(t.xmin, 0.5f);
  EXPECT_FLOAT_EQ(t.xmax, 3.5f);
  // One x level: half a unit each side.
  request({{"V", 0, false, Role::kAveraged, 0, {1.0}}, {"E", 1, false, Role::kEvaluated, 3.0}});
  pnrow = 3;
  pncol = 1;
  table = {5.0, 0.5, 3.0};
  TrellisPlot one = setUp();
  EXPECT_FLOAT_EQ(one.xmin, 2.5f);
  EXPECT_FLOAT_EQ(one.xmax, 3.5f);
}

TEST_F(TrellisPages, PanelsGroupsMeansAndBars) {
  // x A (3), superimposed G (2: g1, g2), conditioning C (2).  Cells of G
  // at level 2 only where A is 1: group 2 has one cell in each panel.
  request({{"A", 3}, {"G", 2}, {"C", 2}});
  alphaList(field_of(2), {"g1", "g2"});
  alphaList(field_of(3), {"c1", "c2"});
  arrange({1, 2, 3}, 1);
  pnrow = 5;
  table.clear();
  for (int32_t c = 1; c <= 2; ++c)
    for (int32_t a = 1; a <= 3; ++a)
      for (int32_t g = 1; g <= (a == 1 ? 2 : 1); ++g) table.insert(table.end(), {10.0 * a + g, 1.0, 1.0 * a, 1.0 * g, 1.0 * c});
  pncol = static_cast<int32_t>(table.size() / 5);
  TrellisPlot t = setUp();
  ASSERT_EQ(t.layN(1) * t.layN(2), 2);
  kit::open_child(128, "test");
  t.drawPage(1);
  ASSERT_TRUE(t.drawPanel(1, 1, 1));
  // Group 1 (three cells): its label at its middle cell; group 2 (one
  // cell): mean and bar, no label.
  EXPECT_TRUE(has_text("g1"));
  EXPECT_FALSE(has_text("g2"));
  EXPECT_TRUE(has_text("c1"));
  // Means: scatter markers of the dark colours; bars: 3 lines per cell in
  // the pale colours.
  const kit::Page& page = kit::testing::last_page();
  auto coloured = [&](kit::PrimKind kind, int32_t index) {
    uint8_t r, g, b;
    const auto& e = kv::graphics::kTrellisPalette[size_t(index - 1)];
    kit::render::hls_to_rgb(e.hue, e.lightness, e.saturation, r, g, b);
    return std::count_if(page.begin(), page.end(), [&](const kit::Prim& p) {
      return p.kind == kind && p.red == r && p.green == g && p.blue == b;
    });
  };
  EXPECT_GT(coloured(kit::PrimKind::circle, 2), 0);   // group 2's dark
  EXPECT_EQ(coloured(kit::PrimKind::line, 15), 3);    // group 2's pale: one bar
  // A panel with no cells still gets its axes and title.
  kit::open_child(128, "test");
  for (int32_t c = 1; c <= t.pncol; ++c) t.predTable(5, c) = 1;
  ASSERT_TRUE(t.drawPanel(1, 2, 2));
  EXPECT_TRUE(has_text("c2"));
  EXPECT_EQ(count(kit::PrimKind::circle), 0u);
  EXPECT_GE(count(kit::PrimKind::line), 4u);  // the border at least
}

TEST_F(TrellisPages, CovariateXDrawsAJoinedLineAndABand) {
  request({{"X", 3, true}});
  fullTable({{0.5, 1.0, 1.5}});
  TrellisPlot t = setUp();
  kit::open_child(128, "test");
  ASSERT_TRUE(t.drawPanel(1, 1, 1));
  EXPECT_EQ(count(kit::PrimKind::circle), 0u);  // no markers
  const kit::Page& page = kit::testing::last_page();
  uint8_t r, g, b;
  const auto& e = kv::graphics::kTrellisPalette[13];
  kit::render::hls_to_rgb(e.hue, e.lightness, e.saturation, r, g, b);
  const auto pale = std::count_if(page.begin(), page.end(), [&](const kit::Prim& p) {
    return p.kind == kit::PrimKind::line && p.red == r && p.green == g && p.blue == b;
  });
  EXPECT_EQ(pale, 4);  // two lines of two segments: the band
  // The x scale carries numbers for an x factor without labels.
  EXPECT_TRUE(has_text("1"));
}

TEST_F(TrellisPages, AllocationFailureFinishesThePageFile) {
  kvtest::Capture capture;
  request({{"A", 3}});
  fullTable();
  TrellisPlot t(args());
  t.failAllocation = "PRTcols";
  t.run();
  EXPECT_TRUE(kvtest::stored(4, "ALLOCATE failure PRTcols"));
  ASSERT_EQ(t.pageFiles.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(t.pageFiles[0]));
  EXPECT_GT(std::filesystem::file_size(t.pageFiles[0]), 0u);
  EXPECT_FALSE(kit::testing::child_open());
}

}  // namespace
}  // namespace trellistest
