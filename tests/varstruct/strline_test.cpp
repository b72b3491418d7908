// Structure lines: counts, codes, qualifiers and initial values of keyword-
// and old-form lines, worked by hand from the structure-line tables; the
// letter and equate readers; the name store; failures that keep the
// parameter vectors as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "varstruct/smtext.h"
#include "varstruct/strline.h"

namespace {

using vstest::sp;

// Feeds structure lines to getstr and exposes what it wrote: the record in the table and the
// parameter vectors in par. The helper run leaves par alone, so parameters of successive lines
// accumulate unless a test assigns a fresh Pars.
class GetstrTest : public vstest::StructTest {
 protected:
  void SetUp() override {
    StructTest::SetUp();
    // These globals outlive a test. The reread flag, for one, is left true by the test that runs
    // into a following line.
    workin::strucstrgs(1) = 0;
    facode::reread = false;
    smtext();
    // A one-trait data matrix: variance 2.0, then the sentinel that marks its end. The spare room
    // lets a larger default matrix be built in the same area.
    datamat.assign(40, 0.0);
    datamat[0] = 2.0;
    datamat[1] = starte_const::kSentinel;
  }
  // Returns 0 when the line is accepted and 1 when it fails. A residx above 0 makes it an R line
  // and gives the position of the section's residual variance in par; 0 means a G line.
  int32_t run(const std::string& text, std::vector<std::string> next = {}, int32_t k = 1,
              int32_t residx = 0) {
    // Lines are added behind those still waiting, so loops that may leave some unread clear the
    // queue first.
    for (auto& s : next) jptest::pending_lines().push_back(s);
    jptest::set_line(text);
    // The caller's record: fields this reader does not write stay 0.
    for (int32_t w = 0; w < 16; ++w) rec(k).data()[w] = 0;
    a = GetstrArgs();
    a.par = par.v();
    a.rec = rec(k);
    a.datamat = dm();
    a.residx = residx;
    a.name = &name;
    return getstr(a);
  }
  // This view and the next three stop at par.count; a test for writes past the end must look at
  // the vectors directly.
  std::vector<double> values() const { return {par.val.begin(), par.val.begin() + par.count}; }
  std::vector<int32_t> codes() const { return {par.code.begin(), par.code.begin() + par.count}; }
  std::vector<int32_t> types() const { return {par.type.begin(), par.type.begin() + par.count}; }
  std::vector<int32_t> groups() const {
    return {par.group.begin(), par.group.begin() + par.count};
  }

