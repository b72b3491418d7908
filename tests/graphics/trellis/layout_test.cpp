// The trellis plot's panel arrangement and paging: rows and columns of a
// page, the subset search over the conditioning factors, the spreading of a
// large factor over pages, given layouts, and the page counts.  Every
// expected layout is worked by hand in the comments from the level counts.
#include <gtest/gtest.h>

#include "support/capture.h"
#include "trellis_fixture.h"

namespace trellistest {
namespace {

struct Layout {
  int32_t rows, cols, pages;
};

class TrellisLayout : public Trellis {
 protected:
  // A plot whose conditioning factors (model factors 1, 2, ...) have these
  // level counts; the x-axis factor is column 1.
  TrellisPlot plot(const std::vector<int32_t>& levels) {
    pnrow = static_cast<int32_t>(levels.size()) + 3;
    pncol = 1;
    table.assign(size_t(pnrow), 0.0);
    TrellisPlot t(args());
    t.ccnt = static_cast<int32_t>(levels.size());
    for (int32_t j = 1; j <= t.ccnt; ++j) {
      t.xgcTab(1, j + 1) = j;
      t.xgcTab(3, j + 1) = levels[size_t(j - 1)];
    }
    return t;
  }
  static std::vector<int32_t> order(const TrellisPlot& t) {
    std::vector<int32_t> o;
    for (int32_t j = 1; j <= t.ccnt; ++j) o.push_back(t.xgcTab(1, j + 1));
    return o;
  }
  static Layout lay(const TrellisPlot& t) { return {t.layN(1), t.layN(2), t.layN(3)}; }
};

bool operator==(const Layout& a, const Layout& b) { return a.rows == b.rows && a.cols == b.cols && a.pages == b.pages; }
std::ostream& operator<<(std::ostream& o, const Layout& l) { return o << l.rows << "x" << l.cols << "/" << l.pages; }

TEST_F(TrellisLayout, RowsAndColumnsOfOneFactorsPage) {
  // A quarter of the panels (rounded up) as rows, one more row while the
  // columns end in a fraction below one half.
  const int32_t want[20][2] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 3}, {2, 4}, {2, 4}, {3, 3}, {4, 3},
                               {3, 4}, {3, 4}, {5, 3}, {4, 4}, {4, 4}, {4, 4}, {6, 3}, {5, 4}, {5, 4}, {5, 4}};
  for (int32_t p = 1; p <= 20; ++p) {
    int32_t r = 0, c = 0;
    TrellisPlot::pageGrid(p, r, c);
    EXPECT_EQ(r, want[p - 1][0]) << p;
    EXPECT_EQ(c, want[p - 1][1]) << p;
  }
}

TEST_F(TrellisLayout, PagesSpannedByOneFactor) {
  // Integer part of (L / 1.5) / 12 + 0.999 in single precision.
  EXPECT_EQ(TrellisPlot::spanPages(18), 1);  // 1 + 0.999
  EXPECT_EQ(TrellisPlot::spanPages(19), 2);  // 1.0556 + 0.999
  EXPECT_EQ(TrellisPlot::spanPages(20), 2);
  EXPECT_EQ(TrellisPlot::spanPages(100), 6);  // 5.556 + 0.999
}

TEST_F(TrellisLayout, OneConditioningFactor) {
  {
    TrellisPlot t = plot({5});  // one page of 5: 2 x 3 with one blank
    ASSERT_TRUE(t.arrangePanels());
    EXPECT_EQ(lay(t), (Layout{2, 3, 1}));
    EXPECT_EQ(t.blankPanels, 1);
    EXPECT_EQ(t.ncombfac, 1);
  }
  {
    TrellisPlot t = plot({16});  // 13 to 18 levels keep one page
    ASSERT_TRUE(t.arrangePanels());
    EXPECT_EQ(lay(t), (Layout{4, 4, 1}));
    EXPECT_EQ(t.blankPanels, 0);
  }
  {
    // 30 levels: spanPage 2, panelsPage 30 div 2 + 1 = 16, extraBlanks 2;
    // pages (29 + 2 (2 div 2)) div 16 + 1 = 2.
    TrellisPlot t = plot({30});
    ASSERT_TRUE(t.arrangePanels());
    EXPECT_EQ(t.spanPage, 2);
    EXPECT_EQ(t.extraBlanks, 2);
    EXPECT_EQ(t.ncombfac, 0);
    EXPECT_EQ(lay(t), (Layout{4, 4, 2}));
    EXPECT_EQ(t.blankPanels, 0);
  }
}

