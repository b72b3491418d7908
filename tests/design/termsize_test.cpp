// Term sizes of the model-term set-up: a plain field that is a factor coded
// 1..k, a declared factor against the levels in its data, interactions,
// keyword terms, simple column terms, similar terms and the basis limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "design/termsize.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/workin.h"
#include "foundation/units.h"
#include "support/capture.h"

namespace {

namespace units = kv::units;

// Checks how the model-term set-up works out the number of levels each term contributes. Plain and
// declared fields are sized from arguments alone, while the functions that take a term number read
// and write shared state: names in alphacommon, codes and sizes in facode's inter, flevel and
// nlev. Those tests therefore fill the blocks first, call one function, then compare the changed
// entries and the text caught by Capture. The blocks outlive a test, so counts such as nfact go
// back to zero at the end.
TEST(TermSize, PlainFields) {
  struct Case {
    const char* what;
    bool special, named;
    double smallest, largest;
    int32_t size;
  };
  // The first row meets the conditions for a coded factor and takes its size from the largest
  // value; the next five each upset one condition and get 1. In the last row 1.0000005 and
  // 6.9999995 still count as 1 and 7, so the size has to be rounded, as truncation would give 6.
  for (const Case& c : std::vector<Case>{{"coded 1..7, named", false, true, 1, 7, 7},
                                         {"not named", false, false, 1, 7, 1},
                                         {"largest 7.5", false, true, 1, 7.5, 1},
                                         {"smallest 0", false, true, 0, 7, 1},
                                         {"weight column", true, true, 1, 7, 1},
                                         {"largest 1", false, true, 1, 1, 1},
                                         {"within 1e-6", false, true, 1 + 5e-7, 7 - 5e-7, 7}}) {
    EXPECT_EQ(plain_field_size(c.special, c.named, c.smallest, c.largest), c.size) << c.what;
  }
}

TEST(TermSize, DeclaredFactorAgainstTheData) {
  kvtest::Capture capture{units::kListing};
  struct Case {
    const char* what;
    int32_t size, n;
    bool below_ivals;
    int32_t want;
    std::string listing;
  };
  // Data with more levels than declared raise the size, here from 4 to 6. With fewer, 8 declared
  // against 6 found, below_ivals decides: true keeps 8 and warns, false drops to 6 without a word.
  for (const Case& c : std::vector<Case>{
           {"more levels", 4, 6, true, 6, "  Warning: More levels found in A than specified\n"},
           {"fewer, below ivals", 8, 6, true, 8, "  Warning: Fewer levels found in A than specified\n"},
           {"fewer, not below ivals", 8, 6, false, 6, ""},
           {"as declared", 6, 6, true, 6, ""}}) {
    SCOPED_TRACE(c.what);
    // The size is passed in as declared and comes back changed, so the call works on a copy of the
    // constant case.
    int32_t size = c.size;
    EXPECT_EQ(factor_field_size(size, c.n, 0, c.below_ivals, false, "A"), 0);
    EXPECT_EQ(size, c.want);
    // Taking the listing must also empty it, because one Capture serves all four cases and each
    // compares its exact text.
    EXPECT_EQ(capture.take(units::kListing), c.listing);
  }
  // Level names supplied for fewer levels than the data hold: the job stops.
  int32_t size = 4;
  // The fifth argument is now true, for names supplied: growing from 4 to 6 as in the first case
  // would leave two levels without a name, so the call returns 1.
  EXPECT_EQ(factor_field_size(size, 6, 0, true, true, "Variety"), 1);
  EXPECT_EQ(capture.take(units::kListing),
            " Error: Factor Variety              has more levels (6)\n"
            "          in the data than level names supplied(4)\n");
}

}  // namespace

namespace {

// Terms 1 A (12 levels), 2 B (5 levels), 3 the interaction under test.
void set_terms(int32_t i3, int32_t i4, int32_t a = 1, int32_t b = 2) {
  facode::nfact = 3;
  alphacommon::factor(1) = "A";
  alphacommon::factor(2) = "B";
  alphacommon::factor(3) = "A.B";
  for (int32_t k : {1, 2}) facode::nlev(k) = 1;
  facode::flevel(1) = 12;
  facode::flevel(2) = 5;
  facode::nlev(3) = 0;
  facode::flevel(3) = 1;
  // Entries 1 and 2 of the interaction's column hold the component term numbers, and entries 3 and
  // 4 their sizes. The first-form cases pass 0 for both sizes.
  facode::inter(1, 3) = a;
  facode::inter(2, 3) = b;
  facode::inter(3, 3) = i3;
  facode::inter(4, 3) = i4;
}

TEST(TermSize, Interactions) {
  kvtest::Capture capture{units::kListing};
  // Had the stored 7 and 3 been used, the size would be 21; 12 levels of A times 5 of B give 60,
  // and both entries are refreshed.
  set_terms(7, 3);  // stale component sizes are replaced by the current ones
  interaction_size(3);
  EXPECT_EQ(facode::flevel(3), 60);
  EXPECT_EQ(facode::inter(3, 3), 12);
  EXPECT_EQ(facode::inter(4, 3), 5);

  // Here the fourth entry is an amount to add, not a size: 12 * 5 + 0 = 60.
  set_terms(0, 0);  // first form: the product plus the fourth component
  interaction_size(3);
  EXPECT_EQ(facode::flevel(3), 60);

  // An absent second component counts as one level, so the 5 stored for it becomes 1 and the size
  // is 12 * 1.
  set_terms(12, 5, 1, 0);  // no second component: the size of A alone
  interaction_size(3);
  EXPECT_EQ(facode::flevel(3), 12);
  EXPECT_EQ(facode::inter(4, 3), 1);

  // The fault is reported through a stored message, and the term is left with size 1, so later
  // code still finds a usable count.
  set_terms(0, 0, 0, 2);  // first form without a first component
  interaction_size(3);
  EXPECT_EQ(facode::flevel(3), 1);
  EXPECT_TRUE(kvtest::stored(0, "Illegally defined term: A.B"));
  facode::nfact = 0;
}

}  // namespace

