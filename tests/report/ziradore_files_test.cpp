// The .pin processor on fixture results files written by the test: naming of
// the files, reading of the component list and of the variance matrix (with
// components held at zero), the head and the statements of the .pvc file.
// Standard errors of the functions are checked against the delta method
// worked in the test from the matrix written to the fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/blocks/aixml.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/runstop.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "report/ziradore/processor.h"
#include "support/workfolder.h"

namespace {

namespace f = kv::ffmt;
namespace units = kv::units;
constexpr int64_t kLen = 10'000'000;  // work areas for more than 2000 components

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A text left-aligned in w columns (cut when longer), as labels are printed.
std::string pad(const std::string& s, size_t w) {
  std::string out = s.substr(0, std::min(s.size(), w));
  out.resize(w, ' ');
  return out;
}

// One row of the variance-component table as the listing writes it.
struct Row {
  std::string term;   // a term line when not empty
  std::string name;   // component label, columns 2-35
  double sigma = 0;
  double z = 0;
  std::string code = "P";
};

std::string table_line(const Row& r) {
  // A term too long for its 34 columns runs on (the listing's wide layout).
  if (!r.term.empty()) return " " + pad(r.term, std::max<size_t>(34, r.term.size() + 1)) + f::I(12, 10) + " effects";
  return " " + pad(r.name, 34) + f::G(r.sigma, 14, 6) + f::G(r.sigma, 14, 6) + f::F(r.z, 7, 2) +
         f::I(0, 4) + " " + r.code;
}

std::string kvr_text(const std::vector<Row>& rows) {
  std::string t = " Fixture fit of ZIRADORE tests\n Some listing lines\n\n";
  t += " Model_Term" + std::string(29, ' ') + "Sigma   " + std::string(6, ' ') + "Sigma   Sigma/SE   % C\n";
  for (const Row& r : rows) t += table_line(r) + "\n";
  t += "\n Wald F statistics\n";
  return t;
}

// A packed lower triangle in the .vvp layout (6G14.6 per line).
std::string vvp_text(const std::vector<std::vector<double>>& V) {
  const int n = static_cast<int>(V.size());
  std::string t = " Variance of Variance components " + f::I(n, 5) + "\n";
  for (int r = 0; r < n; ++r) {
    std::string line;
    for (int c = 0; c <= r; ++c) {
      line += f::G(V[r][c], 14, 6);
      if ((c + 1) % 6 == 0 && c < r) {
        t += line + "\n";
        line.clear();
      }
    }
    t += line + "\n";
  }
  return t;
}

// The matrix as the processor reads it back: the printed values.
double printed(double x) { return std::stod(f::G(x, 14, 6)); }

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    units::attach_memory(units::kScreen);
    alphacommon::binfle = "";
    alphacommon::posi = "ASIS";
    alphacommon::dtetme = "Mon Dec 14 12:00:00 2026";
    alphacommon::mline = "";
    alphacommon::cyclestr = "";
    facode::ncycle = 0;
    aixml::xmlout = false;
    gtline_reset();
  }
  void TearDown() override {
    units::close_all(true);
    units::detach_memory(units::kScreen);
    facode::ncycle = 0;
  }
  // Runs the processor; the exit status of a stop, or -1 when it returned.
  int run(const std::string& ylabel, const std::string& options = "") {
    alphacommon::ylabel = ylabel;
    alphacommon::binfle = options;
    try {
      ziradore::process(kLen, 2500, 7500);
    } catch (const kv::RunStop& s) {
      units::close_all(false);
      return s.exit_code;
    }
    return -1;
  }
  std::string screen() { return units::take_memory(units::kScreen); }
  kvtest::WorkFolder dir_{"kavrel-ziradore"};
};

const std::vector<Row> kThree = {{"", "batch", 8.43, 2.1}, {"", "batch.cask", 8.43, 3.0}, {"", "Residual", 0.678, 4.9}};
const std::vector<std::vector<double>> kThreeV = {{16.0, 0, 0}, {-2.0, 7.9, 0}, {0.01, -0.02, 0.019}};

