// G-structure completion: the route each random term takes to a definite
// structure, the checked room of the structure table, the purge of
// overlaid positions and the renumbering of the per-term parameters.
// Expected values are worked by hand from the tables set in each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/kvconst.h"
#include "gfixture.h"
#include "pedigree/matrixtable.h"

namespace {

using gtest_fix::GStructTest;
using kv::setup::Step;
using kv::sp;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
constexpr double kMiss = kv::kMissing;

class Completion : public GStructTest {
 protected:
  void SetUp() override {
    GStructTest::SetUp();
    mu_ = make_term("mu", -8, 0, -1, 0, 1, 0);
    position(mu_, 1, 0.0);
  }
  int32_t mu_ = 0;
};

TEST_F(Completion, PlainTermsKeepTheirOwnScaleParameter) {
  const int32_t V = add_field("variety", 4);
  const int32_t A = add_field("A", 4);
  const int32_t B = add_field("B", 3);
  const int32_t AB = interaction(A, B);
  const int32_t N = add_field("nil", 5);
  const int32_t qv = position(V, 4, 0.1, 3);
  const int32_t qab = position(AB, 12, 0.2, 1);
  const int32_t qn = position(N, 5, 0.0, 0);  // given exactly 0: no structure
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(tyfact(1), 0);  // the fixed mean
  EXPECT_EQ(tyfact(qv), qv);
  EXPECT_EQ(facode::rgmstr(qv), 3);  // a single factor keeps its code
  EXPECT_EQ(tyfact(qab), qab);
  EXPECT_EQ(facode::rgmstr(qab), 1);
  EXPECT_EQ(tyfact(qn), 0);
  EXPECT_EQ(kv::setup::next_struct, 1);
  EXPECT_EQ(workin::ngamma, 4);
}

TEST_F(Completion, AnInteractionAsLargeAsAPedigreeMultipleGetsTheNotices) {
  workin::nan = 6;
  const int32_t A = add_field("A", 4);
  const int32_t B = add_field("B", 3);
  const int32_t AB = interaction(A, B);
  position(AB, 12, 0.1);
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_TRUE(has_stored(2, "Give explicit variance structure for A.B"));
  EXPECT_TRUE(has_stored(2, "if it includes a pedigree component."));

  SetUp();
  workin::nan = 5;
  const int32_t C = add_field("C", 4);
  const int32_t D = add_field("D", 3);
  position(interaction(C, D), 12, 0.1);
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_FALSE(has_stored(2, "Give explicit variance structure for C.D"));
}

TEST_F(Completion, ATraitByFactorInteractionGetsUnstructuredByIdentity) {
  // Bivariate, no G structure: Trait.A with A of 40 levels.
  facode::ntr = 2;
  facode::ntrt = 2;
  const int32_t T = make_term("Trait", -8, 0, -1, 0, 2, 0);
  const int32_t A = add_field("A", 40);
  const int32_t TA = make_term("Trait.A", T, A, 2, 40, 80, 0);
  const int32_t q = position(TA, 80, 0.1);
  datamat(1) = 4.0;
  datamat(2) = 1.5;
  datamat(3) = 9.0;
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(tyfact(q), 20000 + 1);
  EXPECT_EQ(facode::gammas(q), kMiss);
  // The traits vary fastest in Trait.A's equations, so the identity over A
  // is the first (slowest) record and US the second.
  const kv::StructEntry us = entry(2);
  EXPECT_EQ(us.size(), 2);
  EXPECT_EQ(us.npar(), 3);
  EXPECT_EQ(us.model(), 9);
  EXPECT_EQ(us.first(), 3);
  EXPECT_EQ(us.option(), 1);
  EXPECT_EQ(us.sterm(), TA);
  EXPECT_EQ(us.sfactor(), 1);
  EXPECT_EQ(us.cterm(), T);
  const double expected[] = {sp(0.033f) * 4.0, sp(0.033f) * 1.5, sp(0.033f) * 9.0};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(facode::gammas(3 + i), expected[i]);
    EXPECT_EQ(facode::rgmstr(3 + i), 1);
  }
  EXPECT_EQ(workin::ngamma, 5);
  const kv::StructEntry id = entry(1);
  EXPECT_EQ(id.size(), 40);
  EXPECT_EQ(id.npar(), 0);
  EXPECT_EQ(id.model(), 0);
  EXPECT_EQ(id.cterm(), A);
  EXPECT_EQ(kv::setup::next_struct, 3);
  EXPECT_TRUE(contains(listing(), " Assuming US x I, variance structure for Trait.A"));
}

