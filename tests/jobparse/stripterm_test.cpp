#include "jobparse/stripterm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/workin.h"

namespace {

using jptest::set_line;

class StripTerm : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    kv::units::attach_memory(kv::units::kShort);
    workin::dvmdlu = kv::units::kScreen;
  }
  void TearDown() override {
    kv::units::detach_memory(kv::units::kShort);
    workin::dvmdlu = 0;
    ParserTest::TearDown();
  }

  struct Stripped {
    std::string line;     // blank runs squeezed
    std::string records;  // the hold file
  };
  static Stripped strip(const std::string& text, const std::vector<std::string>& more = {}) {
    for (const auto& l : more) jptest::pending_lines().push_back(l);
    set_line(text);
    aimstrip();
    EXPECT_EQ(facode::actuallineln, alphacommon::line.len_trim() + 1) << text;
    std::string squeezed;
    for (char c : alphacommon::line.trimmed())
      if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
    return {squeezed, kv::units::take_memory(kv::units::kShort)};
  }
  using jptest::ParserTest::has_stored;
};

// Level lists of at( terms: one word per level, in the order written.
TEST_F(StripTerm, AtLevelListsGiveOneWordPerLevel) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"mu at(site,1:3).row B", "mu at(site,1).row at(site,2).row at(site,3).row B"},
      {"at(site,1,3) B", "at(site,1) at(site,3) B"},
      {"at(site 1 3).row", "at(site,1).row at(site,3).row"},  // blanks as commas
      {"at(site, 2,4)", "at(site,2) at(site,4)"},
      {"sat(site,1:2,5)", "sat(site,1) sat(site,2) sat(site,5)"},
      {"at(site,2).row", "at(site,2).row"},  // one level stays
      {"at(site,999).row", "at(site,999).row"},
      {"at(site,998:999)", "at(site,998) at(site,999)"},
  };
  for (const Case& c : cases) {
    const Stripped s = strip(c.in);
    EXPECT_EQ(s.line, c.out) << c.in;
    EXPECT_EQ(s.records, "") << c.in;
  }
  EXPECT_TRUE(stored().empty());
}

// Levels are written with at most three digits: a larger one is refused
// with an Error and the word is left as written, instead of naming a wrong
// level.
TEST_F(StripTerm, LevelsAbove999AreRefused) {
  struct Case {
    std::string in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"at(site,998:1000).row", "at() level 1000 is above 999"},
      {"at(site,5,1234)", "at() level 1234 is above 999"},
      {"at(site,1,x)", "Expected a Number at x)"},
      {"at(site,1:)", "Expected a Number at )"},
  };
  for (const Case& c : cases) {
    zkverror("", 0);
    const Stripped s = strip(c.in);
    EXPECT_EQ(s.line, c.in);
    EXPECT_TRUE(has_stored(4, c.error)) << c.in;
    EXPECT_TRUE(has_stored(4, "Failed to parse " + c.in.substr(0, 20))) << c.in;
  }

  // A list that would run past the line's end.
  zkverror("", 0);
  const std::string word = "at(site,1:900).a_long_term_name_here";
  EXPECT_EQ(strip(word).line, word);
  EXPECT_TRUE(has_stored(4, "Expanded model line too long!"));
}

