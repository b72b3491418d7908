#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "labelfixture.h"
#include "report/solutions.h"
#include "support/capture.h"

namespace {

using kvtest::LabelFixture;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> r;
  size_t p = 0;
  while (p < s.size()) {
    size_t q = s.find('\n', p);
    if (q == std::string::npos) q = s.size();
    r.push_back(s.substr(p, q - p));
    p = q + 1;
  }
  return r;
}

// Streams of the writers in memory, the XML report on, the equation tables
// of a small model; everything is put back afterwards.
class Sln : public ::testing::Test {
 protected:
  LabelFixture fx;
  std::vector<double> x = std::vector<double>(400, 0.0);
  std::vector<int32_t> sub, size;
  int32_t aom = 0;

  void SetUp() override {
    for (int u : {kv::units::kShort, kv::units::kRes, kv::units::kXml, kv::units::kListing})
      kv::units::attach_memory(u);
    aixml::xmlout = true;
    aixml::luxml = kv::units::kXml;
    aixml::tags.clear();
    aixml::xmld = 0;
    aixml::xmlp = 1;
    istar8::lsoln = 100;
    istar8::lpev = 200;
    zkverror("", 0);
  }
  void TearDown() override {
    aixml::xmlout = false;
    aixml::tags.clear();
    aixml::xmld = 0;
    aixml::xmlp = 1;
    for (int u : {kv::units::kShort, kv::units::kRes, kv::units::kXml, kv::units::kListing})
      kv::units::detach_memory(u);
    for (int32_t k = 1; k <= 10; ++k) {
      workin::neword(k) = 0;
      smllcm::rlevel(k) = 0;
    }
    for (int i = 1; i <= 9; ++i) workin::kzbkey(i) = 0;
    workin::nfactp = workin::neq = workin::submod = workin::impute = workin::kfldcrssvldtn = 0;
    workin::pedalf = 0;
    facode::nfact = 0;
    facode::betapos = 0;
    istar8::lsoln = istar8::lpev = 0;
    alphacommon::helpfl.clear();
    alphacommon::betasln.clear();
    zkverror("", 0);
  }

  LabelTables tables() {
    LabelTables t = fx.tables();
    t.values = kv::RealView(x.data(), static_cast<int64_t>(x.size()), "x");
    return t;
  }
  // Terms in equation order: factor, equations, submodel.  Solutions of the
  // equations are 1.5, 2.5, ...; standard-error factors 0.25, 0.5, ...
  void model(std::initializer_list<std::array<int32_t, 3>> terms) {
    int32_t k = 0, e = 0;
    for (const auto& t : terms) {
      ++k;
      workin::neword(k) = t[0];
      smllcm::rlevel(k) = t[1];
      sub.push_back(t[2]);
      size.push_back(1);
      e += t[1];
    }
    workin::nfactp = k;
    workin::neq = e + 1;
    facode::nfact = 60;
    for (int32_t i = 1; i <= e; ++i) {
      x[static_cast<size_t>(istar8::lsoln + i - 1)] = 0.5 + i;
      x[static_cast<size_t>(istar8::lpev + i - 1)] = 0.25 * i;
    }
  }
  SolutionsState run(int32_t form, std::string_view sep, std::vector<std::string>* calls = nullptr) {
    static LabelTables t;
    t = tables();
    SolutionsInput in;
    in.labels = &t;
    in.x = kv::RealView(x.data(), static_cast<int64_t>(x.size()), "x");
    in.form = form;
    in.sep = sep;
    in.submodel = sub;
    in.sizecode = size;
    in.aom = aom;
    if (calls != nullptr) {
      in.calls.crossvalb = [calls](kv::RealView, int64_t first) { calls->push_back("cv " + std::to_string(first)); };
      in.calls.strend = [calls](std::span<const double> v, int32_t g) {
        std::string s = "strend " + std::to_string(g);
        for (double d : v) s += " " + std::to_string(static_cast<int>(d));
        calls->push_back(s);
      };
    }
    return solutions_pass(in);
  }
  static std::vector<std::string> sln() { return lines(kv::units::take_memory(kv::units::kShort)); }
};