TEST_F(TrellisLayout, TwoFactorsOnOnePageSplitNearAThirdAsRows) {
  // 3 x 4 = 12 panels: rows 4 (4/12 = 0.333, 0.033 from 0.3) beat rows 3
  // (0.25, 0.05); columns 12 / 4 = 3; the order stays.
  TrellisPlot t = plot({3, 4});
  ASSERT_TRUE(t.arrangePanels());
  EXPECT_EQ(lay(t), (Layout{4, 3, 1}));
  EXPECT_EQ(t.blankPanels, 0);
  EXPECT_EQ(order(t), (std::vector<int32_t>{1, 2}));
}

TEST_F(TrellisLayout, SubsetSearchPicksTheLargestPageNotAboveTwelve) {
  // 2, 3, 5 (30 panels): subsets 2, 3, 6, 5, 10, 15, 30: factors 1 and 3
  // (10) win, combfac (1, 3, 2); pages 29 div 10 + 1 = 3.  Split of (2, 5):
  // rows 2 (0.2, 0.1 from 0.3) is best, columns 5, the column factor first:
  // order (3, 1, 2).
  kvtest::Capture capture{kv::units::kScreen};
  pnrow = 6;
  pncol = 1;
  table.assign(6, 0.0);
  auto a = args();
  a.debug = true;
  TrellisPlot t(a);
  t.ccnt = 3;
  const int32_t levels[3] = {2, 3, 5};
  for (int32_t j = 1; j <= 3; ++j) {
    t.xgcTab(1, j + 1) = j;
    t.xgcTab(3, j + 1) = levels[j - 1];
  }
  ASSERT_TRUE(t.arrangePanels());
  const std::string out = capture.take(kv::units::kScreen);
  EXPECT_NE(out.find("cdef,combfac,ncombfac,panelspage= 2 5 3 1 3 2 2 10"), std::string::npos) << out;
  EXPECT_EQ(order(t), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(lay(t), (Layout{2, 5, 3}));
  EXPECT_EQ(t.blankPanels, 0);
  EXPECT_EQ(t.ncombfac, 2);
}

TEST_F(TrellisLayout, GivenOrderPagesOnItsLeadingFactors) {
  // 4, 4, 2 in the given order: 4 x 4 > 12, so a page holds factor 1 only:
  // panelsPage 4, pages 31 div 4 + 1 = 8.
  TrellisPlot t = plot({4, 4, 2});
  t.condOrderGiven = true;
  ASSERT_TRUE(t.arrangePanels());
  EXPECT_EQ(t.ncombfac, 1);
  EXPECT_EQ(lay(t), (Layout{1, 4, 8}));
  EXPECT_EQ(order(t), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(TrellisLayout, LargeFactorsTakeTheSmallestFirst) {
  {
    // 15 and 20: no subset fits; factor 1 (fewest levels) fills the page:
    // panelsPage 15, pages 299 div 15 + 1 = 20; 4 x 4 with one blank.
    TrellisPlot t = plot({15, 20});
    ASSERT_TRUE(t.arrangePanels());
    EXPECT_EQ(t.ncombfac, 1);
    EXPECT_EQ(lay(t), (Layout{4, 4, 20}));
    EXPECT_EQ(t.blankPanels, 1);
    EXPECT_EQ(order(t), (std::vector<int32_t>{1, 2}));
  }
  {
    // 25 and 20: factor 2 comes first and is spread: spanPage 2,
    // panelsPage 11, extraBlanks 2; pages = 499 div 11 + 1 = 46, then
    // (499 + 2 (46 div 2)) div 11 + 1 = 50; 3 x 4 with one blank.
    TrellisPlot t = plot({25, 20});
    ASSERT_TRUE(t.arrangePanels());
    EXPECT_EQ(t.spanPage, 2);
    EXPECT_EQ(t.extraBlanks, 2);
    EXPECT_EQ(lay(t), (Layout{3, 4, 50}));
    EXPECT_EQ(t.blankPanels, 1);
    EXPECT_EQ(order(t), (std::vector<int32_t>{2, 1}));
  }
}

TEST_F(TrellisLayout, GivenLayoutKeepsItsGridAndOrder) {
  // 2 x 3 with one blank position: 5 panels a page; 12 panels (3, 4) give
  // 11 div 5 + 1 = 3 pages.
  TrellisPlot t = plot({4, 3});
  t.layoutGiven = true;
  t.layN(1) = 2;
  t.layN(2) = 3;
  t.blankPanels = 1;
  ASSERT_TRUE(t.arrangePanels());
  EXPECT_EQ(lay(t), (Layout{2, 3, 3}));
  EXPECT_EQ(t.blankPanels, 1);
  EXPECT_EQ(t.ncombfac, 2);
  EXPECT_EQ(order(t), (std::vector<int32_t>{1, 2}));
  // Two extra blanks on every page: 11 div 5 + 1 = 3 pages before, then
  // (11 + 2 (3 div 1)) div 5 + 1 = 4.
  t.extraBlanks = 2;
  t.spanPage = 1;
  ASSERT_TRUE(t.arrangePanels());
  EXPECT_EQ(t.layN(3), 4);  // (11 + 2 x 3) div 5 + 1
}

TEST_F(TrellisLayout, UnpageableGivenLayoutIsComputedInstead) {
  kvtest::Capture capture;
  struct Case {
    int32_t rows, cols, blank, extra, span;
  };
  for (const Case& c : {Case{2, 0, 0, 0, 0},    // no panel on a page
                        Case{1, 2, 1, 1, 0}}) {  // extra blanks without a page span
    TrellisPlot t = plot({5});
    t.layoutGiven = true;
    t.layN(1) = c.rows;
    t.layN(2) = c.cols;
    t.blankPanels = c.blank;
    t.extraBlanks = c.extra;
    t.spanPage = c.span;
    ASSERT_TRUE(t.arrangePanels());
    EXPECT_EQ(lay(t), (Layout{2, 3, 1}));  // as for 5 levels without a layout
    EXPECT_EQ(t.extraBlanks, 0);
    EXPECT_TRUE(kvtest::stored(3, "Plot LAYOUT cannot be paged; the layout is computed instead"));
  }
  // Extra blanks with no page span, but panels on the page.
  TrellisPlot t = plot({5});
  t.layoutGiven = true;
  t.layN(1) = 2;
  t.layN(2) = 2;
  t.extraBlanks = 1;
  t.spanPage = 0;
  ASSERT_TRUE(t.arrangePanels());
  EXPECT_EQ(lay(t), (Layout{2, 3, 1}));
}

TEST_F(TrellisLayout, NoConditioningFactorIsOnePanelEvenWithALayout) {
  TrellisPlot t = plot({});
  t.layoutGiven = true;
  t.layN(1) = 2;
  t.layN(2) = 3;
  ASSERT_TRUE(t.arrangePanels());
  EXPECT_EQ(lay(t), (Layout{1, 1, 1}));
}

TEST_F(TrellisLayout, AllocationFailureEndsTheLayoutStep) {
  kvtest::Capture capture;
  for (const char* tag : {"PRTcdef", "PRTcomb"}) {
    request({{"A", 2}, {"B", 3}});
    fullTable();
    TrellisPlot t(args());
    t.failAllocation = tag;
    for (int32_t c = 1; c <= t.pncol; ++c) t.predTable(5, c) = 99;
    t.layN(1) = 7;
    t.decodeOptions();
    t.zkvprtsub();
    EXPECT_TRUE(kvtest::stored(4, std::string("ALLOCATE failure ") + tag));
    EXPECT_EQ(t.layN(1), 7);
    EXPECT_EQ(t.predTable(1, 2), 20.0);  // step 1 ran
    EXPECT_EQ(t.predTable(5, 2), 99.0);  // steps 6 to 10 did not
  }
}

}  // namespace
}  // namespace trellistest
