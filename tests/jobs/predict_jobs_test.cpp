// PREDICT and TP lines of a job, run through the built program: the
// statements are parsed into the prediction request while the job is set
// up, the .pvs file gets its heading and the parser's warnings, and the fit
// runs as it does without them; the usable statement gets its table.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(PredictJobs, StatementsAreParsedAndTheFitRunsOn) {
  JobFolder job;
  job.copy_from("tests/jobs/predict_lines");
  const auto r = job.run({"trial"});
  ASSERT_TRUE(r.has("trial.pvs")) << r.out;
  const std::string pvs = r.files.at("trial.pvs");
  const std::string head = " Effort to rise from four types of stool, nine subjects (De ";
  EXPECT_EQ(pvs.substr(0, head.size()), head) << pvs;
  EXPECT_TRUE(contains(pvs, "\n" + std::string(60, ' ') + "trial\n\n"
                                                          " Ecode is E for Estimable, * for Not Estimable\n\n"))
      << pvs;
  EXPECT_TRUE(contains(pvs, " Unrecognised QUALIFIER !FOO        AT CHARACTER  26 of PREDICT statement\n")) << pvs;
  EXPECT_TRUE(contains(pvs, " Warning: Skipping predict ")) << pvs;
  // The fit is the one the job gives without its PREDICT lines.
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, "   7 LogL= -31.1594")) << kvr;
  // The skipped statement gets no table; the other does, and the run ends
  // normally.
  EXPECT_TRUE(contains(pvs, " ---- ---- ---- ---- ---- ----    1  ---- ----")) << pvs;
  EXPECT_FALSE(contains(pvs, " ---- ---- ---- ---- ---- ----    2  ---- ----")) << pvs;
  EXPECT_TRUE(contains(pvs, "\n Type            Predicted_Value Standard_Error Ecode\n")) << pvs;
  EXPECT_FALSE(contains(pvs, "erroneous")) << pvs;
  EXPECT_EQ(r.status, 0) << r.out;
  // The TP line was read: no warning of the level-list reader.
  EXPECT_FALSE(contains(kvr, "Max is 20")) << kvr;
}

// PREDICT A !TDIFF in a model with fixed terms only: the table takes the
// denominator df of A's Wald F test (the residual df, 9) and prints the
// critical values for its three means there.  Means, standard errors and
// differences are hand-worked, the critical values R's (reference.txt).
TEST(PredictJobs, FixedTermsOnlyGiveCriticalValuesAtTheResidualDf) {
  JobFolder job;
  job.copy_from("tests/jobs/predict_fixed");
  const auto r = job.run({"trial"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("trial.pvs")) << r.out;
  const std::string pvs = r.files.at("trial.pvs");
  const std::string kvr = r.files.at("trial.kvr");
  // The Wald table gives A 9 denominator df; the table names them.
  const size_t at = pvs.find(" Predicted values with t statistics\n");
  ASSERT_NE(at, std::string::npos) << pvs;
  const std::string t = pvs.substr(at);
  EXPECT_TRUE(contains(t, "\n      9.0 denominator degrees of freedom for A\n")) << t;
  EXPECT_FALSE(contains(t, "not available")) << t;
  // Each line: 5%, 1% and 0.1% values to two decimals, R's within half a
  // unit of the last digit (plus the search tolerance of the Bonferroni
  // values and the table interpolation of Tukey's).
  const struct {
    const char* head;
    double want[3];
  } lines[] = {{" Two sided Tukey critical values: 5% ", {2.7920, 3.8382, 5.4928}},
               {" Two sided Bonferroni values:     5% ", {2.9333, 3.9542, 5.6022}}};
  for (const auto& l : lines) {
    const size_t k = t.find(std::string("\n") + l.head);
    ASSERT_NE(k, std::string::npos) << l.head << "\n" << t;
    const std::string line = t.substr(k + 1, t.find('\n', k + 1) - k - 1);
    const size_t cut[3] = {std::string(l.head).size(), line.find(", 1% ") + 5, line.find(" and 0.1% ") + 10};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(std::stod(line.substr(cut[i], 5)), l.want[i], 0.0051) << line;
  }
  // The t rows: (m_i - m_j) / 0.4 below each mean.
  const double means[3] = {10.45, 12.25, 9.2};
  std::istringstream rows(t.substr(t.find("\n      \n") + 8));
  for (int i = 0; i < 3; ++i) {
    std::string row;
    std::getline(rows, row);
    std::istringstream in(row);
    double v = 0;
    in >> v;
    EXPECT_NEAR(v, means[i], 5e-4) << row;
    for (int j = 0; j < i; ++j) {
      double tv = 0;
      ASSERT_TRUE(in >> tv) << row;
      EXPECT_NEAR(tv, (means[i] - means[j]) / 0.4, 0.0051) << row;
    }
  }
  // The predictions themselves: each mean with SE sqrt(0.32 / 4).
  for (const char* row : {"a ", "b ", "c "}) {
    const size_t p = pvs.find(std::string("\n ") + row);
    ASSERT_NE(p, std::string::npos) << row << pvs;
    std::istringstream in(pvs.substr(p + 3));
    double v = 0, se = 0;
    in >> v >> se;
    EXPECT_NEAR(v, means[row[0] - 'a'], 5e-4) << row;
    EXPECT_NEAR(se, std::sqrt(0.32 / 4), 5e-4) << row;
  }
  // The Wald row of A: 2 and 9 df, F = (18.80667 / 2) / 0.32 = 29.385.
  bool wald_row = false;
  for (size_t p = kvr.find("\n   1 A "); p != std::string::npos; p = kvr.find("\n   1 A ", p + 1)) {
    std::istringstream in(kvr.substr(p + 8, kvr.find('\n', p + 1) - p - 8));
    double numdf = 0, dendf = 0, f = 0;
    if (in >> numdf >> dendf >> f && numdf == 2) {
      wald_row = true;
      EXPECT_EQ(dendf, 9.0);
      EXPECT_NEAR(f, 29.385, 0.0051);
    }
  }
  EXPECT_TRUE(wald_row) << kvr;
}

}  // namespace