// Labels of plain and prefixed levels; expected texts worked by hand.
TEST_F(Sln, LevelLabels) {
  fx.alpha_list(1, 0, {"B1", "B2", "NA", "B3"});
  fx.alpha_list(5, 10, {"A1"});
  fx.int_list(2, 100, {11, 22, levellists::kFreeInteger, 44});
  fx.int_list(3, 120, {5, 6, 7}, 150);
  fx.sort_map(150, {3, 1, 2});
  x[9] = 2.5;                 // subset map at position 9: level 1 -> 3
  x[20] = 4.0, x[21] = 7.0;   // grouped map at position 20
  fx.ids[1] = 735;            // the identifier of identity 2
  fx.ids[2] = 1234567;        // and of identity 3
  const LabelTables t = tables();
  SlnContext c;
  c.labels = &t;
  struct Case {
    int32_t outer;
    int32_t L;
    TermDescriptor d;
    int32_t J;
    std::string want;
  } cases[] = {
      {0, 0, {0, 0, 0, 0}, 3, "         3"},
      {0, 1, {0, 0, 0, 0}, 2, "B2"},
      {0, 1, {0, 0, 0, 0}, 3, "Level   3"},     // a free slot
      {0, 1, {0, 0, 0, 0}, 5, "Extra_1"},       // beyond the list
      {0, 2, {0, 0, 0, 0}, 2, "        22"},
      {0, 2, {0, 0, 0, 0}, 3, "        -3"},    // a free integer
      {0, 3, {0, 0, 0, 0}, 1, "         7"},    // through the sort map
      {0, -2, {0, 0, 0, 0}, 4, "         1"},
      {0, -10, {0, 0, 0, 0}, 2, "       735"},   // the identifier of identity J
      {0, 0, {-27, 9, 0, 0}, 1, "         3"},  // subset: 2.5 -> 3
      {0, 0, {-37, 20, 0, 2}, 7, "         2"}, // grouped: 7 at position 2
      {0, 0, {-37, 20, 0, 2}, 5, "UnmappedLevel"},
      {0, 0, {-25, 0, 0, 0}, 1, "Contrast"},
      {3, 0, {0, 0, 0, 0}, 7, "      3.007"},
      {3, 0, {0, 0, 0, 0}, 1234, "      3.001234"},
      {12345678, 0, {0, 0, 0, 0}, 5, "  12345678.005"},
      {-11, 1, {0, 0, 0, 0}, 4, "A1.B3"},
      {3, 2, {0, 0, 0, 0}, 5, "      3.Fac"},  // an extra integer level
      {3, 3, {0, 0, 0, 0}, 1, "      3.007"},
      {3, -10, {0, 0, 0, 0}, 2, "      3.000735"},
      {3, -10, {0, 0, 0, 0}, 3, "      3.001234567"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    SlnGroup g;
    g.name = "Contrast";
    g.outer = k.outer;
    g.L = k.L;
    g.desc = k.d;
    const std::string label = sln_label(g, c, k.J);
    ASSERT_EQ(label.size(), 128u);
    EXPECT_EQ(kv::rtrim(label), k.want);
  }
  EXPECT_EQ(outer_na_label(1, 7), "Class__7");
  EXPECT_EQ(outer_na_label(1, 12), "Class_12");
  EXPECT_EQ(outer_na_label(1, 123), "Class123");
  EXPECT_EQ(outer_na_label(1, 1234), "1234");
  EXPECT_EQ(outer_na_label(1, 1234567), " 1234567");
}

// One line in each form; numbers hand-worked from the G edit descriptors.
TEST_F(Sln, RowsInEveryForm) {
  struct Case {
    std::string sep;
    double gi, v;
    std::string label;
    std::string want;
  } cases[] = {
      {"    ", 0, -1, "         3",
       "  Site                          3                 1.500      0.2500    "},
      {"    ", 0, -1, "LabelOfTwentyFiveChars...",
       "  Site                 LabelOfTwentyFiveChars...          1.500      0.2500    "},
      {"    ", 0.5, 0.25, "         3",
       "  Site                          3                 1.500      0.2500      0.5000       1.000    "},
      {"    ", 0.5, 0.0, "         3",
       "  Site                          3                 1.500      0.2500      0.5000       0.000    "},
      {",   ", 0, -1, "         3", " Site,3,   1.50000,  0.250000"},
      {",   ", 0.5, 0.25, "         3", " Site,3,   1.50000,  0.250000,  0.500000,   1.00000"},
      {",   ", 0.5, 0.0, "         3", " Site,3,   1.50000,  0.250000,NA,NA"},
      {",   ", 0.0, 0.25, "         3", " Site,3,   1.50000,  0.250000,0.000,0.000"},
      {",   ", 0, -1, "North field", " Site,\"North field\",   1.50000,  0.250000"},
      {",   ", 0, -1, "", " Site,1,   1.50000,  0.250000"},
      {"\t   ", 0, -1, "B2", " Site\tB2\t   1.50000\t  0.250000"},
      {"& \\\\", 0, -1, "B2", " Site&B2&   1.50000&  0.250000    \\\\"},
      {"& \\\\", 0.5, 0.25, "B2", " Site&B2&   1.50000&  0.250000&  0.500000&   1.00000\\\\"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    SlnContext c;
    c.unit = kv::units::kShort;
    c.sep = k.sep;
    double effect = 1.5, gi = k.gi;
    std::string label = k.label;
    label.resize(128, ' ');
    csvsln("Site", label, effect, 0.25, gi, k.v, c);
    EXPECT_EQ(kv::units::take_memory(kv::units::kShort), k.want + "\n");
    EXPECT_EQ(c.bigcount, 0);
  }
  EXPECT_EQ(kv::units::take_memory(kv::units::kRes), "");
  EXPECT_EQ(sln_heading(Separator("    "), 0),
            "  Model_Term                Level                Effect    seEffect");
  EXPECT_EQ(sln_heading(Separator("    "), 2),
            "  Model_Term                Level                Effect    seEffect    GiEffect     AOMstat");
  EXPECT_EQ(sln_heading(Separator(",   "), 0), "ModTerm,Level,Effect,seEffect");
  EXPECT_EQ(sln_heading(Separator(",   "), 2), "Model_Term,Level,Effect,seEffect,GiEffect,AOMstat");
  EXPECT_EQ(sln_heading(Separator("& \\\\"), 2),
            "Model_Term&Level&Effect&seEffect&GiEffect&AOMstat\\\\");
}

// A label too long for the 32 columns is cut and the user is told.
TEST_F(Sln, LongTextLabelIsTruncatedWithNotices) {
  SlnContext c;
  c.unit = kv::units::kShort;
  c.sep = "    ";
  double effect = 1.5, gi = 0;
  std::string label = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij";
  label.resize(128, ' ');
  csvsln("Site", label, effect, 0.25, gi, -1, c);
  EXPECT_EQ(kv::units::take_memory(kv::units::kShort),
            "  Site                 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef   1.500      0.2500    \n");
  EXPECT_TRUE(kvtest::stored(2, "The \"Level\" field in the .sln file has been truncated."));
  EXPECT_TRUE(kvtest::stored(2, "Use the !SLN qualifier to change the formatting."));
}

// gi/sqrt(v) = 3.2: the notice once, each such line in both files; effects
// below 1e-10 print as 0 in the file and stay unrounded in the XML.
TEST_F(Sln, LargeAomLinesAndTinyEffects) {
  model({{1, 3, 0}});
  LabelFixture::term(1, {0, 0, 0, 0}, 3, 1, "Plot");
  workin::neq = 4;
  x[100] = 3e-11;                   // equation 1
  x[104] = 0.32, x[108] = 0.01;     // equation 1: gi, v -> 3.2
  x[105] = 0.1, x[109] = 0.01;      // equation 2: 1.0
  x[106] = -0.64, x[110] = 0.04;    // equation 3: -3.2
  aom = 2;
  aixml::xmla("Solutions", "open");
  const SolutionsState st = run(0, "    ");
  aixml::xmla("Solutions", "close");
  const auto rows = sln();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "  Plot                          1                 0.000      0.2500      0.3200       3.200    ");
  EXPECT_EQ(x[100], 0.0);  // set to 0 in the solution vector as well
  const std::string res = kv::units::take_memory(kv::units::kRes);
  EXPECT_EQ(res, "\n The following lines copied from the .sln file have large random \n"
                 " effects according to the Alternative Outlier Method.\n" +
                     rows[0] + "\n" + rows[2] + "\n");
  EXPECT_EQ(st.bigcount, 2);
  const std::string xml = kv::units::take_memory(kv::units::kXml);
  EXPECT_NE(xml.find("<Effect>  0.30000000E-10 </Effect>"), std::string::npos) << xml;
}

// A.B with A labelled by an alphanumeric list whose 7th label is "NA" and
// that has one level more than labels: text form, one group per A level.
TEST_F(Sln, InteractionGroupsWithOuterLabels) {
  fx.alpha_list(4, 0, {"a1", "a2", "a3", "a4", "a5", "a6", "NA"});
  LabelFixture::term(2, {0, 0, 1, 0}, 8, 1, "A");
  facode::trbase(2) = 4;  // A's field (item 3 + 1)
  LabelFixture::term(4, {0, 0, 3, 0}, 2, 1, "B");
  LabelFixture::term(3, {2, 4, 8, 2}, 16, 0, "A.B");
  model({{3, 16, 0}});
  run(0, "    ");
  const auto rows = sln();
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows[0].substr(0, 40), "  A.B                  a1.001           ");
  EXPECT_EQ(rows[3].substr(0, 40), "  A.B                  a2.002           ");
  EXPECT_EQ(rows[13].substr(0, 40), "  A.B                  Class__7.002     ");
  EXPECT_EQ(rows[15].substr(0, 40), "  A.B                  Extra_1.002      ");
  // The missing label is rewritten for good.
  EXPECT_EQ(slot_text(tables(), 7), "Class__7");
}

