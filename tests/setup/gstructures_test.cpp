// G structure lines: the header, the component lines and their default
// sizes, the relationship-matrix link, the XFA position check and the
// overlay of consecutive terms, on tables set as the layout leaves them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfixture.h"

namespace {

using gtest_fix::GStructTest;
using kv::setup::Step;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class GLines : public GStructTest {
 protected:
  void SetUp() override {
    GStructTest::SetUp();
    mu_ = make_term("mu", -8, 0, -1, 0, 1, 0);
    position(mu_, 1, 0.0);
  }
  int32_t mu_ = 0;
};

TEST_F(GLines, AnInteractionHeaderWithOnlyItsNameReadsTwoComponents) {
  const int32_t A = add_field("A", 4);
  const int32_t B = add_field("B", 3);
  const int32_t AB = interaction(A, B);
  const int32_t q = position(AB, 12, 0.1);
  kv::setup::gstruct_count = 1;
  // The colon names the same term as the point.
  feed({"A:B", "4 0 IDV", "0 0 ID"});
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(tyfact(q), 2 * 10000 + 1);
  // The lines follow the term (A first); the records are kept last
  // component first, the order the G side meets the equations in.
  EXPECT_EQ(entry(2).size(), 4);
  EXPECT_EQ(entry(2).npar(), 1);
  EXPECT_EQ(entry(2).first(), 3);
  EXPECT_EQ(entry(1).size(), 3);  // the default: 12 equations / 4
  EXPECT_EQ(entry(1).npar(), 0);
  EXPECT_EQ(kv::setup::next_struct, 3);
  EXPECT_EQ(facode::gammas(q), kv::kMissing);
  EXPECT_EQ(workin::neqdf, 2);  // the term's first equation
  const std::string l = listing();
  EXPECT_TRUE(contains(l, " Structure for A.B has      12 levels defined")) << l;
  EXPECT_FALSE(contains(l, "variance structure is:"));  // only with two or more headers
}

TEST_F(GLines, ADefaultSizeComesFromTheLineBeforeOnly) {
  // Univariate, 50 levels: a first line of size 5 offers 10.
  const int32_t F = add_field("F", 50);
  position(F, 50, 0.1);
  kv::setup::gstruct_count = 1;
  feed({"F 2", "5 0 IDV", "0 0 ID"});
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(entry(2).size(), 10);

  // A distance-based first line offers the whole term; the identity after
  // it offers the term divided by its own size, whatever came before.
  SetUp();
  const int32_t G = add_field("G", 100);
  const int32_t H = add_field("H", 100);
  position(G, 100, 0.1);
  position(H, 100, 0.1);
  kv::setup::gstruct_count = 1;
  feed({"G 3", "2 0 EXPV 0.5 0.2", "5 0 ID", "0 0 ID"});
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(entry(1).model(), 6);
  EXPECT_EQ(entry(3).size(), 20);
  const std::string l = listing();
  EXPECT_TRUE(contains(l, "      2 Krige-EXP   [  4:  5]     0.5000    0.2000")) << l;
  EXPECT_TRUE(contains(l, " Structure for G also overlays H")) << l;
}

TEST_F(GLines, AFourComponentHeaderIsAcceptedWithTheMultiwayWarning) {
  const int32_t F = add_field("F", 16);
  const int32_t q = position(F, 16, 0.1);
  kv::setup::gstruct_count = 2;
  const int32_t E = add_field("E", 5);
  const int32_t qe = position(E, 5, 0.1);
  feed({"F 4", "2 0 IDV", "2 0 ID", "2 0 ID", "2 0 ID", "E 1", "5 0 IDV"});
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(tyfact(q), 4 * 10000 + 1);
  EXPECT_EQ(tyfact(qe), 10000 + 5);
  const std::string l = listing();
  EXPECT_TRUE(contains(l, " Warning:  Kavrel may fail to process this multiway  G structure\n"
                          "          You may have to reduce it to 2 or 3 dimension"))
      << l;
  EXPECT_TRUE(contains(l, "\n F variance structure is:")) << l;
  EXPECT_TRUE(contains(l, "\n E variance structure is:")) << l;
}

TEST_F(GLines, FailuresStopUnderTheTextOfTheStep) {
  struct Case {
    std::vector<std::string> lines;
    int32_t headers;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, 1, "G structure header: is missing"},
      {{"Z 1", "5 0 IDV"}, 1, "G structure header: Z 1 0 0 0 0"},
      {{"X 1", "5 0 IDV"}, 1, "G structure header: X is not in the mixed model"},
      {{"F 1", "60 0 IDV", "F 1", "60 0 IDV"}, 2, "G structure header: F structure already specified"},
      {{"F 2", "6 0 IDV"}, 1, " Failed to read G structure line for F"},
      {{"F 1", "0 0 ZZZ"}, 1, " Failed to parse G structure line: 0 0 ZZZ"},
      {{"F 1", "100 0 IDV"}, 1, " Structure / Factor mismatch"},
      {{"F 1", "200 0 IDV"}, 1, " Structure / Factor mismatch"},
      {{"F 1", "55 0 IDV"}, 1, " Structure / Factor mismatch"},
  };
  for (const Case& c : cases) {
    SetUp();
    const int32_t F = add_field("F", 60);
    const int32_t G = add_field("G", 50);
    add_field("X", 3);
    position(F, 60, 0.1);
    position(G, 50, 0.1);
    kv::setup::gstruct_count = c.headers;
    feed(c.lines);
    EXPECT_EQ(run(), Step::error_exit) << c.text;
    EXPECT_EQ(errtxt(), c.text);
  }
}

