// The trellis plot's raw data from records of the test's record store: the
// filters of the prediction (missing responses, evaluated-at values,
// averaging weights), multi-response points, point labels and line keys, and
// the numbering that puts a point in the panel, place and group of the cell
// with its levels.
#include <gtest/gtest.h>

#include <map>

#include "support/capture.h"
#include "trellis_fixture.h"

namespace trellistest {
namespace {

class TrellisData : public Trellis {
 protected:
  // A record from field values; fields not named are missing.
  void add(const std::map<int32_t, double>& values) {
    std::vector<double> r(size_t(kLbin), M);
    for (const auto& [f, v] : values) r[size_t(f - 1)] = v;
    records.push_back(r);
    workin::mrow = static_cast<int32_t>(records.size());
  }
  // The plot after its set-up and the raw data.
  TrellisPlot run() {
    plotopn[0] = 1;
    TrellisPlot t(args());
    t.decodeOptions();
    t.zkvprtsub();
    t.findTrait();
    t.addthedata();
    return t;
  }
  static std::vector<double> column(const TrellisPlot& t, int32_t c) {
    std::vector<double> v;
    for (int32_t q = 1; q <= t.maxDatCnt; ++q) v.push_back(t.rawData(q, c));
    return v;
  }
};

TEST_F(TrellisData, NothingIsReadWithoutAddData) {
  request({{"A", 3}});
  fullTable();
  add({{1, 5.0}, {11, 1}});
  TrellisPlot t(args());
  t.decodeOptions();
  t.zkvprtsub();
  t.addthedata();
  EXPECT_EQ(store_calls, 0);
  EXPECT_EQ(t.maxDatCnt, 0);
  EXPECT_TRUE(t.rawData.empty());
}

TEST_F(TrellisData, MissingResponsesAreLeftOut) {
  request({{"A", 3}});
  fullTable();
  for (int32_t n = 1; n <= 10; ++n) add({{1, n == 4 || n == 7 ? M : 1.5 * n}, {11, (n - 1) % 3 + 1}});
  TrellisPlot t = run();
  EXPECT_EQ(store_calls, 10);
  ASSERT_EQ(t.maxDatCnt, 8);
  EXPECT_EQ(column(t, 1), (std::vector<double>{1.5, 3, 4.5, 7.5, 9, 12, 13.5, 15}));
  EXPECT_EQ(column(t, 2), (std::vector<double>{1, 2, 3, 2, 3, 2, 3, 1}));
}

TEST_F(TrellisData, EvaluatedAtValueWithinOneThousandth) {
  request({{"A", 2}, {"E", 1, true, Role::kEvaluated, 2.0}});
  fullTable();
  add({{1, 1.0}, {11, 1}, {12, 2.0005}});
  add({{1, 2.0}, {11, 2}, {12, 2.002}});
  add({{1, 3.0}, {11, 2}, {12, 1.9995}});
  TrellisPlot t = run();
  EXPECT_EQ(column(t, 1), (std::vector<double>{1.0, 3.0}));
}

TEST_F(TrellisData, AveragingWeightsBelowTheThresholdDropALevel) {
  // Weights 0.5, 0, 0.5 on W: records at level 2 are left out.  The
  // averaged covariate Z (weight 0 for its "level" 1) is not tested.
  request({{"A", 2}, {"W", 0, false, Role::kAveraged, 0, {0.5, 0.0, 0.5}}, {"Z", 0, true, Role::kAveraged, 0, {0.0}}});
  fullTable();
  for (int32_t w = 1; w <= 3; ++w) add({{1, 10.0 * w}, {11, 1}, {12, w}, {13, 1.0}});
  TrellisPlot t = run();
  EXPECT_EQ(column(t, 1), (std::vector<double>{10.0, 30.0}));
}

TEST_F(TrellisData, TraitOnTheXAxisGivesOnePointPerResponse) {
  // Two responses (fields 1 and 2); the trait factor T (2 levels) is the
  // x-axis, A (3 levels) conditions the panels.
  facode::ntrt = 2;
  ints[size_t(kResponses) + 1] = 2;
  facode::inter(1, field_of(1)) = -8;
  request({{"T", 2}, {"A", 3}});
  fullTable();
  alphaList(field_of(2), {"a1", "a2", "a3"});
  arrange({1, 2}, 0);
  add({{1, 4.0}, {2, 6.0}, {12, 2}});
  add({{1, M}, {2, 8.0}, {12, 3}});
  TrellisPlot t = run();
  EXPECT_EQ(t.traitPos, 1);
  ASSERT_EQ(t.maxDatCnt, 3);
  EXPECT_EQ(column(t, 1), (std::vector<double>{4.0, 6.0, 8.0}));
  EXPECT_EQ(column(t, 2), (std::vector<double>{1, 2, 2}));
  EXPECT_EQ(column(t, 4), (std::vector<double>{2, 2, 3}));
}

TEST_F(TrellisData, TraitAsSecondGroupFactorRaisesTheGroupNumber) {
  // Group factors G (3 levels) and the trait T (2 responses): the second
  // response's point has the first's group number + 3.
  facode::ntrt = 2;
  ints[size_t(kResponses) + 1] = 2;
  facode::inter(1, field_of(3)) = -8;
  request({{"X", 2}, {"G", 3}, {"T", 2}});
  fullTable();
  alphaList(field_of(2), {"g1", "g2", "g3"});
  arrange({1, 2, 3}, 2);
  add({{1, 4.0}, {2, 6.0}, {11, 1}, {12, 2}});
  TrellisPlot t = run();
  EXPECT_EQ(t.traitPos, 3);
  ASSERT_EQ(t.maxDatCnt, 2);
  EXPECT_EQ(column(t, 3), (std::vector<double>{2, 5}));
  // The cells with G at level 2: response 1 in group 2, response 2 in 5.
  for (int32_t c = 1; c <= t.pncol; ++c)
    if (cell(4, c) == 2) {
      EXPECT_EQ(t.predTable(4, c), cell(5, c) == 1 ? 2.0 : 5.0);
    }
}

TEST_F(TrellisData, FurtherResponsesWithoutATraitFactorCountAsGroups) {
  facode::ntrt = 2;
  ints[size_t(kResponses) + 1] = 2;
  request({{"A", 3}});
  fullTable();
  add({{1, 4.0}, {2, 6.0}, {11, 3}});
  TrellisPlot t = run();
  EXPECT_EQ(t.traitPos, 0);
  EXPECT_EQ(column(t, 1), (std::vector<double>{4.0, 6.0}));
  EXPECT_EQ(column(t, 3), (std::vector<double>{1, 2}));
}

TEST_F(TrellisData, PointLabelsAndLineKeys) {
  // Labels from a factor without labels (field 21) and one with the label
  // Plot A (field 22); lines from fields 23 and 24.
  request({{"A", 3}});
  fullTable();
  alphaList(22, {"Plot A"});
  plotopn[11] = 16;
  plotopn[17] = 21;
  plotopn[18] = 22;
  plotopn[22] = 23;
  plotopn[23] = 24;
  add({{1, 1.0}, {11, 1}, {21, 3}, {22, 1}, {23, 1}, {24, 2}});
  add({{1, 2.0}, {11, 2}, {21, 10}, {22, 1}, {23, 1}, {24, 3}});
  add({{1, 3.0}, {11, 3}, {21, 2.5}, {22, 1}, {23, 1}, {24, 2}});
  TrellisPlot t = run();
  ASSERT_EQ(t.maxDatCnt, 3);
  auto label = [](std::string_view s) {
    std::string t(s);
    t.resize(30, ' ');
    return t;
  };
  EXPECT_EQ(t.pointLabels[0], label("3:PlotA"));
  EXPECT_EQ(t.pointLabels[1], label("10:PlotA"));
  EXPECT_EQ(t.pointLabels[2], label("2.5:PlotA"));
  EXPECT_EQ(std::vector<int32_t>(t.pointLine.begin(), t.pointLine.begin() + 3), (std::vector<int32_t>{1, 2, 1}));
  EXPECT_EQ(t.nLines, 2);
  EXPECT_EQ(std::string_view(t.lineKeys[1]).substr(0, 4), "1:3 ");
}

TEST_F(TrellisData, PacklabelJoinsTrimsAndCutsAtThirty) {
  request({{"A", 3}});
  fullTable();
  TrellisPlot t(args());
  struct Case {
    std::string before, text;
    int32_t len, first;
    std::string want;
  };
  const std::string f29(29, 'x');
  for (const Case& c : {Case{"", " 2.50000000", 16, 1, "2.5"},
                        Case{"", " 3.00000000", 16, 1, "3"},
                        Case{"", " 10", 16, 1, "10"},
                        Case{"A", " 0", 16, 2, "A:0"},
                        Case{"A", " 1.00000000E-05", 16, 2, "A:1.00000000E-05"},
                        Case{"", "Plot A", 3, 1, "Plo"},  // only the first len characters
                        Case{"", std::string(40, 'y'), 40, 1, std::string(30, 'y')},
                        Case{f29, "abc", 16, 2, f29 + ":"},
                        Case{std::string(30, 'z'), "abc", 16, 2, std::string(30, 'z')}}) {
    std::string out = c.before;
    out.resize(30, ' ');
    t.packlabel(out, c.text, c.len, c.first);
    std::string want = c.want;
    want.resize(30, ' ');
    EXPECT_EQ(out, want) << c.text;
  }
}

TEST_F(TrellisData, PointsShareTheNumbersOfTheirCells) {
  // x A (3 levels); superimposed G with integer labels 30, 10, 20;
  // conditioning C, a covariate predicted at 0.5 and 1.5 (labels from
  // values).
  request({{"A", 3}, {"G", 3}, {"C", 2, true}});
  intList(field_of(2), {30, 10, 20});
  fullTable({{}, {30, 10, 20}, {0.5, 1.5}});
  arrange({1, 2, 3}, 1);
  // Records at G level l (label 30, 10, 20) and C value 0.5 or 1.5; the
  // last one at a C value with no prediction.
  add({{1, 1.0}, {11, 2}, {12, 1}, {13, 0.5}});
  add({{1, 2.0}, {11, 3}, {12, 2}, {13, 1.5}});
  add({{1, 3.0}, {11, 1}, {12, 3}, {13, 1.5}});
  add({{1, 4.0}, {11, 1}, {12, 3}, {13, 2.5}});
  TrellisPlot t = run();
  ASSERT_EQ(t.maxDatCnt, 3);
  const int32_t label[4] = {0, 30, 10, 20};
  for (int32_t q = 1; q <= 3; ++q) {
    const auto& r = records[size_t(q - 1)];
    int32_t matched = 0;
    for (int32_t c = 1; c <= t.pncol; ++c)
      if (cell(3, c) == r[10] && cell(4, c) == label[int32_t(r[11])] && cell(5, c) == r[12]) {
        EXPECT_EQ(t.rawData(q, 2), t.predTable(3, c)) << q;
        EXPECT_EQ(t.rawData(q, 3), t.predTable(4, c)) << q;
        EXPECT_EQ(t.rawData(q, 4), t.predTable(5, c)) << q;
        ++matched;
      }
    EXPECT_EQ(matched, 1) << q;
  }
}

TEST_F(TrellisData, AllocationFailuresLeaveNoRawData) {
  kvtest::Capture capture;
  request({{"A", 3}});
  fullTable();
  plotopn[17] = 21;
  plotopn[22] = 23;
  add({{1, 1.0}, {11, 1}, {21, 3}, {23, 1}});
  for (const char* tag : {"PRTadd", "PRT"}) {
    plotopn[0] = 1;
    TrellisPlot t(args());
    t.decodeOptions();
    t.zkvprtsub();
    t.failAllocation = tag;
    t.addthedata();
    EXPECT_TRUE(kvtest::stored(4, std::string("ALLOCATE failure ") + tag));
    EXPECT_EQ(t.maxDatCnt, 0);
  }
}

}  // namespace
}  // namespace trellistest
