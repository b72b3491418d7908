// The structure check: variance counts of R sections and G structures with
// their warnings and unit-19 dumps, the XFA note, the size-1 error, and the
// insertion of a missing G variance, after which every parameter-indexed
// array has moved and every stored parameter number names the same
// parameter as before.  Expected tables are worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/modelcodes.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "varstruct/residual.h"
#include "varstruct/structurecheck.h"

namespace {

class StructureCheckTest : public vstest::StructTest {
 protected:
  void SetUp() override {
    StructTest::SetUp();
    kv::units::attach_memory(kv::units::kLog);
    table.assign(16 * 20, 0);
    sections.assign(30, 0);
    terms.assign(20, 0);
    types.assign(kv::kMaxGammas, 0);
    rpgn.assign(kv::kMaxGammas, 0);
    rpscale.assign(kv::kMaxGammas, 0.0);
    for (int32_t p = 1; p <= kv::kMaxGammas; ++p) {
      facode::gammas(p) = 0.0;
      facode::rgmstr(p) = 0;
      smllcm::equalgam(p) = 0;
    }
    facode::ntr = 1;
    workin::link = 1;
    workin::ncol = 0;
    workin::xfaaipenalty = 1;
    workin::nsect = workin::nspat = workin::nstruc = workin::nfactp = 0;
    workin::ngamma = 0;
    workin::nfrstg = 1;
    site = add_field("site", 3);
    row = add_field("row", 5);
  }
  void TearDown() override {
    kv::units::detach_memory(kv::units::kLog);
    workin::nsect = workin::nspat = workin::nstruc = workin::nfactp = 0;
    workin::ngamma = 0;
    workin::link = 0;
    StructTest::TearDown();
  }

  // A record: size, model, first parameter, npar, ncorr.
  kv::StructEntry component(int32_t k, int32_t size, int32_t model, int32_t first, int32_t npar,
                            int32_t ncorr) {
    kv::StructEntry r = rec(k);
    r.size() = size;
    r.model() = model;
    r.first() = first;
    r.npar() = npar;
    r.ncorr() = ncorr;
    r.option() = 1;
    workin::nstruc = std::max(workin::nstruc, k);
    return r;
  }
  // Parameters 1..values.size() with constraint code P.
  void parameters(const std::vector<double>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      facode::gammas(int32_t(i + 1)) = values[i];
      facode::rgmstr(int32_t(i + 1)) = 1;
    }
    workin::ngamma = int32_t(values.size());
  }
  // A G structure of c records from r in the term list.
  void g_structure(int32_t c, int32_t r) { terms[size_t(workin::nfactp++)] = c * 10000 + r; }
  void section(int32_t s, int32_t size, int32_t var, int32_t first) {
    kv::IntView v(sections.data(), int64_t(sections.size()));
    rsect::size(v, s) = size;
    rsect::var(v, s) = var;
    rsect::first(v, s) = first;
    workin::nsect = std::max(workin::nsect, s);
  }

  StructureCheckArgs args(int64_t ntypes = kv::kMaxGammas) {
    StructureCheckArgs a;
    a.table = tab();
    a.sections = kv::IntView(sections.data(), int64_t(sections.size()));
    a.terms = kv::IntView(terms.data(), int64_t(terms.size()));
    a.rpgn = kv::IntView(rpgn.data(), int64_t(rpgn.size()));
    a.types = kv::IntView(types.data(), ntypes);
    a.rpscale = kv::RealView(rpscale.data(), int64_t(rpscale.size()));
    return a;
  }
  static std::string log() { return kv::units::take_memory(kv::units::kLog); }
  static std::string g_warning(const std::string& name, int32_t count) {
    return "\n Warning: G structure for " + name + " has " + std::to_string(count) +
           " variance scale parameters to estimate\n"
           " *******  Normally (only) 1 structure term includes a variance.\n\n";
  }

  std::vector<int32_t> sections, terms, types, rpgn;
  std::vector<double> rpscale;
  int32_t site = 0, row = 0;
};