// A.(B.C), A and B numbered: the comma form labels each level with the
// prefix of the outer levels, the text form with the group number.
TEST_F(Sln, NestedInteractionPrefixes) {
  LabelFixture::term(5, {0, 0, 10, 0}, 2, 1, "A");
  LabelFixture::term(6, {0, 0, 11, 0}, 3, 1, "B");
  LabelFixture::term(7, {0, 0, 12, 0}, 5, 1, "C");
  LabelFixture::term(8, {6, 7, 3, 5}, 15, 0, "B.C");
  LabelFixture::term(9, {5, 8, 2, 15}, 30, 0, "A.B.C");
  model({{9, 30, 0}});
  run(2, ",   ");
  auto rows = sln();
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[0], " A.B.C,1.1.001,   1.50000,  0.250000");
  // The equations run with A fastest: level (2, 1, 2) is equation
  // 2 + 2 (1 - 1) + 6 (2 - 1) = 8.
  EXPECT_EQ(rows[16], " A.B.C,2.1.002,   8.50000,   2.00000");
  EXPECT_EQ(rows[29], " A.B.C,2.3.005,   30.5000,   7.50000");
  run(0, "    ");
  rows = sln();
  EXPECT_EQ(rows[29].substr(0, 34), "  A.B.C                      6.005");
}