namespace {

TEST(TermSize, KeywordTerms) {
  kvtest::Capture capture{units::kListing, units::kScreen};
  // Three different sources of size are set up: 40 rows for units, 3 traits for Trait, and 12
  // levels of term 1 for terms built on A. A mix-up between them would show in the result.
  workin::nrow = 40;
  facode::ntrt = 3;
  facode::nfact = 2;
  alphacommon::factor(1) = "A";
  facode::flevel(1) = 12;
  struct Case {
    const char* name;
    int32_t code, i2, i3, i4, start;
    int32_t size;
    const char* kind;
  };
  // The mu and Trait rows have identical numbers, so only the name separates size 1 from 3. The
  // moving average gets one more than the rows, 40 + 1. A vm term takes the 12 levels of the term
  // in its third entry, and the row with 31 adds its fourth entry, 12 + 3 = 15. With no such term,
  // or with an unknown code, the starting size stays.
  for (const Case& c : std::vector<Case>{
           {"mu", -8, 0, 0, 0, -8, 1, " Constant Term"},
           {"Trait", -8, 0, 0, 0, -8, 3, " Traits/Variates"},
           {"units", -9, 0, 0, 0, 1, 40, " Units"},
           {"ma1(x)", -6, 0, 0, 0, 0, 41, " Moving Average"},
           {"and(A)", -12, 1, 0, 0, 0, 12, ""},
           {"at(Trait,2)", -15, 0, 0, 2, 0, 1, " True If trait"},
           {"vm(A)", -40, 0, 1, 0, 0, 12, ""},
           {"vm(A) 31", -40, 31, 1, 3, 0, 15, ""},
           {"vm(0)", -40, 0, 0, 0, 7, 7, ""},  // us(7): the size written
           {"odd", -99, 0, 0, 0, 4, 4, " Mystery"}}) {
    SCOPED_TRACE(c.name);
    alphacommon::factor(2) = c.name;
    facode::inter(1, 2) = c.code;
    facode::inter(2, 2) = c.i2;
    facode::inter(3, 2) = c.i3;
    facode::inter(4, 2) = c.i4;
    facode::flevel(2) = c.start;
    std::string kind;
    keyword_term_size(2, kind);
    EXPECT_EQ(facode::flevel(2), c.size);
    EXPECT_EQ(kind, c.kind);
  }
  // None of the table rows may warn; at(Trait,2) lies within the 3 traits.
  EXPECT_EQ(capture.take(units::kListing), "");
  // Trait 4 is beyond ntrt, which is 3, so this term draws a notice on both the listing and the
  // screen.
  alphacommon::factor(2) = "at(Trait,4)";
  facode::inter(1, 2) = -15;
  facode::inter(4, 2) = 4;
  std::string kind;
  keyword_term_size(2, kind);
  const std::string notice = " Notice: at(Trait,4) condition value 4 is outside range of data\n";
  EXPECT_EQ(capture.take(units::kListing), notice);
  EXPECT_EQ(capture.take(units::kScreen), notice);
  facode::nfact = 0;
  facode::ntrt = 0;
  workin::nrow = 0;
}

}  // namespace

