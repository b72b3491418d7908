// The PREDICT parser's messages, refusals and skips, the .pvs heading and
// XML elements, the base block's edge cases, the debug dump, and the
// bounds that keep a statement inside the request's pools.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/faultcodes.h"

namespace {

using namespace predtest;
namespace kp = kv::predict;

// Each test starts from a freshly built model, with helpers that feed one statement to the parser
// and return what reached the .pvs stream or the listing.
class Parser : public PredictTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the field, model and point tables are added on top
    // of it.
    PredictTest::SetUp();
    E = field("E", 3, {1, 2, 3, 0.8});  // a field the model does not use
    // A and B are classifying factors with 3 and 2 levels, while D appears only inside D.x. The
    // skip cases below rely on these roles and on E being absent.
    model("y ~ mu A B x A.B spl(x) pol(z,2) !r C D.x");
    function_points(entry("spl(x)"), 1, {0.5, 3.0, 6.0, 9.5});
    function_points(entry("pol(z,2)"), 2, {1.0, 2.5, 4.0});
  }
  int32_t E = 0;
};

TEST_F(Parser, PvsHeadingAndTheLineThatIsNotAStatement) {
  // A line that is not a PREDICT statement returns 1 and uses up no statement number. The quoted
  // text is padded to 60 characters: 14 of text and 46 blanks.
  EXPECT_EQ(predict("TABULATE y ~ A"), 1);
  EXPECT_EQ(listing(), " Skipping: " + std::string("TABULATE y ~ A").append(46, ' ') +
                           "\n          Expected a PREDICT statement\n");
  EXPECT_EQ(workin::npred, 0);
  // The last 20 characters of a longer base name.
  alphacommon::ylabel = "feeding_trial_of_rats_in_litters";
  ASSERT_EQ(predict("predict A"), 0);
  // The 32-character base name is cut from the left, which leaves l_of_rats_in_litters, set after
  // 60 blanks.
  EXPECT_EQ(pvs(), " Rat weights in three litters of a feeding trial            14 Dec 2026 12:00:00\n" +
                       std::string(60, ' ') + "l_of_rats_in_litters\n" +
                       "\n"
                       " Ecode is E for Estimable, * for Not Estimable\n"
                       "\n");
  // The file is named from the job's base name, opened at the first use.
  EXPECT_TRUE(worklg::pvsapp);
  EXPECT_TRUE(units::is_open(units::kPvs));
}

TEST_F(Parser, HeadingGoesToTheListingWhenThatIsTheStream) {
  // With the .pvs stream pointed at the listing unit, the same heading must appear there and the
  // .pvs file must stay empty.
  workin::pvslu = units::kListing;
  ASSERT_EQ(predict("predict A"), 0);
  EXPECT_TRUE(has(listing(), " Ecode is E for Estimable, * for Not Estimable"));
  EXPECT_EQ(pvs(), "");
}

TEST_F(Parser, XmlElementNamesHaveDecimalSuffixes) {
  units::attach_memory(units::kXml);
  aixml::xmlout = true;
  // A hundred statements take the suffix from two digits to three.
  for (int k = 1; k <= 100; ++k) ASSERT_EQ(predict("predict A"), 0);
  // The flag is global, so it is turned off before the memory stream is taken and detached.
  aixml::xmlout = false;
  const std::string xml = units::take_memory(units::kXml);
  units::detach_memory(units::kXml);
  EXPECT_TRUE(has(xml, "<Predict_07>predict A</Predict_07>")) << xml.substr(0, 400);
  EXPECT_TRUE(has(xml, "<Predict_100>predict A</Predict_100>"));
  // A tens digit formed as the character '0' plus 10 would come out as a colon, which is what
  // statement 100 would show if it were written with two digits.
  EXPECT_FALSE(has(xml, "Predict_:"));
}