// Parameters: 1 a random term's, 2 and 6 section variances, 3 an R AR
// correlation, 4 the correlation of an AR G component (record 2) followed
// by an identity component (record 3) without parameters, 5-6 a DIAG
// component (record 4, scaled by 6), 7 a component outside the term list
// (record 5).  A VCM area of three reals follows the scales.
class InsertTest : public StructureCheckTest {
 protected:
  void SetUp() override {
    StructureCheckTest::SetUp();
    parameters({0.5, 1.0, 0.3, 0.6, 0.7, 0.8, 0.9});
    for (int32_t p = 1; p <= 7; ++p) types[size_t(p - 1)] = 10 + p;
    facode::rgmstr(6) = 3;
    facode::rgmstr(7) = 4;
    smllcm::equalgam(5) = smllcm::equalgam(6) = 1;
    rpgn[4] = 5, rpgn[5] = 5, rpgn[6] = -7;
    rpscale[4] = 1.0, rpscale[5] = 0.5, rpscale[6] = 0.25;
    rpscale[7] = 1001.0, rpscale[8] = 2.0, rpscale[9] = 3.0;

    workin::nspat = 1;
    section(1, 10, 2, 1);
    section(2, 3, 6, 0);
    component(1, 10, vmodel::kAr, 3, 1, 1);
    kv::StructEntry ar = component(2, 3, vmodel::kAr, 4, 1, 1);
    kv::StructEntry id = component(3, 5, vmodel::kIdentity, 0, 0, 0);
    ar.sterm() = id.sterm() = site;
    id.cterm() = row;
    component(4, 2, vmodel::kDiag, 5, 2, 0).scalep() = 6;
    component(5, 1, vmodel::kIdentity, 7, 1, 0).scalep() = 7;
    terms[0] = 1;
    workin::nfactp = 1;
    g_structure(2, 2);
    g_structure(1, 4);
    terms[size_t(workin::nfactp++)] = 6;
  }
  StructureCheckArgs args_with_area() {
    StructureCheckArgs a = args();
    a.vcm_words = 3;
    return a;
  }
};

TEST_F(InsertTest, MissingGVarianceIsInsertedAfterTheLastComponentWithParameters) {
  structurecheck(args_with_area());
  EXPECT_EQ(listing(), g_warning("site", 0));
  EXPECT_TRUE(has_stored(3, "Adding Variance parameter for site;row"));

  // The new parameter 5 belongs to the AR record.
  EXPECT_EQ(workin::ngamma, 8);
  EXPECT_EQ(rec(2).npar(), 2);
  EXPECT_EQ(rec(2).scalep(), 5);
  EXPECT_EQ(rec(2).first(), 4);
  const std::vector<double> values = {0.5, 1.0, 0.3, 0.6, kv::sp(0.1f), 0.7, 0.8, 0.9};
  const std::vector<int32_t> codes = {1, 1, 1, 1, 1, 1, 3, 4};
  const std::vector<int32_t> tcodes = {11, 12, 13, 14, 2, 15, 16, 17};
  const std::vector<int32_t> groups = {0, 0, 0, 0, 0, 1, 1, 0};
  const std::vector<int32_t> heads = {0, 0, 0, 0, 0, 6, 6, -8};
  const std::vector<double> scales = {0, 0, 0, 0, 0, 1.0, 0.5, 0.25, 1001.0, 2.0, 3.0};
  for (int32_t p = 1; p <= 8; ++p) {
    const size_t i = size_t(p - 1);
    EXPECT_EQ(facode::gammas(p), values[i]) << p;
    EXPECT_EQ(facode::rgmstr(p), codes[i]) << p;
    EXPECT_EQ(types[i], tcodes[i]) << p;
    EXPECT_EQ(smllcm::equalgam(p), groups[i]) << p;
    EXPECT_EQ(rpgn[i], heads[i]) << p;
  }
  for (size_t i = 0; i < scales.size(); ++i) EXPECT_EQ(rpscale[i], scales[i]) << i + 1;

  // Stored numbers of later parameters follow them; earlier ones stay.
  EXPECT_EQ(rec(1).first(), 3);
  EXPECT_EQ(rec(4).first(), 6);
  EXPECT_EQ(rec(4).scalep(), 7);
  EXPECT_EQ(rec(5).first(), 8);
  EXPECT_EQ(rec(5).scalep(), 8);
  kv::IntView s(sections.data(), int64_t(sections.size()));
  EXPECT_EQ(rsect::var(s, 1), 2);
  EXPECT_EQ(rsect::var(s, 2), 7);
  EXPECT_EQ(terms[0], 1);
  EXPECT_EQ(terms[1], 20002);
  EXPECT_EQ(terms[3], 7);
  EXPECT_EQ(workin::nfrstg, 1);
}

