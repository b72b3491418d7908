// The linear-model hand-over on factor tables built here: the HSection
// dispersion model, the hidden data-field factors of compound terms and the
// analysis line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/blocks/all.h"
#include "setup/modelterms.h"
#include "support/capture.h"

namespace {

namespace mt = kv::setup::modelterms;
namespace units = kv::units;

// Each test builds its factor table straight in the global blocks, calls one model-term routine
// and reads the same blocks back. Because the blocks outlive a test, SetUp must clear whatever the
// helpers and routines count or append to.
class ModelTerms : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helpers increment these counters before use, so zero here makes the first factor and the
    // first position number 1.
    facode::nfact = 0;
    workin::nfactp = 0;
    workin::neword.fill(0);
    workin::nhsect = 0;
    workin::hg.fill(0);
    workin::extra = 0;
    workin::dvmdlu = units::kScreen;
    facode::debug = false;
    facode::ntrt = 1;
    reord::lbin = 0;
  }
  // A data field of `levels` levels in the next record column.
  int32_t field(const std::string& name, int32_t levels) {
    const int32_t f = ++facode::nfact;
    alphacommon::factor(f) = name;
    facode::flevel(f) = levels;
    facode::nlev(f) = 1;
    facode::inter(1, f) = levels;
    facode::inter(2, f) = 0;
    // The column is zero-based while lbin stays the number of columns in use: yield, A and B
    // declared in turn take columns 0, 1 and 2 and leave lbin at 3.
    facode::inter(3, f) = reord::lbin++;
    facode::inter(4, f) = 0;
    return f;
  }
  // Makes an interaction from two existing factors by storing their numbers in the first two
  // words. It takes no record column, so lbin stays put. Levels multiply: A with 4 and B with 3
  // give A.B with 12.
  int32_t cross(int32_t a, int32_t b) {
    const int32_t f = ++facode::nfact;
    alphacommon::factor(f) = std::string(alphacommon::factor(a).trimmed()) + "." +
                             std::string(alphacommon::factor(b).trimmed());
    facode::flevel(f) = facode::flevel(a) * facode::flevel(b);
    facode::nlev(f) = 0;
    facode::inter(1, f) = a;
    facode::inter(2, f) = b;
    facode::inter(3, f) = 0;
    facode::inter(4, f) = 0;
    return f;
  }
  // Appends a term to the model order. gamma normally holds a starting value, but the tests also
  // pass the HSection marker through it.
  void position(int32_t term, double gamma = 0.0) {
    const int32_t p = ++workin::nfactp;
    workin::neword(p) = term;
    facode::gammas(p) = gamma;
    smllcm::noeff(p) = 0;
    smllcm::rlevel(p) = 0;
  }
  // Lists the factors from a given number to the end of the table. Passing the old count plus one
  // shows just what a routine appended, and gives an empty list if it added nothing.
  static std::vector<std::string> names(int32_t from) {
    std::vector<std::string> out;
    for (int32_t k = from; k <= facode::nfact; ++k) out.emplace_back(alphacommon::factor(k).trimmed());
    return out;
  }
  static std::vector<std::string> order() {
    std::vector<std::string> out;
    for (int32_t i = 1; i <= workin::nfactp; ++i) out.emplace_back(alphacommon::factor(workin::neword(i)).trimmed());
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_F(ModelTerms, MarkedTermBuildsTheDispersionModel) {
  const int32_t y = field("yield", 0);
  const int32_t a = field("A", 4);
  const int32_t b = field("B", 3);
  facode::plusnn(1) = y;
  position(b);
  position(a, mt::kHsectionMarker);
  const int32_t before = facode::nfact;
  ASSERT_TRUE(mt::hsection_model());
  EXPECT_EQ(names(before + 1), (Names{"HSection", "HS-1", "MeanD", "DispM", "MeanM", "HSection_Dispn", "Dispersion",
                                     "HS-2", "A_HS-2", "B_Mean", "A_HS-2_Mean"}));
  EXPECT_EQ(order(), (Names{"B_Mean", "A_HS-2_Mean", "HSection_Dispn"}));
  // HSection is a new record column holding 1 in every record.
  EXPECT_EQ(reord::lbin, 4);
  // yield, A and B hold columns 0 to 2, so the new field gets column 3.
  EXPECT_EQ(facode::inter(3, before + 1), 3);
  EXPECT_EQ(smllcm::dvec(5), 1.0);
  EXPECT_EQ(facode::ntrt, 2);
  // The second trait is the seventh name appended, Dispersion.
  EXPECT_EQ(facode::plusnn(2), before + 7);
  EXPECT_EQ(workin::nhsect, 2);
  EXPECT_EQ(workin::hg(2), a);
  EXPECT_EQ(workin::extra, 30);
  // The marker has been replaced by zero, so it can't be taken for a variance ratio later.
  EXPECT_EQ(facode::gammas(2), 0.0);
  // The mean terms: MeanM for plain terms, MeanD for the HSection levels.
  EXPECT_EQ(facode::inter(2, before + 10), before + 5);
  EXPECT_EQ(facode::inter(2, before + 11), before + 3);
}

TEST_F(ModelTerms, LevelNamesTakeTheWholeNumber) {
  const int32_t y = field("yield", 0);
  const int32_t hs = field("HSection", 9);
  const int32_t a = field("A", 4);
  facode::plusnn(1) = y;
  workin::nhsect = 9;
  // With nine levels and the HSection factor already in place, the call adds just the next level
  // and its interaction, not the whole set of names.
  workin::hg(1) = hs;
  position(a, mt::kHsectionMarker);
  const int32_t before = facode::nfact;
  ASSERT_TRUE(mt::hsection_model());
  EXPECT_EQ(names(before + 1), (Names{"HS-10", "A_HS-10"}));
  EXPECT_EQ(workin::nhsect, 10);
  EXPECT_EQ(facode::inter(2, before + 1), 10);
}

TEST_F(ModelTerms, FullRecordGetsNoHsectionColumn) {
  const int32_t y = field("yield", 0);
  const int32_t a = field("A", 4);
  facode::plusnn(1) = y;
  position(a, mt::kHsectionMarker);
  // Set after the fields are declared, since field() takes its column number from lbin. The failed
  // call must leave both lbin and the factor count as they were.
  reord::lbin = 50000;  // the record buffer holds no further field
  const int32_t before = facode::nfact;
  EXPECT_FALSE(mt::hsection_model());
  EXPECT_EQ(workch::errtxt.trimmed(), " Exceeded limit of number of input fields");
  EXPECT_EQ(reord::lbin, 50000);
  EXPECT_EQ(facode::nfact, before);
}

TEST_F(ModelTerms, FactorsOfCompoundTermsBecomeHiddenPositions) {
  const int32_t y = field("yield", 0);
  const int32_t a = field("A", 4);
  const int32_t b = field("B", 3);
  const int32_t c = field("C", 2);
  const int32_t ab = cross(a, b);
  const int32_t abc = cross(ab, c);
  facode::plusnn(1) = y;
  position(b);
  position(abc);
  mt::hidden_factors();
  // A.B.C is followed down through A.B to its data fields. B already has a position and isn't
  // repeated, and the intermediate A.B gets none.
  EXPECT_EQ(order(), (Names{"B", "A.B.C", "A", "C"}));
  // position() writes 0 here, so the 1 tells the hidden positions from those placed by the test.
  EXPECT_EQ(smllcm::rlevel(3), 1);
  EXPECT_EQ(smllcm::rlevel(4), 1);
  EXPECT_EQ(facode::gammas(3), 0.0);
}

TEST_F(ModelTerms, AnalysisLineNamesTheTraits) {
  struct Case {
    std::vector<std::string> traits;
    std::string listing;
  };
  const std::vector<Case> cases = {
      {{"yield"}, "\n Univariate analysis of yield\n"},
      {{"yield", "protein"}, "\n Bivariate analysis of yield and protein\n"},
      {{"t1", "t2", "t3", "t4", "t5"},
       "\n Multivariate analysis of              t1             t2             t3             t4\n"
       " Multivariate analysis of              t5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    kvtest::Capture capture{units::kListing, units::kScreen};
    // Each case rebuilds the table from factor 1. The trait names checked after the loop are those
    // of the last case, so the five-trait case has to stay last.
    facode::nfact = 0;
    reord::lbin = 0;
    facode::ntrt = static_cast<int32_t>(c.traits.size());
    for (size_t t = 0; t < c.traits.size(); ++t) facode::plusnn(static_cast<int64_t>(t + 1)) = field(c.traits[t], 0);
    mt::analysis_line();
    EXPECT_EQ(capture.take(units::kListing), c.listing);
  }
  EXPECT_EQ(workch::traitnames.trimmed(), "t1 t2 t3 t4 t5");
}

}  // namespace