TEST_F(Files, FilesAreNamedAfterTheJobOrTheOptions) {
  struct Case {
    const char* ylabel;
    const char* options;
    const char* pin;   // the .pin file written
    const char* base;  // results read from base.kvr and base.vvp
    const char* pvc;   // the file written
    const char* out;   // the output base name left in ylabel
  };
  const std::vector<Case> cases = {
      {"test", "", "test.pin", "test", "test.pvc", "test.pin"},
      {"run.xyz", "", "run.xyz", "run", "run.pvc", "run.xyz"},
      {"f.pin", "-Pmodel1", "f.pin", "model1", "model1.pvc", "model1.kvr"},
      {"f.pin", "-Pmodel1.kvr", "f.pin", "model1", "model1.pvc", "model1.kvr"},
      {"sub.d/job", "", "sub.d/job.pin", "sub.d/job", "sub.d/job.pvc", "sub.d/job.pin"},  // a dot in a folder name
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.ylabel) + " " + k.options);
    kvtest::WorkFolder dir("kavrel-ziradore");
    dir.write(k.pin, "F s 1 2\n");
    dir.write(std::string(k.base) + ".kvr", kvr_text(kThree));
    dir.write(std::string(k.base) + ".vvp", vvp_text(kThreeV));
    gtline_reset();
    EXPECT_EQ(run(k.ylabel, k.options), -1) << screen();
    const std::string pvc = dir.read(k.pvc);
    EXPECT_TRUE(has(pvc, " Fixture fit of ZIRADORE tests\n          " + std::string(k.pvc) +
                             " created Mon Dec 14 12:00:00 2026\n\n"))
        << pvc;
    EXPECT_TRUE(has(pvc, "   4 s ")) << pvc;
    EXPECT_EQ(alphacommon::ylabel.trimmed(), k.out);
  }
}

