// The term list after the data summary: duplicate terms, the dense block
// and its moves, !GDENSE, the sparse order and the equation numbering, on
// term tables built here.  Expected orders and counts are worked by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/blocks/all.h"
#include "foundation/kvconst.h"
#include "foundation/workspace.h"
#include "setup/equations.h"
#include "support/capture.h"

namespace {

namespace eq = kv::setup::equations;
using kv::setup::Step;
namespace units = kv::units;

// One term of a test model. The gamma belongs to the position, while levels, kind and matrix go
// into the factor table the first time the name appears; a repeated name keeps the first entry's
// values.
struct Term {
  std::string name;
  int32_t levels = 0;
  double gamma = 0.0;  // 0: fixed
  int32_t kind = 0;    // 0: a plain factor (its kind word is its size)
  int32_t matrix = 0;  // fourth component word
};

// The routines under test work on global blocks, so each test starts from the resets in SetUp,
// then calls model() to lay out its terms, and runs the steps on them.
class TermOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view points into this vector, so the vector must not be resized after this.
    ints_.assign(400, 0);
    xik_ = kv::IntView(ints_.data(), static_cast<int64_t>(ints_.size()));
    // Base of the sub-model flags: model() and the tests write the flag of position p at xik_(100
    // + p), so the two numbers must change together.
    workdp::submds = 100.0;
    worklg::foflag = false;
    workin::writedesign = 0;
    workin::gdense = 0;
    // Used in both directions: on entry to dense_order a dense limit, with 0 leaving the default,
    // and on return the number of dense equations plus 1.
    workin::nopt = 0;
    // The numbering cases depend on this 3: matrix 2 counts as read, matrix 3 does not.
    workin::nainv = 3;
    workin::dvmdlu = units::kScreen;
    workin::nfactp = 0;
    workin::neword.fill(0);
    facode::nfact = 0;
  }

  // The terms, at positions 1.. in this order; the factor table gets ten
  // data fields first, so that no position is numbered facode::nfact.
  void model(const std::vector<Term>& terms) {
    facode::nfact = 10;
    for (int32_t k = 1; k <= 10; ++k) {
      alphacommon::factor(k) = "field" + std::to_string(k);
      facode::flevel(k) = 0;
    }
    int32_t p = 0;
    for (const Term& t : terms) {
      int32_t f = 0;
      // Searches just the entries made by this call. As nfact was set back to 10, a name left by
      // an earlier model is overwritten and not matched.
      for (int32_t k = 11; k <= facode::nfact; ++k)
        if (alphacommon::factor(k).trimmed() == t.name) f = k;
      // A name met before skips this block, so both of its positions carry the same factor number;
      // the duplicate test is built on that.
      if (f == 0) {
        f = ++facode::nfact;
        alphacommon::factor(f) = t.name;
        facode::flevel(f) = t.levels;
        facode::nlev(f) = 1;
        facode::inter(1, f) = t.kind != 0 ? t.kind : t.levels;
        facode::inter(2, f) = 0;
        facode::inter(3, f) = 0;
        facode::inter(4, f) = t.matrix;
        facode::gmcstr(f) = 1;
      }
      ++p;
      workin::neword(p) = f;
      facode::gammas(p) = t.gamma;
      // State held by position outlives an earlier model() call, so it is cleared here. A test
      // that wants a flag or a held place must set it after model().
      smllcm::noeff(p) = 0;
      xik_(100 + p) = 0;
    }
    facode::nfact += 5;  // entries beyond the model terms
    workin::nfactp = p;
  }

  // Names in position order up to nfactp, so a comparison checks the number of remaining terms as
  // well as their order.
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (int32_t i = 1; i <= workin::nfactp; ++i)
      out.emplace_back(alphacommon::factor(workin::neword(i)).trimmed());
    return out;
  }

  std::vector<int32_t> ints_;
  kv::IntView xik_;
};

using Names = std::vector<std::string>;

TEST_F(TermOrder, DefaultLimitMovesALargeFixedTermBelowSmallerOnes) {
  kvtest::Capture capture{units::kListing};
  model({{"A", 700}, {"B", 200}, {"C", 50}, {"R", 30, 0.1}});
  // The return value counts the fixed terms kept dense: A and C, with 700 + 50 = 750 equations.
  EXPECT_EQ(eq::dense_order(xik_), 2);
  EXPECT_EQ(order(), (Names{"A", "C", "B", "R"}));
  EXPECT_TRUE(kvtest::stored(2, "Dense equations reordered."));
  EXPECT_TRUE(kvtest::stored(2, "B moved below C because larger."));
  // B then overflows with no smaller term after it: 750 + 200 + 2.
  const std::string listing = capture.take();
  EXPECT_NE(listing.find(" Notice: Too many fixed effects for !DENSE block.\n"
                         "         B is moved to SPARSE block\n"
                         "          Use !DENSE 952 to force B into Wald F table"),
            std::string::npos)
      << listing;
  EXPECT_EQ(workin::nopt, 751);
}

