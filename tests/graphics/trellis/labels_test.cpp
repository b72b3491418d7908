// The trellis plot's level labels and cell numbers: labels from the level
// lists (quotes, sort maps, integer labels, response names), labels made
// from the cells' values, the combined group numbers with the first factor
// fastest, the rank order of integer labels, and the subset splitter.
#include <gtest/gtest.h>

#include "support/capture.h"
#include "trellis_fixture.h"

namespace trellistest {
namespace {

namespace kind = kv::graphics::labelkind;

std::string pad(std::string_view s) { return TrellisPlot::padLabel(s); }

TEST_F(Trellis, FindlabelTakesListsMapsAndResponses) {
  request({{"A", 2}});
  fullTable();
  alphaList(21, {"\"Plot A\"", "\"", "Plot B"});
  alphaList(22, {"c", "a", "b"}, {2, 3, 1});  // sorted: a, b, c
  intList(23, {30, 10, 20}, {2, 3, 1});       // sorted: 10, 20, 30
  intList(24, {7});
  name(2, "Height");
  ints[size_t(kResponses) + 1] = 2;  // response 2 is field 2
  TrellisPlot t(args());
  struct Case {
    int32_t f, level, kind;
    std::string before, want;
  };
  for (const Case& c : {Case{21, 1, kind::kAlpha, "", "Plot A"},  // quotes dropped
                        Case{21, 2, kind::kAlpha, "x", ""},        // a lone quote is blank
                        Case{21, 3, kind::kAlpha, "", "Plot B"},
                        Case{22, 1, kind::kAlpha, "", "a"},
                        Case{22, 3, kind::kAlpha, "", "c"},
                        Case{23, 1, kind::kInteger, "", " 10"},
                        Case{23, 3, kind::kInteger, "", " 30"},
                        Case{24, 1, kind::kInteger, "", " 7"},
                        Case{99, 2, kind::kResponses, "", "Height"},
                        Case{21, 1, kind::kNone, "mine", "mine"},      // kind 0 keeps the text
                        Case{21, 1, kind::kNone, "\"mine\"", "mine"}}) {  // ... but for quotes
    std::string label = pad(c.before);
    t.findlabel(c.f, c.level, label, c.kind);
    EXPECT_EQ(label, pad(c.want)) << c.f << " " << c.level;
  }
}

TEST_F(Trellis, ValuesNearAWholeNumberShareItsLevel) {
  // x X (2 levels), superimposed G with the values 3, 3.0004, 2.9996, 2.5:
  // the first three print as the integer 3 (within 0.001), 2.5 as G16.5.
  request({{"X", 2}, {"G", 4, true}});
  fullTable({{}, {3.0, 3.0004, 2.9996, 2.5}});
  arrange({1, 2}, 1);
  TrellisPlot t = laidOut();
  EXPECT_EQ(t.xgcTab(4, 2), kind::kNone);
  EXPECT_EQ(t.levelLabels(2, 1), pad(" 3"));
  EXPECT_EQ(t.levelLabels(2, 2), pad("      2.5000    "));
  const double want[8] = {1, 1, 1, 1, 1, 1, 2, 2};
  for (int32_t c = 1; c <= 8; ++c) EXPECT_EQ(t.predTable(4, c), want[c - 1]) << c;
}

TEST_F(Trellis, GroupNumbersRunWithTheFirstFactorFastest) {
  // Group factors P (3 levels) and Q (2): number = P + (Q - 1) 3.
  request({{"X", 2}, {"P", 3}, {"Q", 2}});
  alphaList(field_of(2), {"p1", "p2", "p3"});
  alphaList(field_of(3), {"q1", "q2"});
  fullTable();
  arrange({1, 2, 3}, 2);
  TrellisPlot t = laidOut();
  std::vector<bool> seen(7, false);
  for (int32_t c = 1; c <= t.pncol; ++c) {
    const int32_t P = static_cast<int32_t>(cell(4, c)), Q = static_cast<int32_t>(cell(5, c));
    const int32_t g = static_cast<int32_t>(t.predTable(4, c));
    EXPECT_EQ(g, P + (Q - 1) * 3) << c;
    if (P == 2 && Q == 2) {
      EXPECT_EQ(g, 5);
    }
    seen[size_t(g)] = true;
  }
  for (int32_t g = 1; g <= 6; ++g) EXPECT_TRUE(seen[size_t(g)]) << g;
  EXPECT_EQ(t.levelLabels(2, 3), pad("p3"));
  EXPECT_EQ(t.levelLabels(3, 2), pad("q2"));
  EXPECT_EQ(t.xgcTab(4, 2), kind::kAlpha);
}

TEST_F(Trellis, IntegerLabelsNumberByRank) {
  // Levels 1, 2, 3 labelled 30, 10, 20: ranks 3, 1, 2.
  request({{"X", 2}, {"I", 3}});
  intList(field_of(2), {30, 10, 20});
  fullTable({{}, {30, 10, 20}});
  arrange({1, 2}, 1);
  {
    TrellisPlot t = laidOut();
    EXPECT_EQ(t.xgcTab(4, 2), kind::kInteger);
    const double want[6] = {3, 3, 1, 1, 2, 2};
    for (int32_t c = 1; c <= 6; ++c) EXPECT_EQ(t.predTable(4, c), want[c - 1]) << c;
    const int32_t back[3] = {2, 3, 1};
    for (int32_t q = 1; q <= 3; ++q) {
      int32_t idx = q;
      t.getintindex(idx, 2);
      EXPECT_EQ(idx, back[q - 1]);
    }
  }
  // As the second group factor after one of 4 levels: a cell at (3, level
  // 1) gets 3 + (3 - 1) 4 = 11.
  request({{"X", 2}, {"F", 4}, {"I", 3}});
  intList(field_of(3), {30, 10, 20});
  fullTable({{}, {}, {30, 10, 20}});
  arrange({1, 2, 3}, 2);
  TrellisPlot t = laidOut();
  int32_t checked = 0;
  for (int32_t c = 1; c <= t.pncol; ++c)
    if (cell(4, c) == 3 && cell(5, c) == 30) {
      EXPECT_EQ(t.predTable(4, c), 11.0);
      ++checked;
    }
  EXPECT_EQ(checked, 2);  // one per x level
}

TEST_F(Trellis, GrabcombSelectedFirst) {
  std::array<int32_t, 4> list{};
  int32_t nsel = -1;
  TrellisPlot::grabcomb(4, 5, list, nsel);
  EXPECT_EQ(list, (std::array<int32_t, 4>{1, 3, 2, 4}));
  EXPECT_EQ(nsel, 2);
  TrellisPlot::grabcomb(4, 0, list, nsel);
  EXPECT_EQ(list, (std::array<int32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(nsel, 0);
  list = {9, 9, 9, 9};
  TrellisPlot::grabcomb(0, 3, list, nsel);
  EXPECT_EQ(list, (std::array<int32_t, 4>{9, 9, 9, 9}));
  EXPECT_EQ(nsel, 0);
}

TEST_F(Trellis, MoreDistinctValuesThanLevelsGetTheirOwnNumbers) {
  // Group factors C (said to have 2 levels, but the cells hold 1, 2 and 3)
  // and D (2 levels).  Counting C as 2 levels would give (3, 1) and (1, 2)
  // both the number 3; counted by its values, C has 3 and the numbers 1 to 6
  // are distinct.
  request({{"X", 2}, {"C", 3, true}, {"D", 2}});
  fullTable({{}, {1.0, 2.0, 3.0}});
  npf(3, 3 + 2) = 2;
  arrange({1, 2, 3}, 2);
  TrellisPlot t(args());
  t.decodeOptions();
  EXPECT_EQ(t.xgcTab(3, 2), 2);
  t.zkvprtsub();
  EXPECT_EQ(t.xgcTab(3, 2), 3);
  for (int32_t c = 1; c <= t.pncol; ++c) {
    const double l = cell(4, c), d = cell(5, c);
    EXPECT_EQ(t.predTable(4, c), l + (d - 1) * 3) << c;
  }
  EXPECT_EQ(t.levelLabels(2, 3), pad(" 3"));
}

TEST_F(Trellis, AllocationFailureOfTheRankOrderKeepsTheLevelNumbers) {
  kvtest::Capture capture;
  request({{"X", 2}, {"I", 3}});
  intList(field_of(2), {30, 10, 20});
  fullTable({{}, {30, 10, 20}});
  arrange({1, 2}, 1);
  TrellisPlot t = laidOut("PRTreord");
  EXPECT_TRUE(kvtest::stored(4, "ALLOCATE failure PRTreord"));
  EXPECT_EQ(t.predTable(4, 1), 1.0);  // order of appearance, not rank
}

}  // namespace
}  // namespace trellistest
