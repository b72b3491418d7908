// Prediction tables of the ergoStool job run through the built program with
// the XML report: the .pvs layout, the values and standard errors against
// those computed once with R (tests/jobs/predict_ergostool/reference.txt),
// the overall SED and the SED matrix, and the XML report.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/tukey.h"
#include "predict_tables.h"
#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::lines_of;
using predtab::contains;

// R: L %*% fixef(m) and sqrt(diag(V)) of reference.txt.
const std::vector<double> kValues = {8.55555555556, 12.44444444444, 10.77777777778, 9.22222222222};
const double kSE = 0.576012262051;
const double kSED = 0.518683834951;

TEST(PredictErgostool, TablesMatchRAndTheXmlIsWellFormed) {
  kvtest::RunResult r;
  std::string pvs;
  ASSERT_NO_FATAL_FAILURE(predtab::run_with_xml("tests/jobs/predict_ergostool", r, pvs));
  const auto lines = lines_of(pvs);
  // Heading and opening notes.
  EXPECT_TRUE(contains(pvs, " Ecode is E for Estimable, * for Not Estimable\n")) << pvs;
  EXPECT_TRUE(contains(pvs, " The predictions are obtained by averaging across the hypertable\n")) << pvs;
  // Per statement: separator with its number, the response, heading, four rows.
  for (int k = 1; k <= 2; ++k) {
    const std::string sep = " ---- ---- ---- ---- ---- ----    " + std::to_string(k) + "  ---- ----";
    size_t at = 0;
    while (at < lines.size() && lines[at].rfind(sep, 0) != 0) ++at;
    ASSERT_LT(at, lines.size()) << "statement " << k << "\n" << pvs;
    EXPECT_EQ(lines[at + 1], " Predicted values of effort") << pvs;
    size_t h = at;
    while (h < lines.size() && lines[h].find("Predicted_Value Standard_Error Ecode") == std::string::npos) ++h;
    ASSERT_LT(h + 4, lines.size()) << pvs;
    for (int i = 0; i < 4; ++i) {
      const std::string& l = lines[h + 1 + static_cast<size_t>(i)];
      ASSERT_GE(l.size(), 33u) << l;
      const size_t n = l.size();
      EXPECT_EQ(l.substr(n - 2), " E") << l;
      EXPECT_NEAR(std::stod(l.substr(n - 32, 15)), kValues[i], 5e-5) << l;
      EXPECT_NEAR(std::stod(l.substr(n - 17, 15)), kSE, 5e-5) << l;
    }
    if (k == 1) {
      const std::string& s = lines[h + 5];
      ASSERT_EQ(s.rfind(" SED: Overall Standard Error of Difference", 0), 0u) << pvs;
      EXPECT_NEAR(std::stod(s.substr(43)), kSED, 5e-5) << s;
    }
  }
  // Statement 2: the SED matrix and its summary.
  EXPECT_TRUE(contains(pvs, " Predicted values with SED(PV)")) << pvs;
  // Row i of the matrix: the value, then the SED to each earlier row.
  {
    size_t at = pvs.find(" Predicted values with SED(PV)\n");
    ASSERT_NE(at, std::string::npos);
    predtab::expect_lower_rows(pvs.substr(pvs.find('\n', at) + 1), kValues, 5e-5, [](int, int) { return kSED; },
                               5e-6);
  }
  size_t m = pvs.find(" SED: Standard Error of Difference: Min");
  ASSERT_NE(m, std::string::npos) << pvs;
  std::istringstream sum(pvs.substr(m + 40));
  double mn = 0, mean = 0, mx = 0;
  std::string w;
  sum >> mn >> w >> mean >> w >> mx;
  EXPECT_NEAR(mn, kSED, 5e-5);
  EXPECT_NEAR(mean, kSED, 5e-5);
  EXPECT_NEAR(mx, kSED, 5e-5);
  // The XML report: the same numbers, well-formed.
  ASSERT_TRUE(r.has("trial.xml")) << r.out;
  const std::string xml = r.files.at("trial.xml");
  EXPECT_TRUE(contains(xml, "<PredictTable>")) << xml;
  EXPECT_TRUE(contains(xml, "<Prow>")) << xml;
  // The eight rows of the two tables, in order.
  std::vector<double> values, ses;
  for (size_t at = xml.find("<PredValue>"); at != std::string::npos; at = xml.find("<PredValue>", at + 1))
    values.push_back(std::stod(xml.substr(at + 11)));
  for (size_t at = xml.find("<StndErr>"); at != std::string::npos; at = xml.find("<StndErr>", at + 1))
    ses.push_back(std::stod(xml.substr(at + 9)));
  ASSERT_EQ(values.size(), 8u) << xml;
  ASSERT_EQ(ses.size(), 8u) << xml;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(values[i], kValues[i % 4], 5e-5);
    EXPECT_NEAR(ses[i], kSE, 5e-5);
  }
  const size_t sed = xml.find("<SED>");
  ASSERT_NE(sed, std::string::npos) << xml;
  EXPECT_NEAR(std::stod(xml.substr(sed + 5)), kSED, 5e-5);
  predtab::expect_well_formed(xml);
}

