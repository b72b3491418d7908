// The residual scale through the built program, on the synthetic data of
// tests/jobs/residual_scale (make_data.R) against reference.R (its output is
// reference.txt):
//   a weighted normal analysis, y !WT w, estimates its residual variance, as
//   lme4 with weights and nlme with varFixed do;
//   a binomial GLMM holds the scale at 1 by default and after !DIS 1,
//   estimates it after a bare !DIS and holds it at 2 after !DIS 2, each
//   against REML on the working variate iterated to its fixed point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

// One row of the variance-component table: Gamma and Sigma (1X,A34,2G14.6)
// and the constraint letter that ends the row.
struct Component {
  double gamma = NAN, sigma = NAN;
  char code = '?';
};

Component component_row(const std::string& kvr, const std::string& label) {
  for (const std::string& line : kvtest::lines_of(kvr)) {
    if (line.size() < 63 || line.compare(1, label.size(), label) != 0 || line[1 + label.size()] != ' ') continue;
    return {std::stod(line.substr(35, 14)), std::stod(line.substr(49, 14)), line[line.find_last_not_of(' ')]};
  }
  return {};
}

// The LogL of the last XML Iteration record.
double last_logl(const std::string& xml) {
  const size_t p = xml.rfind("<REML_LogL>");
  return p == std::string::npos ? NAN : std::stod(xml.substr(p + 11));
}

// Runs job `name` of the folder, its response line given `qualifier` before
// the "~" and its data line the comma-form solutions (an output choice only).
RunResult run_job(JobFolder& job, const std::string& name, const std::string& qualifier) {
  job.copy_from("tests/jobs/residual_scale");
  std::istringstream in(job.read(name + ".kv"));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.find(name + ".csv") == 0) line += " !SLN 2";
    if (const size_t t = line.find(" ~ "); t != std::string::npos && !qualifier.empty())
      line.insert(t, " " + qualifier);
    text += line + "\n";
  }
  job.write(name + ".kv", text);
  return job.run({"-XW500", name});
}

void expect_rel(double value, double ref, double tol, const std::string& what) {
  EXPECT_NEAR(value, ref, tol * std::abs(ref)) << what;
}

// Weighted normal: var(e_i) = sigma^2 / w_i with sigma^2 a parameter (P).
// The fit stops one update after the last sigma^2 was formed (y'Py/df at the
// variance ratio before that update); the components are the updated ratio
// on the scale moved with it, 1.8e-4 from R when they took the older scale.
TEST(ResidualScaleJobs, WeightedNormalAnalysisEstimatesTheResidualVariance) {
  const auto ref = kvtest::reference_values("residual_scale");
  JobFolder job;
  const RunResult r = run_job(job, "wnorm", "");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kvr = job.read("wnorm.kvr");
  EXPECT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;

  const Component grp = component_row(kvr, "grp");
  const Component res = component_row(kvr, "Residual");
  EXPECT_EQ(res.code, 'P') << kvr;
  expect_rel(grp.gamma, ref.at("wnorm gamma"), 1e-4, "grp gamma");
  expect_rel(grp.sigma, ref.at("wnorm grp"), 1e-4, "grp");
  expect_rel(res.sigma, ref.at("wnorm residual"), 1e-4, "residual");
  EXPECT_NEAR(last_logl(job.read("wnorm.xml")), ref.at("wnorm LogL"), 1e-3);

  const auto sln = kvtest::solution_table(job.read("wnorm_sln.csv"));
  expect_rel(sln.at({"x", "1"}).first, ref.at("wnorm x"), 1e-4, "x");
  expect_rel(sln.at({"mu", "1"}).first, ref.at("wnorm mu"), 1e-4, "mu");
  expect_rel(sln.at({"x", "1"}).second, ref.at("wnorm se x"), 1e-4, "se x");
  expect_rel(sln.at({"mu", "1"}).second, ref.at("wnorm se mu"), 1e-4, "se mu");
}

// Binomial GLMM, the group variance on the scale of the working variate.
TEST(ResidualScaleJobs, BinomialScaleIsOneUnlessDisAsksOtherwise) {
  const auto ref = kvtest::reference_values("residual_scale");
  const struct {
    const char* qualifier;
    const char* key;  // reference.txt prefix
    char code;        // the residual scale: held (F) or estimated (U)
  } cases[] = {
      {"", "binom fixed", 'F'},
      {"!DIS 1", "binom fixed", 'F'},
      {"!DIS", "binom estimated", 'U'},
      {"!DIS 2", "binom held2", 'F'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qualifier);
    const std::string k = c.key;
    JobFolder job;
    const RunResult r = run_job(job, "binom", c.qualifier);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kvr = job.read("binom.kvr");
    EXPECT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;

    const Component res = component_row(kvr, "Residual");
    EXPECT_EQ(res.code, c.code) << kvr;
    expect_rel(res.sigma, ref.at(k + " residual"), 1e-4, "residual");
    expect_rel(component_row(kvr, "grp").sigma, ref.at(k + " grp"), 1e-4, "grp");
    EXPECT_NEAR(last_logl(job.read("binom.xml")), ref.at(k + " LogL"), 1e-3);

    // Effects as R's coefficients: mu + period 1, and the differences from period 1.
    const auto sln = kvtest::solution_table(job.read("binom_sln.csv"));
    const double p1 = sln.at({"period", "1"}).first;
    double scale = std::abs(ref.at(k + " mu"));
    for (int j = 2; j <= 4; ++j) scale = std::max(scale, std::abs(ref.at(k + " period" + std::to_string(j))));
    EXPECT_NEAR(sln.at({"mu", "1"}).first + p1, ref.at(k + " mu"), 1e-4 * scale);
    for (int j = 2; j <= 4; ++j) {
      const std::string level = std::to_string(j);
      EXPECT_NEAR(sln.at({"period", level}).first - p1, ref.at(k + " period" + level), 1e-4 * scale) << level;
    }
  }
}

}  // namespace
