// TABULATE tables, the regression screen and the display of a fitted
// unstructured matrix, run through the built program.
//
// tests/jobs/tabulate_pen: the penicillin yields of Box, Hunter and Hunter
// (1978, Statistics for Experimenters), five blends by four treatments, with
// made-up columns for weights, a filter and the decimals rule.
// tests/jobs/us_orthodont: the Orthodont distances (Potthoff and Roy 1964)
// with an unstructured residual matrix over the four ages.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::lines_of;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The tables of a .tab file: the lines under each heading, by order.
std::vector<std::vector<std::string>> tables(const std::string& tab) {
  std::vector<std::vector<std::string>> out;
  const std::vector<std::string> l = lines_of(tab);
  for (size_t i = 0; i < l.size(); ++i) {
    if (!contains(l[i], "Simple tabulation of ")) continue;
    out.emplace_back();
    for (size_t k = i + 2; k < l.size() && !l[k].empty(); ++k) out.back().push_back(l[k]);
  }
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  return w;
}

// Penicillin yields by blend (rows) and treatment A-D (columns).
const double kYield[5][4] = {{89, 88, 97, 94}, {84, 77, 92, 79}, {81, 87, 87, 85}, {87, 92, 89, 84}, {79, 81, 80, 88}};

class TabulateJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    job_ = new JobFolder;
    job_->copy_from("tests/jobs/tabulate_pen");
    result_ = new kvtest::RunResult(job_->run({"pen"}));
    tab_ = tables(result_->files["pen.tab"]);
  }
  static void TearDownTestSuite() {
    delete result_;
    delete job_;
  }
  static JobFolder* job_;
  static kvtest::RunResult* result_;
  static std::vector<std::vector<std::string>> tab_;
};
JobFolder* TabulateJob::job_ = nullptr;
kvtest::RunResult* TabulateJob::result_ = nullptr;
std::vector<std::vector<std::string>> TabulateJob::tab_;

// The statements of pen.kv that give tables, in order.
enum Table { kDense, kSparse1, kSparse2, kByTreat, kFilter, kHalf, kHalfPr, kFraction, kSmall, kMid, kLast };

TEST_F(TabulateJob, EveryReadableStatementGivesItsTables) {
  ASSERT_EQ(tab_.size(), static_cast<size_t>(kLast) + 1) << result_->files["pen.tab"];
  // The faulty statements are reported and the job goes on to its fit.
  const std::string kvr = result_->files["pen.kvr"];
  EXPECT_TRUE(contains(kvr, " Notice: TABULATE yield ~ blend treat blend treat blend treat blend\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "!STATS !SUM !FILTER c !SELECT v !WT v]   1   7\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " Notice: TABULATE blend.treat ~ treat\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "Warning: Covariate yield is excluded from TABULATE yield ~ treat yield")) << kvr;
  EXPECT_FALSE(contains(kvr, "not successfully parsed")) << kvr;
  EXPECT_TRUE(contains(kvr, "LINE  REGRESSION")) << kvr;
  // The parameter table is written beside .tab, each whole.
  EXPECT_TRUE(result_->has("pen.tsv"));
  EXPECT_TRUE(contains(result_->files["pen.tab"], " Penicillin yields of five blends by four treatment"));
}

TEST_F(TabulateJob, DenseCellsRunBlendByTreatmentWithTheirValues) {
  ASSERT_GT(tab_.size(), static_cast<size_t>(kSparse2));
  const auto& t = tab_[kDense];
  ASSERT_EQ(t.size(), 21u);
  EXPECT_EQ(words(t[0]), (std::vector<std::string>{"blend", "treat", "Mean", "StandDevn", "Minimum", "Maximum", "Count"}));
  for (int b = 0; b < 5; ++b)
    for (int k = 0; k < 4; ++k) {
      const auto w = words(t[static_cast<size_t>(1 + 4 * b + k)]);
      ASSERT_EQ(w.size(), 7u);
      EXPECT_EQ(w[0], std::to_string(b + 1));
      EXPECT_EQ(w[1], std::string(1, static_cast<char>('A' + k)));
      EXPECT_DOUBLE_EQ(std::stod(w[2]), kYield[b][k]);
      EXPECT_EQ(w[3], "0.00");  // one record of unit weight
      EXPECT_EQ(w[6], "1");
    }
  // Two responses need more accumulators than records: the sparse cells
  // give the same lines.
  EXPECT_EQ(tab_[kSparse1], t);
  EXPECT_EQ(tab_[kSparse2], t);
}

TEST_F(TabulateJob, StatisticsEqualADirectAggregation) {
  ASSERT_GT(tab_.size(), static_cast<size_t>(kFilter));
  const auto& t = tab_[kByTreat];
  ASSERT_EQ(t.size(), 5u);
  for (int k = 0; k < 4; ++k) {
    double sum = 0, lo = 1e9, hi = -1e9;
    for (int b = 0; b < 5; ++b) {
      sum += kYield[b][k];
      lo = std::min(lo, kYield[b][k]);
      hi = std::max(hi, kYield[b][k]);
    }
    const double mean = sum / 5;
    double ss = 0;
    for (int b = 0; b < 5; ++b) ss += (kYield[b][k] - mean) * (kYield[b][k] - mean);
    const auto w = words(t[static_cast<size_t>(k + 1)]);
    ASSERT_EQ(w.size(), 6u);
    // Means 84 to 89: a tenth of the range is 0.5, four decimals.
    EXPECT_EQ(w[1].substr(w[1].find('.')).size(), 5u) << w[1];
    EXPECT_NEAR(std::stod(w[1]), mean, 5e-5);
    EXPECT_NEAR(std::stod(w[2]), std::sqrt(ss / 4), 5e-5);
    EXPECT_NEAR(std::stod(w[3]), lo, 5e-5);
    EXPECT_NEAR(std::stod(w[4]), hi, 5e-5);
    EXPECT_EQ(w[5], "5");
  }
  // !FILTER without !SELECT: the records whose filter value is 0 (blends
  // 2 and 4).
  const auto& f = tab_[kFilter];
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(words(f[1]), (std::vector<std::string>{"2", "83.0000"}));
  EXPECT_EQ(words(f[2]), (std::vector<std::string>{"4", "88.0000"}));
}

TEST_F(TabulateJob, WeightsPrintRuleAndFractionalWeights) {
  ASSERT_GT(tab_.size(), static_cast<size_t>(kFraction));
  // Blend 1 treatment A has weight 0.5: left out unless !PR.
  EXPECT_EQ(tab_[kHalf].size(), 20u);
  EXPECT_EQ(words(tab_[kHalf][1])[1], "B");
  ASSERT_EQ(tab_[kHalfPr].size(), 21u);
  EXPECT_EQ(words(tab_[kHalfPr][1]), (std::vector<std::string>{"1", "A", "89.00"}));
  // Five records of weight 0.2: W = 1 leaves no degrees of freedom for the
  // standard deviation.
  for (size_t k = 1; k <= 4; ++k) {
    const auto w = words(tab_[kFraction][k]);
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[2], "NA");
    EXPECT_EQ(w[5], "1");
  }
}