TEST_F(Files, MissingFilesStopTheRunWithTheUsageText) {
  struct Case {
    const char* ylabel;
    const char* options;
    const char* message;
  };
  dir_.write("f.pin", "F s 1 2\n");
  dir_.write("nokvr.pin", "F s 1 2\n");
  dir_.write("novvp.pin", "F s 1 2\n");
  dir_.write("novvp.kvr", kvr_text(kThree));
  dir_.write("bad.pin", "F s 1 2\n");
  {
    std::string t = kvr_text(kThree);
    t.replace(t.find("8.43000", t.find("8.43000") + 1), 7, "8.4x000");  // batch's Sigma
    dir_.write("bad.kvr", t);
  }
  const std::vector<Case> cases = {
      {"f.pin", "-Pnone", " Error: Failed to locate none.kvr"},
      {"nokvr", "", " Unable to open nokvr.kvr"},
      {"absent", "", " Unable to open absent.pin"},
      {"novvp", "", " Unable to open novvp.vvp"},
      {"bad", "", " Failed to interpret line:  batch"},
      {"", "", " Failed to interpret line: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ylabel);
    gtline_reset();
    EXPECT_EQ(run(k.ylabel, k.options), 1);
    const std::string out = screen();
    EXPECT_TRUE(has(out, k.message)) << out;
    EXPECT_TRUE(has(out, " Program to calculate functions of variance components from Kavrel output.\n"));
    EXPECT_TRUE(has(out, "                variance (i.e. a correlation) \n"));
  }
  // The run that stopped leaves no .pvc that looks whole.
  EXPECT_FALSE(dir_.exists("novvp.pvc"));
}

TEST_F(Files, ComponentListLabelsAndStandardErrors) {
  const std::vector<Row> rows = {
      {"Trait.Variety", "", 0, 0},
      {"", "Variety", 2.5, 2.0},            // not in parentheses in the term: Variety
      {"us(Trait).Site", "", 0, 0},
      {"", "Trait", 1.5, 0.0},              // (Trait) in the term; z ratio 0: SE 0
      {"Trait.Block", "", 0, 0},
      {"", "Residual", 0.75, 3.0},          // keeps the term name
      {"A_very_long_model_term_name_of_forty_c", "", 0, 0},
      {"", "Site" + std::string(18, ' ') + "US_C  2  1", 0.5, 0.25},  // the tag follows "_"
  };
  dir_.write("t.pin", "");
  dir_.write("t.kvr", kvr_text(rows));
  dir_.write("t.vvp", vvp_text({{0.5}, {0.1, 0.2}, {0.0, 0.01, 0.03}, {0, 0, 0, 1}}));
  EXPECT_EQ(run("t"), -1);
  const std::string pvc = dir_.read("t.pvc");
  struct Want {
    int n;
    std::string label;
    double v, se;
  };
  for (const Want& w : {Want{1, "Variety", 2.5, 1.25}, Want{2, "us(Trait).Site;us(Trait)", 1.5, 0.0},
                        Want{3, "Trait.Block;Residual", 0.75, 0.25},
                        Want{4, "Site" + std::string(36, ' ') + "C  2  1", 0.5, 2.0}}) {
    const std::string line = f::I(w.n, 4) + " " + pad(w.label, 48) + f::G(w.v, 16, 6) + f::G(w.se, 16, 6);
    EXPECT_TRUE(has(pvc, line + "\n")) << line << "\n" << pvc;
  }
  EXPECT_TRUE(has(pvc, " Trait.Variety" + std::string(21, ' ') + "        12 effects\n")) << pvc;
  EXPECT_TRUE(has(pvc, " Note: It might help if this model term can be written more compactly")) << pvc;
  EXPECT_EQ(pvc.find(" Note: It might"), pvc.rfind(" Note: It might"));  // the long term only
  EXPECT_TRUE(has(pvc, " Notice: The parameter estimates are followed by\n          their approximate standard errors.\n"));
  // The screen gets the shorter form.
  EXPECT_TRUE(has(screen(), f::I(1, 4) + " " + pad("Variety", 48) + f::G(2.5, 12, 4) + f::G(1.25, 12, 4)));
}

TEST_F(Files, ComponentsHeldAtZeroGetZeroRows) {
  // N = 3 with the second component 0 and a matrix of order 2.
  const std::vector<Row> rows = {{"", "a", 4.0, 2.0}, {"", "b", 0.0, 0.0}, {"", "c", 9.0, 3.0}};
  const std::vector<std::vector<double>> V = {{1.5, 0}, {0.25, 2.5}};
  dir_.write("z.pin", "F s 1 2 3\nF t 2\n");
  dir_.write("z.kvr", kvr_text(rows));
  dir_.write("z.vvp", vvp_text(V));
  EXPECT_EQ(run("z"), -1);
  const std::string pvc = dir_.read("z.pvc");
  EXPECT_TRUE(has(pvc, " KAVREL found  3 variance components in the .kvr file       \n"
                       "     but their variance matrix is of order  2\n")) << pvc;
  EXPECT_TRUE(has(pvc, " The .kvr file was out of kilter with the .vvp file.\n"
                       " The variance matrix was expanded with zero rows for Zero pariance parameters.\n" +
                       f::E(0.25, 12, 4) + f::E(0.0, 12, 4) + f::E(2.5, 12, 4) + "\n")) << pvc;
  // F s 1 2 3 = a + b + c with variance 1.5 + 2.5 + 2 * 0.25; b has no variance.
  EXPECT_TRUE(has(pvc, "   4 s           " + f::X(10) + f::G(13.0, 14, 5) + f::G(std::sqrt(4.5), 14, 5))) << pvc;
  EXPECT_TRUE(has(pvc, "   5 t           " + f::X(10) + f::G(0.0, 14, 5) + f::G(0.0, 14, 5) + " Non estimable")) << pvc;
}

TEST_F(Files, MatrixThatDoesNotFitEndsProcessing) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> V;
    std::vector<const char*> pieces;
  };
  const std::vector<Case> cases = {
      {"count 0", {}, {"     but their variance matrix is of order  0\n", "Please rerun the .kv job with this version of KAVREL\n",
                       " The .kvr file is out of kilter with the .vvp file.\n"}},
      {"larger", {{1}, {0, 1}, {0, 0, 1}, {0, 0, 0, 1}},
       {"of order  4\n", " If the reason is not obvious, please send the job to Orvald/QRN for debugging\n"}},
      {"zero count differs", {{1}, {0, 1}}, {"of order  2\n", " The .kvr file is out of kilter with the .vvp file.\n"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kvtest::WorkFolder dir("kavrel-ziradore");
    dir.write("m.pin", "F s 1 2\n");
    dir.write("m.kvr", kvr_text(kThree));
    dir.write("m.vvp", vvp_text(k.V));
    gtline_reset();
    EXPECT_EQ(run("m"), 1);  // the functions asked for were not calculated: the run fails
    const std::string pvc = dir.read("m.pvc");
    for (const char* p : k.pieces) EXPECT_TRUE(has(pvc, p)) << pvc;
    EXPECT_FALSE(has(pvc, " F s 1 2")) << pvc;  // no statement ran
    EXPECT_TRUE(has(pvc, " Notice: The parameter estimates are followed by")) << pvc;
  }
}

TEST_F(Files, StatementsCopiedRowsAndSkippedLines) {
  // A correlation of a 2 x 2 US block (components 1..3) and a ratio: value
  // and standard error against g(v) and sqrt(g'Vg) from the matrix written.
  const std::vector<Row> rows = {{"", "S11", 4.0, 2.0}, {"", "S21", 1.2, 1.0}, {"", "S22", 9.0, 3.0},
                                 {"", "Residual", 2.0, 5.0}};
  const std::vector<std::vector<double>> V = {
      {1.7, 0, 0, 0}, {0.31, 0.93, 0, 0}, {0.12, 0.27, 4.4, 0}, {-0.05, 0.02, -0.11, 0.16}};
  std::string pin = "R r S11 S21 S22\nH h S11 Residual\n";
  // A row copied from the table (constraint letter in column 75 after the
  // leading blank goes), a line to skip, a statement with a continuation.
  pin += table_line(rows[0]) + "\n";
  pin += "Some words here\n";
  pin += "F sum S11 +\n S22\n";
  // K vectors by name; !DI asks for the diagonal of the k_m S k_n' table.
  pin += "K kd 1 -1\nK kt 1 1\nM d kd S11:S22\nM e kd:kt S11:S22 !DI\n";
  dir_.write("c.pin", pin);
  dir_.write("c.kvr", kvr_text(rows));
  dir_.write("c.vvp", vvp_text(V));
  aixml::xmlout = false;
  // The .pvc is written to its end; the line that is no statement fails the run.
  EXPECT_EQ(run("c"), 1);
  const std::string pvc = dir_.read("c.pvc");
  auto Vp = [&](int r, int c) { return printed(r >= c ? V[r][c] : V[c][r]); };
  // Correlation S21 / sqrt(S11 S22).
  const double a = 4.0, ab = 1.2, b = 9.0;
  const double rho = ab / std::sqrt(a * b);
  const double g[3] = {-rho / (2 * a), 1 / std::sqrt(a * b), -rho / (2 * b)};
  double var = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) var += g[i] * g[j] * Vp(i, j);
  EXPECT_TRUE(has(pvc, "]=" + f::F(rho, 10, 4) + f::F(std::sqrt(var), 10, 4))) << pvc;
  // Ratio S11 / Residual.
  const double q = a / 2.0;
  const double h[2] = {1 / 2.0, -a / 4.0};
  const int idx[2] = {0, 3};
  double hv = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) hv += h[i] * h[j] * Vp(idx[i], idx[j]);
  EXPECT_TRUE(has(pvc, "=" + f::X(6) + f::F(q, 10, 4) + f::F(std::sqrt(hv), 10, 4))) << pvc;
  // The copied row is numbered, not run; the skipped line gets the notice.
  EXPECT_TRUE(has(pvc, "   1 S11")) << pvc;
  EXPECT_TRUE(has(pvc, " Notice: ZIRADORE line format is\n")) << pvc;
  EXPECT_TRUE(has(pvc, "        Some words here\n")) << pvc;
  // The continued statement: S11 + S22.
  const double sv = Vp(0, 0) + Vp(2, 2) + 2 * Vp(2, 0);
  EXPECT_TRUE(has(pvc, "   5 sum         " + f::X(10) + f::G(13.0, 14, 5) + f::G(std::sqrt(sv), 14, 5))) << pvc;
  // kd S kd' = S11 - 2 S21 + S22 with c = (1, -2, 1); then the diagonal only:
  // kd S kd' and kt S kt' = S11 + 2 S21 + S22.
  const double c[3] = {1, -2, 1};
  double dv = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) dv += c[i] * c[j] * Vp(i, j);
  EXPECT_TRUE(has(pvc, " Calculating k S k'  where k is kd and S is S11\n")) << pvc;
  EXPECT_TRUE(has(pvc, "   6 d           " + f::X(10) + f::G(a - 2 * ab + b, 14, 5) + f::G(std::sqrt(dv), 14, 5))) << pvc;
  EXPECT_TRUE(has(pvc, "   7 " + pad("e", 12) + f::I(1, 4) + f::X(6) + f::G(a - 2 * ab + b, 14, 5))) << pvc;
  EXPECT_TRUE(has(pvc, "   8 " + pad("e", 12) + f::I(2, 4) + f::X(6) + f::G(a + 2 * ab + b, 14, 5))) << pvc;
  EXPECT_FALSE(has(pvc, "   9 e")) << pvc;
}