// at(A,3).B writes the one group of the conditioning level, labelled 3.
TEST_F(Sln, ConditionalTermWritesOneGroup) {
  LabelFixture::term(10, {-15, 0, 1, 3}, 1, 0, "at(A,3)");
  LabelFixture::term(4, {0, 0, 3, 0}, 2, 1, "B");
  LabelFixture::term(11, {10, 4, 1, 2}, 2, 0, "at(A,3).B");
  model({{11, 2, 0}});
  run(0, "    ");
  auto rows = sln();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].substr(0, 34), "  at(A,3).B                  3.001");
  EXPECT_EQ(rows[1].substr(0, 34), "  at(A,3).B                  3.002");
  run(2, ",   ");
  rows = sln();
  ASSERT_EQ(rows.size(), 2u);
  // The name holds the separator: it stays one field.
  EXPECT_EQ(rows[1], " \"at(A,3).B\",3.002,   2.50000,  0.500000");
}

// A term of another submodel is passed over, and the next term still takes
// its own solutions; the cross-validation store gets the term's first one.
TEST_F(Sln, OtherSubmodelIsSkipped) {
  LabelFixture::term(1, {0, 0, 20, 0}, 2, 1, "mu");
  LabelFixture::term(2, {0, 0, 21, 0}, 2, 1, "Rep");
  workin::submod = 1;
  workin::kfldcrssvldtn = 2;
  model({{1, 2, 2}, {2, 2, 1}});
  std::vector<std::string> calls;
  run(2, ",   ", &calls);
  EXPECT_EQ(sln(), (std::vector<std::string>{" Rep,1,   3.50000,  0.750000", " Rep,2,   4.50000,   1.00000"}));
  EXPECT_EQ(calls, std::vector<std::string>{"cv 103"});
}