TEST_F(TabulateJob, DecimalsFollowTheSpreadOfTheMeans) {
  ASSERT_GT(tab_.size(), static_cast<size_t>(kMid));
  // Means 1.00 to 1.05: seven decimals whatever !DEC says; the next
  // response of the statement has lost !DEC: 100.00 to 100.05 give four.
  EXPECT_EQ(words(tab_[kSmall][4]), (std::vector<std::string>{"D", "1.0500000"}));
  EXPECT_EQ(words(tab_[kMid][4]), (std::vector<std::string>{"D", "100.0500"}));
  // The covariate is left out of the last table.
  EXPECT_EQ(words(tab_[kLast][1]), (std::vector<std::string>{"A", "84.0000"}));
}

// The regression screen of the same job: the three dense terms give seven
// models; the full model's residual mean square is the randomised-block
// error mean square, 226/12.
TEST_F(TabulateJob, RegressionScreenListsEverySubset) {
  const std::vector<std::string> l = lines_of(result_->files["pen.kvr"]);
  size_t h = 0;
  while (h < l.size() && !contains(l[h], "LINE  REGRESSION")) ++h;
  ASSERT_LT(h + 2, l.size());
  std::vector<std::vector<std::string>> rows;
  for (size_t k = h + 2; k < l.size() && rows.size() < 7; ++k)
    if (!contains(l[k], "*****")) rows.push_back(words(l[k]));
  ASSERT_EQ(rows.size(), 7u);
  for (size_t k = 0; k < 7; ++k) EXPECT_EQ(rows[k][0], std::to_string(k + 1));
  const auto& full = rows[4];
  EXPECT_EQ(full[1], "8");
  EXPECT_EQ(full[3], "12");
  std::string ms = full[4];
  ms[ms.find('D')] = 'E';
  EXPECT_NEAR(std::stod(ms), 226.0 / 12.0, 1e-5);
}

// R's REML fit of the orthodont model with an unstructured residual over the
// ages within subject (nlme 3.1, R 4.2):
//   d <- read.table("orth.dat", header = TRUE); d$agef <- factor(d$agef)
//   m <- gls(distance ~ Sex + agef, d, correlation = corSymm(form = ~ as.integer(agef) | Subject),
//            weights = varIdent(form = ~ 1 | agef), method = "REML")
//   getVarCov(m)
//   5.374135 2.788814 3.844333 2.624297 / 4.212753 2.883288 3.171813 / 6.428459 4.302444 / 5.375149
constexpr double kOrthR[4][4] = {{5.374135, 2.788814, 3.844333, 2.624297},
                                 {2.788814, 4.212753, 2.883288, 3.171813},
                                 {3.844333, 2.883288, 6.428459, 4.302444},
                                 {2.624297, 3.171813, 4.302444, 5.375149}};