TEST_F(InsertTest, InsertionIsDumpedToTheLogFile) {
  workin::dvmdlu = kv::units::kLog;
  structurecheck(args_with_area());
  EXPECT_EQ(log(),
            " Structure       2       3     2     1     4     1     1     5\n"
            " Structure       3       5     0     0     0     0     1     0\n"
            " Structure       4       2     2     8     6     0     1     7\n"
            " Structure       5       1     1     0     8     0     1     8\n");
}

TEST_F(InsertTest, InsertionThatDoesNotFitChangesNothing) {
  structurecheck(args(7));  // the type codes have room for seven parameters
  EXPECT_TRUE(has_stored(4, "No room to add a variance parameter for site"));
  EXPECT_EQ(workin::ngamma, 7);
  EXPECT_EQ(rec(2).npar(), 1);
  EXPECT_EQ(rec(4).first(), 5);
  EXPECT_EQ(facode::gammas(5), 0.7);
  EXPECT_EQ(rpgn[6], -7);
  EXPECT_EQ(listing(),
            " The number of variance parameters [   8] exceeds the space available [   7].\n" +
                g_warning("site", 0));
}

// G structures none of whose components has parameters (header lines of
// identity components): the variance goes where the component lines would
// have put their parameters, and belongs to the first component when that
// is an identity, else to the last.  Parameters: 1-4 the term positions'
// own, 5 the section variance, 6-7 a DIAG component (record 5).  Structure
// at position 2: identity 3 x identity 5; at position 3: OWN 5 (no values)
// x identity 3.
TEST_F(StructureCheckTest, GStructureWithoutParametersGetsAVarianceAsTheFunctionForm) {
  parameters({0.5, -1e-37, -1e-37, -1e-37, 1.0, 0.3, 0.4});
  section(1, 30, 5, 0);
  component(1, 3, vmodel::kIdentity, 0, 0, 0);
  component(2, 5, vmodel::kIdentity, 0, 0, 0);
  component(3, 5, vmodel::kOwn, 0, 0, 0);
  component(4, 3, vmodel::kIdentity, 0, 0, 0);
  component(5, 2, vmodel::kDiag, 6, 2, 0);
  terms[0] = 1;
  workin::nfactp = 1;
  g_structure(2, 1);
  g_structure(2, 3);
  g_structure(1, 5);
  workin::neword(1) = row;
  workin::neword(2) = site;
  workin::neword(3) = row;
  structurecheck(args());
  workin::neword(1) = workin::neword(2) = workin::neword(3) = 0;

  EXPECT_EQ(listing(), g_warning("term with 15 levels", 0) + g_warning("term with 15 levels", 0));
  EXPECT_TRUE(kvtest::stored(3, "Adding Variance parameter for site"));
  EXPECT_TRUE(kvtest::stored(3, "Adding Variance parameter for row"));
  EXPECT_EQ(workin::ngamma, 9);
  const std::vector<int32_t> owner = {1, 0, 0, 4};  // records 1-4: the variance's owner
  const std::vector<int32_t> place = {6, 0, 0, 7};
  for (int32_t k = 1; k <= 4; ++k) {
    const size_t i = size_t(k - 1);
    EXPECT_EQ(rec(k).npar(), owner[i] != 0 ? 1 : 0) << k;
    EXPECT_EQ(rec(k).first(), place[i]) << k;
    EXPECT_EQ(rec(k).scalep(), place[i]) << k;
  }
  EXPECT_EQ(rec(5).first(), 8);
  const float tenth = 0.1f;
  const std::vector<double> values = {0.5, -1e-37, -1e-37, -1e-37, 1.0, tenth, tenth, 0.3, 0.4};
  for (int32_t p = 1; p <= 9; ++p) EXPECT_EQ(facode::gammas(p), values[size_t(p - 1)]) << p;
  EXPECT_EQ(facode::rgmstr(6), 1);
  EXPECT_EQ(types[5], 2);
}

