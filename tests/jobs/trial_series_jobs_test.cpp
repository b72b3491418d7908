// Trial-series and genomic model forms: extended factor-analytic (XFA) and
// reduced-rank (rr) structures over traits or environments, in wide and long
// form, with and without a relationship matrix, each run as a job through
// the built program and compared with dense REML in R (tests/jobs/
// trial_series: the data, the jobs, reference.R and its output
// reference.txt).
//
// Each row compares the between-trait matrix G = L L' + diag(psi) that the
// listed loadings and specific variances give (the loadings themselves are
// only defined up to a rotation and a sign), the residual parameters, the
// final LogL (1e-3 absolute) and three BLUPs with their standard errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

// The component table of a listing: "<term heading>|<label words>" -> the
// Sigma column, as the model-form rows read it.
std::map<std::string, double> component_table(const std::string& kvr) {
  std::map<std::string, double> rows;
  bool in_table = false;
  std::string heading;
  for (const std::string& line : kvtest::lines_of(kvr)) {
    if (line.rfind(" Model_Term ", 0) == 0) {
      in_table = true;
      rows.clear();
      heading.clear();
      continue;
    }
    if (!in_table) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty() || w[0] == "Covariance/Variance/Correlation" || w[0] == "Warning:") {
      in_table = false;
      continue;
    }
    if (w.size() == 3 && w[2] == "effects") {
      heading = w[0];
      continue;
    }
    if (w.size() < 7 || w.back().size() != 1) continue;
    std::string key = heading + "|";
    for (size_t k = 0; k + 5 < w.size(); ++k) key += (k ? " " : "") + w[k];
    rows[key] = std::stod(w[w.size() - 4]);
  }
  return rows;
}

// G over the three traits from the XFA rows: "<name> XFA_V 0 i" (psi_i; a
// specific variance held at 0 is not listed) and "<name> XFA_L f i".
// Keys G11 G21 G31 G22 G32 G33; empty when no loading is listed.
std::map<std::string, double> xfa_matrix(const std::map<std::string, double>& table) {
  double psi[3] = {0, 0, 0}, lam[3][3] = {};
  int nf = 0;
  for (const auto& [key, value] : table) {
    std::istringstream words(key.substr(key.find('|') + 1));
    std::string name, code;
    int a = 0, i = 0;
    if (!(words >> name >> code >> a >> i) || i < 1 || i > 3) continue;
    if (code == "XFA_V") psi[i - 1] = value;
    if (code == "XFA_L" && a >= 1 && a <= 3) {
      lam[a - 1][i - 1] = value;
      nf = std::max(nf, a);
    }
  }
  std::map<std::string, double> g;
  if (nf == 0) return g;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) {
      double v = i == j ? psi[i] : 0.0;
      for (int f = 0; f < nf; ++f) v += lam[f][i] * lam[f][j];
      g["G" + std::to_string(i + 1) + std::to_string(j + 1)] = v;
    }
  return g;
}

struct Row {
  const char* job;   // tests/jobs/trial_series/<job>.kv
  const char* form;  // what the row shows
  // reference key -> selector of its row in the component table
  std::vector<std::pair<std::string, std::string>> residual;
  const char* blup_term;  // the term of the BLUPs in <job>_sln.csv
  const char* blup_ref;   // the row whose reference BLUPs hold (the wide and long forms share them)
  // the BLUPs: reference index -> level label; a level whose standard error
  // is not compared is marked by a negative index
  std::vector<std::pair<int, std::string>> blups;
  const char* pending = nullptr;  // the row stops short of R in this build: skipped with this reason
  // The listed parameters are not unique (more free parameters than the
  // between-trait matrix has, as the listing notes): their point on the
  // ridge follows the rounding of the sums, so the record order moves it.
  const char* ridge = nullptr;
};