  GetstrArgs a;
  kv::Text<24> name;
};

TEST_F(GetstrTest, KeywordFormCountsAndFields) {
  struct Case {
    const char* line;
    int32_t code, k, ncorr, option, fatype;
  };
  // Counts follow from size and order. AR3H of 4 has 3 correlations and 4 variances, 7 in all. FA2
  // of 6 has 12 loadings and 6 variances, 18. The size of an XFA includes its factors, so XFA2 of
  // 6 has 4 variables: 4 specific variances and 8 loadings, 12. A power of 0.5 is held in the
  // option as 50, with a minus sign for EUC.
  const Case cases[] = {
      {"10 0 AR1V 0.3 0.5", 1, 2, 1, 1, 0},
      {"4 0 AR3H 0.3 0.2 0.1 1 1 1 1", 1, 7, 3, 1, 0},
      {"6 0 FA2", 10, 18, 0, 2, 1},
      {"6 0 XFA2", 15, 12, 0, 2, 1},
      {"5 0 CORB", 5, 4, 4, 1, 0},
      {"4 0 CORGV", 5, 7, 6, 1, 0},
      {"10 0 EXP 0.4 !P 0.05", 6, 1, 1, 1, 0},
      {"10 0 EXP 0.4 !P 0.5", 6, 1, 1, 50, 0},
      {"10 0 EUC 0.4 !P 0.5", 6, 1, 1, -50, 0},
      {"10 0 GAU 0.4", 6, 1, 1, 2, 0},
      {"10 0 MAT2 0.4 1", 6, 2, 2, 9, 0},
      {"3 0 CHOL1", 11, 6, 0, 2, 0},
      {"3 0 ANTE1 1 0 1 0 0 1", 12, 6, 0, 2, 0},
      {"10 0 IDENV", 0, 1, 0, 1, 0},
      {"10 0 IDEN 1.5", 0, 1, 1, 1, 0},
      {"10 0 IDEN", 0, 0, 0, 1, 0},
      {"3 0 IDENH 1 1 1", 8, 3, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // With no parameters in use beforehand, the first one must land at position 1.
    par = vstest::Pars();
    jptest::pending_lines().clear();
    ASSERT_EQ(run(c.line), 0) << workch::errtxt.trimmed();
    kv::StructEntry r = rec(1);
    EXPECT_EQ(r.model(), c.code);
    EXPECT_EQ(r.npar(), c.k);
    EXPECT_EQ(par.count, c.k);
    EXPECT_EQ(r.ncorr(), c.ncorr);
    EXPECT_EQ(r.option(), c.option);
    EXPECT_EQ(r.fatype(), c.fatype);
    // Positions count from 1, so 0 can stand for a line without parameters.
    EXPECT_EQ(r.first(), c.k == 0 ? 0 : 1);
  }
}

TEST_F(GetstrTest, Ar1vKeepsItsValuesAndMarksItsVariance) {
  ASSERT_EQ(run("10 0 AR1V 0.3 0.5"), 0);
  EXPECT_EQ(values(), (std::vector<double>{0.3, 0.5}));
  EXPECT_EQ(codes(), (std::vector<int32_t>{3, 3}));
  EXPECT_EQ(types(), (std::vector<int32_t>{2, 2}));
  // The position of the variance within the line's own parameters: second, after the correlation.
  EXPECT_EQ(rec(1).scalep(), 2);
  EXPECT_EQ(rec(1).size(), 10);
  EXPECT_EQ(a.size, 10);
}

TEST_F(GetstrTest, MissingValuesComeFromTheFollowingLines) {
  // AR3H of 4 needs 7 values. The line gives one and the next two lines give three more; the text
  // line ends the search, so the last three take the default. That line has already been read,
  // hence it stays current and is flagged for rereading.
  ASSERT_EQ(run("4 0 AR3H 0.3", {"0.2 0.25", "0.4", "nextline 5"}), 0);
  EXPECT_EQ(values(), (std::vector<double>{0.3, 0.2, 0.25, 0.4, sp(0.1f), sp(0.1f), sp(0.1f)}));
  EXPECT_TRUE(facode::reread);
  EXPECT_EQ(alphacommon::line.trimmed(), "nextline 5");
}

TEST_F(GetstrTest, ConstraintLettersOfUnstructuredLines) {
  // One letter per parameter, and the last letter carries on to the end: P gives 1, then U gives 3
  // for the other five. In the next line F gives 4 for the remaining two.
  ASSERT_EQ(run("3 0 US 1 .1 1 .1 .1 1 !GPU"), 0);
  EXPECT_EQ(codes(), (std::vector<int32_t>{1, 3, 3, 3, 3, 3}));
  par = vstest::Pars();
  ASSERT_EQ(run("2 0 US 1 .1 1 !GPF"), 0);
  EXPECT_EQ(codes(), (std::vector<int32_t>{1, 4, 4}));
  // Repeat counts write no further than the line's parameters.
  par = vstest::Pars();
  ASSERT_EQ(run("2 0 US 1 .1 1 !G999F !T50R"), 0);
  EXPECT_EQ(par.count, 3);
  EXPECT_EQ(codes(), (std::vector<int32_t>{4, 4, 4}));
  EXPECT_EQ(types(), (std::vector<int32_t>{3, 3, 3}));
  // Slot 4 lies just past the three parameters, so a repeat count that was not cut off would show
  // here.
  EXPECT_EQ(par.code[3], 0);
  EXPECT_EQ(par.type[3], 0);
}

TEST_F(GetstrTest, EquateStrings) {
  struct Case {
    const char* line;
    std::vector<int32_t> groups;  // of the line's parameters; 2 groups up to 5 before
  };
  // With 5 as the highest group in use, the star form numbers its letters from 6, and a dot leaves
  // a parameter ungrouped. A plain A gives 22, which is 17 + 5, while the percent form leaves the
  // 5 out and gives 17. A:C stands for A, B, C, and the fourth parameter stays at 0.
  const Case cases[] = {
      {"10 0 AR2V 0.3 0.2 1 !=AAB", {22, 22, 23}},
      {"10 0 AR2V 0.3 0.2 1 !=%AAB", {17, 17, 18}},
      {"10 0 AR3V 0.3 0.2 0.1 1 !=*2A.B", {6, 6, 0, 7}},
      {"10 0 AR3V 0.3 0.2 0.1 1 !=A:C", {22, 23, 24, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    par = vstest::Pars();
    // Two parameters already in place, so that new group numbers have an offset to build on.
    par.count = 2;
    par.group[0] = 3;
    par.group[1] = 5;
    ASSERT_EQ(run(c.line), 0);
    std::vector<int32_t> g(par.group.begin() + 2, par.group.begin() + par.count);
    EXPECT_EQ(g, c.groups);
  }
}

TEST_F(GetstrTest, NamedStructuresShareTheirFields) {
  ASSERT_EQ(run("10 0 AR1V 0.3 0.5 !NAM first"), 0);
  EXPECT_EQ(rec(1).namelen(), 5);
  EXPECT_EQ(rec(1).namemode(), 5);
  // getstr merely reads the name and sets the mode; strstr acts on it. A positive mode stores the
  // record under the name, and -1 looks the name up and copies the fields. It must therefore
  // follow getstr.
  ASSERT_EQ(strstr(tab(), 1, name), 0);
  ASSERT_EQ(run("10 0 AR1V !USE first", {}, 2), 0);
  EXPECT_EQ(rec(2).namemode(), -1);
  EXPECT_EQ(par.count, 2);  // nothing new
  ASSERT_EQ(strstr(tab(), 2, name), 0);
  for (int32_t w = 0; w < 9; ++w) EXPECT_EQ(rec(2).data()[w], rec(1).data()[w]) << w + 1;

  ASSERT_EQ(run("10 0 AR1V !USE second", {}, 2), 0);
  // The line itself is accepted; the unknown name comes to light at the lookup.
  EXPECT_EQ(strstr(tab(), 2, name), 1);
  // Nine more names beside the first make ten, which fills the store.
  for (int i = 2; i <= 10; ++i) {
    rec(3).namemode() = 2;
    ASSERT_EQ(strstr(tab(), 3, kv::Text<24>("n" + std::to_string(i))), 0) << i;
  }
  EXPECT_EQ(strstr(tab(), 3, kv::Text<24>("eleventh")), 1);
}

TEST_F(GetstrTest, FailuresKeepTheVectorsAsTheyWere) {
  struct Case {
    const char* line;
    const char* text;  // expected in the listing
  };
  const Case cases[] = {
      {"10 0 AR1 !sub 2", " Error: Unrecognised qualifier !sub in Variance Structure line"},
      {"10 0 AR1V !B 2", "DO not mix old and new G structure syntax"},
      {"10 0 RRNK", " Invalid structure: "},
      {"10 0 RRNK !B 2", " Invalid structure: "},
      {"3 0 9 !+ 7", " !+  7 is too big: Expecting   6 initial values"},
      {"10 0 8 0.5 !S2=1", " !S2= qualifier not allowed here: "},
      {"60 0 US", " The number of variance parameters [4325] exceeds the space available [2500]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    par = vstest::Pars();
    // Leaves 5 of the 2500 slots free. US of 60 needs 60 * 61 / 2 = 1830 parameters, and 2495 +
    // 1830 is the 4325 in the message.
    par.count = 2495;
    const vstest::Pars before = par;
    // Empties both outputs, so that the text found below belongs to this line.
    listing();
    screen();
    // All vectors are compared in full, so a value written before the failure was noticed would
    // show even beyond par.count.
    EXPECT_EQ(run(c.line), 1);
    EXPECT_EQ(par.count, before.count);
    EXPECT_EQ(par.val, before.val);
    EXPECT_EQ(par.code, before.code);
    EXPECT_EQ(par.type, before.type);
    EXPECT_EQ(par.group, before.group);
    const std::string out = listing() + screen();
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
  // The last slots fit exactly; one more does not.
  par = vstest::Pars();
  par.count = 2495;
  // CORBV has size - 1 band correlations and one variance: 10 for size 10, 5 for size 5.
  EXPECT_EQ(run("10 0 CORBV"), 1);  // 10 parameters
  EXPECT_EQ(par.count, 2495);
  EXPECT_EQ(run("5 0 CORBV"), 0);
  EXPECT_EQ(par.count, 2500);
}

TEST_F(GetstrTest, SingularFactorHalvesTheDimension) {
  // The halving is in whole numbers, 5 to 2, and DIAG then has 2 parameters. An odd size prints an
  // error on the screen, yet the line still returns 0.
  ASSERT_EQ(run("5 0 DIAG !SIN"), 0);
  EXPECT_EQ(a.size, 2);
  EXPECT_EQ(rec(1).sfactor(), 2);
  EXPECT_EQ(rec(1).npar(), 2);
  const std::string out = screen();
  EXPECT_NE(out.find(" Error: Singular G indicated but levels not doubled   5"), std::string::npos);
  EXPECT_NE(out.find(" Use xfa(.,.) to set up the structure correctly."), std::string::npos);
}

TEST_F(GetstrTest, OldFormCounts) {
  struct Case {
    const char* line;
    std::vector<std::string> next;
    int32_t code, k;
    std::vector<double> values;
  };
  // A qualifier !+ n announces n further values: two on the line and !+ 4 give 6. With 0.3 alone
  // and !+ 5, the five values of the next line are what remains. The value of !S2 is appended
  // last, so three correlations become 4 parameters.
  const Case cases[] = {
      {"10 0 0 1.5", {}, 0, 1, {1.5}},
      {"10 0 0", {}, 0, 0, {}},
      {"10 0 1 0.3", {}, 1, 1, {0.3}},          // a last zero drops
      {"10 0 1 0.3 0.5", {}, 1, 2, {0.3, 0.5}},
      {"4 0 1 0.3 0.5 0.2 0.1 0.1 0.1", {}, 1, 6, {0.3, 0.5, 0.2, 0.1, 0.1, 0.1}},
      {"4 0 1 0.3 0.5 !+ 4", {"1 2 3 4"}, 1, 6, {0.3, 0.5, 1, 2, 3, 4}},
      {"4 0 1 0.3 !+ 5", {"1 2 3 4 5"}, 1, 5, {1, 2, 3, 4, 5}},
      {"4 0 1 0.3 0.5 !+ 2", {}, 1, 2, {0.3, 0.5}},
      {"3 0 8 0.5", {"1.0 2.0"}, 8, 3, {0.5, 1.0, 2.0}},
      {"4 0 5 0.3 0.2 0.1", {}, 5, 3, {0.3, 0.2, 0.1}},
      {"4 0 5 0.3 0.2 0.1 !S2=1.5", {}, 5, 4, {0.3, 0.2, 0.1, 1.5}},
      {"10 0 1 0.3 !S2==2", {}, 1, 2, {0.3, 2.0}},
      {"4 0 FA 1 !B 2", {}, 10, 10, {}},
      {"4 0 FA !A !B 3", {}, 10, 12, {}},
      {"4 0 FA !A !V 2", {}, 10, 12, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    par = vstest::Pars();
    jptest::pending_lines().clear();
    ASSERT_EQ(run(c.line, c.next), 0) << workch::errtxt.trimmed();
    EXPECT_EQ(rec(1).model(), c.code);
    EXPECT_EQ(rec(1).npar(), c.k);
    // An empty list means the values are not compared; the count is still checked.
    if (!c.values.empty()) {
      EXPECT_EQ(values(), c.values);
    }
  }
}

TEST_F(GetstrTest, OldFormScaleAndFactorOptions) {
  ASSERT_EQ(run("4 0 5 0.3 0.2 0.1 !S2=1.5"), 0);
  EXPECT_EQ(rec(1).scalep(), 4);
  // A single equals sign gives the scale code 1, a double one gives 4, the code that F also sets.
  EXPECT_EQ(codes().back(), 1);
  par = vstest::Pars();
  ASSERT_EQ(run("10 0 1 0.3 !S2==2"), 0);
  EXPECT_EQ(codes(), (std::vector<int32_t>{3, 4}));
  // An R line gives the value to the section's residual variance.
  par = vstest::Pars();
  par.count = 1;
  par.val[0] = 1.0;
  par.code[0] = 1;
  // Here residx is 1, so the scale overwrites parameter 1 and no new variance is added.
  ASSERT_EQ(run("10 0 1 0.3 !S2==2", {}, 1, 1), 0);
  EXPECT_EQ(par.value(1), 2.0);
  EXPECT_EQ(par.code[0], 4);
  EXPECT_EQ(par.count, 2);  // the residual variance, then the AR parameter (a last 0 drops)
  // An identity with its own variance starts from 0.35 v on an R line,
  // 0.02 v on a G line.
  par = vstest::Pars();
  par.count = 1;
  ASSERT_EQ(run("10 0 IDENV", {}, 1, 1), 0);
  // The v is the first element of the data matrix, 2.0. Parameter 1 is the residual variance, so
  // the identity's own variance comes second.
  EXPECT_EQ(par.value(2), 2.0 * sp(0.35f));
  par = vstest::Pars();
  ASSERT_EQ(run("10 0 IDENV"), 0);
  EXPECT_EQ(par.value(1), 2.0 * sp(0.02f));
  // Old factor-analytic lines: option max(B - 1, 1), variance types.
  par = vstest::Pars();
  ASSERT_EQ(run("4 0 FA !A !B 3"), 0);
  EXPECT_EQ(rec(1).option(), 2);
  // Option 2 for size 4 means 8 loadings and 4 variances, 12 parameters.
  EXPECT_EQ(types(), std::vector<int32_t>(12, 1));
  par = vstest::Pars();
  ASSERT_EQ(run("4 0 ANTE 1 !B 0"), 0);
  // The factor-analytic rule would give 1 for !B 0; this ANTE line gets 2, as the keyword ANTE1
  // does.
  EXPECT_EQ(rec(1).option(), 2);
}

TEST_F(GetstrTest, UnstructuredDefaultsShareTheDataMatrix) {
  // Two traits: 0.4 of the data matrix, then each row halved for the next.
  datamat = {4.0, 1.0, 2.0, starte_const::kSentinel};
  ASSERT_EQ(run("2 0 US"), 0);
  const double s = sp(0.4f);
  EXPECT_EQ(values(), (std::vector<double>{4.0 * s, 1.0 * s, 2.0 * s}));
  EXPECT_EQ(datamat, (std::vector<double>{2.0 * s, 0.5 * s, 1.0 * s, starte_const::kSentinel}));
  // A size without a data matrix: 0.2 v and 0.05 v, made in the same area.
  datamat.assign(40, 0.0);
  datamat[0] = 2.0;
  datamat[1] = starte_const::kSentinel;
  par = vstest::Pars();
  ASSERT_EQ(run("3 0 US"), 0);
  // Made as 0.4 and 0.1 from v = 2.0, then scaled by 0.4 to 0.16 and 0.04. Values are compared
  // exactly, so the order of the factors matters: another order could round differently.
  const double dg = sp(0.2f) * 2.0 * s, off = sp(0.05f) * 2.0 * s;
  EXPECT_EQ(values(), (std::vector<double>{dg, off, dg, off, off, dg}));
  // The sentinel moves behind the six elements of the new triangle, and the stored values are
  // again half of those handed out.
  EXPECT_EQ(datamat[6], starte_const::kSentinel);
  EXPECT_EQ(datamat[0], dg * 0.5);
  EXPECT_EQ(listing(), "");
}

TEST_F(GetstrTest, DefinitenessOfGivenUnstructuredValues) {
  struct Case {
    const char* line;
    const char* warning;
    std::vector<double> after;  // empty: as given
  };
  // The triangle 1, 2, 1 has determinant 1 - 4 = -3. Without letters or with F it is reported and
  // kept, and with P it is changed to a usable matrix. A Z on the zero diagonal makes the check be
  // skipped.
  const Case cases[] = {
      {"2 0 9 1 2 1", " Warning: This US structure is not positive definite", {1, 2, 1}},
      {"2 0 9 1 2 1 !GF", " Warning: This US structure is not positive definite", {1, 2, 1}},
      {"2 0 9 1 2 1 !GP", " Warning: US matrix was not positive definite: MODIFIED", {}},
      {"2 0 9 0 0.5 1 !GZU", " Warning: Eigen analysis check of US matrix skipped", {0, 0.5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    par = vstest::Pars();
    // Clears what earlier lines printed, because the listing is compared as a whole.
    listing();
    ASSERT_EQ(run(c.line), 0);
    EXPECT_EQ(listing(), std::string(c.warning) + "\n");
    if (!c.after.empty()) {
      EXPECT_EQ(values(), c.after);
    } else {
      // Checks that the values were changed, not what they became.
      EXPECT_NE(values(), (std::vector<double>{1, 2, 1}));
    }
  }
}

TEST_F(GetstrTest, AntedependenceBandZerosAreFixed) {
  ASSERT_EQ(run("3 0 ANTE1 !A"), 0);
  EXPECT_EQ(rec(1).option(), 2);
  const double b = sp(0.001f);
  // In the row-wise triangle, position 4 is row 3, column 1, outside a band of one. It stays 0
  // without a warning, whereas the five positions in the band are raised to 0.001. All six get
  // code 4.
  EXPECT_EQ(values(), (std::vector<double>{b, b, b, 0.0, b, b}));
  EXPECT_EQ(codes(), std::vector<int32_t>(6, 4));
  const std::string out = listing();
  EXPECT_NE(out.find(" Warning: Invalid initial value for       ANTE parameter  1 has been changed\n"
                     "          to 0.001 and fixed.  The variance of the data is around "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("parameter  4"), std::string::npos);
}

TEST(EquateReader, CountFormStopsAtAThousand) {
  alphacommon::line = "!=*1000A";
  std::vector<int32_t> g(5, -1);
  // A refused count returns 0 and leaves the groups untouched, so the -1 fill survives.
  EXPECT_EQ(equate_string(kv::IntView(g.data(), 5), 1, 0, 0), 0);
  EXPECT_EQ(g, std::vector<int32_t>(5, -1));
  alphacommon::line = "!=*999A";
  // The result is the count asked for, 999, although the view has 5 slots.
  EXPECT_EQ(equate_string(kv::IntView(g.data(), 5), 1, 0, 0), 999);
  EXPECT_EQ(g, std::vector<int32_t>(5, 1));  // written only where the view reaches
  // An accepted string is removed from the shared line, which is why each call needs it set anew.
  EXPECT_TRUE(alphacommon::line.blank());
}

}  // namespace