TEST_F(Completion, AVarianceFunctionInTheModelLineBuildsTheStructure) {
  add_field("R", 5);
  add_field("C", 4);
  const int32_t ar = term("ar1(R)");
  const int32_t id = term("id(C)");
  const int32_t s = interaction(ar, id);
  const int32_t q = position(s, 20, 0.1);
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(tyfact(q), 2 * 10000 + 1);
  EXPECT_EQ(facode::gammas(q), kMiss);
  // The records go last component first: the design rows number the term's
  // equations with R fastest, and the first record is the slowest factor of
  // the product.
  EXPECT_EQ(entry(1).model(), 0);  // identity
  EXPECT_EQ(entry(1).size(), 4);
  EXPECT_EQ(entry(2).model(), 1);  // AR
  EXPECT_EQ(entry(2).size(), 5);
  EXPECT_EQ(workin::ngamma, 4);
  EXPECT_EQ(kv::setup::next_struct, 3);
  EXPECT_TRUE(contains(listing(), "  ar1(R).id(C)                     [3:4] initialized.")) << listing();
}

TEST_F(Completion, ARelationshipTermWithinTwiceTheMatrixGetsOneComponent) {
  workin::nan = 40;
  matrix(2, 40);
  struct Case {
    int32_t e;
    bool crossed;
  };
  for (const Case c : {Case{40, false}, Case{79, false}, Case{120, true}}) {
    SetUp();
    workin::nan = 40;
    matrix(2, 40);
    static int32_t crossed_at = 0;
    crossed_at = 0;
    kv::setup::cross_relationship = [](kv::setup::Args&, int32_t position, int32_t m) {
      crossed_at = position * 100 + m;
      return 0;
    };
    const int32_t P = make_term("ped(animal)", -1, 0, 2, 1, c.e, 1);
    const int32_t q = position(P, c.e, 0.1);
    ASSERT_EQ(run(), Step::next) << errtxt();
    if (c.crossed) {
      EXPECT_EQ(crossed_at, q * 100 + 1) << c.e;
      EXPECT_EQ(kv::setup::next_struct, 1);
      continue;
    }
    EXPECT_EQ(crossed_at, 0) << c.e;
    EXPECT_EQ(tyfact(q), 10000 + 1);
    const kv::StructEntry r = entry(1);
    EXPECT_EQ(r.size(), c.e);
    EXPECT_EQ(r.npar(), 1);
    EXPECT_EQ(r.model(), -2);
    EXPECT_EQ(r.first(), q);
    EXPECT_EQ(r.option(), 1);
    EXPECT_EQ(r.sterm(), P);
    EXPECT_EQ(r.cterm(), P);
  }
}

TEST_F(Completion, TermsNameTheMatricesAsTheirReadersRecordedThem) {
  // The pedigree's A-inverse (12 identities) and one GIV file (5 rows),
  // recorded as their readers record them: the pedigree as matrix 1, the
  // file as the next matrix the job driver's count names.
  workin::nan = 12;
  workin::nainv = 2;
  int32_t ped = kv::kPedigreeEntry, giv = 0;
  const kv::StoredInverse a{12, kv::kFormDiagonal, 7001, 0, 0, 0, 0.0};
  const kv::StoredInverse g{5, kv::kFormDiagonal, 7101, 0, 0, 0, 0.0};
  ASSERT_EQ(record_inverse(kvr_constants::lcainv, workin::nainv, ped, a, a_.x, a_.xi), 0);
  ASSERT_EQ(record_inverse(kvr_constants::lcainv, workin::nainv, giv, g, a_.x, a_.xi), 0);
  EXPECT_EQ(ped, 1);
  EXPECT_EQ(giv, 2);
  EXPECT_EQ(workin::nainv, 3);
  // A pedigree term (matrix 1 in word 4) and giv(animal) (matrix 2).
  const int32_t P = make_term("animal", -1, 0, 2, 1, 12, 1);
  const int32_t G = make_term("giv(animal)", -2, 0, 2, 2, 5, 1);
  position(P, 12, 0.1);
  position(G, 5, 0.1);
  ASSERT_EQ(run(), Step::next) << errtxt();
  // Matrix m is record m + 1, named by the code -(m + 1).
  EXPECT_EQ(entry(1).model(), -2);
  EXPECT_EQ(entry(1).size(), 12);
  EXPECT_EQ(entry(2).model(), -3);
  EXPECT_EQ(entry(2).size(), 5);
  EXPECT_EQ(kv::ExtRecord(kvr_constants::lcainv, 2).first(), 7001);
  EXPECT_EQ(kv::ExtRecord(kvr_constants::lcainv, 3).first(), 7101);
  // Record 1, the residual weights, is not a relationship matrix's.
  EXPECT_EQ(kv::ExtRecord(kvr_constants::lcainv, 1).size(), 0);
}