TEST_F(Files, TwoCycleJobsTakeTheListFromTheVvpFile) {
  // The .vvp of a multi-cycle job holds the table, then the matrix.
  std::string vvp = "\n Model_Term" + std::string(29, ' ') + "Sigma   " + std::string(6, ' ') + "Sigma   Sigma/SE   % C\n";
  for (const Row& r : kThree) vvp += table_line(r) + "\n";
  vvp += vvp_text(kThreeV);
  dir_.write("p.pin", "F s 1 3\n");
  dir_.write("job.kvr", kvr_text({{"", "other", 1.0, 1.0}}));
  dir_.write("job.vvp", vvp);
  facode::ncycle = 2;
  alphacommon::mline = "yield";
  alphacommon::cyclestr = "2";
  EXPECT_EQ(run("p.pin", "-Pjob"), -1);
  const std::string pvc = dir_.read("job.pvc");
  EXPECT_TRUE(has(pvc, "\n\n - - - yield - - - 2")) << pvc;
  EXPECT_TRUE(has(pvc, "   3 Residual")) << pvc;
  const double sv = printed(16.0) + printed(0.019) + 2 * printed(0.01);
  EXPECT_TRUE(has(pvc, "   4 s           " + f::X(10) + f::G(8.43 + 0.678, 14, 5) + f::G(std::sqrt(sv), 14, 5))) << pvc;
}

