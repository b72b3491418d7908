// The variance-component table: row labels, the rows of small fits in both
// parameterisations, the legend, the XML rows and the .vvp file.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "report/vctable.h"
#include "support/capture.h"
#include "support/workfolder.h"
#include "varstruct/smtext.h"

namespace {

namespace u = kv::units;

// A 34-column label with texts placed at 1-based columns.
std::string at_cols(std::initializer_list<std::pair<int, std::string>> parts, size_t width = 36) {
  std::string s(width, ' ');
  for (const auto& [c, t] : parts) s.replace(static_cast<size_t>(c - 1), t.size(), t);
  return s;
}

TEST(Makelab, NumbersAndStructureLabelsInTheirColumns) {
  struct Case {
    std::string b, p, s;
    int32_t m, n;
    bool prefix_only;
    std::string want;
  } cases[] = {
      // The example of a residual row.
      {"Residual", "", "SCA_V", 2000, -1, false, at_cols({{1, "Residual"}, {25, "SCA_V"}, {30, " 2000"}})},
      // A term of 12345 levels: I10 in columns 25-34, the label ends by column 28.
      {"Variety", "", "IDV_V", 12345, -1, false, at_cols({{1, "Variety"}, {24, "IDV_V"}, {30, "12345"}})},
      // A long name leaves no double blank after column 24: the label ends at column 24.
      {"ThisIsAVeryLongTermNameOfThirty", "", "IDV_V", 10, -1, false,
       at_cols({{1, "ThisIsAVeryLongTer"}, {20, "IDV_V"}, {25, "fThir"}, {33, "10"}})},
      // Row and column numbers: N ends in column 34, M before the last blank at or left of 32.
      {"Residual", "Trait", "US_C", 2, 1, true, at_cols({{1, "Trait"}, {26, "US_C"}, {31, "2"}, {34, "1"}})},
      {"Residual", "Trait", "US_V", 12, 11, true, at_cols({{1, "Trait"}, {25, "US_V"}, {30, "12"}, {33, "11"}})},
      // A prefix joins the name unless the prefix alone labels the row.
      {"Site.Gen", "Site", "DIAG_V", 3, -1, false, at_cols({{1, "Site.Gen;Site"}, {24, "DIAG_V"}, {34, "3"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b + " " + c.s);
    EXPECT_EQ(vctable::makelab(c.b, c.p, c.s, c.m, c.n, c.prefix_only), c.want);
  }
}

TEST(Stripfun, AtFormsAndWrappingFunctions) {
  struct Case {
    std::string in;
    bool strip;
    std::string want;
  } cases[] = {
      {"at(site,2).x", false, "site_2.x"},
      {"at(site,2).x", true, "site_2.x"},
      {"sat(env,3).gen", false, "env_3.gen"},
      {"diag(site).id(variety)", true, "site.variety"},
      {"diag(site).id(variety)", false, "diag(site).id(variety)"},
      {"us(Trait).ped(Animal)", true, "Trait.Animal"},
      // Kept functions stay.
      {"xfa(site,2).variety", true, "xfa(site,2).variety"},
      {"fac(block).ar1(col)", true, "fac(block).col"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = vctable::stripfun(c.in, c.strip);
    EXPECT_EQ(got.size(), 48u);
    EXPECT_EQ(std::string(kv::rtrim(got)), c.want);
  }
}

// gconvert is the delta method: the rescaled matrix is J V J' with J the
// Jacobian of (g1 s, g2 s, ..., s) in (g1, g2, ..., s).
TEST(Rescale, MatrixIsJacobianSandwich) {
  const int n = 4;  // three gammas (one a loading) and the residual variance in row 4
  const double V[4][4] = {{0.30, 0.02, -0.01, 0.05},
                          {0.02, 0.50, 0.03, -0.04},
                          {-0.01, 0.03, 0.20, 0.06},
                          {0.05, -0.04, 0.06, 0.40}};
  std::vector<double> packed(static_cast<size_t>(kv::packed_size(n)));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) packed[static_cast<size_t>(kv::packed_lower(i, j) - 1)] = V[i - 1][j - 1];
  const double s = 2.5, g[3] = {0.8, 1.7, 0.6};
  kv::RealView v(packed.data(), static_cast<int64_t>(packed.size()));
  vctable::gconvert(v, 4, 1, n, s, g[0]);
  vctable::gconvert(v, 4, 2, n, s, g[1]);
  vctable::gconvert(v, 4, 3, n, std::sqrt(s), g[2] / (2.0 * std::sqrt(s)));  // loading: g sqrt(s)
  double J[4][4] = {};
  J[0][0] = s, J[0][3] = g[0];
  J[1][1] = s, J[1][3] = g[1];
  J[2][2] = std::sqrt(s), J[2][3] = g[2] / (2.0 * std::sqrt(s));
  J[3][3] = 1.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double want = 0.0;
      for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) want += J[i][k] * V[k][l] * J[j][l];
      EXPECT_NEAR(v(kv::packed_lower(i + 1, j + 1)), want, 1e-12 * std::abs(want)) << i << "," << j;
    }
}

TEST(Compaction, MarkedRowsLeaveInOrder) {
  // Order 4, rows 2 and 4 marked.
  std::vector<double> p = {11, 21, -1, 31, 32, 33, 41, 42, 43, -1};
  kv::RealView v(p.data(), 10);
  EXPECT_EQ(vctable::compact_marked(v, 4), 2);
  EXPECT_EQ(p[0], 11);
  EXPECT_EQ(p[1], 31);
  EXPECT_EQ(p[2], 33);
}

// Shared tables of a small fit; the blocks are cleared afterwards.
class VcTable : public ::testing::Test {
 protected:
  std::vector<double> prev, vmat;
  std::vector<int32_t> type, linkno, aiindex, sizecode, sections, structab;
  kvtest::WorkFolder dir;

  void SetUp() override {
    smtext();
    alphacommon::ylabel = "fit";
    facode::ncycle = 0;
    workin::ifault = 0;
    workin::impute = 0;
    workin::dvmdlu = u::kScreen;
  }
  void TearDown() override {
    for (int i = 1; i <= 12; ++i) {
      facode::gammas(i) = 0.0;
      facode::rgmstr(i) = 0;
      alphacommon::factor(i) = "";
      workin::neword(i) = 0;
      smllcm::rlevel(i) = 0;
      facode::flevel(i) = 0;
    }
    workin::nfactp = workin::ngamma = workin::nsect = workin::nspat = workin::nstruc = 0;
    workin::nobs = workin::nwv = workin::ifault = workin::ncol = workin::impute = 0;
    facode::ntr = 0;
    workdp::sigma2 = workdp::sigma2next = 0.0;
    facode::ncycle = 0;
    alphacommon::ylabel = "";
    aixml::xmlout = false;
  }
  void params(std::initializer_list<double> g) {
    int i = 0;
    for (double v : g) facode::gammas(++i) = v;
    workin::ngamma = i;
  }
  void structure(int32_t size, int32_t npar, int32_t model, int32_t first, int32_t sterm, int32_t cterm) {
    const size_t at = structab.size();
    structab.resize(at + 16, 0);
    kv::StructEntry e(&structab[at]);
    e.size() = size;
    e.npar() = npar;
    e.model() = model;
    e.first() = first;
    e.sterm() = sterm;
    e.cterm() = cterm;
    ++workin::nstruc;
  }
  VcInput input(int32_t order) {
    VcInput in;
    in.prev = kv::RealView(prev.data(), static_cast<int64_t>(prev.size()));
    in.type = kv::IntView(type.data(), static_cast<int64_t>(type.size()));
    in.linkno = kv::IntView(linkno.data(), static_cast<int64_t>(linkno.size()));
    in.aiindex = kv::IntView(aiindex.data(), static_cast<int64_t>(aiindex.size()));
    in.sizecode = kv::IntView(sizecode.data(), static_cast<int64_t>(sizecode.size()));
    in.sections = kv::IntView(sections.data(), static_cast<int64_t>(sections.size()));
    in.structab = kv::IntView(structab.data(), static_cast<int64_t>(structab.size()));
    in.vmat = kv::RealView(vmat.data(), static_cast<int64_t>(vmat.size()));
    in.order = order;
    workin::nwv = order;
    vc_parameterisation(in, in.gamma, in.scale, in.cres);
    return in;
  }
  // Runs the table and the .vvp matrix as the report driver does.
  VcState run(VcInput& in) {
    const bool vvp = vvp_open();
    vc_heading(in.gamma, vvp);
    vc_rescale(in);
    VcState st = vc_table(in, vvp);
    vvp_matrix(in, st, vvp);
    return st;
  }
};

// A table row from its fields as the layout (1X,A34,2G14.6,F7.2,I4,1X,A) gives them.
std::string row(const std::string& label, const std::string& v1, const std::string& v2, const std::string& z,
                const std::string& pc, const std::string& code) {
  EXPECT_EQ(label.size(), 34u);
  return " " + label + v1 + v2 + z + pc + code + "\n";
}

const std::string kHead = " Model_Term                             Gamma         Sigma   Sigma/SE   % C";

// One trait, two random terms and the residual: the gamma parameterisation.
TEST_F(VcTable, GammaParameterisationRowsAndVvp) {
  kvtest::Capture cap{u::kScreen, u::kListing};
  workin::nfactp = 3;
  alphacommon::factor(1) = "Block";
  alphacommon::factor(2) = "Variety";
  alphacommon::factor(3) = "mu";
  for (int k = 1; k <= 3; ++k) workin::neword(k) = k;
  smllcm::rlevel(1) = 10;
  smllcm::rlevel(2) = 12345;
  smllcm::rlevel(3) = 1;
  sizecode = {1, 2, 0};
  params({0.5, 1.2, kv::kMissing, 1.0});
  facode::rgmstr(1) = facode::rgmstr(2) = facode::rgmstr(4) = 1;
  type = {2, 2, 0, 1};
  linkno = {0, 0, 0, 0};
  prev = {0.5, 1.0, 0.0, 1.0};
  aiindex = {1, 1, 2, 2, 0, 0, 3, 4};
  sections = {2000, 4, 0};
  workin::nsect = workin::nspat = 1;
  workin::nobs = 2000;
  facode::ntr = 1;
  // The components are the gammas on the scale that goes with them (2.0),
  // not on that of the pass before their update (1.9).
  workdp::sigma2 = 1.9;
  workdp::sigma2next = 2.0;
  structure(2000, 0, 0, 0, 0, 0);
  // Independent estimates: SE of the Block component 0.25, of Variety sqrt(0.52).
  vmat = {0.01, 0.0, 0.04, 0.0, 0.0, 0.25};
  VcInput in = input(3);
  ASSERT_TRUE(in.gamma);
  run(in);
  // Rescaled: V(1,1) = 4(0.01) + 0.25(0.25), V(2,2) = 4(0.04) + 1.44(0.25).
  const std::string want = "\n" + kHead + "\n" +
      row(at_cols({{1, "Block"}, {25, "IDV_V"}, {30, "   10"}}, 34), "  0.500000    ", "   1.00000    ", "   3.12",
          "   0", " P") +
      row(at_cols({{1, "Variety"}, {24, "IDV_V"}, {30, "12345"}}, 34), "   1.20000    ", "   2.40000    ",
          "   3.33", "  55", " P") +
      " Residual" + std::string(21, ' ') + " 2000 effects\n" +
      row(at_cols({{1, "Residual"}, {25, "SCA_V"}, {30, " 2000"}}, 34), "   1.00000    ", "   2.00000    ",
          "   4.00", "   0", " P");
  EXPECT_EQ(cap.take(u::kListing), want);
  // Ten or fewer parameters: the term rows reach the screen too.
  EXPECT_NE(cap.take(u::kScreen).find(" Block "), std::string::npos);
  EXPECT_EQ(workin::ifault, 1);  // Variety changed
  // A single cycle: the count line and one line per row of order <= 6.
  EXPECT_EQ(dir.read("fit.vvp"),
            " Variance of Variance components     3\n"
            "  0.102500    \n"
            "  0.150000      0.520000    \n"
            "  0.125000      0.300000      0.250000    \n");
}

// A job of two cycles copies the table into .vvp, term lines in the one
// layout the reader of the file expects.
TEST_F(VcTable, TwoCycleJobCopiesTheTable) {
  kvtest::Capture cap{u::kScreen, u::kListing};
  facode::ncycle = 2;
  workin::nfactp = 1;
  alphacommon::factor(1) = "Block";
  workin::neword(1) = 1;
  smllcm::rlevel(1) = 10;
  sizecode = {1};
  params({0.5, 1.0});
  facode::rgmstr(1) = facode::rgmstr(2) = 1;
  type = {2, 1};
  linkno = {0, 0};
  prev = {0.5, 1.0};
  aiindex = {1, 1, 2, 2};
  sections = {2000, 2, 0};
  workin::nsect = workin::nspat = 1;
  workin::nobs = 2000;
  facode::ntr = 1;
  workdp::sigma2 = workdp::sigma2next = 4.0;
  structure(2000, 0, 0, 0, 0, 0);
  // Rescaled: V(1,1) = 16(0.01) + 0.25(0.01) = 0.1625, V(2,1) = 0.5(0.01).
  vmat = {0.01, 0.0, 0.01};
  VcInput in = input(2);
  run(in);
  EXPECT_EQ(dir.read("fit.vvp"),
            "\n" + kHead + "\n" +
                row(at_cols({{1, "Block"}, {25, "IDV_V"}, {30, "   10"}}, 34), "  0.500000    ", "   2.00000    ",
                    "   4.96", "   0", " P") +
                " Residual" + std::string(26, ' ') + "      2000 effects\n" +
                row(at_cols({{1, "Residual"}, {25, "SCA_V"}, {30, " 2000"}}, 34), "   1.00000    ",
                    "   4.00000    ", "  40.00", "   0", " P") +
                " Variance of Variance components     2\n"
                "  0.162500    \n"
                "  0.500000E-02  0.100000E-01\n");
}

// Imputation: the short form and the RBG notice; a singular first row names
// a term with as many levels as records.
TEST_F(VcTable, ShortFormNoticeAndConfounding) {
  kvtest::Capture cap{u::kScreen, u::kListing};
  workin::impute = 10;
  workin::nfactp = 2;
  alphacommon::factor(1) = "Plot";
  alphacommon::factor(2) = "Units";
  workin::neword(1) = 1;
  workin::neword(2) = 2;
  smllcm::rlevel(1) = 4;
  smllcm::rlevel(2) = 12;
  sizecode = {1, 1};
  params({0.2, 0.7, 1.0});
  facode::rgmstr(1) = 6;
  facode::rgmstr(2) = facode::rgmstr(3) = 1;
  type = {1, 1, 1};
  linkno = {0, 0, 0};
  prev = {0.2, 0.7, 1.0};
  aiindex = {1, 1, 2, 2, 3, 3};
  sections = {12, 3, 0};
  workin::nsect = workin::nspat = 1;
  workin::nobs = 12;
  facode::ntr = 2;
  structure(12, 0, 0, 0, 0, 0);
  vmat = {0.01, 0.0, 0.01, 0.0, 0.0, 0.01};
  VcInput in = input(3);
  VcState st = run(in);
  EXPECT_EQ(st.confounded.substr(0, 5), "Units");
  vc_notes(st);
  const std::string out = cap.take(u::kListing);
  EXPECT_NE(out.find(" Model_Term                             Sigma         Sigma\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n " + at_cols({{1, "Plot"}, {25, "IDV_V"}, {30, "    4"}}, 34) +
                     "  0.200000      0.200000    \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n Notice: The components reported above are the RBG averages.\n"
                     "         Any following Wald F statistics pertain to the last RBG sample\n"
                     "              and do not accurately reflect significance.\n"
                     " The first singularity may have occurred because Units               \n"
                     "           is confounded with the residual.\n"),
            std::string::npos)
      << out;
}

TEST_F(VcTable, TermRowsLeaveTheScreenWithTenParameters) {
  kvtest::Capture cap{u::kScreen, u::kListing};
  workin::nfactp = 1;
  alphacommon::factor(1) = "Block";
  workin::neword(1) = 1;
  smllcm::rlevel(1) = 4;
  sizecode = {1};
  params({0.5, 1.0});
  facode::rgmstr(1) = facode::rgmstr(2) = 1;
  type = {2, 1};
  linkno = {0, 0};
  prev = {0.5, 1.0};
  aiindex = {1, 1, 2, 2};
  sections = {20, 2, 0};
  workin::nsect = workin::nspat = 1;
  workin::nobs = 20;
  facode::ntr = 1;
  workdp::sigma2 = 1.0;
  structure(20, 0, 0, 0, 0, 0);
  vmat = {0.01, 0.0, 0.04};
  VcInput in = input(2);
  workin::nwv = 10;
  run(in);
  EXPECT_NE(cap.take(u::kListing).find(" Block "), std::string::npos);
  const std::string screen = cap.take(u::kScreen);
  EXPECT_EQ(screen.find(" Block "), std::string::npos);
  EXPECT_NE(screen.find(" Residual "), std::string::npos);
}

// A 3 x 3 US residual of three traits: sigma parameterisation, a fixed
// correlation of 1.0 without information (left out of table and matrix), a
// fixed zero covariance, a bound and held parameters, the legend.
TEST_F(VcTable, UnstructuredResidualInSigmaParameterisation) {
  kvtest::Capture cap{u::kScreen, u::kListing};
  aixml::xmlout = true;
  aixml::luxml = u::kXml;
  aixml::tags.clear();
  aixml::xmld = 0;
  aixml::xmlp = 1;
  u::attach_memory(u::kXml);
  workin::nfactp = 1;
  alphacommon::factor(1) = "Trait";
  workin::neword(1) = 1;
  smllcm::rlevel(1) = 3;
  sizecode = {0};
  params({kv::kMissing, 1.0, 2.5, 0.6, 1.8, 0.0, 0.3, 0.01});
  facode::rgmstr(2) = 4;   // F
  facode::rgmstr(3) = 1;   // P
  facode::rgmstr(4) = 3;   // U
  facode::rgmstr(5) = 11;  // prints ?
  facode::rgmstr(6) = 4;   // F at 0 off the diagonal
  facode::rgmstr(7) = 8;   // prints B
  facode::rgmstr(8) = 7;   // B
  type = {0, 3, 1, 4, 1, 4, 4, 1};
  linkno = {0, 0, 0, 0, 0, 0, 0, 0};
  prev = {0, 1.0, 2.0, 0.6, 1.8, 0.0, 0.3, 0.01};
  aiindex = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 0, 0, 5, 5, 0, 0};
  sections = {200, 2, 0};
  workin::nsect = workin::nspat = 1;
  workin::nobs = 200;
  facode::ntr = 3;
  workdp::sigma2 = 1.0;
  structure(3, 6, 9, 3, 0, 1);
  // Row 1 (the fixed correlation) has no information.
  vmat = {0.0, 0.0, 0.04, 0.0, 0.001, 0.01, 0.0, 0.0, 0.0, 0.09, 0.0, 0.0, 0.0, 0.002, 0.0025};
  VcInput in = input(5);
  ASSERT_FALSE(in.gamma);
  const VcState st = run(in);
  vc_notes(st);
  auto lab = [](const std::string& sl, const std::string& m, const std::string& n) {
    return at_cols({{1, "Trait"}, {26, sl}, {31, m}, {34, n}}, 34);
  };
  const std::string want = "\n" +
      std::string(" Model_Term                             Sigma         Sigma   Sigma/SE   % C\n") +
      " Residual" + std::string(21, ' ') + "  200 effects\n" +
      row(lab("US_V", "1", "1"), "   2.50000    ", "   2.50000    ", "  12.50", " 250", " P") +
      row(lab("US_C", "2", "1"), "  0.600000    ", "  0.600000    ", "   6.00", "   0", " U") +
      row(lab("US_V", "2", "2"), "   1.80000    ", "   1.80000    ", "   6.00", "   0", " ?") +
      row(lab("US_C", "3", "2"), "  0.300000    ", "  0.300000    ", "   6.00", "   0", " B") +
      row(lab("US_V", "3", "3"), "  0.100000E-01", "   0.00000    ", "   0.00", "   0", " B") +
      " Warning: Code B - fixed at a boundary (!GP)       F - fixed by user\n"
      "               ? - liable to change from P to B    P - positive definite\n"
      "               C - Constrained by user (!VCC)      U - unbounded \n"
      "               S - Singular Information matrix\n"
      " S means there is no information in the data for this parameter.\n"
      " Very small components with Comp/SE ratios of zero sometimes indicate poor\n"
      "           scaling.  Consider rescaling the design matrix in such cases.\n";
  EXPECT_EQ(cap.take(u::kListing), want);
  EXPECT_TRUE(st.legend);
  // Five estimated parameters, the fixed correlation removed.
  EXPECT_EQ(st.vvp_order, 4);
  const std::string vvp = dir.read("fit.vvp");
  EXPECT_EQ(vvp.substr(0, vvp.find('\n')), " Variance of Variance components     4");
  EXPECT_EQ(vvp.substr(33, 5), "    4");
  const double want_m[] = {0.04, 0.001, 0.01, 0.0, 0.0, 0.09, 0.0, 0.0, 0.002, 0.0025};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(vmat[static_cast<size_t>(i)], want_m[i]) << i;

  // XML: one VParameter per row, elements in order, well formed.
  aixml::xmla("VarianceComponents", "close");
  const std::string xml = u::take_memory(u::kXml);
  u::detach_memory(u::kXml);
  size_t count = 0;
  for (size_t p = xml.find("<VParameter>"); p != std::string::npos; p = xml.find("<VParameter>", p + 1)) ++count;
  EXPECT_EQ(count, 5u);
  const std::vector<std::string> order = {"<RSection>", "<ParameterIndex>", "<SourceModel>", "<Source>",
                                          "<VCStructure>", "<ParameterType>", "<StructureRow>", "<Levels>",
                                          "<Gamma>", "<VComponent>", "<ZRatio>", "<PCchange>", "<ConstraintCode>"};
  const size_t first = xml.find("<VParameter>"), end = xml.find("</VParameter>");
  size_t last = first;
  for (const auto& tag : order) {
    const size_t p = xml.find(tag, first);
    ASSERT_LT(p, end) << tag;
    EXPECT_GT(p, last) << tag;
    last = p;
  }
  EXPECT_NE(xml.find("<Source>Residual [1]</Source>"), std::string::npos);
  // Tags balance.
  std::vector<std::string> stack;
  for (size_t p = xml.find('<'); p != std::string::npos; p = xml.find('<', p + 1)) {
    const size_t q = xml.find('>', p);
    ASSERT_NE(q, std::string::npos);
    std::string tag = xml.substr(p + 1, q - p - 1);
    if (tag.empty() || tag[0] == '?' || tag[0] == '!' || tag.back() == '/') continue;
    if (tag[0] == '/') {
      ASSERT_FALSE(stack.empty());
      EXPECT_EQ(stack.back(), tag.substr(1));
      stack.pop_back();
    } else {
      stack.push_back(tag.substr(0, tag.find(' ')));
    }
  }
  EXPECT_TRUE(stack.empty());
}

// Percentage change: no standard error and a previous value of 0 gives 0;
// more than ten standard errors gives 999 and counts.
TEST_F(VcTable, PercentageChangeLimits) {
  kvtest::Capture cap{u::kScreen, u::kListing};
  workin::nfactp = 2;
  alphacommon::factor(1) = "A";
  alphacommon::factor(2) = "B";
  workin::neword(1) = 1;
  workin::neword(2) = 2;
  smllcm::rlevel(1) = smllcm::rlevel(2) = 5;
  sizecode = {1, 1};
  params({0.3, 2.0, 1.0});
  facode::rgmstr(1) = 6;  // S: no standard error
  facode::rgmstr(2) = facode::rgmstr(3) = 1;
  type = {1, 1, 1};
  linkno = {0, 0, 0};
  prev = {0.0, 1.0, 1.0};
  aiindex = {1, 1, 2, 2, 3, 3};
  sections = {30, 3, 0};
  workin::nsect = workin::nspat = 1;
  workin::nobs = 30;
  facode::ntr = 2;  // sigma parameterisation
  structure(30, 0, 0, 0, 0, 0);
  vmat = {0.04, 0.0, 0.0025, 0.0, 0.0, 0.01};
  VcInput in = input(3);
  run(in);
  const std::string out = cap.take(u::kListing);
  EXPECT_NE(out.find(row(at_cols({{1, "A"}, {25, "IDV_V"}, {30, "    5"}}, 34), "  0.300000    ",
                          "  0.300000    ", "   0.00", "   0", " S")),
            std::string::npos) << out;
  // (2 - 1) / 0.05 = 20 standard errors.
  EXPECT_NE(out.find(row(at_cols({{1, "B"}, {25, "IDV_V"}, {30, "    5"}}, 34), "   2.00000    ",
                          "   2.00000    ", "  40.00", " 999", " P")),
            std::string::npos) << out;
  EXPECT_EQ(workin::ifault, 1);
}

// Two random-term structures whose parameters leave a gap: the pair of
// Warnings, and the table still complete.
TEST_F(VcTable, GapBetweenStructuresIsReported) {
  kvtest::Capture cap{u::kScreen, u::kListing};
  workin::nfactp = 2;
  alphacommon::factor(1) = "Site";
  alphacommon::factor(2) = "Gen";
  workin::neword(1) = 1;
  workin::neword(2) = 2;
  facode::flevel(1) = 3;
  facode::flevel(2) = 5;
  sizecode = {10001, 10002};
  params({0.0, 0.0, 0.4, 0.9, 0.6});
  facode::rgmstr(3) = facode::rgmstr(4) = facode::rgmstr(5) = 1;
  type = {0, 0, 1, 1, 1};
  linkno = {0, 0, 0, 0, 0};
  prev = {0.0, 0.0, 0.4, 0.9, 0.6};
  aiindex = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3};
  structure(3, 1, 0, 3, 1, 0);
  structure(5, 1, 0, 5, 2, 0);  // parameter 4 lies in between
  vmat = {0.01, 0.0, 0.01, 0.0, 0.0, 0.01};
  VcInput in = input(3);
  run(in);
  EXPECT_TRUE(kvtest::stored(0, "Components for Gen may be misreported"));
  EXPECT_TRUE(kvtest::stored(0, "because the model term was not specified correctly."));
  const std::string out = cap.take(u::kListing);
  EXPECT_NE(out.find(" Gen "), std::string::npos);
}