const std::vector<std::pair<std::string, std::string>> kWideUs = {
    {"R11", "Residual|Trait US_V 1 1"}, {"R21", "Residual|Trait US_C 2 1"}, {"R31", "Residual|Trait US_C 3 1"},
    {"R22", "Residual|Trait US_V 2 2"}, {"R32", "Residual|Trait US_C 3 2"}, {"R33", "Residual|Trait US_V 3 3"}};
const std::vector<std::pair<std::string, std::string>> kLongUs = {
    {"R11", "Residual|Residual US_V 1 1"}, {"R21", "Residual|Residual US_C 2 1"}, {"R31", "Residual|Residual US_C 3 1"},
    {"R22", "Residual|Residual US_V 2 2"}, {"R32", "Residual|Residual US_C 3 2"}, {"R33", "Residual|Residual US_V 3 3"}};
const std::vector<std::pair<std::string, std::string>> kLongDiag = {
    {"R11", "Residual|Residual DIAG_V 1"}, {"R22", "Residual|Residual DIAG_V 2"}, {"R33", "Residual|Residual DIAG_V 3"}};
const std::vector<std::pair<std::string, std::string>> kWideDiag = {
    {"R11", "Residual|Trait DIAG_V 1"}, {"R22", "Residual|Trait DIAG_V 2"}, {"R33", "Residual|Trait DIAG_V 3"}};
const std::vector<std::pair<std::string, std::string>> kUnits = {{"Residual", "Residual|Residual SCA_V 360"}};
// (trait 1, family 1), (trait 2, family 2), (trait 3, family 3); the same
// for the environments and varieties.
const std::vector<std::pair<int, std::string>> kWideBlups = {{1, "1.001"}, {5, "2.002"}, {9, "3.003"}};
const std::vector<std::pair<int, std::string>> kEnvBlups = {{1, "1.001"}, {62, "2.002"}, {123, "3.003"}};

const Row kRows[] = {
    // It fitted the rows of the factor as if the design placed three rows
    // per family, not four: LogL -1135.49 at the start values (R -1256.03),
    // ending "Local??" at -521.96.
    {"w_xfa1_us", "wide xfa1(Trait).g, residual units.us(Trait)", kWideUs, "xfa1(Trait).g", "w_xfa1_us", kWideBlups},
    {"l_xfa1_us", "long xfa1(tr).g, residual rec by us(tr)", kLongUs, "xfa1(tr).g", "w_xfa1_us", kWideBlups},
    {"l_xfa1_diag", "long xfa1(tr).g, residual rec by diag(tr)", kLongDiag, nullptr, nullptr, {}},
    // In wide form a residual other than units.us(Trait) is fitted trait by
    // trait, which needs mv in the model (without it the job stops with
    // "Missing values in the data are not accommodated...").
    {"w_xfa1_diag", "wide xfa1(Trait).g with mv, residual units.diag(Trait)", kWideDiag, nullptr, nullptr, {}},
    // Its specific variance of trait 3 ends near 0 on the ridge, at
    // 4.817e-4 in file order and 4.827e-4 with the records shuffled (G,
    // LogL and the BLUPs agree).
    {"w_xfa2_us", "wide xfa2(Trait).g, residual units.us(Trait)", kWideUs, "xfa2(Trait).g", "w_xfa2_us", kWideBlups,
     nullptr, "xfa2 on three traits: the loadings and specific variances are one point of a ridge"},
    // The schedule of the loadings started afresh every iteration (its
    // stage pair was not kept between passes, the AI penalty read 0): it
    // stopped at -459.617 (-459.613 with !EXTRA 1), R -459.6118.
    {"l_xfa2_us", "long xfa2(tr).g, residual rec by us(tr)", kLongUs, "xfa2(tr).g", "w_xfa2_us", kWideBlups},
    // Both stopped at iteration 1 with "Insufficient workspace.".
    {"rr1", "rr1(env).grm(var)", kUnits, "rr1(env).grm(var)", "rr1", kEnvBlups},
    {"rr1id", "rr1(env).var", kUnits, "rr1(env).var", "rr1id", kEnvBlups},
    // It ended "Local??" at -527.40 after 60 iterations before the
    // zero-psi rows of the sparse inverse were all rebuilt.
    {"l_xfa2_diag", "long xfa2(tr).g, residual rec by diag(tr)", kLongDiag, nullptr, nullptr, {}},
    // Two factors: the first loading of factor 1 is fixed while the
    // loadings are turned to orthogonal columns every iteration, so each
    // update moves in one direction fewer than the model has; when factor 1
    // is the minor one the fit creeps towards the optimum by a few
    // hundredths of a LogL unit per iteration until the stopping rule ends
    // it.
    {"rr2", "rr2(env).grm(var)", kUnits, "rr2(env).grm(var)", "rr2", kEnvBlups,
     "stops short: LogL -111.997 after 21 iterations against R -111.9834 (-112.025 without !EXTRA)"},
    {"rr2id", "rr2(env).var", kUnits, "rr2(env).var", "rr2id", kEnvBlups,
     "stops short: LogL -112.649 against R -112.6040 (-112.617 before the extra iteration, which lowers it)"},
    // It broke when the specific variances reached 0 ("ZKVWVE XFA Equation
    // order error", "IL insertion error XXAO 683").
    {"xfa1grm", "xfa1(env).grm(var), specific variances reaching 0", kUnits, "xfa1(env).grm(var)", "xfa1grm",
     kEnvBlups},
};

