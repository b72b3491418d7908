// The trellis plot's options and factor roles: the decoding of the PREDICT
// plot options, the palette, the x-axis contest, the evaluated-at and
// averaged lists, the label kinds and the x-axis labels.  Expected values are
// worked by hand from the options and the small requests below.
#include <gtest/gtest.h>

#include "support/capture.h"
#include "trellis_fixture.h"

namespace trellistest {
namespace {

namespace kind = kv::graphics::labelkind;

TEST_F(Trellis, StandardErrorMultiplierAndSizesDecode) {
  struct Case {
    int32_t se, symbol, text, labelLen;
    bool barsOff;
    float mult, symbolSize, textSize;
    int32_t len;
  };
  for (const Case& c : {Case{-1, 0, 0, 0, true, 1.0f, 0.4f, 1.0f, kLabLength},
                        Case{150, 25, 12, 8, false, 1.5f, 2.5f, 1.2f, 8},
                        Case{0, 0, 0, 0, false, 1.0f, 0.4f, 1.0f, kLabLength},
                        Case{50, 1, 1, 1, false, 0.5f, 0.1f, 0.1f, 1}}) {
    request({{"A", 3}});
    fullTable();
    plotopn[1] = c.se;
    plotopn[8] = c.symbol;
    plotopn[9] = c.text;
    plotopn[11] = plotopn[12] = plotopn[13] = c.labelLen;
    TrellisPlot t(args());
    t.decodeOptions();
    SCOPED_TRACE(c.se);
    EXPECT_EQ(t.seBarsOff, c.barsOff);
    EXPECT_EQ(t.seMult, c.mult);
    EXPECT_EQ(t.symbolSize, c.symbolSize);
    EXPECT_EQ(t.textSize, c.textSize);
    EXPECT_EQ(t.dataLabelLen, c.len);
    EXPECT_EQ(t.xLabelLen, c.len);
    EXPECT_EQ(t.groupLabelLen, c.len);
  }
}

TEST_F(Trellis, BlankPanelsNeedALayoutAndRoomOnThePage) {
  struct Case {
    int32_t rows, cols, blank, extra, span;
    bool given;
    int32_t wantBlank, wantExtra, wantSpan;
  };
  for (const Case& c : {Case{0, 0, 2, 1, 2, false, 0, 0, 0},   // no LAYOUT: ignored
                        Case{2, 3, 6, 6, 2, true, 0, 0, 2},    // 6 or more of 2 x 3: 0
                        Case{2, 3, 5, 1, 2, true, 5, 1, 2}}) {
    request({{"A", 3}});
    fullTable();
    plotopn[5] = c.rows;
    plotopn[6] = c.cols;
    plotopn[14] = c.blank;
    plotopn[15] = c.extra;
    plotopn[16] = c.span;
    TrellisPlot t(args());
    t.decodeOptions();
    EXPECT_EQ(t.layoutGiven, c.given);
    EXPECT_EQ(t.blankPanels, c.wantBlank);
    EXPECT_EQ(t.extraBlanks, c.wantExtra);
    EXPECT_EQ(t.spanPage, c.wantSpan);
    if (c.given) {
      EXPECT_EQ(t.layN(1), c.rows);
      EXPECT_EQ(t.layN(2), c.cols);
    }
  }
}

TEST_F(Trellis, SwitchesListsGotoAndSaveplotDecode) {
  request({{"A", 3}});
  fullTable();
  plotopn[0] = 1;
  plotopn[2] = 1;
  plotopn[4] = 4;
  plotopn[7] = 1;
  plotopn[10] = 1;
  plotopn[17] = 21;
  plotopn[18] = 22;  // ADDLABELS 21 22, then 0
  TrellisPlot t(args());
  t.decodeOptions();
  EXPECT_TRUE(t.addData);
  EXPECT_TRUE(t.joinMeans);
  EXPECT_TRUE(t.gotoGiven);
  EXPECT_EQ(t.startPage, 4);
  EXPECT_TRUE(t.colMajor);
  EXPECT_TRUE(t.vertXLabels);
  EXPECT_TRUE(t.addLabels);
  EXPECT_EQ(t.addLabelFacs, (std::vector<int32_t>{21, 22}));
  EXPECT_FALSE(t.addLines);
  EXPECT_TRUE(t.saveplot.blank());  // word 41 is 0: no SAVEPLOT name

  plotopn = {};
  plotopn[40] = 1;
  TrellisPlot named(args());
  named.decodeOptions();
  EXPECT_FALSE(named.gotoGiven);
  EXPECT_EQ(named.startPage, 1);
  EXPECT_EQ(named.saveplot.trimmed(), "SAVED.png");
}

TEST_F(Trellis, ArrangementListPlacesTheRoles) {
  // Table order A (3), B (2), C (2), D (2); the list: x B, superimposed A,
  // conditioning C and D.
  request({{"A", 3}, {"B", 2}, {"C", 2}, {"D", 2}});
  fullTable();
  arrange({2, 1, 3}, 1);
  plotopn[30] = field_of(4);
  TrellisPlot t(args());
  t.decodeOptions();
  EXPECT_TRUE(t.rolesGiven);
  EXPECT_TRUE(t.condOrderGiven);
  EXPECT_EQ(t.gcnt, 1);
  EXPECT_EQ(t.ccnt, 2);
  const int32_t want[4][3] = {{2, 2, 2}, {1, 1, 3}, {3, 3, 2}, {4, 4, 2}};  // k, ordinal, levels
  for (int32_t c = 1; c <= 4; ++c)
    for (int32_t r = 1; r <= 3; ++r) EXPECT_EQ(t.xgcTab(r, c), want[c - 1][r - 1]) << r << "," << c;

  // A list naming a factor that is not in the table leaves the roles to the
  // search.
  plotopn[30] = 39;
  TrellisPlot stray(args());
  stray.decodeOptions();
  EXPECT_FALSE(stray.rolesGiven);
  EXPECT_EQ(stray.gcnt, 0);
}

TEST_F(Trellis, PaletteRepeatsAfterThirteenGroups) {
  using kv::graphics::mean_colour;
  using kv::graphics::pale_colour;
  EXPECT_EQ(mean_colour(1), 1);
  EXPECT_EQ(pale_colour(1), 14);
  EXPECT_EQ(mean_colour(14), 1);
  EXPECT_EQ(pale_colour(14), 14);
  EXPECT_EQ(mean_colour(13), 13);
  EXPECT_EQ(pale_colour(13), 26);
  const auto& p = kv::graphics::kTrellisPalette;
  EXPECT_EQ(p[0].index, 1);
  EXPECT_EQ(p[13].index, 14);
  EXPECT_EQ(p[13].lightness, 70);
  EXPECT_EQ(p[13].saturation, 0);
  EXPECT_EQ(p[25].hue, 330);
}

TEST_F(Trellis, CovariateWinsTheXAxisAndLosersCondition) {
  // A (3 levels), B (5), C (a covariate at 4 values), D (2): B beats A, C
  // beats B, D loses to C.
  request({{"A", 3}, {"B", 5}, {"C", 4, true}, {"D", 2}});
  fullTable();
  TrellisPlot t(args());
  t.decodeOptions();
  t.findRoles();
  EXPECT_EQ(t.xgcTab(1, 1), 3);
  EXPECT_EQ(t.xgcTab(2, 1), 3);
  EXPECT_EQ(t.xgcTab(3, 1), 4);
  EXPECT_EQ(t.gcnt, 0);
  EXPECT_EQ(t.ccnt, 3);
  EXPECT_EQ(t.xgcTab(1, 2), 1);
  EXPECT_EQ(t.xgcTab(1, 3), 2);
  EXPECT_EQ(t.xgcTab(1, 4), 4);
  EXPECT_EQ(t.xgcTab(2, 3), 2);
  EXPECT_EQ(t.xgcTab(3, 3), 5);
}

TEST_F(Trellis, EqualLevelCountsKeepTheFirstOnTheXAxis) {
  request({{"A", 3}, {"B", 3}});
  fullTable();
  TrellisPlot t(args());
  t.decodeOptions();
  t.findRoles();
  EXPECT_EQ(t.xgcTab(1, 1), 1);
  EXPECT_EQ(t.ccnt, 1);
  EXPECT_EQ(t.xgcTab(1, 2), 2);
}

TEST_F(Trellis, EvaluatedFactorsComeBeforeAveragedOnes) {
  // Averaged V, evaluated-at E, averaged W, a skipped factor S, and the
  // classifying X.
  request({{"V", 0, false, Role::kAveraged, 0, {0.5, 0.5}},
           {"E", 1, true, Role::kEvaluated, 2.0},
           {"W", 0, false, Role::kAveraged, 0, {1.0, 0.0, 0.0}},
           {"S", 0, false, Role::kLeftOut},
           {"X", 3}});
  fullTable();
  TrellisPlot t(args());
  t.decodeOptions();
  t.zkvprtsub();
  EXPECT_EQ(t.ecnt, 1);
  EXPECT_EQ(t.acnt, 2);
  EXPECT_EQ(t.othfac, (std::vector<int32_t>{2, 1, 3}));

  // The lists are built also when the roles are given.
  plotopn[27] = field_of(5);
  TrellisPlot given(args());
  given.decodeOptions();
  ASSERT_TRUE(given.rolesGiven);
  given.zkvprtsub();
  EXPECT_EQ(given.othfac, (std::vector<int32_t>{2, 1, 3}));
}

TEST_F(Trellis, OneClassifyingFactorMakesOneGroupAndOnePanel) {
  request({{"A", 4}});
  fullTable();
  TrellisPlot t(args());
  t.layN(1) = 7;
  t.decodeOptions();
  t.zkvprtsub();
  EXPECT_EQ(t.ccnt, 0);
  EXPECT_EQ(t.layN(1), 1);
  EXPECT_EQ(t.layN(2), 1);
  EXPECT_EQ(t.layN(3), 1);
  for (int32_t c = 1; c <= 4; ++c) {
    EXPECT_EQ(t.predTable(1, c), 10.0 * c);
    EXPECT_EQ(t.predTable(3, c), c);
    EXPECT_EQ(t.predTable(4, c), 1.0);
    EXPECT_EQ(t.predTable(5, c), 1.0);
  }
}

TEST_F(Trellis, WithoutAFactorOfSeveralLevelsTheFirstClassifyingOneIsTheXAxis) {
  request({{"V", 0, false, Role::kAveraged, 0, {1.0}}, {"E", 1, false, Role::kEvaluated, 3.0}});
  pnrow = 3;
  pncol = 1;
  table = {5.0, 0.5, 3.0};
  TrellisPlot t(args());
  t.decodeOptions();
  t.zkvprtsub();
  EXPECT_EQ(t.xgcTab(1, 1), 2);
  EXPECT_EQ(t.xgcTab(3, 1), 1);
  EXPECT_EQ(t.predTable(3, 1), 3.0);
  EXPECT_EQ(t.predTable(5, 1), 1.0);
}

TEST_F(Trellis, LabelKindsOfFields) {
  request({{"A", 2}});
  alphaList(21, {"a", "b"});
  intList(22, {5, 7});
  const int32_t coded = alphaList(23, {"x"});
  reord::fllkey(1, coded) = -1;  // identifier-coded: no labels
  alphaList(24, {"t1", "t2"});
  facode::inter(1, 24) = -8;  // the trait factor, with a level list
  facode::trbase(26) = 1003;  // a code above 1000 holds its list in the remainder
  TrellisPlot t(args());
  EXPECT_EQ(t.needlabels(21), kind::kAlpha);
  EXPECT_EQ(t.needlabels(22), kind::kInteger);
  EXPECT_EQ(t.needlabels(23), kind::kNone);
  EXPECT_EQ(t.needlabels(24), kind::kResponses);
  EXPECT_EQ(t.needlabels(25), kind::kNone);  // no level list
  EXPECT_EQ(t.needlabels(26), kind::kNone);  // list 3 is identifier-coded
}

TEST_F(Trellis, XAxisLabels) {
  // A kind-0 x factor keeps the label text it had.
  request({{"A", 3}});
  fullTable();
  {
    TrellisPlot t(args());
    t.levelLabels(1, 1) = TrellisPlot::padLabel("keep");
    t.decodeOptions();
    t.zkvprtsub();
    EXPECT_EQ(t.xgcTab(4, 1), kind::kNone);
    EXPECT_EQ(t.levelLabels(1, 1), TrellisPlot::padLabel("keep"));
  }
  // Labelled x factor of 4 levels in a table of 3 cells (levels 4, 2, 3):
  // each cell's element carries the label of its x value.
  alphaList(field_of(1), {"L1", "L2", "L3", "L4"});
  request({{"A", 4}});
  pnrow = 3;
  pncol = 3;
  table = {1, 0.1, 4, 2, 0.1, 2, 3, 0.1, 3};
  TrellisPlot t(args());
  t.decodeOptions();
  t.zkvprtsub();
  EXPECT_EQ(t.xgcTab(4, 1), kind::kAlpha);
  EXPECT_EQ(t.levelLabels(1, 1), TrellisPlot::padLabel("L4"));
  EXPECT_EQ(t.levelLabels(1, 2), TrellisPlot::padLabel("L2"));
  EXPECT_EQ(t.levelLabels(1, 3), TrellisPlot::padLabel("L3"));
}

TEST_F(Trellis, TraitFactorPositionNumberAndWeights) {
  facode::ntrt = 2;
  facode::inter(1, field_of(2)) = -8;
  // The trait evaluated at response 2: its position follows the plotted
  // factors (x A at 1, conditioning B at 2): the first entry of othfac, 3.
  request({{"A", 3}, {"T", 1, false, Role::kEvaluated, 2.0}, {"B", 2}});
  fullTable();
  {
    TrellisPlot t(args());
    t.decodeOptions();
    t.zkvprtsub();
    t.findTrait();
    EXPECT_EQ(t.traitPos, 3);
    EXPECT_EQ(t.traitNo, 2);
  }
  // Averaged over with weights 0.25, 0.75.
  request({{"A", 3}, {"T", 0, false, Role::kAveraged, 0, {0.25, 0.75}}});
  fullTable();
  TrellisPlot t(args());
  t.decodeOptions();
  t.zkvprtsub();
  t.findTrait();
  EXPECT_EQ(t.traitPos, 2);
  EXPECT_EQ(t.traitNo, 0);
  EXPECT_EQ(t.traitWeights, (std::vector<float>{0.25f, 0.75f}));
}

TEST_F(Trellis, DebugTraceGoesToTheScreenLog) {
  request({{"A", 3}});
  fullTable();
  kvtest::Capture capture{kv::units::kScreen};
  auto a = args();
  a.debug = true;
  TrellisPlot t(a);
  t.decodeOptions();
  t.zkvprtsub();
  const std::string out = capture.take(kv::units::kScreen);
  EXPECT_NE(out.find("   determine which vars to be x,group or cond"), std::string::npos);
  EXPECT_NE(out.find("   work out panel arrangement"), std::string::npos);
}

}  // namespace
}  // namespace trellistest