TEST_F(GLines, AStructureOverlaysTheTermsItsLevelsCover) {
  const int32_t A = add_field("A", 60);
  const int32_t B = add_field("B", 40);
  const int32_t C = add_field("C", 7);
  const int32_t qa = position(A, 60, 0.1);
  const int32_t qb = position(B, 40, 0.2);
  const int32_t qc = position(C, 7, 0.3);
  kv::setup::gstruct_count = 1;
  feed({"A 1", "100 0 IDV"});
  ASSERT_EQ(run(), Step::next) << errtxt();
  const std::string l = listing();
  EXPECT_TRUE(contains(l, " Structure for A has     100 levels defined\n"
                          " Structure for A also overlays B\n"))
      << l;
  EXPECT_FALSE(contains(l, "also overlays C"));
  EXPECT_EQ(tyfact(qa), 10000 + 1);
  EXPECT_EQ(tyfact(qb), -1);
  EXPECT_EQ(facode::gammas(qa), kv::kMissing);
  EXPECT_EQ(facode::gammas(qb), kv::kMissing);
  EXPECT_EQ(facode::gammas(qc), 0.3);
  EXPECT_EQ(tyfact(qc), qc);  // completed as a scaled identity

  // 60 and 50 levels do not add up to 100.
  SetUp();
  const int32_t D = add_field("D", 60);
  const int32_t E = add_field("E", 50);
  position(D, 60, 0.1);
  position(E, 50, 0.1);
  kv::setup::gstruct_count = 1;
  feed({"D 1", "100 0 IDV"});
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(errtxt(), " Structure / Factor mismatch");
}

TEST_F(GLines, AnXfaComponentMustComeFirstOrLast) {
  const int32_t F = add_field("F", 12);
  position(F, 12, 0.1);
  kv::setup::gstruct_count = 1;
  feed({"F 3", "2 0 IDV", "3 0 XFA1 0.1 0.1 0.1 0.1", "2 0 ID"});
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(errtxt(), "Reorder components of F");
  const std::string expected =
      " Error: XFA variance structure must be FIRST or LAST in the Direct Product.\n"
      "        Rearrange the interaction order of F\n"
      "                  putting XFA term first or last.\n";
  EXPECT_TRUE(contains(listing(), expected));
  EXPECT_TRUE(contains(screen(), expected));
}

TEST_F(GLines, AnXfaComponentNotServingAnXfaTermIsWarnedAbout) {
  const int32_t F = add_field("F", 6);
  add_field("V", 4);
  const int32_t X = make_term("xfa(V,1)", -11, 0, 0, 1, 5, 1);
  position(F, 6, 0.1);
  (void)X;
  kv::setup::gstruct_count = 1;
  feed({"F 2", "3 0 XFA1 0.1 0.1 0.1 0.1", "2 0 ID"});
  ASSERT_EQ(run(), Step::next) << errtxt();
  const std::string l = listing();
  EXPECT_TRUE(contains(l, " Warning: This XFA 1 variance structure does not match xfa(V,1)\n"
                          " Warning: Only use XFA  1 variance structure with xfa(.,  1) or equivalent.\n"
                          "          The  3 columns of the structure should consist of  2 design columns\n"
                          "          followed by  1 null columns for the factors.\n"))
      << l;
}