// Two terms on one spline: the points once; a curve whose last value is 0
// gives no Y line.  The curve is kept apart from the workspace, whose top
// (records and labels) the pass leaves as it was.
TEST_F(Sln, SplineCurves) {
  LabelFixture::term(12, {-3, 1, 0, 4}, 3, 0, "Spl first");
  LabelFixture::term(13, {-3, 1, 0, 4}, 3, 0, "Spl second");
  model({{12, 3, 0}, {13, 3, 0}});
  workin::kzbkey(1) = 250;  // points at x(251..254)
  workin::kzbkey(2) = 260;  // basis rows (1, t, t^2)
  for (int i = 1; i <= 4; ++i) {
    const double t = i - 1;
    x[static_cast<size_t>(250 + i - 1)] = t;
    x[static_cast<size_t>(260 + (i - 1) * 3)] = 1;
    x[static_cast<size_t>(260 + (i - 1) * 3 + 1)] = t;
    x[static_cast<size_t>(260 + (i - 1) * 3 + 2)] = t * t;
  }
  x[100] = 1, x[101] = 2, x[102] = 0;   // y = 1 + 2t
  x[103] = 3, x[104] = -1, x[105] = 0;  // y = 3 - t: 0 at the last point
  for (size_t i = 300; i < x.size(); ++i) x[i] = 1000.0 + static_cast<double>(i);
  const std::vector<double> top(x.begin() + 300, x.end());
  std::vector<std::string> calls;
  const SolutionsState st = run(0, "    ", &calls);
  const std::string name1 = std::string(alphacommon::factor(12).view());
  EXPECT_EQ(kv::units::take_memory(kv::units::kRes),
            "\n Fitted Spline   4 (X) for " + name1 + "\n\n Fitted Spline   4 (Y) for Spl    1\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"strend 0 0 1 2 3", "strend 1 1 3 5 7"}));
  EXPECT_EQ(st.curve, (std::vector<double>{3, 2, 1, 0}));
  EXPECT_EQ(std::vector<double>(x.begin() + 300, x.end()), top);
  EXPECT_EQ(sln().size(), 6u);
}

// A spline within an interaction: one curve per level of the factor, each
// from its own coefficients, which the rows number with the factor fastest.
TEST_F(Sln, SplineCurvesPerFactorLevel) {
  LabelFixture::term(5, {0, 0, 10, 0}, 2, 1, "A");
  LabelFixture::term(12, {-3, 1, 0, 4}, 3, 0, "Spl");
  LabelFixture::term(9, {5, 12, 2, 3}, 6, 0, "A.Spl");
  model({{9, 6, 0}});
  workin::kzbkey(1) = 250;
  workin::kzbkey(2) = 260;
  for (int i = 1; i <= 4; ++i) {
    const double t = i - 1;
    x[static_cast<size_t>(250 + i - 1)] = t;
    x[static_cast<size_t>(260 + (i - 1) * 3)] = 1;
    x[static_cast<size_t>(260 + (i - 1) * 3 + 1)] = t;
    x[static_cast<size_t>(260 + (i - 1) * 3 + 2)] = t * t;
  }
  // Level 1: y = 1 + 2t; level 2: y = 3 + t; coefficient j of level a is
  // equation a + 2 (j - 1).
  x[100] = 1, x[101] = 3, x[102] = 2, x[103] = 1, x[104] = 0, x[105] = 0;
  std::vector<std::string> calls;
  run(0, "    ", &calls);
  EXPECT_EQ(calls, (std::vector<std::string>{"strend 0 0 1 2 3", "strend 1 1 3 5 7", "strend 2 3 4 5 6"}));
}

// With the form code negative nothing of the pass runs.
TEST_F(Sln, NegativeFormDoesNothing) {
  LabelFixture::term(12, {-3, 1, 0, 4}, 3, 0, "Spl");
  workin::kfldcrssvldtn = 12;
  model({{12, 3, 0}});
  workin::kzbkey(1) = 250;
  workin::kzbkey(2) = 260;
  x[260] = 1;
  x[100] = 1;
  std::vector<std::string> calls;
  run(-1, "    ", &calls);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(kv::units::take_memory(kv::units::kShort), "");
  EXPECT_EQ(kv::units::take_memory(kv::units::kRes), "");
  EXPECT_EQ(kv::units::take_memory(kv::units::kXml), "");
}

// The XML of a pass is well formed and holds one Equation per .sln row, in
// the same order.
TEST_F(Sln, XmlHasOneEquationPerRow) {
  fx.alpha_list(4, 0, {"a&1", "a<2"});
  LabelFixture::term(2, {0, 0, 1, 0}, 2, 1, "A");
  facode::trbase(2) = 4;
  LabelFixture::term(4, {0, 0, 3, 0}, 2, 1, "B");
  LabelFixture::term(3, {2, 4, 2, 2}, 4, 0, "A.B");
  LabelFixture::term(1, {0, 0, 20, 0}, 1, 1, "mu");
  model({{1, 1, 0}, {3, 4, 0}});
  aixml::xmla("Solutions", "open");
  run(2, ",   ");
  aixml::xmla("Solutions", "close");
  const auto rows = sln();
  const auto xml = lines(kv::units::take_memory(kv::units::kXml));
  // Element nesting checked on a stack; the Level texts collected in order.
  std::vector<std::string> stack, levels;
  for (const auto& l : xml) {
    size_t p = 0;
    while ((p = l.find('<', p)) != std::string::npos) {
      const size_t q = l.find('>', p);
      ASSERT_NE(q, std::string::npos) << l;
      std::string tag = l.substr(p + 1, q - p - 1);
      if (tag[0] == '/') {
        ASSERT_FALSE(stack.empty()) << l;
        EXPECT_EQ(stack.back(), tag.substr(1)) << l;
        stack.pop_back();
      } else {
        stack.push_back(tag);
        if (tag == "Level") {
          const size_t end = l.find("</Level>", q);
          ASSERT_NE(end, std::string::npos);
          levels.push_back(std::string(kv::trim(l.substr(q + 1, end - q - 1))));
        }
      }
      p = q + 1;
    }
  }
  EXPECT_TRUE(stack.empty());
  ASSERT_EQ(levels.size(), rows.size());
  EXPECT_EQ(levels, (std::vector<std::string>{"1", "a&amp;1.001", "a&amp;1.002", "a&lt;2.001", "a&lt;2.002"}));
  // A fastest: level (2, 1) of A.B is its second equation, the third in all.
  EXPECT_EQ(rows[3], " A.B,a<2.001,   3.50000,  0.750000");
}

TEST_F(Sln, TauCoefficient) {
  LabelFixture::term(1, {0, 0, 20, 0}, 1, 1, "mu");
  LabelFixture::term(2, {0, 0, 21, 0}, 2, 1, "Rep");
  model({{1, 1, 0}, {2, 2, 0}});
  const kv::RealView xv(x.data(), static_cast<int64_t>(x.size()));
  struct Case {
    int32_t betapos;
    double value;
    std::string want;
  } cases[] = {
      {0, 5, "unchanged"},
      {4, 5, "unchanged"},  // neq
      {2, 100, " 100.0000000    "},
      {2, 100.5, "     100.500    "},
      {2, -0.25, "  -0.2500000    "},
      {-2, 7, "   7.0000000    "},  // Rep: its first equation is 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.betapos);
    alphacommon::betasln = "unchanged";
    facode::betapos = c.betapos;
    x[101] = c.value;
    set_tau(xv);
    EXPECT_EQ(alphacommon::betasln.view(), kv::Text<16>(c.want).view());
  }
  EXPECT_EQ(facode::betapos, 2);
  facode::betapos = -9;
  alphacommon::factor(9) = "Block";
  set_tau(xv);
  EXPECT_EQ(facode::betapos, -9);
  EXPECT_EQ(kv::units::take_memory(kv::units::kListing),
            "Notice: Block not in model.  $Tau coefficient not reset.    7.0000000    \n");
  alphacommon::factor(9) = "";
}

// The knot points of a spline go to .res through strend, after their line.
TEST_F(Sln, SplinePointsAreWrittenAfterTheirLine) {
  LabelFixture::term(12, {-3, 1, 0, 2}, 1, 0, "Spl");
  workin::kfldcrssvldtn = 12;
  model({{12, 1, 0}});
  workin::kzbkey(1) = 250;
  workin::kzbkey(2) = 260;
  x[260] = 1, x[261] = 1;
  x[250] = 12.5, x[251] = 20.0;
  run(0, "    ");
  const std::string res = kv::units::take_memory(kv::units::kRes);
  EXPECT_NE(res.find(" Fitted Spline   2 (X) for Spl"), std::string::npos) << res;
  EXPECT_NE(res.find("\n" + kv::ffmt::F(12.5, 10, 4) + kv::ffmt::F(20.0, 10, 4) + "\n"), std::string::npos) << res;
}

}  // namespace