// The t statistics of PREDICT Type !TDIFF: with the denominator df of the
// Wald tests (!DDF 1) the table names Type's df and prints the critical
// values for the four means at them; with none formed (!DDF -1), it says
// that none are available.  The df and the Bonferroni values are R's (reference.txt); the
// Tukey values are the stored table's for 4 means and 24 df.
TEST(PredictErgostool, TStatisticsUseTheDenominatorDfOfTheWaldTests) {
  for (const bool ddf : {true, false}) {
    SCOPED_TRACE(ddf ? "!DDF 1" : "!DDF -1");
    JobFolder job;
    job.copy_from("tests/jobs/predict_ergostool");
    ASSERT_NO_FATAL_FAILURE(predtab::edit(job, "trial.kv", "ergostool.dat !SKIP 1",
                                          ddf ? "ergostool.dat !SKIP 1 !DDF 1" : "ergostool.dat !SKIP 1 !DDF -1"));
    ASSERT_NO_FATAL_FAILURE(predtab::edit(job, "trial.kv", "predict Type !SED", "predict Type !SED !TDIFF"));
    const auto r = job.run({"trial"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(r.has("trial.pvs")) << r.out;
    const std::string pvs = r.files.at("trial.pvs");
    const size_t at = pvs.find(" Predicted values with t statistics\n");
    ASSERT_NE(at, std::string::npos) << pvs;
    const std::string t = pvs.substr(at);
    const auto three = [](const char* head, float (*fn)(int32_t, int32_t, float)) {
      return std::string(head) + kv::ffmt::F(fn(1, 4, 24.0f), 5, 2) + ", 1% " + kv::ffmt::F(fn(2, 4, 24.0f), 5, 2) +
             " and 0.1% " + kv::ffmt::F(fn(3, 4, 24.0f), 5, 2) + ".";
    };
    if (ddf) {
      EXPECT_TRUE(contains(t, "\n      24.0 denominator degrees of freedom for Type\n")) << t;
      EXPECT_TRUE(contains(t, "\n" + three(" Two sided Tukey critical values: 5% ", &tukey) + "\n")) << t;
      // Each value is R's at its own level: the upper 5%, 1% and 0.1% points
      // of the studentized range of 4 means at 24 df over sqrt(2)
      // (reference.txt); the table is linear in df between 20 and 30 df,
      // which lifts the values by up to 0.035 at 0.1%.
      const std::string head = " Two sided Tukey critical values: 5% ";
      const size_t tk = t.find(head);
      ASSERT_NE(tk, std::string::npos) << t;
      const std::string line = t.substr(tk, t.find('\n', tk) - tk);
      const double want[3] = {2.758609, 3.469635, 4.411015};
      const size_t cut[3] = {head.size(), line.find(", 1% ") + 5, line.find(" and 0.1% ") + 10};
      for (int l = 0; l < 3; ++l) EXPECT_NEAR(std::stod(line.substr(cut[l], 5)), want[l], 0.04) << line;
      EXPECT_TRUE(contains(t, "\n Two sided Bonferroni values:     5%  2.88, 1%  3.54 and 0.1%  4.45.\n")) << t;
      EXPECT_FALSE(contains(t, "not available")) << t;
    } else {
      EXPECT_TRUE(contains(t, "\n Critical values for testing these values are not available because\n")) << t;
      EXPECT_FALSE(contains(t, "denominator degrees of freedom for")) << t;
    }
    // The rows: the value, then t to every earlier row.
    predtab::expect_lower_rows(
        t.substr(t.find("\n      \n") + 8), kValues, 5e-3,
        [](int i, int j) { return (kValues[size_t(i)] - kValues[size_t(j)]) / kSED; }, 5e-3);
  }
}

// The model-term lines of a statement with a !USE list: the terms it names
// and the fixed terms at the default code are included; the random Subject
// at the default code, which the prediction ignores, is not announced as
// included.
TEST(PredictErgostool, DefaultRandomTermIsNotAnnouncedAsIncluded) {
  JobFolder job;
  job.copy_from("tests/jobs/predict_ergostool");
  ASSERT_NO_FATAL_FAILURE(predtab::edit(job, "trial.kv", "predict Type\n", "predict Type !USE Type\n"));
  const auto r = job.run({"trial"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string pvs = r.files.at("trial.pvs");
  EXPECT_TRUE(contains(pvs, "\n The ignored set: Subject\n")) << pvs;
  EXPECT_TRUE(contains(pvs, "\n  Model term  Type               is included in this prediction\n")) << pvs;
  EXPECT_TRUE(contains(pvs, "\n  Model term  mu                 is included in this prediction\n")) << pvs;
  for (const std::string& l : lines_of(pvs)) EXPECT_FALSE(contains(l, "Subject") && contains(l, "is included")) << l;
}

}  // namespace