// Relationship matrices: record 2 holds the pedigree's matrix.
class GLink : public GLines {
 protected:
  void SetUp() override {
    GLines::SetUp();
    workin::nan = 50;
    matrix(2, 50);
  }
};

TEST_F(GLink, AnIdentityOfAPedigreeTermBecomesItsMatrix) {
  const int32_t P = make_term("ped(animal)", -1, 0, 2, 1, 50, 1);
  const int32_t q = position(P, 50, 0.1);
  kv::setup::gstruct_count = 1;
  feed({"ped(animal) 1", "0 0 IDV"});
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(entry(1).model(), -2);
  EXPECT_EQ(entry(1).coord(), 2);
  EXPECT_EQ(entry(1).size(), 50);
  EXPECT_EQ(tyfact(q), 10000 + 1);
  EXPECT_TRUE(contains(listing(), "     50 NRM         [  3:  3]"));
}

TEST_F(GLink, SizesThatDisagreeWithTheMatrixStop) {
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"40 0 IDV", "G structure size does not match NRM"},  // linked
      {"30 0 NRM", "  NRM/GRM matrix undefined or wrong size"},  // named on the line
  };
  for (const Case& c : cases) {
    SetUp();
    const int32_t P = make_term("ped(animal)", -1, 0, 2, 1, 50, 1);
    position(P, 50, 0.1);
    kv::setup::gstruct_count = 1;
    feed({"ped(animal) 1", c.line});
    EXPECT_EQ(run(), Step::error_exit) << c.line;
    EXPECT_EQ(errtxt(), c.text);
  }
}

TEST_F(GLink, OnlyTheTwoFactorsOfAnInteractionCanLinkAComponent) {
  // X.ped(animal) with three components: the third has no factor of its
  // own, though the interaction's third word (X's 3 levels) happens to be
  // the number of the pedigree term.
  const int32_t X = add_field("X", 3);
  const int32_t P = make_term("ped(animal)", -1, 0, 2, 1, 50, 1);
  ASSERT_EQ(P, 3);
  const int32_t XP = make_term("X.ped(animal)", X, P, 3, 50, 150, 0);
  const int32_t q = position(XP, 150, 0.1);
  kv::setup::gstruct_count = 1;
  feed({"X.ped(animal) 3", "3 0 IDV", "0 0 ID", "1 0 ID"});
  ASSERT_EQ(run(), Step::next) << errtxt();
  // Records last component first (the lines follow the term).
  EXPECT_EQ(entry(3).model(), 0);
  EXPECT_EQ(entry(3).size(), 3);
  EXPECT_EQ(entry(2).model(), -2);
  EXPECT_EQ(entry(2).size(), 50);
  EXPECT_EQ(entry(1).model(), 0);
  EXPECT_EQ(entry(1).size(), 1);
  EXPECT_EQ(tyfact(q), 3 * 10000 + 1);

  // The pedigree factor first: its matrix number links the first component,
  // whose line gives no size; the matrix's size counts in the levels.
  SetUp();
  const int32_t P2 = make_term("ped(animal)", -1, 0, 2, 1, 50, 1);
  const int32_t Y = add_field("Y", 2);
  const int32_t PY = make_term("ped(animal).Y", P2, Y, 50, 2, 100, 0);
  position(PY, 100, 0.1);
  kv::setup::gstruct_count = 1;
  feed({"ped(animal).Y 2", "0 0 IDV", "2 0 ID"});
  ASSERT_EQ(run(), Step::next) << errtxt();
  EXPECT_EQ(entry(2).model(), -2);
  EXPECT_EQ(entry(2).size(), 50);
  EXPECT_EQ(entry(1).model(), 0);
  EXPECT_TRUE(contains(listing(), " Structure for ped(animal).Y has     100 levels defined"));
}

TEST_F(GLines, AnInteractionWhoseComponentsDoNotFollowItsFactorsGetsTheNotice) {
  const int32_t A = add_field("A", 4);
  const int32_t B = add_field("B", 6);
  const int32_t AB = interaction(A, B);
  position(AB, 24, 0.1);
  kv::setup::gstruct_count = 1;
  feed({"A.B 2", "8 0 IDV", "3 0 ID"});
  ASSERT_EQ(run(), Step::next) << errtxt();
  const std::string expected =
      " Notice: A.B is a     4 x     6 interaction.\n"
      "          Are you sure the G structure matches it?     8 x     3\n";
  EXPECT_TRUE(contains(listing(), expected));
  EXPECT_TRUE(contains(screen(), expected));
}

}  // namespace