TEST_F(Parser, TheHundredAndFirstStatementIsRefused) {
  for (int k = 1; k <= 100; ++k) ASSERT_EQ(predict(k % 2 ? "predict A" : "predict B !DEC 2"), 0);
  // Copies all 100 statement slots of 18 integers, so the comparison below shows that a refused
  // statement writes to none of them.
  const std::vector<int32_t> before(&workin::nptabl(1), &workin::nptabl(1) + 1800);
  const int32_t lpvals = workin::lpvals;
  // Empties the stream, so the next read holds only the refusal.
  pvs();
  // A refusal for lack of room gives a warning and returns 0, unlike a skipped statement, which
  // returns 1 and keeps a number.
  EXPECT_EQ(predict("predict C"), 0);
  EXPECT_EQ(pvs(), " Warning: PREDICT LINE 100 IGNORED - TOO MANY\n" + std::string("predict C").append(63, ' ') + "\n");
  EXPECT_EQ(workin::npred, 100);
  EXPECT_EQ(std::vector<int32_t>(&workin::nptabl(1), &workin::nptabl(1) + 1800), before);
  EXPECT_EQ(workin::lpvals, lpvals);
}

TEST_F(Parser, FullValuePoolRefusesTheStatement) {
  // The range expands to 49950 stored values and leaves lpvals at 49951, too close to the end of
  // the pool for another statement, even a short one.
  ASSERT_EQ(predict("predict x 1:49950"), 0);
  EXPECT_EQ(workin::lpvals, 49951);
  pvs();
  EXPECT_EQ(predict("predict A"), 0);
  EXPECT_EQ(pvs(), " Warning: PREDICT LINE   1 IGNORED - OUT OF SPACE\n" + std::string("predict A").append(63, ' ') + "\n");
  // The refused statement was not counted, and the 1 in the message is the number of statements
  // already held.
  EXPECT_EQ(workin::npred, 1);
}

