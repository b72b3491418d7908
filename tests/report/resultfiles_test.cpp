#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "labelfixture.h"
#include "report/resultfiles.h"
#include "support/capture.h"
#include "support/workfolder.h"

namespace {

// Name and separator by form code; the file exists (renamed into place) only
// once it is closed.
TEST(Opentxtcsv, NamesAndSeparatorsByForm) {
  kvtest::WorkFolder dir;
  struct Case {
    std::string base;
    int32_t form;
    std::string file;
    std::string sep;
  } cases[] = {
      {"trial", 0, "trial.sln", "    "},
      {"trial", 1, "trial_sln.txt", "\t   "},
      {"trial", 3, "trial_sln.tex", "& \\\\"},
      {"trial", 2, "trial_sln.csv", ",   "},
      {"trial", 7, "trial_sln.csv", ",   "},
      {"trial.sln", 0, "trial.sln", "    "},
      {"TRIAL.SLN", 0, "TRIAL.SLN.sln", "    "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " form " + std::to_string(c.form));
    Separator sep = "????";
    ASSERT_TRUE(opentxtcsv(kv::units::kShort, c.base, "sln", c.form, sep));
    EXPECT_EQ(sep.view(), c.sep);
    kv::units::write_line(kv::units::kShort, "x");
    EXPECT_FALSE(std::filesystem::exists(c.file));
    EXPECT_EQ(kv::units::close(kv::units::kShort), 0);
    EXPECT_EQ(dir.read(c.file), "x\n");
    std::filesystem::remove(c.file);
  }
}

TEST(Opentxtcsv, NegativeFormOpensNothingAndKeepsTheSeparator) {
  kvtest::WorkFolder dir;
  Separator sep = ",   ";
  EXPECT_FALSE(opentxtcsv(kv::units::kShort, "trial", "sln", -1, sep));
  EXPECT_EQ(sep.view(), ",   ");
  EXPECT_FALSE(kv::units::is_open(kv::units::kShort));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A later cycle appends to the file of the earlier one.
TEST(Opentxtcsv, AppendPositionKeepsWhatIsThere) {
  kvtest::WorkFolder dir;
  dir.write("trial.sln", "first\n");
  Separator sep;
  ASSERT_TRUE(opentxtcsv(kv::units::kShort, "trial", "sln", 0, sep, "APPEND"));
  kv::units::write_line(kv::units::kShort, "second");
  kv::units::close(kv::units::kShort);
  EXPECT_EQ(dir.read("trial.sln"), "first\nsecond\n");
}

// An open that fails must not stop the report: a Warning names the file.
TEST(Opentxtcsv, FolderThatDoesNotExistGivesAWarningAndNoFile) {
  kvtest::WorkFolder dir;
  kvtest::Capture cap;
  zkverror("", 0);
  Separator sep;
  EXPECT_FALSE(opentxtcsv(kv::units::kShort, "nofolder/trial", "sln", 2, sep));
  EXPECT_FALSE(kv::units::is_open(kv::units::kShort));
  EXPECT_TRUE(kvtest::stored_containing(3, "Cannot open result file nofolder/trial_sln.csv"));
  EXPECT_NE(cap.take().find("nofolder/trial_sln.csv not written"), std::string::npos);
  zkverror("", 0);
}

TEST(Gpack, HeadingBecomesSeparatedFields) {
  std::string line = "  Record        Yhat";
  gpack(line, static_cast<int32_t>(line.size()), Separator(",   "));
  EXPECT_EQ(line, "Record,Yhat         ");
  EXPECT_EQ(line.substr(0, 13), "Record,Yhat  ");
  line = " a b  c ";
  gpack(line, 8, Separator("& \\\\"));
  EXPECT_EQ(line, "a&b&c\\\\ ");
}

// Fields come from their values: a label holding a blank or the separator
// stays one field.
TEST(SeparatedLine, LabelsWithBlanksStayOneField) {
  const std::vector<std::string> f = {"Site", "North field", "a,b", "say \"hi\"", "3.5"};
  EXPECT_EQ(separated_line(f, Separator(",   ")), "Site,\"North field\",\"a,b\",\"say \"\"hi\"\"\",3.5");
  EXPECT_EQ(separated_line(f, Separator("\t   ")),
            "Site\t\"North field\"\ta,b\t\"say \"\"hi\"\"\"\t3.5");
  const std::vector<std::string> g = {"A", "1"};
  EXPECT_EQ(separated_line(g, Separator("& \\\\")), "A&1\\\\");
}

TEST(Levord, ReadsEightByteEntries) {
  kvtest::LabelFixture fx;
  fx.sort_map(150, {3, 1, 2});
  const LabelTables t = fx.tables();
  EXPECT_EQ(levord(t.intlabels, 151), 3);
  EXPECT_EQ(levord(t.intlabels, 152), 1);
  EXPECT_EQ(levord(t.intlabels, 153), 2);
}

TEST(Resetlevel, SubsetAndGroupedTerms) {
  std::vector<double> v = {2.5, -2.5, 4.0, 7.0, 4.0, 2.0};
  const kv::RealView values(v.data(), 6);
  struct Case {
    TermDescriptor d;
    int32_t level, want;
  } cases[] = {
      {{-27, 0, 1, 2}, 1, 3},    // 2.5 rounds away from zero
      {{-27, 0, 1, 2}, 2, -3},   // -2.5 too
      {{-37, 2, 1, 4}, 4, 1},    // first position whose value is 4
      {{-37, 2, 1, 4}, 7, 2},
      {{-37, 2, 1, 4}, 5, -1},   // no place
      {{-37, 2, 1, 0}, 4, -1},   // no positions at all
      {{-15, 0, 1, 3}, 5, 5},    // other kinds keep the level
      {{3, 4, 2, 2}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(resetlevel(c.level, c.d, values), c.want);
  }
}

class Classname : public ::testing::Test {
 protected:
  kvtest::LabelFixture fx;
  void SetUp() override {
    fx.alpha_list(1, 0, {"B1", "B2", "NA", "B3"});
    fx.int_list(2, 100, {11, 22, levellists::kFreeInteger, 44}, 0);
    fx.int_list(3, 120, {5, 6, 7}, 150);
    fx.sort_map(150, {3, 1, 2});
    facode::trbase(1) = 1;
    facode::trbase(2) = 2;
    facode::trbase(3) = 3;
    facode::trbase(4) = 0;
    facode::trbase(5) = -2;
    fx.values = {0, 2.0, 9.0};
  }
  std::string run(int32_t term, int32_t level, std::string_view start = "") {
    kv::Text<200> text = start;
    classname(text, term, level, fx.tables());
    return std::string(text.trimmed());
  }
};

TEST_F(Classname, LabelsOfEachListKind) {
  // A term's third descriptor item is its data column less one: field 1
  // holds list 1, field 4 no list, field 5 the code that numbers every
  // level 1.
  kvtest::LabelFixture::term(11, {0, 0, 0, 0}, 4, 1, "B");
  kvtest::LabelFixture::term(12, {0, 0, 1, 0}, 4, 1, "N");
  kvtest::LabelFixture::term(13, {0, 0, 2, 0}, 3, 1, "S");
  kvtest::LabelFixture::term(14, {0, 0, 3, 0}, 9, 1, "P");
  kvtest::LabelFixture::term(15, {0, 0, 4, 0}, 9, 1, "One");
  kvtest::LabelFixture::term(16, {-25, 0, 0, 0}, 1, 0, "Contrast");
  kvtest::LabelFixture::term(17, {-37, 1, 3, 2}, 2, 0, "Grp");
  kvtest::LabelFixture::term(18, {-15, 0, 3, 3}, 1, 0, "atA");
  struct Case {
    int32_t term, level;
    std::string start, want;
  } cases[] = {
      {11, 2, "", "B2"},          // empty text: no leading "."
      {11, 4, "A1", "A1.B3"},
      {11, 3, "", "Level_3"},     // a slot holding NA
      {11, 5, "", ""},            // beyond the list: nothing
      {12, 2, "", "22"},
      {12, 3, "", "-3"},          // a free slot
      {13, 1, "", "7"},           // through the sort map: position 3
      {13, 2, "", "5"},
      {14, 12, "X", "X.12"},
      {15, 4, "", "1"},
      {16, 1, "A", "A.Contrast"},
      {17, 9, "", "2"},           // grouped: value 9 at position 2
      {17, 5, "", "NA"},          // no place
      {18, 1, "", "3"},           // at(A,3): its one level is level 3 of A
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.term) + "/" + std::to_string(c.level));
    EXPECT_EQ(run(c.term, c.level, c.start), c.want);
  }
}

TEST_F(Classname, IdentifierCodedLevels) {
  facode::trbase(6) = -1;
  kvtest::LabelFixture::term(19, {0, 0, 5, 0}, 3, 1, "Animal");
  fx.ids[0] = 501;  // the identifier table: level 1 is identity 1
  fx.ids[1] = 502;
  EXPECT_EQ(run(19, 1), "501");
  EXPECT_EQ(run(19, 2, "A1"), "A1.502");
}

TEST_F(Classname, FlnameLabels) {
  // A factor's third descriptor item is its data column less one: field 1
  // holds list 1, field 3 list 3 (sorted), field 4 no list.
  kvtest::LabelFixture::term(11, {0, 0, 0, 0}, 4, 1, "B");
  kvtest::LabelFixture::term(13, {0, 0, 2, 0}, 3, 1, "S");
  kvtest::LabelFixture::term(14, {0, 0, 3, 0}, 9, 1, "P");
  kvtest::LabelFixture::term(20, {-27, 1, 3, 0}, 2, 0, "Sub");
  const LabelTables t = fx.tables();
  EXPECT_EQ(flname(11, 2, t).view(), kv::Text<32>("B2").view());
  EXPECT_EQ(flname(13, 1, t).view(), kv::Text<32>(std::string(11, ' ') + "7").view());
  EXPECT_EQ(flname(14, 12, t).view(), kv::Text<32>(std::string(10, ' ') + "12").view());
  EXPECT_EQ(flname(20, 2, t).view(), kv::Text<32>(std::string(11, ' ') + "9").view());
  kvtest::LabelFixture::term(21, {-33, 1, 3, 0}, 3, 0, "Fam");
  const int32_t family[] = {40, 30, 20};
  EXPECT_EQ(flname(21, 20, t, family).view(), kv::Text<32>(std::string(11, ' ') + "3").view());
}

}  // namespace