namespace {

TEST(TermSize, SimilarTermsAndTheBasisLimit) {
  kvtest::Capture capture{units::kListing, units::kScreen, units::kLog};
  // The notice also goes to the unit held in dvmdlu, which is why the log receives a third copy.
  workin::dvmdlu = units::kLog;
  facode::nfact = 3;
  // 1: field x (column 1, code 1, 4 leading levels), 2: spl(x), 3: spl(x,4)
  alphacommon::factor(1) = "x";
  alphacommon::factor(2) = "spl(x)";
  alphacommon::factor(3) = "spl(x,4)";
  // Terms 2 and 3 agree in all entries but the fourth, 0 against 4, which is what makes them
  // similar without being the same.
  const int32_t rows[3][4] = {{1, 0, 0, 4}, {-3, 0, 0, 0}, {-3, 0, 0, 4}};
  for (int32_t k = 1; k <= 3; ++k)
    for (int32_t i = 1; i <= 4; ++i) facode::inter(i, k) = rows[k - 1][i - 1];
  facode::nlev(1) = 1;
  facode::nlev(2) = facode::nlev(3) = 1;
  EXPECT_EQ(similar_terms(3), 1);
  const std::string notice =
      "\n Notice: Model term spl(x) is not the same term as spl(x,4) but appears to be\n"
      "          similar. Was it meant to be the same term?\n";
  EXPECT_EQ(capture.take(units::kListing), notice);
  EXPECT_EQ(capture.take(units::kScreen), notice);
  EXPECT_EQ(capture.take(units::kLog), notice);
  // The return value is 1 here too, though nothing is written: the pair is reported from the later
  // term only, and the result does not tell whether a notice was given.
  EXPECT_EQ(similar_terms(2), 1);
  EXPECT_EQ(capture.take(units::kListing), "");

  // Starting at 249 avoids 250 calls. The count goes up by one per call, so 250 is still accepted
  // and the next call fails and fills in the text.
  workin::ncspln = 249;
  std::string text;
  EXPECT_EQ(count_basis(text), 0);  // the 250th
  EXPECT_EQ(count_basis(text), 1);  // the 251st
  EXPECT_EQ(text, "Too many splines attempted");
  const std::string listing = capture.take(units::kListing);
  EXPECT_NE(listing.find("Too many splines attempted"), std::string::npos);
  EXPECT_NE(listing.find(" Maximum allowed is"), std::string::npos);
  EXPECT_NE(listing.find("250"), std::string::npos);
  workin::ncspln = 0;
  workin::dvmdlu = 0;
  facode::nfact = 0;
}

}  // namespace

namespace {

TEST(TermSize, SimpleColumnTerms) {
  kvtest::Capture capture{units::kListing};
  facode::nfact = 2;
  // The moving average row depends on this value: 9 levels plus one give its size of 10.
  facode::flevel(1) = 9;
  alphacommon::factor(2) = "term";
  struct Case {
    const char* what;
    int32_t code, i2, i4, start;
    double largest;
    int32_t size, ref;
    const char* kind;
  };
  // A reference factor's size is its largest value cut to a whole number, 6.7 to 6. A reference
  // level outside 1..6, such as 0 or 7, becomes 1, while 4 is kept. The sine, cosine, power and hs
  // rows replace the starting 5 by a single column and leave the fourth entry alone, so the power
  // keeps its 2000.
  for (const Case& c : std::vector<Case>{
           {"ref level 0", -44, 0, 0, 0, 6.7, 6, 1, "Ref Factor"},
           {"ref level above size", -44, 0, 7, 0, 6.7, 6, 1, "Ref Factor"},
           {"ref level inside", -44, 0, 4, 0, 6.7, 6, 4, "Ref Factor"},
           {"sine", -16, 0, 0, 5, 0, 1, 0, " Sine"},
           {"cosine", -17, 0, 0, 5, 0, 1, 0, " Cosine"},
           {"power", -30, 0, 2000, 5, 0, 1, 2000, " Offset"},
           {"hs", -42, 0, 0, 5, 0, 1, 0, "HS Condition"},
           {"moving average", -6, 0, 0, -6, 0, 10, 0, ""}}) {
    SCOPED_TRACE(c.what);
    facode::inter(1, 2) = c.code;
    facode::inter(2, 2) = c.i2;
    facode::inter(4, 2) = c.i4;
    facode::flevel(2) = c.start;
    std::string kind;
    // True means that the code was recognised as a column term, not that the term is valid: the
    // marker cases below also return true while storing an error.
    EXPECT_TRUE(column_term_size(2, 1, c.largest, kind));
    EXPECT_EQ(facode::flevel(2), c.size);
    EXPECT_EQ(facode::inter(4, 2), c.ref);
    EXPECT_EQ(kind, c.kind);
  }
  // SNP terms: no marker data, then a marker beyond those read.
  facode::inter(1, 2) = -38;
  facode::inter(2, 2) = 5;
  facode::inter(4, 2) = 1;
  std::string kind;
  markercommon::mkrdta = 0;
  EXPECT_TRUE(column_term_size(2, 1, 0, kind));
  EXPECT_TRUE(kvtest::stored(0, "No Marker data available for evaluating term"));
  // Marker data must be present to get past the first check; marker 5 of the term then exceeds the
  // 4 in nmkrs.
  markercommon::mkrdta = 51;
  markercommon::nmkrs = 4;
  EXPECT_TRUE(column_term_size(2, 1, 0, kind));
  EXPECT_TRUE(kvtest::stored(0, "No such marker in marker data! term"));
  markercommon::mkrdta = 0;
  markercommon::nmkrs = 0;
  // Code 0 is no column term, and the false result leaves its sizing to the caller.
  facode::inter(1, 2) = 0;
  EXPECT_FALSE(column_term_size(2, 1, 0, kind));
  facode::nfact = 0;
}

}  // namespace