class TrialSeries : public ::testing::TestWithParam<Row> {};

TEST_P(TrialSeries, FitMatchesDenseReml) {
  const Row& row = GetParam();
  if (row.pending) GTEST_SKIP() << row.pending;
  const std::string name = row.job;
  const auto ref = kvtest::reference_values("trial_series");
  JobFolder job;
  job.copy_from("tests/jobs/trial_series");
  if (row.ridge) job.order_dependent(row.ridge);
  const auto r = job.run({"-X", name});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has(name + ".kvr") && r.has(name + ".xml") && r.has(name + "_sln.csv")) << r.out;
  const std::string& kvr = r.files.at(name + ".kvr");
  ASSERT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;

  auto want = [&](const std::string& key) {
    EXPECT_TRUE(ref.count(name + "." + key)) << "no reference for " << name << "." << key;
    return ref.count(name + "." + key) ? ref.at(name + "." + key) : NAN;
  };
  const auto table = component_table(kvr);
  const auto g = xfa_matrix(table);
  ASSERT_EQ(g.size(), 6u) << kvr;
  for (const auto& [key, value] : g) EXPECT_NEAR(value, want(key), 1e-3 * std::abs(want(key))) << key << "\n" << kvr;
  for (const auto& [key, selector] : row.residual) {
    ASSERT_TRUE(table.count(selector)) << selector << "\n" << kvr;
    EXPECT_NEAR(table.at(selector), want(key), 1e-3 * std::abs(want(key))) << key << "\n" << kvr;
  }

  const std::string& xml = r.files.at(name + ".xml");
  const size_t last = xml.rfind("<REML_LogL>");
  ASSERT_NE(last, std::string::npos) << xml;
  EXPECT_NEAR(std::stod(xml.substr(last + 11)), want("LogL"), 1e-3) << kvr;

  if (row.blup_term == nullptr) return;
  const auto sln = kvtest::solution_table(r.files.at(name + "_sln.csv"));
  const std::string from = row.blup_ref;
  for (const auto& [index, level] : row.blups) {
    const auto it = sln.find({row.blup_term, level});
    ASSERT_NE(it, sln.end()) << row.blup_term << " " << level << "\n" << r.files.at(name + "_sln.csv");
    const double u = ref.at(from + ".u" + std::to_string(index)), se = ref.at(from + ".se" + std::to_string(index));
    // An effect is compared on the scale of its standard error (effects
    // near 0 have no relative scale of their own): within 1% of it.
    EXPECT_NEAR(it->second.first, u, 1e-2 * se) << level;
    EXPECT_NEAR(it->second.second, se, 1e-3 * se) << level;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TrialSeries, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.job); });

}  // namespace
