// Figures of the result files that few other tests compare with an
// independent reference:
//   records of zero weight leave the residual df and the fit (against lme4
//   on the other records, tests/jobs/zero_weights), and so does the missing
//   trait of a bivariate record (against nlme, tests/jobs/missing_trait);
//   the Wald P value on its denominator df, the SEDs and the overall SED of
//   a prediction table, and the .sln standard errors of random effects, on
//   the balanced oats split plot (tests/jobs/oats_split_plot: the stratified
//   analysis of variance in R, and the dense mixed-model equations of
//   tests/support/refmodel at the components the run printed).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/refmodel.h"

namespace {

using kvref::Mat;
using kvtest::JobFolder;
using kvtest::RunResult;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The residual df of the last iteration line ("... LogL=-102.175 S2= ... 118 df ...").
int last_iteration_df(const std::string& kvr) {
  int df = -1;
  for (const std::string& line : kvtest::lines_of(kvr)) {
    if (!contains(line, " LogL=")) continue;
    std::istringstream w(line);
    std::string previous, word;
    while (w >> word) {
      if (word == "df" || word.rfind("df", 0) == 0) {
        try {
          df = std::stoi(previous);
        } catch (...) {
        }
        break;
      }
      previous = word;
    }
  }
  return df;
}

// The LogL of the last XML Iteration record.
double last_logl(const std::string& xml) {
  const size_t p = xml.rfind("<REML_LogL>");
  return p == std::string::npos ? NAN : std::stod(xml.substr(p + 11));
}

}  // namespace

// y !WT w ~ mu x !r grp with every fifth weight 0: those records carry no
// information, so the fit is lme4's on the other 120 records and the
// residual df are theirs less the two fixed effects.
TEST(ResultChecksJobs, ZeroWeightRecordsLeaveTheResidualDf) {
  const auto ref = kvtest::reference_values("zero_weights");
  JobFolder job;
  job.copy_from("tests/jobs/zero_weights");
  const RunResult r = job.run({"-X", "wzero"});
  const std::string kvr = job.read("wzero.kvr");
  ASSERT_EQ(r.status, 0) << r.out << kvr;
  EXPECT_EQ(last_iteration_df(kvr), int(ref.at("df"))) << kvr;
  EXPECT_NEAR(kvtest::component_of(kvr, "grp") / ref.at("grp"), 1.0, 5e-4) << kvr;
  EXPECT_NEAR(kvtest::component_of(kvr, "Residual") / ref.at("residual"), 1.0, 5e-4) << kvr;
  EXPECT_NEAR(last_logl(r.files.at("wzero.xml")), ref.at("LogL"), 1e-3);
  // The slope in .sln, to its four significant digits.
  double slope = NAN, se = NAN;
  for (const std::string& line : kvtest::lines_of(r.files.at("wzero.sln"))) {
    std::istringstream w(line);
    std::string term, level;
    double e = 0, s = 0;
    if (w >> term >> level >> e >> s && term == "x") slope = e, se = s;
  }
  EXPECT_NEAR(slope, ref.at("x"), 5e-4 * ref.at("x"));
  EXPECT_NEAR(se, ref.at("se x"), 1e-3 * ref.at("se x"));
}

// The bivariate iris job with swidth of record 3 missing: the record's
// other trait is fitted, the missing one leaves the equations and the
// residual df (299 responses less 6 fixed effects), as in nlme's gls.
TEST(ResultChecksJobs, AMissingTraitLeavesTheResidualDf) {
  const auto ref = kvtest::reference_values("missing_trait");
  JobFolder job;
  job.copy_from("tests/jobs/missing_trait");
  const RunResult r = job.run({"-X", "iris"});
  const std::string kvr = job.read("iris.kvr");
  ASSERT_EQ(r.status, 0) << r.out << kvr;
  EXPECT_EQ(last_iteration_df(kvr), int(ref.at("df"))) << kvr;
  EXPECT_NEAR(last_logl(r.files.at("iris.xml")), ref.at("LogL"), 1e-3);
  // The Sigma column of the residual's US rows.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"US_V 1  1", "slength"}, {"US_C 2  1", "cov"}, {"US_V 2  2", "swidth"}};
  for (const auto& [code, key] : rows) {
    double sigma = NAN;
    for (const std::string& line : kvtest::lines_of(kvr))
      if (line.rfind(" Residual", 0) == 0 && contains(line, code) && line.size() >= 63)
        sigma = std::stod(line.substr(49, 14));
    EXPECT_NEAR(sigma / ref.at(key), 1.0, 1e-4) << key << "\n" << kvr;
  }
}