// Each failure: the result, what the .pvs stream says, the stored message,
// the fault code; the statement keeps its number with status -1.
TEST_F(Parser, SkippedStatementsSayWhy) {
  // One failing statement: its text, any continuation lines, fragments that must appear in the
  // .pvs output, the stored warning if there is one, and the fault code.
  struct Case {
    std::string text;
    std::vector<std::string> more;
    std::vector<std::string> pvs;  // lines expected among the .pvs lines
    std::string stored;            // a stored Warning, or ""
    int32_t ifault;
  };
  const std::vector<Case> cases = {
      {"predict A !PARALLEL ,", {}, {" Notice: Unexpected END of PREDICT line at position   21"}, "", 0},
      {"predict A !FOO", {}, {" Unrecognised QUALIFIER !FOO        AT CHARACTER  11 of PREDICT statement"}, "", 0},
      {"predict E", {}, {" E                    does not appear in the model"}, "Predict: E not in model!", 64},
      {"predict A A", {}, {" Invalid PREDICT statement: term repeated"}, "", 65},
      {"predict A !PRESENT B B", {}, {" Notice: Invalid argument, unrecognised qualifier or",
                                       "          B is already in an !AVERAGE or !PRESENT list"}, "", 65},
      {"predict A !PRESENT B !PRESENT C !PRESENT D",
       {},
       {"          Third !PRESENT list is not allowed"},
       "",
       65},
      {"predict A !PRWTS 1 2", {}, {" !PRWTS qualifier must follow !PRESENT qualifier"}, "", 0},
      {"predict A !PRESENT D", {}, {" Warning: D            is ignored for !PRESENT averaging because",
                                     "          it is not a FACTOR in the model"}, "", 0},
      {"predict A !AVERAGE", {}, {" Warning: Invalid or missing argument to !Average qualifier"}, "", 0},
      {"predict A !AVERAGE E", {}, {" Warning: E                    in the PREDICT !Average list",
                                     "          is not a classifying factor in the model"}, "", 0},
      {"predict A !ASSOC B", {}, {" Error in !ASSOC list. It requires more than 1 member",
                                   " Notice: Unexpected END of PREDICT line at position"}, "", 0},
      {"predict A !ASSOC B x", {}, {" Notice: Invalid argument, unrecognised qualifier or"}, "", 65},
      {"predict A !IGNORE E", {}, {" Warning: E in the PREDICT !IGNORE/!USE/!ONLY/!EXCEPT list",
                                    "          is not a model term in the model. Model terms are:"}, "", 0},
      {"predict pol(z,3)", {}, {" Unrecognised name [pol(z,3)                                        ] on PREDICT line"}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The framework runs SetUp and TearDown once per test, so they are called by hand to give each
    // case a clean statement count and fault code. The calls stay paired with the framework's own.
    TearDown();
    SetUp();
    // A valid statement goes first, so that the failing one is number 2 and damage to its
    // neighbour can be seen.
    ASSERT_EQ(predict("predict B"), 0);
    pvs();
    ASSERT_EQ(predict(c.text, c.more), 1);
    const std::string p = pvs();
    for (const std::string& l : c.pvs) EXPECT_TRUE(has(p, l)) << p;
    EXPECT_TRUE(has(p, " Warning: Skipping ")) << p;
    if (!c.stored.empty()) {
      EXPECT_TRUE(kvtest::stored_containing(0, c.stored));
    }
    // Warnings only: nothing that would stop the job at the error count.
    EXPECT_EQ(zkverrlev(4), 0);
    EXPECT_EQ(workin::ifault, c.ifault);
    EXPECT_EQ(workin::npred, 2);
    // A skipped slot is wiped to zero apart from its status of -1. Element 16 is copied from the
    // statement itself, so its value is left out of the comparison.
    std::vector<int32_t> skipped(18, 0);
    skipped[15] = -1;
    skipped[16] = kp::Statement(2).contrast();
    EXPECT_EQ(statement(2), skipped);
    // The statement before it is untouched.
    EXPECT_EQ(kp::Statement(1).status(), 0);
    // Factor B has two levels, so the earlier table must still have two cells.
    EXPECT_EQ(kp::Statement(1).tablesize(), 2);
  }
}

TEST_F(Parser, SkipMessageQuotesTheErrorText) {
  // Two !PRESENT lists are accepted and the third stops the parse, so the quoted position begins
  // at '!PRESENT D'.
  ASSERT_EQ(predict("predict A !PRESENT B !PRESENT C !PRESENT D"), 1);
  const std::string p = pvs();
  EXPECT_TRUE(has(p, " Notice: Invalid argument, unrecognised qualifier or\n"
                     "         vector space exhausted at '!PRESENT D '\n"
                     " Warning: Skipping predict ")) << p;
  EXPECT_TRUE(has(p, " ...\n          Third !PRESENT list is not allowed\n")) << p;
}

TEST_F(Parser, AContinuationLineCarriesTheStatement) {
  // The trailing comma asks for another line. The table is 3 levels of A by 2 of B, hence 6 cells,
  // and the qualifier on the second line must take effect too.
  ASSERT_EQ(predict("predict A ,", {"B !sed"}), 0) << pvs();
  EXPECT_EQ(kp::Statement(1).tablesize(), 6);
  EXPECT_EQ(kp::Statement(1).sedvpv(), kp::sedbit::kSed);
}

TEST_F(Parser, ValuesAboveTheDataDrawWarningsForTheFirstElevenStatements) {
  // The largest x in the data is 9.5, so 10, 11 and 12 each draw a warning and 1 does not.
  ASSERT_EQ(predict("predict x 1 10 11 12"), 0);
  const std::string above = "          " " is greater than maximum in the data of    9.500    \n";
  EXPECT_TRUE(has(pvs(), " Warning: Predict level value of    10.00     for x\n" + above +
                             " Warning: Predict level value of    11.00     for x\n" + above +
                             " Warning: Predict level value of    12.00     for x\n" + above));
  // These ten bring the count to eleven, so the next statement is the twelfth and must no longer
  // warn, although its values are the same as the first one's.
  for (int k = 2; k <= 11; ++k) ASSERT_EQ(predict("predict x 2 3"), 0);
  ASSERT_EQ(predict("predict x 1 10 11 12"), 0);
  EXPECT_FALSE(has(pvs(), "Predict level value of    10.00"));
}

TEST_F(Parser, ManyValuesAboveTheDataAreSummed) {
  // All seven values from 10 to 16 exceed 9.5. One summary replaces most of the single warnings:
  // the one for 16 is still written, the one for 12 is not.
  ASSERT_EQ(predict("predict x 10:16"), 0);
  const std::string p = pvs();
  EXPECT_TRUE(has(p, " Warning:    7 of the     7 prediction levels for x\n"
                     "          are greater than maximum in the data of    9.500    \n")) << p;
  EXPECT_TRUE(has(p, "value of    16.00     for x\n"));
  EXPECT_FALSE(has(p, "value of    12.00"));
}

}  // namespace