TEST_F(Completion, ASimpleTermCrossedWithItsMatrixKeepsItsPosition) {
  // A simple term of three times the matrix's size is crossed by the
  // structure table's routine: it keeps its own position as its factor type
  // (the identity structure, with a notice to check it).
  workin::nan = 40;
  matrix(2, 40);
  const int32_t P = make_term("ped(animal)", -1, 0, 2, 1, 120, 1);
  const int32_t q = position(P, 120, 0.1);
  EXPECT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(tyfact(q), q);

  // A matrix of size 0 stops under the step's text.
  SetUp();
  workin::nan = 40;
  matrix(2, 0);
  position(make_term("ped(animal)", -1, 0, 2, 1, 40, 1), 40, 0.1);
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(errtxt(), "Check structure for ped(animal)");
}

TEST_F(Completion, AVeryNegativeScaleParameterMarksTheTerm) {
  const int32_t at = make_term("at(A,1)", -15, 0, 0, 0, 4, 1);
  const int32_t q = position(at, 4, -2000.0);
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(tyfact(q), -999);
}

TEST_F(Completion, AStructureNeedingOneEntryMoreThanTheReserveStops) {
  layout(1);
  section_word(1, 1) = 77;
  section_word(1, 2) = 88;
  section_word(1, 3) = 99;
  facode::ntr = 2;
  facode::ntrt = 2;
  const int32_t T = make_term("Trait", -8, 0, -1, 0, 2, 0);
  const int32_t A = add_field("A", 40);
  position(make_term("Trait.A", T, A, 2, 40, 80, 0), 80, 0.1);
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(errtxt(), "Overflow structure table");
  EXPECT_EQ(section_word(1, 1), 77);
  EXPECT_EQ(section_word(1, 2), 88);
  EXPECT_EQ(section_word(1, 3), 99);

  // The model-line structure of two records in a reserve of one.
  SetUp();
  layout(1);
  section_word(1, 1) = 77;
  add_field("R", 5);
  add_field("C", 4);
  position(interaction(term("ar1(R)"), term("id(C)")), 20, 0.1);
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(errtxt(), "Overflow structure table");
  EXPECT_EQ(section_word(1, 1), 77);
}

TEST_F(Completion, AVarianceModelTermOverlaysTheTermWhoseEquationsItCovers) {
  // X (10 levels) and the component ar1(10) of its own 10 equations.
  const int32_t X = add_field("X", 10);
  const int32_t ar = term("ar1(10)");
  ASSERT_EQ(facode::inter(1, ar), -40);
  const int32_t qx = position(X, 10, 0.1);
  position(ar, 10, 0.2);
  workin::nfrstg = 2;
  ASSERT_EQ(run(), Step::next) << errtxt();
  // ar1(10) is resolved backwards onto X and removed.
  EXPECT_EQ(workin::nfactp, 2);
  EXPECT_EQ(workin::neword(qx), X);
  EXPECT_EQ(tyfact(qx), 10000 + 1);
  EXPECT_EQ(entry(1).model(), 1);
  EXPECT_EQ(workin::neq, 11);
  EXPECT_TRUE(contains(listing(), " Structure ar1(10) overlays X"));
}

