// Components from model terms: records, parameter counts, codes and initial
// values worked by hand from the component table, and the records of whole
// structure terms.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixture.h"
#include "varstruct/components.h"

namespace {

using vstest::sp;

// Runs newstr on record 1 of the table and then checks the record and the parameter vectors.
// Parameters are appended, so a test that expects them to start at 1 must assign a new Pars first.
class NewstrTest : public vstest::StructTest {
 protected:
  // Sets up one component, using t both as the component and as the structure term it belongs to.
  // The count starts at -99 while the table is filled with -5, so the two agree only if newstr
  // writes at least one of them.
  int32_t make(int32_t t, int32_t flags = 0, int32_t refidx = 0) {
    int32_t ncorr = -99;
    // par.v() is taken anew on each call: assigning a new Pars can replace the vectors' storage,
    // and views kept from before would then point at freed memory.
    const int32_t rc = newstr(rec(1), t, dm(), refidx, ncorr, t, par.v(), flags);
    EXPECT_EQ(ncorr, rec(1).ncorr());
    return rc;
  }
  // Cut to the defined parameters, because the vector itself has the full capacity of kMaxGammas
  // entries.
  std::vector<int32_t> types() const {
    return {par.type.begin(), par.type.begin() + par.count};
  }
};

// G components on a 6-level factor f and a covariate x (d = 0.1).
TEST_F(NewstrTest, ModelTableGivesCodesOptionsCountsAndTypes) {
  add_field("f", 6);
  add_field("x", 1);
  struct Case {
    const char* text;
    int32_t code, option, k, ncorr, fatype;
    std::vector<int32_t> types;  // 3 R, 2 G, 6 L, 7 Matern
  };
  // 21 = 6 x 7 / 2, the lower triangle of a 6 x 6 matrix with its diagonal.
  const std::vector<int32_t> g21(21, 2);
  // The counts k follow from the 6 levels of f: corb has 6 - 1 = 5 bands, corg 6 x 5 / 2 = 15
  // correlations, fa2 6 x 2 loadings and 6 specific variances = 18, facv1 6 + 6 = 12, and ar1h one
  // correlation and 6 variances = 7. In ar1v and ar1h ncorr counts just the correlation, not the
  // variances after it.
  const Case cases[] = {
      {"ar1(f)", 1, 1, 1, 1, 0, {3}},
      {"ar2(f)", 1, 1, 2, 2, 0, {3, 3}},
      {"ma1(f)", 2, 1, 1, 1, 0, {3}},
      {"arma(f)", 3, 1, 2, 2, 0, {3, 3}},
      {"coru(f)", 5, 1, 1, 1, 0, {3}},
      {"corb(f)", 5, 1, 5, 5, 0, {3, 3, 3, 3, 3}},
      {"corg(f)", 5, 1, 15, 15, 0, std::vector<int32_t>(15, 3)},
      {"sar(f)", 14, 1, 1, 1, 0, {3}},
      {"euc(x)", 6, 3, 1, 1, 0, {3}},
      {"exp(x)", 6, 1, 1, 1, 0, {3}},
      {"gau(x)", 6, 2, 1, 1, 0, {2}},
      {"aexp(x)", 6, 1, 2, 2, 0, {3, 3}},
      {"agau(x)", 6, 2, 2, 2, 0, {3, 3}},
      {"sph(x)", 6, 4, 1, 1, 0, {2}},
      {"cir(x)", 6, 5, 1, 1, 0, {2}},
      {"lvr(x)", 6, 7, 1, 1, 0, {2}},
      {"mat2(x)", 6, 9, 2, 2, 0, {7, 7}},
      {"diag(f)", 8, 1, 6, 0, 0, {2, 2, 2, 2, 2, 2}},
      {"fa2(f)", 10, 2, 18, 0, 1, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0}},
      {"chol2(f)", 11, 3, 21, 0, 0, g21},
      {"ante1(f)", 12, 2, 21, 0, 0, std::vector<int32_t>(21, 0)},
      {"facv1(f)", 13, 1, 12, 0, 1, std::vector<int32_t>(12, 2)},
      {"ar1v(f)", 1, 1, 2, 1, 0, {3, 2}},
      {"ar1h(f)", 1, 1, 7, 1, 0, {3, 2, 2, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without new vectors the second case would start at parameter 2, and first() and the total
    // count would not match the table.
    par = vstest::Pars();
    const int32_t t = term(c.text);
    ASSERT_EQ(make(t), 0);
    kv::StructEntry r = rec(1);
    EXPECT_EQ(r.model(), c.code);
    EXPECT_EQ(r.option(), c.option);
    EXPECT_EQ(r.npar(), c.k);
    EXPECT_EQ(r.ncorr(), c.ncorr);
    EXPECT_EQ(r.fatype(), c.fatype);
    EXPECT_EQ(r.first(), 1);
    EXPECT_EQ(par.count, c.k);
    EXPECT_EQ(types(), c.types);
    // Without the kR flag the coordinate is the third word of the term with its sign changed; with
    // kR it is a field number, as the tests below show.
    EXPECT_EQ(r.coord(), -facode::inter(3, t));
    for (int32_t i = 1; i <= c.k; ++i) EXPECT_EQ(par.code[size_t(i - 1)], 1) << i;
  }
  // Read once after the loop, so the text covers all the cases; the warnings must name ISP and SPH
  // but not LVR.
  const std::string out = listing();
  EXPECT_NE(out.find(" Warning: Kriging Model ISP does not have a smooth Likelihood function\n"
                     "          because of the range parameter."),
            std::string::npos);
  EXPECT_NE(out.find(" Warning: Kriging Model SPH does not have"), std::string::npos);
  EXPECT_EQ(out.find("Kriging Model LVR"), std::string::npos);
}

// Expected values are built from float constants by the same products, since EXPECT_EQ on doubles
// allows no rounding difference: 0.1f is not the double 0.1. The component is passed as
// facode::nfact, the term added last.
TEST_F(NewstrTest, InitialValuesOfTheCorrelationAndFactorForms) {
  add_field("f", 6);
  const double d = sp(0.1f);
  term("coru(f)");
  ASSERT_EQ(make(facode::nfact), 0);
  EXPECT_EQ(par.value(1), sp(0.3f));

  par = vstest::Pars();
  term("fa2(f)");
  ASSERT_EQ(make(facode::nfact), 0);
  // Loadings are stored factor by factor: 1 to 6 for the first, starting at 0.3, and 7 to 12 for
  // the second, starting at 0.1. The specific variances follow from 13 and start at d.
  EXPECT_EQ(par.value(6), sp(0.3f));
  EXPECT_EQ(par.value(7), sp(0.1f));
  EXPECT_EQ(par.value(12), sp(0.1f));
  EXPECT_EQ(par.value(13), d);

  par = vstest::Pars();
  term("facv1(f)");
  ASSERT_EQ(make(facode::nfact), 0);
  // Here the loadings are on the variance scale: each starts at the square root of 0.04 d, and the
  // specific variances after them at 0.04 d.
  EXPECT_EQ(par.value(6), std::sqrt(sp(0.04f) * d));
  EXPECT_EQ(par.value(7), sp(0.04f) * d);

  par = vstest::Pars();
  term("diag(f)");
  ASSERT_EQ(make(facode::nfact), 0);
  EXPECT_EQ(par.value(6), sp(0.1f) * d);

  // CHOL with fewer traits than its size: sqrt(d) 0.1 off the diagonal,
  // sqrt(d) 0.3 on it.
  par = vstest::Pars();
  term("chol2(f)");
  ASSERT_EQ(make(facode::nfact), 0);
  // The triangle is stored by rows, so diagonal element i is at i (i + 1) / 2: parameter 3 is
  // (2,2) and 21 is (6,6), while parameter 2 is (2,1).
  EXPECT_EQ(par.value(2), std::sqrt(d) * sp(0.1f));
  EXPECT_EQ(par.value(3), std::sqrt(d) * sp(0.3f));
  EXPECT_EQ(par.value(21), std::sqrt(d) * sp(0.3f));
}

TEST_F(NewstrTest, Ar1vHasACorrelationThenItsVariance) {
  add_field("row", 10);
  const int32_t t = term("ar1v(row)");
  ASSERT_EQ(make(t), 0);
  kv::StructEntry r = rec(1);
  EXPECT_EQ(r.model(), 1);
  EXPECT_EQ(r.npar(), 2);
  EXPECT_EQ(r.ncorr(), 1);
  // scalep points at the variance, the second parameter. As the component starts at parameter 1, a
  // position in the component and one in the whole vector are the same here.
  EXPECT_EQ(r.scalep(), 2);
  EXPECT_EQ(par.value(1), sp(0.1f));
  EXPECT_EQ(par.value(2), sp(0.9f) * sp(0.1f));
  EXPECT_EQ(types(), (std::vector<int32_t>{3, 2}));
  // The term shows twice because make passes it as component and as structure term.
  EXPECT_EQ(listing(), " ar1v(row) in ar1v(row) has size 10, parameters:   1   2\n");
}

TEST_F(NewstrTest, ExpInAnRStructureReadsItsCoordinateColumn) {
  add_field("a", 3);
  add_field("x", 1);  // field 2
  const int32_t t = term("exp(x)");
  ASSERT_EQ(make(t, newstr_flags::kR), 0);
  // Field a comes first so that x is field 2, which a coordinate wrongly fixed at 1 would not
  // match.
  EXPECT_EQ(rec(1).coord(), 2);
  EXPECT_EQ(rec(1).model(), 6);
  EXPECT_EQ(rec(1).option(), 1);
  EXPECT_EQ(par.value(1), sp(0.1f));
}

TEST_F(NewstrTest, RComponentsOnTwoColumnsAndTheResidualScale) {
  add_field("a", 3);
  add_field("xy", 1, 2);  // fields 2 and 3
  ASSERT_EQ(make(term("exp(xy)"), newstr_flags::kR), 0);
  // Two columns are packed into one number, the first in the hundreds: fields 2 and 3 give 203.
  EXPECT_EQ(rec(1).coord(), 100 * 2 + 3);
  // fac(x,y): the first field, then the second, as the structure line
  // "n 405 IEUC" names them; also once the term is formed, when its third
  // word carries y's field in its thousands.
  add_field("v", 1);
  add_field("x", 1);  // field 5
  add_field("y", 1);  // field 6
  const int32_t xy = term("ieuc(fac(y,x))");
  ASSERT_EQ(make(xy, newstr_flags::kR), 0);
  // y is field 6 and x field 5, so fac(y,x) gives 605: the order is that of the arguments, not of
  // the fields.
  EXPECT_EQ(rec(1).coord(), 100 * 6 + 5);
  EXPECT_EQ(rec(1).option(), 3);
  // The third word of the outer term leads to the fac term, whose own third word is raised by
  // 5000. The coordinate must stay 605, so the thousands may not leak into it.
  facode::inter(3, facode::inter(3, xy)) += 1000 * 5;
  ASSERT_EQ(make(xy, newstr_flags::kR), 0);
  EXPECT_EQ(rec(1).coord(), 100 * 6 + 5);
  // fac(x,3) is one coordinate.
  ASSERT_EQ(make(term("iexp(fac(x,3))"), newstr_flags::kR), 0);
  EXPECT_EQ(rec(1).coord(), 5);
  // A component with variances of its own switches a kept residual to the
  // scale form.
  add_field("f", 4);
  // ar1 has only a correlation and leaves varscale at 0; diag brings variances and sets it to 2.
  // The order matters, since varscale keeps its value between calls.
  workin::keep = 1;
  ASSERT_EQ(make(term("ar1(f)"), newstr_flags::kR), 0);
  EXPECT_EQ(workin::varscale, 0);
  ASSERT_EQ(make(term("diag(f)"), newstr_flags::kR), 0);
  EXPECT_EQ(workin::varscale, 2);
}

TEST_F(NewstrTest, UsOfTheTraitDimensionTakesAQuarterOfTheDataMatrix) {
  add_field("tr", 2);
  facode::ntr = 2;
  facode::ntrt = 2;
  // The lower triangle of the 2 x 2 trait matrix by rows, 4, 1 and 2, closed by the sentinel.
  datamat = {4.0, 1.0, 2.0, starte_const::kSentinel};
  const int32_t t = term("us(tr)");
  ASSERT_EQ(make(t), 0);
  EXPECT_EQ(rec(1).model(), 9);
  EXPECT_EQ(rec(1).npar(), 3);
  EXPECT_EQ(par.value(1), 1.0);
  EXPECT_EQ(par.value(2), 0.25);
  EXPECT_EQ(par.value(3), 0.5);
  // The quartering is done in the data matrix itself, not just in the parameters, so a later
  // component starts from the reduced values; the sentinel keeps its value.
  EXPECT_EQ(datamat, (std::vector<double>{1.0, 0.25, 0.5, starte_const::kSentinel}));
  // A US component of another size: 0.2 d off the diagonal, d on it; the
  // data matrix is left alone.  d = 0.1 x v x 0.5 with two traits and a section.
  par = vstest::Pars();
  add_field("g", 3);
  ASSERT_EQ(make(term("us(g)")), 0);
  // The 1.0 is the first value of the data matrix after the quartering above, not the 4.0 it began
  // with, which gives d = 0.05.
  const double d = sp(0.1f) * 1.0 * 0.5;
  EXPECT_EQ(par.value(1), d);
  EXPECT_EQ(par.value(2), sp(0.2f) * d);
  EXPECT_EQ(par.value(6), d);
}

TEST_F(NewstrTest, XfaLoadingsArePerturbedAndRrHasNoSpecificVariances) {
  add_field("site", 5);
  const int32_t t = term("xfa2(site)");
  // Five sites and two factors make 7 levels. The parameters are 5 specific variances first and
  // then 5 x 2 = 10 loadings, 15 in all, the reverse of the order in fa2.
  ASSERT_EQ(facode::flevel(t), 7);
  ASSERT_EQ(make(t), 0);
  const double d = sp(0.1f);
  kv::StructEntry r = rec(1);
  EXPECT_EQ(r.model(), 15);
  EXPECT_EQ(r.option(), 2);
  EXPECT_EQ(r.npar(), 15);
  EXPECT_EQ(r.fatype(), 1);
  for (int32_t i = 1; i <= 5; ++i) EXPECT_EQ(par.value(i), sp(0.04f) * d) << i;
  const double load = std::sqrt(sp(0.04f) * d);
  // Parameters 6 and 7 keep the plain starting value; the factors described below are checked from
  // parameter 8 on. Those checks use EXPECT_DOUBLE_EQ because the product may be formed in another
  // order and differ in the last bits.
  EXPECT_EQ(par.value(6), load);
  EXPECT_EQ(par.value(7), load);
  // Factors 0.2 ((i mod 4) - 1.5)((i mod 7) - 2.5): i = 8 gives 0.2 x 2.25,
  // i = 9 gives 0.2 x 0.25, i = 15 (3 and 1) gives 0.2 x -2.25.
  EXPECT_DOUBLE_EQ(par.value(8), load * sp(0.2f) * 2.25);
  EXPECT_DOUBLE_EQ(par.value(9), load * sp(0.2f) * 0.25);
  EXPECT_DOUBLE_EQ(par.value(15), load * sp(0.2f) * -2.25);
  EXPECT_EQ(types(), (std::vector<int32_t>{2, 2, 2, 2, 2, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6}));

  par = vstest::Pars();
  const int32_t rr = term("rr2(site)");
  ASSERT_EQ(make(rr), 0);
  // rr2 keeps the layout of xfa2, with the specific variances held at zero in 1 to 5; the first
  // loading, parameter 6, still has the ordinary code 1.
  for (int32_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(par.value(i), 0.0);
    EXPECT_EQ(par.code[size_t(i - 1)], 2);  // Z
  }
  EXPECT_EQ(par.code[5], 1);
}

TEST_F(NewstrTest, SizeOneComponentsWarnAndDefaultsFollowTheReference) {
  term("ar1(1)");
  // A single level is only warned about: the call still returns 0.
  ASSERT_EQ(make(facode::nfact), 0);
  EXPECT_TRUE(has_stored(3, " ar1(1) is expected to have more than 1 level"));
  EXPECT_TRUE(has_stored(3, "Change structure to id() or its argument to a factor"));

  // A reference parameter gives its value and its constraint code.
  add_field("f", 4);
  par = vstest::Pars();
  par.count = 1;
  par.val[0] = 3.0;
  par.code[0] = 4;
  term("idv(f)");
  // The last argument names parameter 1 as the reference. The new parameter 2 then starts at 0.9 x
  // 3.0 = 2.7 instead of a value from the data matrix, and takes over code 4.
  ASSERT_EQ(make(facode::nfact, 0, 1), 0);
  EXPECT_EQ(par.count, 2);
  EXPECT_EQ(par.value(2), sp(0.9f) * 3.0);
  EXPECT_EQ(par.code[1], 4);
}

TEST_F(NewstrTest, ParametersThatDoNotFitChangeNothing) {
  add_field("f", 6);
  // us(f) needs 21 parameters and 20 are free, so it fails by one. The whole vectors are compared
  // with the copy, which would show even a partly written block.
  par.count = kv::kMaxGammas - 20;
  const vstest::Pars before = par;
  EXPECT_EQ(make(term("us(f)")), 1);
  EXPECT_EQ(par.count, before.count);
  EXPECT_EQ(par.val, before.val);
  EXPECT_EQ(par.code, before.code);
  EXPECT_EQ(par.type, before.type);
  EXPECT_NE(std::string(workch::errtxt.trimmed()).find("exceeds the space available"),
            std::string::npos);
}

// Runs setstr on a whole structure term, which fills one record per component from record 1 and
// reports their number in nrec.
class SetstrTest : public vstest::StructTest {
 protected:
  // Fills the arguments again before each call, because a test may have replaced par or datamat
  // and left the old views without storage.
  int32_t run(int32_t sterm, int32_t flags = 0) {
    a.table = tab();
    a.par = par.v();
    a.datamat = dm();
    a.sterm = sterm;
    a.flags = flags;
    a.triple = triple;
    a.levels = kv::IntView(levels.data(), static_cast<int64_t>(levels.size()));
    return setstr(a);
  }
  SetstrArgs a;
  int32_t triple[3] = {-1, -1, -1};
  std::vector<int32_t> levels = std::vector<int32_t>(10, 0);
};

// Neither component has a variance, so setstr adds one, and it is recorded with the first
// component; the id record stays without parameters.
TEST_F(SetstrTest, APlainFactorTimesIdGetsOneVariance) {
  const int32_t fa = add_field("A", 4);
  add_field("B", 3);
  const int32_t s = interaction(fa, term("id(B)"));
  ASSERT_EQ(run(s), 0);
  EXPECT_EQ(a.nrec, 2);
  EXPECT_EQ(par.count, 1);
  EXPECT_EQ(par.value(1), sp(0.1f));
  EXPECT_EQ(par.type[0], 2);
  EXPECT_EQ(par.code[0], 1);
  EXPECT_EQ(rec(1).npar(), 1);
  EXPECT_EQ(rec(1).first(), 1);
  EXPECT_EQ(rec(2).npar(), 0);
  EXPECT_TRUE(has_stored(3, "Adding Variance parameter for A.id(B);A"));

  // Under the sigma parameterisation the variance starts from 0.05 v.
  par = vstest::Pars();
  workin::varscale = 1;
  ASSERT_EQ(run(s), 0);
  EXPECT_EQ(par.value(1), sp(0.05f) * 2.0);
}

TEST_F(SetstrTest, ARecordPastTheTablesExtentFailsAndWritesNothingThere) {
  const int32_t fa = add_field("A", 4);
  add_field("B", 3);
  const int32_t s = interaction(fa, term("id(B)"));  // two records
  // The arguments are set by hand because run would hand over the full table of 20 records. A
  // record takes 16 words, so words 16 to 31 must still hold the fill of -5.
  a.table = kv::IntView(table.data(), 16);            // room for one
  a.par = par.v();
  a.datamat = dm();
  a.sterm = s;
  a.levels = kv::IntView(levels.data(), static_cast<int64_t>(levels.size()));
  EXPECT_EQ(setstr(a), 1);
  EXPECT_EQ(std::string(workch::errtxt.trimmed()), "Overflow structure table");
  EXPECT_EQ(a.nrec, 1);
  for (size_t w = 16; w < 32; ++w) EXPECT_EQ(table[w], -5) << w;
}

// The variance belongs to idv in the second record, and scalep there is what shows that the
// structure is already scaled.
TEST_F(SetstrTest, AStructureWithItsOwnVarianceGetsNoOther) {
  const int32_t fa = add_field("A", 4);
  add_field("B", 3);
  const int32_t s = interaction(fa, term("idv(B)"));
  ASSERT_EQ(run(s), 0);
  EXPECT_EQ(par.count, 1);  // the variance of idv itself
  EXPECT_EQ(rec(2).scalep(), 1);
  // Plain terms only: the caller's to set up.
  add_field("C", 2);
  EXPECT_EQ(run(interaction(fa, facode::nfact)), 0);
  EXPECT_EQ(a.nrec, 0);
}

TEST_F(SetstrTest, SectionRowColumnTriples) {
  // The triple holds field numbers, as !SECTION, !ROWFAC and !COLFAC do.
  const int32_t site = add_field("site", 3);  // field 1
  const int32_t row = add_field("row", 8);    // field 2
  const int32_t col = add_field("col", 5);    // field 3
  const int32_t x = add_field("x", 1);        // field 4
  const int32_t at = term("at(site,1)");
  const int32_t un = term("units");
  const int32_t arr = term("ar1(row)");
  const int32_t arc = term("ar1(col)");
  struct Case {
    std::vector<int32_t> comp;
    int32_t before[3];
    int32_t after[3];
  };
  // With a section in front, the next component goes to the row slot even if it is the column
  // factor: at.ar1(col) gives row 3 and keeps column 8. A lone at() counts as a row, and units
  // alone clears all three, while row.x clears only the section.
  const Case cases[] = {
      {{at, row, col}, {-1, -1, -1}, {1, 2, 3}},
      {{at, un}, {-1, 7, 8}, {1, 7, 8}},
      {{at, arc}, {-1, 7, 8}, {1, 3, 8}},
      {{at, row}, {-1, 7, 8}, {1, 2, 8}},
      {{at}, {6, 7, 8}, {6, 1, 8}},
      {{un}, {6, 7, 8}, {0, 0, 0}},
      {{arr}, {6, 7, 8}, {6, 2, 8}},
      {{row}, {6, 7, 8}, {6, 2, 8}},
      {{row, x}, {6, 7, 8}, {0, 2, 4}},
      {{site, arr, arc}, {6, 7, 8}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    int32_t s = c.comp[0];
    for (size_t i = 1; i < c.comp.size(); ++i) s = interaction(s, c.comp[i]);
    SCOPED_TRACE(alphacommon::factor(s).trimmed());
    // setstr changes the triple in place and leaves some entries as they were, so each case needs
    // its own starting values.
    std::copy(c.before, c.before + 3, triple);
    par = vstest::Pars();
    ASSERT_EQ(run(s, newstr_flags::kR), 0);
    EXPECT_EQ(std::vector<int32_t>(triple, triple + 3),
              std::vector<int32_t>(c.after, c.after + 3));
  }
  // With fewer traits in the matrix than responses, a last component of
  // the traits does not count.
  facode::ntrt = 2;
  const int32_t tr = add_field("tr", 2);
  triple[0] = 6, triple[1] = 7, triple[2] = 8;
  // ntr is still 1 from SetUp and ntrt is 2, so tr is dropped and the result is that of row.x, not
  // a section with row and column.
  ASSERT_EQ(run(interaction(interaction(row, x), tr), newstr_flags::kR), 0);
  EXPECT_EQ(std::vector<int32_t>(triple, triple + 3), (std::vector<int32_t>{0, 2, 4}));
  facode::ntrt = 1;

  // Four components: the records are taken as sorted.
  const int32_t four = interaction(interaction(interaction(site, row), col), x);
  ASSERT_EQ(run(four, newstr_flags::kR), 0);
  EXPECT_EQ(std::vector<int32_t>(triple, triple + 3), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_TRUE(has_stored(2, "Assuming data is pre-sorted: site"));
}

TEST_F(SetstrTest, TraitsBeforeAPedigreeTermGetATraitMatrix) {
  facode::ntr = 2;
  facode::ntrt = 2;
  datamat = {4.0, 1.0, 2.0, starte_const::kSentinel};
  const int32_t tr = add_field("tr", 2);
  const int32_t animal = add_field("animal", -1);  // a pedigree factor
  // The field was added with -1 levels, so the number of animals is set by hand and must come back
  // as the size of record 2.
  facode::flevel(animal) = 50;
  ASSERT_EQ(run(interaction(tr, animal)), 0);
  ASSERT_EQ(a.nrec, 2);
  kv::StructEntry r = rec(1);
  EXPECT_EQ(r.model(), 9);
  EXPECT_EQ(r.size(), 2);
  EXPECT_EQ(r.npar(), 3);
  EXPECT_EQ(r.first(), 1);
  EXPECT_EQ(r.cterm(), tr);
  // The trait matrix starts at 0.033 times the data matrix, 0.132 and 0.066 on the diagonal, not
  // at the quarter that us(tr) takes.
  EXPECT_EQ(par.value(1), sp(0.033f) * 4.0);
  EXPECT_EQ(par.value(3), sp(0.033f) * 2.0);
  EXPECT_EQ(par.code[0], 1);
  EXPECT_EQ(rec(2).model(), -2);
  EXPECT_EQ(rec(2).size(), 50);
  EXPECT_EQ(par.count, 3);  // the trait matrix carries the variance
}

// Eleven components are one too many. The term is turned down before a record or parameter is
// counted.
TEST_F(SetstrTest, MoreThanTenComponentsFail) {
  int32_t s = add_field("f1", 2);
  for (int i = 2; i <= 11; ++i) s = interaction(s, add_field("f" + std::to_string(i), 2));
  EXPECT_EQ(run(s, newstr_flags::kR), 1);
  EXPECT_EQ(a.nrec, 0);
  EXPECT_EQ(par.count, 0);
}

}  // namespace