// Term lines: the three layouts by name length and count.  A structure read
// from G structure lines names no term (sterm 0): the count is that of the
// term whose size code covers it.
TEST_F(VcTable, TermLineLayouts) {
  kvtest::Capture cap{u::kScreen, u::kListing};
  struct Case {
    std::string name;
    int32_t levels;
    int32_t sterm;
    std::string want;
  } cases[] = {
      {"Trait.Variety", 112, 1, " Trait.Variety" + std::string(16, ' ') + "  112 effects"},
      {"Trait.Variety", 12345, 1, " Trait.Variety" + std::string(11, ' ') + "     12345 effects"},
      {"Trait.Variety.Environment.Year1", 50, 1,
       " Trait.Variety.Environment.Year1" + std::string(3, ' ') + "        50 effects"},
      {"A.B", 12, 0, " A.B" + std::string(26, ' ') + "   12 effects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workin::nfactp = 1;
    alphacommon::factor(1) = c.name;
    workin::neword(1) = 1;
    facode::flevel(1) = c.levels;
    smllcm::rlevel(1) = c.levels;
    sizecode = {10001};
    params({0.0, 0.4});
    facode::rgmstr(2) = 1;
    type = {0, 1};
    linkno = {0, 0};
    prev = {0.0, 0.4};
    aiindex = {0, 0, 1, 1};
    sections.clear();
    workin::nsect = workin::nspat = 0;
    structab.clear();
    workin::nstruc = 0;
    structure(c.levels, 1, 0, 2, c.sterm, 0);
    vmat = {0.01};
    VcInput in = input(1);
    run(in);
    const std::string out = cap.take(u::kListing);
    EXPECT_NE(out.find(c.want + "\n"), std::string::npos) << out;
  }
}

}  // namespace