// A str() group: A and A.x (5 equations each, block after block) under
// us(2).id(A), written either way round.  The component on the number
// indexes the blocks, so it goes first (slowest) in both orders, and the
// structure overlays both terms.
TEST_F(Completion, AGroupStructurePutsItsComponentOnANumberFirst) {
  struct Case {
    const char* first;
    const char* second;
  };
  for (const Case& c : {Case{"us(2)", "id(A)"}, Case{"id(A)", "us(2)"}}) {
    SCOPED_TRACE(std::string(c.first) + "." + c.second);
    TearDown();
    SetUp();
    const int32_t A = add_field("A", 5);
    const int32_t Ax = add_field("A.x", 5);
    const int32_t s = interaction(term(c.first), term(c.second));
    ASSERT_EQ(facode::flevel(s), 10);
    const int32_t qa = position(A, 5, 0.1);
    position(Ax, 5, 0.1);
    position(s, 10, 0.1);
    workin::nfrstg = 2;
    ASSERT_EQ(run(), Step::next) << errtxt();
    EXPECT_TRUE(contains(listing(), " overlays A.x")) << listing();
    EXPECT_EQ(tyfact(qa) / 10000, 2) << listing();
    const int32_t first = tyfact(qa) % 10000;
    EXPECT_EQ(entry(first).model(), 9);  // US
    EXPECT_EQ(entry(first).size(), 2);
    EXPECT_EQ(entry(first + 1).model(), 0);  // identity
    EXPECT_EQ(entry(first + 1).size(), 5);
  }
}

// ---------------------------------------------------------------- purge

class Purge : public GStructTest {
 protected:
  // Positions of the given counts, terms T1, T2, ...
  void positions(const std::vector<int32_t>& counts) {
    for (size_t i = 0; i < counts.size(); ++i) {
      const int32_t t = add_field("T" + std::to_string(i + 1), std::abs(counts[i]));
      const int32_t q = position(t, counts[i], 0.1);
      tyfact(q) = q;
    }
  }
  void purge() { kv::setup::gstruct::purge_positions(a_); }
};

TEST_F(Purge, ARunOfNegativeCountsGivesUpItsNeighbour) {
  positions({30, -10, -20});
  tyfact(1) = 10000 + 4;
  purge();
  const std::string l = listing();
  EXPECT_TRUE(contains(l, " Structure T2 overlays T1\n Structure T3 overlays T1\n")) << l;
  EXPECT_EQ(smllcm::rlevel(1), 0);
  EXPECT_EQ(smllcm::rlevel(2), 10);
  EXPECT_EQ(smllcm::rlevel(3), 20);
  EXPECT_EQ(tyfact(1), -1);
  EXPECT_EQ(facode::gammas(1), kMiss);
  EXPECT_EQ(workin::nfactp, 3);
}

TEST_F(Purge, ARunMatchingNeitherNeighbourFails) {
  positions({25, -10, -20});
  purge();
  EXPECT_TRUE(has_stored(4, "Failed overlaying T3"));
  EXPECT_EQ(smllcm::rlevel(2), -10);
  EXPECT_EQ(smllcm::rlevel(3), -20);
  EXPECT_EQ(workin::nfactp, 3);
}

TEST_F(Purge, ASingleNegativePositionIsResolvedForwardsOrBackwards) {
  struct Case {
    std::vector<int32_t> counts;
    std::vector<int32_t> noeff;
    int32_t negative;                 // the position resolved and removed
    std::vector<int32_t> covered;     // the positions it covers
    std::vector<int32_t> terms_after; // the term list left
    int32_t neq;                      // from 100 equations
  };
  const std::vector<Case> cases = {
      // First position: forwards over 4 + 6.
      {{-10, 4, 6}, {0, 0, 0}, 1, {2, 3}, {2, 3}, 90},
      // Last position, its effects count equal to its predecessor's:
      // backwards over 6 + 4.
      {{4, 6, -10}, {1, 1, 1}, 3, {1, 2}, {1, 2}, 90},
      // Forwards first, which overshoots (-3 + 5 > 0): backwards instead.
      {{3, -3, 5}, {0, 1, 1}, 2, {1}, {1, 3}, 97},
  };
  for (const Case& c : cases) {
    SetUp();
    positions(c.counts);
    for (size_t i = 0; i < c.noeff.size(); ++i) smllcm::noeff(static_cast<int32_t>(i + 1)) = c.noeff[i];
    tyfact(c.negative) = 10000 + 1;
    workin::neq = 100;
    purge();
    const std::string l = listing();
    for (int32_t p : c.covered)
      EXPECT_TRUE(contains(l, " Structure T" + std::to_string(c.negative) + " overlays T" + std::to_string(p)))
          << l;
    ASSERT_EQ(workin::nfactp, static_cast<int32_t>(c.terms_after.size()));
    for (size_t i = 0; i < c.terms_after.size(); ++i)
      EXPECT_EQ(workin::neword(static_cast<int32_t>(i + 1)), c.terms_after[i]);
    // The first covered position holds the structure, the others point at it.
    const int32_t first = c.covered.front() > c.negative ? c.covered.front() - 1 : c.covered.front();
    EXPECT_EQ(tyfact(first), 10000 + 1);
    EXPECT_EQ(facode::gammas(c.covered.front()), kMiss);
    EXPECT_EQ(workin::neq, c.neq);
  }
}