TEST_F(Files, LargeCountsPrintInFull) {
  std::vector<Row> rows;
  for (int i = 1; i <= 1000; ++i) rows.push_back({"", "c" + std::to_string(i), 1.0 + i, 2.0});
  dir_.write("big.pin", "");
  dir_.write("big.kvr", kvr_text(rows));
  dir_.write("big.vvp", vvp_text({}));
  EXPECT_EQ(run("big"), 1);  // the empty .vvp: nothing can be calculated
  const std::string pvc = dir_.read("big.pvc");
  EXPECT_TRUE(has(pvc, " KAVREL found1000 variance components")) << pvc.substr(pvc.size() - 600);
  EXPECT_TRUE(has(pvc, "1000 c1000")) << pvc.substr(pvc.size() - 600);
}

TEST_F(Files, XmlHoldsOneParameterPerLine) {
  units::attach_memory(aixml::luxml);
  aixml::xmlout = true;
  aixml::tags = "";
  aixml::xmld = 0;
  aixml::xmlp = 1;
  dir_.write("x.pin", "F s 1 2\nH h 1 3\n");
  dir_.write("x.kvr", kvr_text(kThree));
  dir_.write("x.vvp", vvp_text(kThreeV));
  EXPECT_EQ(run("x"), -1);
  aixml::xmlout = false;
  const std::string xml = units::take_memory(aixml::luxml);
  units::detach_memory(aixml::luxml);
  size_t count = 0;
  for (size_t p = xml.find("<Parameter>"); p != std::string::npos; p = xml.find("<Parameter>", p + 1)) ++count;
  EXPECT_EQ(count, 5u) << xml;  // three components, the sum, the ratio
  EXPECT_TRUE(has(xml, "<Ziradore>")) << xml;
  EXPECT_TRUE(has(xml, "</Ziradore>")) << xml;
}

}  // namespace