TEST_F(TermOrder, GivenDenseLimitMakesNoMove) {
  kvtest::Capture capture{units::kListing};
  model({{"A", 700}, {"B", 200}, {"C", 50}});
  // With the limit given, all 700 + 200 + 50 = 950 equations fit, and nopt comes back as 951.
  workin::nopt = 1000;
  EXPECT_EQ(eq::dense_order(xik_), 3);
  EXPECT_EQ(order(), (Names{"A", "B", "C"}));
  EXPECT_FALSE(kvtest::stored(2, "Dense equations reordered."));
  EXPECT_EQ(capture.take().find("Too many"), std::string::npos);
  EXPECT_EQ(workin::nopt, 951);
}

// R is smaller than A but random, so it is no candidate to take A's place. Nothing stays dense:
// the count is 0, nopt is 0 + 1, and the advised value is 900 + 2.
TEST_F(TermOrder, FirstTermAboveTheLimitIsAdvisedItsDenseValue) {
  kvtest::Capture capture{units::kListing};
  model({{"A", 900}, {"R", 30, 0.1}});
  EXPECT_EQ(eq::dense_order(xik_), 0);
  EXPECT_EQ(capture.take(),
            "\n Notice: Too many fixed effects for !DENSE block.\n"
            "         A is moved to SPARSE block\n"
            "          Use !DENSE 902 to force A into Wald F table\n");
  EXPECT_EQ(workin::nopt, 1);
}

TEST_F(TermOrder, ReorderingReversesTheDenseBlockAndSortsTheSparseTerms) {
  model({{"mu", 1}, {"A", 3}, {"B", 4}, {"R1", 9, 0.1}, {"R2", 5, 0.1}, {"R3", 5, 0.2}, {"R4", 2, 0.1}});
  // The tests that leave this false expect the dense terms unreversed.
  worklg::foflag = true;
  smllcm::noeff(5) = 1;  // R2 keeps its place
  // Only the three fixed terms count as dense; the sizes 9, 5 and 2 of R1, R3 and R4 end as 2, 5
  // and 9 around R2.
  EXPECT_EQ(eq::dense_order(xik_), 3);
  // Sparse: R1, R3, R4 sorted by size among their slots 4, 6, 7; ties keep order.
  EXPECT_EQ(order(), (Names{"B", "A", "mu", "R4", "R2", "R3", "R1"}));
  EXPECT_EQ(facode::gammas(4), 0.1);  // R4's variance moved with it
  EXPECT_EQ(facode::gammas(6), 0.2);
}

TEST_F(TermOrder, SecondOccurrenceIsDroppedWithItsPositions) {
  kvtest::Capture capture{units::kListing, units::kScreen};
  // Factor numbers by position are 11, 12, 13, 12, 14: position 4 repeats position 2, and C closes
  // up from 5 to 4.
  model({{"mu", 1}, {"A", 3}, {"B", 4}, {"A", 3}, {"C", 2}});
  xik_(100 + 5) = 7;  // C's sub-model flag moves with it
  eq::drop_duplicates(xik_);
  EXPECT_EQ(order(), (Names{"mu", "A", "B", "C"}));
  EXPECT_EQ(xik_(100 + 4), 7);
  EXPECT_EQ(capture.take(units::kListing),
            " Warning: Second occurrence of A is dropped from the model.[   2   4 ]\n");
}

TEST_F(TermOrder, GdenseNeedsARelationshipTermFirst) {
  kvtest::Capture capture{units::kListing};
  // R has no kind, so its kind word is its size, 20, which does not mark a relationship term.
  model({{"mu", 1}, {"R", 20, 0.1}});
  workin::gdense = 1;
  eq::dense_order(xik_);
  EXPECT_EQ(workin::gdense, 0);
  // Notices are stored at the store's level 2, cut to its 72 characters.
  EXPECT_TRUE(kvtest::stored_starting(2, "!GDENSE ignored because first random model term R is not recognised"));
  EXPECT_EQ(workin::nopt, 2);
}