TEST_F(StructureCheckTest, TwoVariancesOnlyWarn) {
  parameters({0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  component(1, 3, vmodel::kDiag, 1, 3, 0).sterm() = site;
  component(2, 2, vmodel::kUs, 4, 3, 0).sterm() = site;
  g_structure(2, 1);
  structurecheck(args());
  EXPECT_EQ(listing(), g_warning("site", 2));
  EXPECT_EQ(workin::ngamma, 6);
  EXPECT_EQ(kvtest::stored_messages().size(), 0u);
}

TEST_F(StructureCheckTest, SizeOneComponentWithSeveralParametersIsAnError) {
  parameters({0.3, 0.5});
  kv::StructEntry r = component(1, 1, vmodel::kAr, 1, 2, 1);
  r.sterm() = site;
  r.cterm() = row;
  g_structure(1, 1);
  structurecheck(args());
  EXPECT_TRUE(has_stored(4, "Overparamaterized variance model: row"));
  // Counted as usual: it carries a variance besides its correlation.
  EXPECT_EQ(listing(), "");
}

TEST_F(StructureCheckTest, XfaWithMoreFreeParametersThanExpectedGetsANote) {
  const std::string head =
      "\n Note: The XFA term in  site  appears to have more free parameters (";
  const std::string body =
      "           than formally expected (3), ignoring any formal user constraints.\n"
      "       By default Kavrel uses a Levenberg type damping modification when\n"
      "           calculating updates for loadings. This makes the process more robust\n"
      "           and avoids singularities in the AI matrix.  However, while the\n"
      "           likelihood is maximised, the FA parameters obtained are not unique.\n";
  struct Case {
    int32_t size, factors, npar, penalty;
    double psi2;  // the second specific variance
    std::string want;
  };
  const std::vector<Case> cases = {
      {4, 2, 6, 1, 0.4,
       head + "6-1)\n" + body +
           "       Use !AIPENALTY 0  to avoid the Levenberg type damping modification.\n"},
      {4, 2, 6, 0, 0.0,
       head + "6-2)\n" + body + "       Since !AIPENALTY 0 has been specified, \n" +
           "           the user must apply parameter constraints to avoid AI singularities.\n"},
      {6, 1, 10, 1, 0.4, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    std::vector<double> v(size_t(c.npar), 0.3);
    v[1] = c.psi2;
    parameters(v);
    workin::xfaaipenalty = c.penalty;
    kv::StructEntry r = component(1, c.size, vmodel::kXfa, 1, c.npar, 0);
    r.option() = c.factors;
    r.sterm() = site;
    g_structure(1, 1);
    structurecheck(args());
    EXPECT_EQ(listing(), c.want) << c.size << " " << c.npar;
    TearDown();
  }
  SetUp();
}

TEST_F(StructureCheckTest, RSectionWithoutAVarianceWarnsForPlainModels) {
  const std::string warning =
      "\n Warning: R structure for section 1 appears to have 0 variance scale parameters to "
      "estimate.\n"
      " *******  Normally (only) 1 structure term includes a variance.\n"
      "          Maybe you should set !SIGMAPAR\n";
  struct Case {
    int32_t link, ncol;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{1, 0, warning}, {2, 0, ""}, {1, 3, ""}}) {
    SetUp();
    parameters({1.0, 0.4});
    facode::rgmstr(1) = 4;  // the residual variance is fixed
    workin::link = c.link;
    workin::ncol = c.ncol;
    workin::nspat = 1;
    section(1, 10, 1, 1);
    component(1, 10, vmodel::kAr, 2, 1, 1);
    structurecheck(args());
    EXPECT_EQ(listing(), c.want) << c.link << " " << c.ncol;
    TearDown();
  }
  SetUp();
}

TEST_F(StructureCheckTest, RSectionCountsAndDump) {
  // An estimated residual variance and a component whose parameters are
  // all variances: two.
  workin::dvmdlu = kv::units::kLog;
  parameters({1.0, 0.4, 0.5});
  workin::nspat = 2;
  section(1, 10, 1, 1);
  component(1, 5, vmodel::kIdentity, 0, 0, 0);
  component(2, 2, vmodel::kDiag, 2, 2, 0);
  structurecheck(args());
  EXPECT_EQ(listing(),
            "\n Warning: R structure for section 1 appears to have 2 variance scale parameters "
            "to estimate.\n"
            " *******  Normally (only) 1 structure term includes a variance.\n"
            "          Maybe you should set !SIGMAPAR\n");
  EXPECT_EQ(log(),
            "    1   10    1    1    1   1.000 R structure check\n"
            "    5    0    0    0    0    2    2    8    2    0\n");
}

}  // namespace
