// Plot options of a PREDICT statement and the level list of a "TP" line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

using namespace predtest;
namespace kp = kv::predict;

// Parses plot statements against a model that holds A (3 levels), B (2), C (4), D (2) and the
// covariate z. The field x is left out of the model.
class Plot : public PredictTest {
 protected:
  void SetUp() override {
    PredictTest::SetUp();
    model("y ~ A B C D z");
  }
  // Copies the whole plot record of statement n, counting words from 1, so a comparison also
  // covers the words that a statement should leave alone.
  static std::vector<int32_t> options(int32_t n) {
    std::vector<int32_t> r;
    for (int32_t k = 1; k <= kp::kPlotWords; ++k) r.push_back(kp::plot_option(n, k));
    return r;
  }
  // Builds an expected record from (word, value) pairs with 1-based word numbers. Words not listed
  // are expected to be 0, so a stray write by the parser fails the comparison.
  static std::vector<int32_t> with(std::vector<std::pair<int, int32_t>> set) {
    std::vector<int32_t> r(kp::kPlotWords, 0);
    for (auto [k, v] : set) r[static_cast<size_t>(k - 1)] = v;
    return r;
  }
};

TEST_F(Plot, OptionsIntoTheRecord) {
  struct Case {
    std::string text;
    std::vector<int32_t> record;
  };
  // Sizes are stored as scaled integers: 1.96 becomes 196, 1.2 becomes 12, and 0.75 becomes 7 with
  // the rest dropped. From word 28 the record holds the x-axis, then the superimposed and then the
  // conditioning factors, with the last two counted in words 4 and 5. With A on the x-axis and C
  // conditioning, the unplaced B joins C, so word 5 is 2.
  const std::vector<Case> cases = {
      // "!PL" as the last word: the plot asked for, nothing else.
      {"predict A B !PLOT", with({})},
      {"predict A B !PLOT ^NOSE ^JOIN ^VERT ^BYCOL", with({{2, -1}, {3, 1}, {8, 1}, {11, 1}})},
      {"predict A B !PLOT ^SEMULT 1.96 ^LAYOUT 2 3 ^GOTO 4", with({{2, 196}, {5, 4}, {6, 2}, {7, 3}})},
      {"predict A B !PLOT ^LABCHARSIZE 1.2 ^PANELCHARSIZE 0.75 ^BLANKPANELS 2 ^EXTRABLANKS 1 3",
       with({{9, 12}, {10, 7}, {15, 2}, {16, 1}, {17, 3}})},
      {"predict A B !PLOT ^ABBR 4 ^ABBRX 5 ^ABBRS 6", with({{12, 4}, {13, 5}, {14, 6}})},
      {"predict A B !PLOT ^XAXIS B", with({{28, B}})},
      // B superimposed and no x-axis: A becomes the x-axis.
      {"predict A B C !PLOT ^SUPERIMPOSE B", with({{4, 1}, {5, 1}, {28, A}, {29, B}, {30, C}})},
      // ^GOTO gives way to the count of conditioning factors.
      {"predict A B C !PLOT ^XAXIS A ^GOTO 3 ^CONDITION C", with({{4, 0}, {5, 2}, {28, A}, {29, C}, {30, B}})},
      // Every prediction factor listed: the first listed is the x-axis.
      {"predict A B !PLOT ^SUPERIMPOSE B A", with({{4, 1}, {5, 0}, {28, B}, {29, A}})},
      {"predict A B !PLOT ^ADDLABEL D z ^ADDLINES C", with({{1, 1}, {18, D}, {19, z}, {23, C}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Restarting the fixture clears earlier statements, so each case is statement 1. The last
    // SetUp is paired with the framework's own TearDown.
    TearDown();
    SetUp();
    ASSERT_EQ(predict(c.text), 0) << pvs() << log();
    EXPECT_EQ(kp::Statement(1).plot(), -1);
    EXPECT_EQ(options(1), c.record);
    // The table size is the product of the classifying levels: 3 x 2 x 4 = 24 for A B C, and 3 x 2
    // = 6 for A B.
    EXPECT_EQ(kp::Statement(1).tablesize(), c.text.find("A B C") != std::string::npos ? 24 : 6);
  }
}

TEST_F(Plot, NoticesAndWarnings) {
  ASSERT_EQ(predict("predict A B C !PLOT ^SUPERIMPOSE B"), 0);
  EXPECT_TRUE(has(log(), "   !Plot: SUPERIMPOSE/CONDITION factors set with no XAXIS factor set\n"
                         "    A will now be the XAXIS factor\n"));
  // The plot name is cut to its first 15 characters. C is in the model but does not classify this
  // table, so it is refused as the x-axis. Neither problem fails the statement.
  ASSERT_EQ(predict("predict A B !PLOT ^SAVEPLOT twentycharacterslong ^WOBBLE ^XAXIS C"), 0);
  EXPECT_EQ(std::string(workch::saveplot.trimmed()), "twentycharacter");
  EXPECT_EQ(kp::plot_option(2, 41), 1);
  EXPECT_TRUE(has(screen(), "savePlot=\"twentycharacter\"\n"));
  // Taking the log empties it, so the text is kept for both checks.
  const std::string l = log();
  EXPECT_TRUE(has(l, " Warning: Plot sub-option not recognised- '^WOBBLE' - ignored\n")) << l;
  EXPECT_TRUE(has(l, " Warning: X-axis factor is not a prediction factor - ignored\n")) << l;
  ASSERT_EQ(predict("predict A B !PLOT ^GOTO ^LAYOUT 2"), 0);
  const std::string g = log();
  EXPECT_TRUE(has(g, " Warning: GOTO should be followed by a page number - ignored\n")) << g;
  EXPECT_TRUE(has(g, " Warning: LAYOUT specifier should be followed by two numbers (rows, columns) - ignored\n"));
}

TEST_F(Plot, AddListsHoldFiveFields) {
  std::string names;
  for (int k = 1; k <= 6; ++k) names += " G" + std::to_string(k);
  for (int k = 1; k <= 6; ++k) field("G" + std::to_string(k), 2, {1, 1.5, 2, 0.5});
  model("y ~ A B");
  // Words 18 to 22 hold the ADDLABEL fields. G1 to G5 fill them although they are not in the
  // model, and the names after them leave the stored five unchanged.
  ASSERT_EQ(predict("predict A !PLOT ^ADDLABEL" + names + " B y"), 0);
  std::vector<int32_t> stored;
  for (int32_t k = 18; k <= 22; ++k) stored.push_back(kp::plot_option(1, k));
  EXPECT_EQ(stored, (std::vector<int32_t>{entry("G1"), entry("G2"), entry("G3"), entry("G4"), entry("G5")}));
  const std::string l = log();
  EXPECT_TRUE(has(l, " A maximum of 5 factors can bespecified for ADDLABEL - G6 is ignored\n")) << l;
  EXPECT_TRUE(has(l, " Warning: y listed under ADDLABEL is the y-variable or a trait in the model - ignored\n"));
}

class LevelList : public PredictTest {
 protected:
  void SetUp() override {
    PredictTest::SetUp();
    model("y ~ A B A.B");
    // The -9 fill makes a slot that the parser did not write stand out from a stored value.
    area_.assign(22, -9.0);
  }
  kv::RealView area() { return kv::RealView(area_.data(), 22); }
  std::vector<double> area_;
};

TEST_F(LevelList, ValuesOfTheAveragedFactor) {
  const int32_t ab = entry("A.B");
  // B has two levels, so averaging A.B over it takes two values, stored after the two leading
  // words.
  set_line("TP !ONLY A.B !AV B 0.4 0.6");
  kp::zkvpri(area());
  EXPECT_EQ(area_[0], 2);
  EXPECT_EQ(area_[1], ab);
  EXPECT_EQ(area_[2], 0.4);
  EXPECT_EQ(area_[3], 0.6);
  EXPECT_TRUE(kvtest::stored_messages().empty());
}

TEST_F(LevelList, FailuresStoreTheWarning) {
  // In turn: one value for the two levels of B, a term without B, no averaged factor, and an
  // averaged factor that is not part of A.B.
  for (std::string text : {"TP !USE A.B !AV B 0.4", "TP !USE A !AV B 0.4 0.6", "TP !USE A.B 0.4 0.6",
                           "TP !USE A.B !AV C 1 2 3 4"}) {
    SCOPED_TRACE(text);
    // Clears the stored message so that a warning from the previous line cannot satisfy the check
    // below.
    zkverror("", 0);
    set_line(text);
    kp::zkvpri(area());
    // Field entries start at 1, so 0 in the term's slot marks a list that was not accepted.
    EXPECT_EQ(area_[1], 0);
    EXPECT_TRUE(kvtest::stored_containing(0, "Max is 20: Failed to parse " + text.substr(0, 30)));
  }
}

}  // namespace
