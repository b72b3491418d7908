// Qualifier lists kept in the workspace, read through the whole data-file
// line reader: the hold list, the !ZERO chain, !GINDEX, knot points and the
// terms defined with !CONTRAST, !SUBSET and !GROUP.
#include "jobparse/qualists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "jobparse/aidlqual.h"

namespace {

// Both views show one workspace: x() counts words, ix() counts integers, two to a word. Integer
// 2k+1 is therefore the first half of word k+1, the relation the hold list checks rely on.
class QualLists : public jptest::QualifierTest {
 protected:
  // The declared sizes matter to the tests below: A has 5 levels and A4 has 4, and value lists are
  // compared with them. "yield" is there as the response of the model line that run() appends.
  void SetUp() override {
    QualifierTest::SetUp();
    X = add_field("X", 1);
    A = add_field("A", 5);
    A4 = add_field("A4", 4);
    add_field("yield", 1);
  }
  // The lines in after follow the data-file line, and a model line closes them. The status is 0 on
  // success and 1 when a qualifier line fails.
  int32_t run(const std::string& data_line, std::vector<std::string> after = {}) {
    after.push_back("yield ~ mu");
    return read_qualifiers(data_line, after);
  }
  // Walks the integers from holdgam up to the closing zero, which is not returned. A range such as
  // 2:7 comes back as the pair 2, -7.
  std::vector<int32_t> hold_list() {
    std::vector<int32_t> r;
    for (int64_t k = workin::holdgam; ix()(k) != 0; ++k) r.push_back(ix()(k));
    return r;
  }
  std::vector<double> words_at(int64_t first, int64_t n) {
    std::vector<double> r;
    for (int64_t k = first; k < first + n; ++k) r.push_back(x()(k));
    return r;
  }
  // The mark after the !GINDEX block that every run reserves first.
  static constexpr int64_t kMark = 52;
  int32_t X = 0, A = 0, A4 = 0;
};

TEST_F(QualLists, HoldList) {
  struct Case {
    std::string data_line;
    std::vector<std::string> later;
    std::vector<int32_t> list;
  };
  // Without a usable list the default 1, -5000 is stored, in the form of the range 1:5000. A
  // single number counts as no list, so "!HO 3" gives the default too.
  const std::vector<Case> cases = {
      {"d.csv !HO", {}, {1, -5000}},
      {"d.csv !HO 3", {}, {1, -5000}},
      {"d.csv !HO 3 5", {}, {3, 5}},
      {"d.csv !HO 2:7", {}, {2, -7}},
      {"d.csv !HOLD 2:7 9 !SKIP 1", {}, {2, -7, 9}},
      {"d.csv", {"!HO 4 6"}, {4, 6}},
      // A list that ends at a word is closed all the same.
      {"d.csv", {"!HO 4 6 x"}, {4, 6}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run(c.data_line, c.later), 0) << c.data_line;
    // The list starts in the word after the mark, never on its last word.
    EXPECT_EQ(workin::holdgam, 2 * kMark + 1) << c.data_line;
    EXPECT_EQ(hold_list(), c.list) << c.data_line;
    const int64_t m = static_cast<int64_t>(c.list.size());
    // The m integers and their closing zero fill m / 2 + 1 words. For 2, -7, 9 that is four
    // integers in two words, so the last used word is 54; a list of two also takes two words, the
    // second one half filled.
    EXPECT_EQ(workdp::kyxz, kMark + m / 2 + 1) << c.data_line;
    EXPECT_EQ(listing().find("Unrecognised"), std::string::npos) << c.data_line;
    EXPECT_TRUE(stored().empty()) << c.data_line;
  }
  // The fifth case set skip to 1 and the last cases have no !SKIP, so a 0 here shows that each run
  // starts from a reset value.
  EXPECT_EQ(workin::skip, 0);
  ASSERT_EQ(run("d.csv !HOLD 2:7 9 !SKIP 1"), 0);
  EXPECT_EQ(workin::skip, 1);

  // A following qualifier is left for its own test.
  ASSERT_EQ(run("d.csv", {"!HO 1 2 !VR"}), 0);
  EXPECT_EQ(hold_list(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(workin::vrb, 1);
}

TEST_F(QualLists, HoldListAfterKnotPointsKeepsTheLastKnot) {
  ASSERT_EQ(run("d.csv", {"!SPLINE spl(X,3) 1 5 9", "!HO 2 3"}), 0);
  EXPECT_EQ(words_at(kMark + 1, 3), (std::vector<double>{1, 5, 9}));
  // The knots fill words 53 to 55, so the list starts at integer 111, the first half of word 56. A
  // start at integer 110 would overwrite half of the knot 9.
  EXPECT_EQ(workin::holdgam, 2 * (kMark + 3) + 1);
  EXPECT_EQ(hold_list(), (std::vector<int32_t>{2, 3}));
}

TEST_F(QualLists, ZeroChain) {
  ASSERT_EQ(run("d.csv", {"!ZERO 2 7 8", "!ZERO", "!ZERO 5 1"}), 0);
  const int64_t z = kMark + 1;
  // With z = 53 the count 3 stands in word 53 and the end, 61, in word 54. The entries follow in
  // words 55 to 60: -2, 7, 8, then 0 for the bare !ZERO, then -5, 1. Word 61 must stay untouched.
  EXPECT_EQ(workin::zeroeqns, z);
  // Count, the word after the last entry, then the entries -r, values.
  EXPECT_EQ(words_at(z, 9), (std::vector<double>{3, z + 8, -2, 7, 8, 0, -5, 1, kUntouched}));
  EXPECT_EQ(workdp::kyxz, z + 7);
}

TEST_F(QualLists, ZeroLinesMustBeTogether) {
  ASSERT_EQ(run("d.csv", {"!ZERO 1 4", "!ZERO 2 5"}), 0);
  EXPECT_EQ(x()(kMark + 1), 2.0);

  // The first chain takes words 53 to 56 and the knots 57 and 58. A second !ZERO could extend the
  // chain only by writing over the knots, so the run fails instead.
  EXPECT_EQ(run("d.csv", {"!ZERO 1 4", "!SPLINE spl(X,2) 3 6", "!ZERO 2 5"}), 1);
  EXPECT_NE(listing().find(" Error: Multiple !ZERO statements must be together"),
            std::string::npos);
  // The knot points after the first chain are intact.
  EXPECT_EQ(words_at(kMark + 5, 2), (std::vector<double>{3, 6}));
}

TEST_F(QualLists, Gindex) {
  ASSERT_EQ(run("d.csv", {"!GINDEX 2 10 20 30"}), 0);
  const int64_t s = workin::selindex;
  EXPECT_EQ(s, 12);
  // The word before selindex holds the number of values after the leading 2, here three.
  EXPECT_EQ(words_at(s - 1, 5), (std::vector<double>{3, 2, 10, 20, 30}));

  ASSERT_EQ(run("d.csv", {"!SELINDEX 2 1 3", "!GINDEX 4 9"}), 0);
  // The repeated statement must not alter the first list: the count 2, the leading 2 and the
  // values 1 and 3 are still there.
  EXPECT_EQ(words_at(s - 1, 4), (std::vector<double>{2, 2, 1, 3}));
  EXPECT_TRUE(has_stored(2, " Repeated !GINDEX statement ignored."));
}

TEST_F(QualLists, KnotPoints) {
  ASSERT_EQ(run("d.csv", {"!SPLINE spl(X,3) 1 5 9 12"}), 0);
  const int32_t t = facode::nfact;
  EXPECT_EQ(facode::inter(1, t), -3);
  // The entry keeps the word before its first knot, not the first knot itself.
  EXPECT_EQ(facode::inter(2, t), kMark);
  EXPECT_EQ(words_at(kMark + 1, 3), (std::vector<double>{1, 5, 9}));
  // spl(X,3) takes three values, so the fourth, 12, uses no word. Too few values, as in the next
  // run, is an error.
  EXPECT_EQ(workdp::kyxz, kMark + 3);

  EXPECT_EQ(run("d.csv", {"!SPLINE spl(X,4) 1 5"}), 1);
  EXPECT_EQ(workch::errtxt.trimmed(), " Error when reading knot point values");

  // The term must be the newest entry.
  listing();
  // spl(X,3) was read in the first run and spl(X,4) has been read since, so this line names an
  // older term and is refused.
  EXPECT_EQ(run("d.csv", {"!SPLINE spl(X,3) 1 5 7"}), 1);
  EXPECT_NE(listing().find(" Warning: The !SPLINE qualifier was redefined in 2001."),
            std::string::npos);
}

TEST_F(QualLists, ContinueOnQualifierLines) {
  ASSERT_EQ(run("d.csv", {"!CONTINUE 2"}), 0);
  EXPECT_TRUE(worklg::restrt);
  EXPECT_TRUE(worklg::usetsv);
  ASSERT_EQ(run("d.csv", {"!CONTINUE 0"}), 0);
  EXPECT_FALSE(worklg::restrt);
  ASSERT_EQ(run("d.csv", {"!CONTINUE myrun"}), 0);
  EXPECT_TRUE(worklg::restrt);
  EXPECT_EQ(workch::rsvfile.trimmed(), "myrun");

  // With !SUBSET: the submodel and the continuation together.
  worklg::restrt = worklg::usetsv = false;
  ASSERT_EQ(run("d.csv", {"!CONTINUE 2 !SUBSET 4"}), 0);
  // Both flags were cleared by hand just before, so the true values below can come only from this
  // line.
  EXPECT_EQ(workin::submod, 4);
  EXPECT_TRUE(worklg::restrt);
  EXPECT_TRUE(worklg::usetsv);
}

TEST_F(QualLists, SubsetDefinitions) {
  ASSERT_EQ(run("d.csv", {"!SUBSET sub A 1 0 1 0 0"}), 0);
  int32_t n = facode::nfact;
  EXPECT_EQ(alphacommon::factor(n).trimmed(), "sub");
  EXPECT_EQ(facode::inter(1, n), -27);
  EXPECT_EQ(facode::inter(2, n), kMark);
  EXPECT_EQ(facode::inter(3, n), facode::inter(3, A));
  EXPECT_EQ(facode::inter(4, n), -3);  // the values do not ascend
  // The trailing zeros of 1 0 1 0 0 are dropped, which leaves three values. Their number goes into
  // inter(4), negative here; the ascending list 1 2 of the next run gives a plain 2.
  EXPECT_EQ(facode::flevel(n), 3);
  EXPECT_EQ(facode::nlev(n), facode::nlev(A));
  EXPECT_EQ(words_at(kMark + 1, 3), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(workdp::kyxz, kMark + 3);

  ASSERT_EQ(run("d.csv", {"!SUBGROUP sub2 A 1 2 0"}), 0);
  n = facode::nfact;
  EXPECT_EQ(facode::flevel(n), 2);
  EXPECT_EQ(facode::inter(4, n), 2);

  // More than ten values are listed, ten to a row.
  listing();
  ASSERT_EQ(run("d.csv", {"!SUBSET long A 1 2 3 4 5 6 7 8 9 10 11 12"}), 0);
  // The whole listing is compared, so the text of the earlier runs had to be taken out first.
  // Twelve values against the 5 levels of A bring the Notice, and each row starts with the index
  // of its first value.
  EXPECT_EQ(listing(), " QUALIFIERS: !SUBSET long A 1 2 3 4 5 6 7 8 9 10 11 12\n"
                       " Notice: !SUBGROUP/!SUBSET list for long is longer than declared size of A\n"
                       "  1:     1    2    3    4    5     6    7    8    9   10\n"
                       " 11:    11   12\n");
}

TEST_F(QualLists, ContrastAndGroupDefinitions) {
  ASSERT_EQ(run("d.csv", {"!CONTRAST lin A4 1 2 3"}), 0);
  int32_t n = facode::nfact;
  EXPECT_EQ(facode::inter(1, n), -25);
  EXPECT_EQ(facode::inter(4, n), 3);
  EXPECT_EQ(facode::flevel(n), 1);
  EXPECT_EQ(facode::nlev(n), 1);
  // Taking the listing empties it, so the text is kept for both the search and the failure
  // message. Three coefficients for a factor of 4 levels give a warning, yet the contrast is still
  // defined.
  const std::string l = listing();
  EXPECT_NE(l.find(" Warning: Expected   4 coefficients in definition of !CONTRAST lin\n" +
                   std::string(10, ' ') + "based on factor A4. Found   3:\n" +
                   "     1.000     2.000     3.000\n"),
            std::string::npos)
      << l;

  ASSERT_EQ(run("d.csv", {"!GROUP g A 1 1 2 2 3"}), 0);
  n = facode::nfact;
  EXPECT_EQ(facode::inter(1, n), -37);
  EXPECT_EQ(facode::inter(4, n), 5);
  // The level count is the largest group number, 3, while inter(4) counts the five values. Five
  // values match the 5 levels of A, hence no Notice.
  EXPECT_EQ(facode::flevel(n), 3);
  EXPECT_EQ(listing().find("Notice"), std::string::npos);
}

TEST_F(QualLists, DefinitionFailures) {
  const int32_t before = facode::nfact;
  EXPECT_EQ(run("d.csv", {"!CONTRAST my-con A 1 2"}), 1);
  EXPECT_NE(listing().find(" Error: Character \"-\" is not permitted in this name: my-con"),
            std::string::npos);
  EXPECT_EQ(workch::errtxt.trimmed(), " Error in  !CONTRAST label factor values");
  // A refused name must leave no half-made entry in the factor table.
  EXPECT_EQ(facode::nfact, before);

  EXPECT_EQ(run("d.csv", {"!SUBSET s nosuch(1 2"}), 1);
  EXPECT_EQ(workch::errtxt.trimmed(), " Error in   !SUBSET  label factor values");
}

TEST_F(QualLists, LabelBeforeAQualifierNamesTheContinuationFile) {
  const int32_t before = facode::nfact;
  ASSERT_EQ(run("d.csv", {"!GROUP g A 1 2 !SKIP 1"}), 0);
  EXPECT_EQ(workch::rsvfile.trimmed(), "g");
  EXPECT_TRUE(worklg::restrt);
  EXPECT_EQ(workin::skip, 1);
  // With another qualifier after the values no group is defined: the label goes to rsvfile, while
  // !SKIP is still read. Without the !SKIP a line of this form adds a term.
  EXPECT_EQ(facode::nfact, before);
}

}  // namespace