// Initial values and qualifiers inside variance-model functions go to the
// hold file as MODIFY records; design functions keep their arguments.
TEST_F(StripTerm, ModelFunctionArgumentsGoToTheHoldFile) {
  struct Case {
    std::string in;
    std::string out;
    std::string records;
  };
  const std::vector<Case> cases = {
      {"ar1(row,0.5).ar1(col,0.3)", "ar1(row).ar1(col)",
       "MODIFY ar1(row).ar1(col);ar1(row) !IN 0.5\nMODIFY ar1(row).ar1(col);ar1(col) !IN 0.3\n"},
      {"mu us(Trait,!GP) A", "mu us(Trait) A", "MODIFY us(Trait);us(Trait) !GP\n"},
      {"ar1(row 0.5)", "ar1(row)", "MODIFY ar1(row);ar1(row) !IN 0.5\n"},
      {"at(site,2).exp(x,0.4)", "at(site,2).exp(x)", "MODIFY at(site,2).exp(x);exp(x) !IN 0.4\n"},
      {"ar1(row,).id(col)", "ar1(row).id(col)", ""},  // nothing was written after the ","
      {"-ar1(row,0.5) B", "-ar1(row) B", ""},         // not fitted: no record
      {"fac(x,3) lin(x) pol(x,2) spl(x,7) giv(id,2) xfa(Trait,2)",
       "fac(x,3) lin(x) pol(x,2) spl(x,7) giv(id,2) xfa(Trait,2)", ""},
      {"at(site,1,3).ar1(row,0.5)", "at(site,1).ar1(row) at(site,3).ar1(row)",
       "MODIFY at(site,1).ar1(row);ar1(row) !IN 0.5\nMODIFY at(site,3).ar1(row);ar1(row) !IN "
       "0.5\n"},
      {"fac( x,3)", "fac(x,3)", ""},  // no blank directly after "("
  };
  for (const Case& c : cases) {
    screen();
    const Stripped s = strip(c.in);
    EXPECT_EQ(s.line, c.out) << c.in;
    EXPECT_EQ(s.records, c.records) << c.in;
  }
  EXPECT_TRUE(stored().empty());

  // What was cut shows on the screen log.
  screen();
  strip("mu ar1(row,0.5)");
  EXPECT_EQ(screen(), " mu ar1(row)\n");
}

// A term whose "(" is closed on a later line is read as one, joined without
// blanks; the end of the job file first leaves what was read.
TEST_F(StripTerm, TermsContinuedOverLines) {
  EXPECT_EQ(strip("mu us(fac(x", {",", "3", ")) B"}).line, "mu us(fac(x,3)) B");
  listing();
  EXPECT_EQ(strip("mu ar1(row").line, "mu ar1(row");
  EXPECT_EQ(listing(), " Error: Failed to match parentheses in model term\n mu ar1(row\n");
}

// "!<" ... "!>" blocks, on one line or over several.
TEST_F(StripTerm, StructureBlocks) {
  Stripped s = strip("ar1(row) !< !INIT 0.3 !> B");
  EXPECT_EQ(s.line, "ar1(row) B");
  EXPECT_EQ(s.records, "MODIFY ar1(row) ; !INIT 0.3 \n");

  s = strip("A ar1(row).ar1(col) !< !GP", {"!INIT 0.1 0.2", "!GU !> B C"});
  EXPECT_EQ(s.line, "A ar1(row).ar1(col) B C");
  EXPECT_EQ(s.records, "MODIFY ar1(row).ar1(col) ; !GP ,\n !INIT 0.1 0.2 ,\n !GU \n");

  // A term written with "-" is not fitted: its block goes, without records.
  s = strip("-ar1(row) !< !GP", {"!GU !> B"});
  EXPECT_EQ(s.line, "-ar1(row) B");
  EXPECT_EQ(s.records, "");

  // A block with no term before it is removed, with the message.
  s = strip("A !< !GP !> B");
  EXPECT_EQ(s.line, "A B");
  EXPECT_EQ(s.records, "");
  EXPECT_TRUE(has_stored(4, " !< needs to be preceded by a variance structure model term") ||
              has_stored(4, "!< needs to be preceded by a variance structure model term"));
}

TEST_F(StripTerm, MalformedWords) {
  // A ")" touching the next term is set off from it.
  Stripped s = strip("ar1(row)B C");
  EXPECT_EQ(s.line, "ar1(row) B C");
  EXPECT_TRUE(has_stored(4, "Badly formed model term ar1(row)B..."));

  // Four components in one word: the rest of the line goes.
  zkverror("", 0);
  s = strip("mu at(site,1).A.B.C D");
  EXPECT_EQ(s.line, "mu");
  EXPECT_TRUE(has_stored(4, "Failed to parse at(site,1).A.B.C"));
}

}  // namespace