TEST_F(Purge, ASingleNegativePositionWithNoMatchFails) {
  positions({4, -10, 7});
  smllcm::noeff(1) = 1;
  smllcm::noeff(2) = 1;
  smllcm::noeff(3) = 2;
  purge();
  EXPECT_TRUE(has_stored(4, "Failed overlaying T2"));
  EXPECT_EQ(workin::nfactp, 3);
}

TEST_F(Purge, RemovedPositionsCloseUpTheParameters) {
  // T1 (4) with its scaled identity, the variance-model term ar1(6) and
  // a structure of two parameters behind them; section 1 refers to the
  // last parameter.
  const int32_t t1 = add_field("T1", 4);
  const int32_t ar = term("ar1(6)");
  facode::inter(3, ar) = -1;  // covers nothing: removed by the purge
  const int32_t t3 = add_field("T3", 5);
  const int32_t q1 = position(t1, 4, 0.4, 2);
  const int32_t q2 = position(ar, 6, kMiss);
  const int32_t q3 = position(t3, 5, 0.5, 3);
  tyfact(q1) = q1;
  tyfact(q2) = 10000 + 1;
  tyfact(q3) = q3;
  submodel(q2) = 1;
  workin::subeqn = 8;
  // Parameters 4 (void), 5 and 6: the structure's, 7 the section's.
  workin::ngamma = 7;
  facode::gammas(4) = kMiss;
  facode::gammas(5) = 0.11;
  facode::gammas(6) = 0.22;
  facode::gammas(7) = 1.0;
  facode::rgmstr(5) = 3;
  type(5) = 3;
  type(6) = 2;
  entry(1).first() = 5;
  entry(1).npar() = 2;
  entry(1).scalep() = 6;
  section_word(1, 2) = 7;
  purge();
  ASSERT_EQ(workin::nfactp, 2);
  EXPECT_EQ(workin::neword(2), t3);
  EXPECT_EQ(smllcm::rlevel(2), 5);
  EXPECT_EQ(workin::neq, 4 + 5);
  EXPECT_EQ(workin::subeqn, 2);
  // T3's scaled identity follows its position: parameter 3 moves to 2.
  EXPECT_EQ(tyfact(2), 2);
  EXPECT_EQ(facode::gammas(2), 0.5);
  EXPECT_EQ(facode::rgmstr(2), 3);
  // From parameter 4 on, the run 4 (void) closes up.
  EXPECT_EQ(workin::ngamma, 6);
  EXPECT_EQ(facode::gammas(4), 0.11);
  EXPECT_EQ(facode::gammas(5), 0.22);
  EXPECT_EQ(facode::gammas(6), 1.0);
  EXPECT_EQ(facode::rgmstr(4), 3);
  EXPECT_EQ(type(4), 3);
  EXPECT_EQ(type(5), 2);
  EXPECT_EQ(entry(1).first(), 4);
  EXPECT_EQ(entry(1).scalep(), 5);
  EXPECT_EQ(section_word(1, 2), 6);
}

TEST_F(Purge, NullstrEmptiesTheEntriesOfAStructureCode) {
  for (int32_t s = 4; s <= 7; ++s) {
    entry(s).npar() = 2;
    entry(s).model() = 9;
    entry(s).first() = 2 * s;
    entry(s).size() = 3;
  }
  for (int32_t j = 8; j <= 15; ++j) {
    facode::gammas(j) = 0.5;
    facode::rgmstr(j) = 1;
  }
  kv::setup::aisetup::nullstr(20005, structs());
  for (int32_t s : {5, 6}) {
    EXPECT_EQ(entry(s).npar(), 0);
    EXPECT_EQ(entry(s).model(), 0);
    EXPECT_EQ(entry(s).first(), 0);
    EXPECT_EQ(entry(s).size(), 3);
  }
  for (int32_t j = 10; j <= 13; ++j) {
    EXPECT_EQ(facode::gammas(j), kMiss);
    EXPECT_EQ(facode::rgmstr(j), 4);
  }
  for (int32_t j : {8, 9, 14, 15}) EXPECT_EQ(facode::gammas(j), 0.5);
  EXPECT_EQ(entry(4).npar(), 2);
  EXPECT_EQ(entry(7).npar(), 2);
}

}  // namespace