// The printed US residual matrix of a listing: covariances on and below the
// diagonal, correlations above it.
std::vector<std::vector<double>> us_residual_matrix(const std::string& kvr) {
  const std::vector<std::string> l = lines_of(kvr);
  size_t h = 0;
  while (h < l.size() && !contains(l[h], " Covariance/Variance/Correlation Matrix US Residual")) ++h;
  std::vector<std::vector<double>> m;
  for (size_t i = h + 1; i < l.size() && i <= h + 4; ++i) {
    std::vector<double> row;
    for (const auto& w : words(l[i])) row.push_back(std::stod(w));
    m.push_back(row);
  }
  return m;
}

void expect_orth_covariances(const std::string& kvr) {
  const auto m = us_residual_matrix(kvr);
  ASSERT_EQ(m.size(), 4u) << kvr;
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(m[i].size(), 4u) << kvr;
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j <= i; ++j) EXPECT_NEAR(m[i][j], kOrthR[i][j], 2e-3 * kOrthR[i][i]) << i << "," << j;
}

// The variance-parameter rows of a listing, as printed.
std::vector<std::string> vc_rows(const std::string& kvr) {
  std::vector<std::string> rows;
  for (const auto& line : lines_of(kvr))
    if (contains(line, " US_V ") || contains(line, " US_C ")) rows.push_back(line);
  return rows;
}

// The fitted unstructured residual: covariances on and below the diagonal,
// correlations above it, and the eigenvalues in .res add up to its trace.
// The fit must end converged with R's covariances.  The residual lines give
// sizes but no key fields, so the records are taken in file order (the
// listing says so) and a run on other orders fits another model.
TEST(UsDisplayJob, CovariancesCorrelationsAndEigenvalues) {
  JobFolder job;
  job.copy_from("tests/jobs/us_orthodont");
  job.order_dependent("the residual lines name no key fields, so the records are taken as sorted, in file order");
  const auto r = job.run({"orth"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("orth.kvr")) << r.out;
  const std::string& kvr = r.files.at("orth.kvr");
  ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  ASSERT_FALSE(contains(kvr, "singularities in AI matrix")) << kvr;
  EXPECT_TRUE(contains(kvr, "     108 analysis records assumed pre-sorted    4 within 27")) << kvr;
  expect_orth_covariances(kvr);
  const auto m = us_residual_matrix(kvr);
  ASSERT_EQ(m.size(), 4u);
  double trace = 0;
  for (size_t i = 0; i < 4; ++i) {
    trace += m[i][i];
    for (size_t j = i + 1; j < 4; ++j) EXPECT_NEAR(m[i][j], m[j][i] / std::sqrt(m[i][i] * m[j][j]), 2e-3);
  }
  const std::string res = r.files.at("orth.res");
  const size_t e = res.find(" Eigen values");
  ASSERT_NE(e, std::string::npos) << res;
  EXPECT_TRUE(contains(res, " Eigen Analysis of US matrix for Residual"));
  const auto w = words(res.substr(e, res.find('\n', e) - e));
  ASSERT_EQ(w.size(), 6u);
  double sum = 0;
  for (size_t k = 2; k < 6; ++k) sum += std::stod(w[k]);
  EXPECT_NEAR(sum, trace, 5e-3);
}

// With the key fields named on the residual lines (Subject, then agef) the
// records are sorted into that order: the job on shuffled.dat, the records of
// orth.dat in another order, fits R's covariances and prints the same
// variance rows as the job on the records in order; the checks of every run
// then compare its .yht line by line with the records and run it once more
// on a third order.
TEST(UsDisplayJob, KeyFieldsSortShuffledRecords) {
  JobFolder job;
  job.copy_from("tests/jobs/us_orthodont");
  const auto sorted = job.run_unchecked({"orth"});
  ASSERT_EQ(sorted.status, 0) << sorted.out;
  const auto r = job.run({"keyed"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("keyed.kvr")) << r.out;
  const std::string& kvr = r.files.at("keyed.kvr");
  ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_FALSE(contains(kvr, "assumed pre-sorted")) << kvr;
  expect_orth_covariances(kvr);
  const auto rows = vc_rows(kvr);
  EXPECT_EQ(rows.size(), 10u) << kvr;
  EXPECT_EQ(rows, vc_rows(sorted.files.at("orth.kvr")));
  // Record 6 of shuffled.dat is M03 at age 8, distance 23.
  ASSERT_TRUE(r.has("keyed.yht"));
  const auto yht = lines_of(r.files.at("keyed.yht"));
  ASSERT_GT(yht.size(), 6u);
  const auto w = words(yht[6]);
  ASSERT_EQ(w.size(), 4u) << yht[6];
  EXPECT_EQ(w[0], "6");
  EXPECT_NEAR(std::stod(w[1]) + std::stod(w[2]), 23.0, 2e-3);
}

}  // namespace