// The oats split plot, yield ~ mu nitro Variety !r Block Block.Variety,
// with !DDF 1, predict Variety !SED and predict Variety: the Wald row of
// Variety gives the whole-plot F on 10 df and its P value on those df; every
// SED of the first table and the overall SED of the second are
// sqrt(2 MS(Block:Variety) / 24); each .sln standard error
// of a Block or Block.Variety effect is the square root of its diagonal
// element of the inverse of the dense equations.
TEST(ResultChecksJobs, WaldPValueSedsAndRandomEffectSesOfTheOatsSplitPlot) {
  const auto ref = kvtest::reference_values("oats_split_plot");
  JobFolder job;
  job.copy_from("tests/jobs/oats_split_plot");
  const RunResult r = job.run({"-X", "oats"});
  const std::string kvr = job.read("oats.kvr");
  ASSERT_EQ(r.status, 0) << r.out << kvr;

  // Wald table: word, term, NumDF, DenDF, F-inc, P-inc.
  bool seen = false;
  for (const std::string& line : kvtest::lines_of(kvr)) {
    std::istringstream w(line);
    std::vector<std::string> t;
    for (std::string s; w >> s;) t.push_back(s);
    if (t.size() != 6 || t[1] != "Variety" || t[2] != "2") continue;
    seen = true;
    EXPECT_NEAR(std::stod(t[3]), ref.at("Variety DenDF"), 0.051) << line;
    EXPECT_NEAR(std::stod(t[4]), ref.at("Variety F"), 0.006) << line;
    // Printed to three decimals: 0.272 on 10 df (0.269 on 11).
    EXPECT_NEAR(std::stod(t[5]), ref.at("Variety P"), 0.0006) << line;
  }
  EXPECT_TRUE(seen) << kvr;

  // The SED matrix of the three varieties and the overall SED.
  const std::string pvs = r.files.at("oats.pvs");
  const double sed = ref.at("Variety SED");
  const size_t at = pvs.find(" Predicted values with SED(PV)\n");
  ASSERT_NE(at, std::string::npos) << pvs;
  const size_t end = pvs.find(" SED: ", at);
  ASSERT_NE(end, std::string::npos) << pvs;
  std::istringstream in(pvs.substr(pvs.find('\n', at) + 1, end - pvs.find('\n', at) - 1));
  for (int i = 0; i < 3; ++i) {
    double v = 0;
    ASSERT_TRUE(in >> v) << pvs;
    for (int j = 0; j < i; ++j) {
      double s = 0;
      ASSERT_TRUE(in >> s) << pvs;
      EXPECT_NEAR(s, sed, 2e-5 * sed) << i << " " << j;
    }
  }
  const size_t overall = pvs.find(" SED: Overall Standard Error of Difference");
  ASSERT_NE(overall, std::string::npos) << pvs;
  // Printed G12.4.
  EXPECT_NEAR(std::stod(pvs.substr(overall + 43, 30)), sed, 5e-4 + 1e-9) << pvs.substr(overall, 80);

  // The dense equations: X = [1, nitro, Variety 2, Variety 3], Z = Block (6)
  // and Block.Variety (18, column 3 (b - 1) + v), at the printed components.
  struct Row {
    int block, variety;
    double nitro, yield;
  };
  std::vector<Row> rows;
  const std::vector<std::string> lines = kvtest::lines_of(job.read("oats.csv"));
  for (size_t k = 1; k < lines.size(); ++k) {
    Row row{};
    char c1 = 0, c2 = 0, c3 = 0;
    std::istringstream w(lines[k]);
    if (w >> row.block >> c1 >> row.variety >> c2 >> row.nitro >> c3 >> row.yield) rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 72u);
  kvref::Model m;
  m.theta = {kvtest::component_of(kvr, "Block"), kvtest::component_of(kvr, "Block.Variety"),
             kvtest::component_of(kvr, "Residual")};
  ASSERT_TRUE(m.theta[0] > 0 && m.theta[1] > 0 && m.theta[2] > 0) << kvr;
  const int n = 72;
  m.x = Mat(n, 4);
  kvref::RandomTerm zb, zbv;
  zb.z = Mat(n, 6);
  zbv.z = Mat(n, 18);
  for (int i = 1; i <= n; ++i) {
    const Row& row = rows[size_t(i - 1)];
    m.y.push_back(row.yield);
    m.x(i, 1) = 1;
    m.x(i, 2) = row.nitro;
    m.x(i, 3) = row.variety == 2;
    m.x(i, 4) = row.variety == 3;
    zb.z(i, row.block) = 1;
    zbv.z(i, 3 * (row.block - 1) + row.variety) = 1;
  }
  zb.g.scale = 1;
  zb.g.comps = {kvref::Component::identity(6)};
  zbv.g.scale = 2;
  zbv.g.comps = {kvref::Component::identity(18)};
  m.terms = {zb, zbv};
  m.r.scale = 3;
  m.r.comps = {kvref::Component::identity(n)};
  const kvref::Fit f = kvref::fit(m);
  int checked = 0;
  for (const std::string& line : kvtest::lines_of(r.files.at("oats.sln"))) {
    std::istringstream w(line);
    std::string term, level;
    double effect = 0, se = 0;
    if (!(w >> term >> level >> effect >> se)) continue;
    int q = 0;
    if (term == "Block") {
      q = 4 + std::stoi(level);
    } else if (term == "Block.Variety") {
      const size_t dot = level.find('.');
      ASSERT_NE(dot, std::string::npos) << line;
      q = 4 + 6 + 3 * (std::stoi(level.substr(0, dot)) - 1) + std::stoi(level.substr(dot + 1));
    } else {
      continue;
    }
    SCOPED_TRACE(line);
    EXPECT_NEAR(effect, f.sol[size_t(q - 1)], 5e-4 * std::abs(f.sol[size_t(q - 1)]) + 1e-3);
    EXPECT_NEAR(se, std::sqrt(f.cinv(q, q)), 1e-3 * std::sqrt(f.cinv(q, q)));
    ++checked;
  }
  EXPECT_EQ(checked, 24) << r.files.at("oats.sln");
}