TEST_F(TermOrder, GdenseTakesTheGrmTermIntoTheDenseCount) {
  kvtest::Capture capture{units::kListing};
  model({{"mu", 1}, {"G", 20, 0.1, -2, 1}, {"R", 5, 0.1}});
  // A switch on entry and a count on return: 1 asks for the dense random term, and 20 is the
  // number of G's equations taken in.
  workin::gdense = 1;
  eq::dense_order(xik_);
  EXPECT_EQ(workin::gdense, 20);
  EXPECT_EQ(workin::nopt, 22);
  EXPECT_NE(capture.take().find(" Notice: Random model term G is included in the DENSE equations."), std::string::npos);
  ASSERT_EQ(eq::number_equations(), Step::next);
  // The response and mu make 2 fixed dense equations; G's 20 are added in neqd but not in neqdf.
  EXPECT_EQ(workin::neqdf, 2);
  EXPECT_EQ(workin::neqd, 22);
}

TEST_F(TermOrder, EquationCountsOfThreeFixedAndTwoRandomTerms) {
  model({{"mu", 1}, {"A", 3}, {"B", 4}, {"R1", 5, 0.1}, {"R2", 6, 0.2}});
  eq::dense_order(xik_);
  ASSERT_EQ(eq::number_equations(), Step::next);
  // The response is equation 1; 1+3+4 dense, 5+6 sparse.
  EXPECT_EQ(workin::neq, 20);
  EXPECT_EQ(workin::neqd, 9);
  EXPECT_EQ(workin::neqdf, 9);
  // Position of the first random term, R1.
  EXPECT_EQ(workin::nfrstg, 4);
  EXPECT_EQ(workin::nfactp, 5);
}

TEST_F(TermOrder, EquationNumberingStops) {
  struct Case {
    const char* what;
    std::vector<Term> terms;
    Step step;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"random term without levels", {{"mu", 1}, {"R", 0, 0.1}}, Step::error_exit, " Invalid model factor R"},
      {"fixed term without levels", {{"mu", 1}, {"F", 0}}, Step::next, ""},
      {"GRM whose matrix was not read", {{"mu", 1}, {"G", 8, 0.1, -2, 3}}, Step::error_exit, "No .giv file for G"},
      {"GRM read", {{"mu", 1}, {"G", 8, 0.1, -2, 2}}, Step::next, ""},
      {"and term with too few equations before it", {{"A", 3, 0.0, -12}}, Step::error_exit,
       " Invalid model factor A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::Capture capture{units::kScreen};
    // SetUp runs once for the whole table, so model() alone must replace the previous case's
    // terms.
    model(c.terms);
    EXPECT_EQ(eq::number_equations(), c.step);
    // The text is compared just for stops, since a case that passes may still hold the text of an
    // earlier one.
    if (c.step == Step::error_exit) {
      EXPECT_EQ(workch::errtxt.trimmed(), c.text);
    }
  }
}

TEST_F(TermOrder, DebugEquationTableShowsEachTermsEquations) {
  kvtest::Capture capture{units::kScreen};
  // Factors 11..14.  B shares A's equations; R is in a sub-model.
  model({{"mu", 1}, {"A", 3}, {"B", 3, 0.0, -12}, {"R", 4, 0.1}});
  xik_(100 + 4) = 1;
  ASSERT_EQ(eq::number_equations(), Step::next);
  eq::equation_table(xik_);
  EXPECT_EQ(capture.take(units::kScreen),
            "   11   12   13   14\n"
            "    HIDDEN=1   LEVELS   Equations        Model term\n"
            " SUBMODEL  0        1     1     1        mu\n"
            " SUBMODEL  0        3     2     4        A\n"
            " SUBMODEL  0        3     2     4        B\n"
            " SUBMODEL  1        4     5     8        R\n");
  EXPECT_EQ(workin::neq, 9);  // the next equation after R's last
}

TEST_F(TermOrder, AndTermsOfDifferentSizesAreBothSetToTheLarger) {
  kvtest::Capture capture{units::kListing, units::kScreen};
  model({{"mu", 1}, {"A", 3}, {"B", 5, 0.0, -12}});
  eq::and_terms();
  // Sizes are stored by factor, so the position is first turned into a factor number through
  // neword.
  EXPECT_EQ(facode::flevel(workin::neword(2)), 5);
  EXPECT_EQ(facode::flevel(workin::neword(3)), 5);
  EXPECT_EQ(capture.take(units::kListing),
            " Warning: A and B have different sizes [     3     5]\n"
            "          They should be the same size with levels in the same order.\n"
            "          Both now reset at 5\n");
}

}  // namespace
