// Constraint lines of a job run through the built program: a !VCC line that
// holds the variance of one random term at half that of another is taken by
// the constraint reader, which lists the constraint on the .res file, and
// the set-up runs whole to the hand-over to the analysis; a line naming a
// parameter that does not exist stops the job at the closing error count.
// A VCM line puts three variances on two underlying values read from its
// file, and the fit follows the restraint of the modelled values; a VCM
// line tying two variances to one value fits them as one.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The analysis writes its thread line first: the job reached the analysis.
constexpr const char* kReachedAnalysis = " processor threads.";

TEST(ConstraintJobs, VccLineSetsUpWhole) {
  JobFolder job;
  job.copy_from("tests/jobs/vcc_line");
  const auto r = job.run({"trial"});
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " For setting !VCC constraints, use the variance parameter numbers\n")) << kvr;
  // mu, 3 blocks and 4 plots.
  EXPECT_TRUE(contains(kvr, " Forming        8 equations:     1 dense.\n")) << kvr;
  EXPECT_FALSE(contains(kvr, "Error setting constraints")) << kvr;
  EXPECT_FALSE(contains(kvr, "Failed to process !VCC constraint lines")) << kvr;
  // Parameters 2 and 3 are the block and plot variances, both starting at
  // 0.1 (the value shown is the one before the link).
  ASSERT_TRUE(r.has("trial.res"));
  EXPECT_TRUE(contains(r.files.at("trial.res"), " Parameter Constraint:    2    1.0000    0.1000   3    0.5000    0.1000"))
      << r.files.at("trial.res");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  // Block and plot end at their bound, which leaves the residual variance
  // alone: its REML estimate is the sample variance s2 of the 12 yields,
  // the inverse AI gives it the variance 2 s2^2 / 11 (the last value of the
  // .vvp), and Sigma/SE = sqrt(11 / 2) = 2.35.  Before the mend the row read
  // the first, empty row of the matrix and printed 0.00 "?".
  std::vector<double> y;
  std::istringstream dat(job.read("trial.dat"));
  std::string head;
  std::getline(dat, head);
  for (double b, p, v; dat >> b >> p >> v;) y.push_back(v);
  ASSERT_EQ(y.size(), 12u);
  double mean = 0.0, ss = 0.0;
  for (const double v : y) mean += v / 12.0;
  for (const double v : y) ss += (v - mean) * (v - mean);
  const double s2 = ss / 11.0;
  EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), s2, 1e-6) << kvr;
  const std::string vvp = r.files.at("trial.vvp");
  EXPECT_NEAR(std::stod(vvp.substr(vvp.find_last_of(' ', vvp.find_last_not_of(" \n")) + 1)), 2.0 * s2 * s2 / 11.0, 1e-7)
      << vvp;
  EXPECT_TRUE(contains(kvr, " block                   IDV_V    3   0.00000       0.00000       0.00   0 B\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " plot                    IDV_V    4   0.00000       0.00000       0.00   0 B\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " Residual                SCA_V   12   1.00000      0.230606       2.35   0 P\n")) << kvr;
}

TEST(ConstraintJobs, VccLineNamingNoParameterStopsTheJob) {
  JobFolder job;
  job.copy_from("tests/jobs/vcc_line");
  std::string kv = job.read("trial.kv");
  kv.replace(kv.find("2 3 * 0.5"), 9, "2 9");
  job.write("trial.kv", kv);
  const auto r = job.run({"trial"});
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, "   9 is invalid as the number of a variance parameter to be constrained.")) << kvr;
  EXPECT_TRUE(contains(kvr, "Failed to process !VCC constraint lines")) << kvr;
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(kvr, " Fault: [44] Variance structure does not match data")) << kvr;
  EXPECT_FALSE(contains(kvr, kReachedAnalysis)) << kvr;
}

// The gamma of a variance component line of the listing ("name IDV_V size
// gamma sigma ..."), or -1 when there is none.
double component_gamma(const std::string& kvr, const std::string& name) {
  std::istringstream in(kvr);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string n, kind;
    int size = 0;
    double gamma = 0.0;
    if (w >> n >> kind >> size >> gamma && n == name && kind == "IDV_V") return gamma;
  }
  return -1.0;
}

// The iteration lines of a listing: (LogL, restrained count) per iteration.
std::vector<std::pair<double, int>> iteration_lines(const std::string& kvr) {
  std::vector<std::pair<double, int>> out;
  std::istringstream in(kvr);
  std::string l;
  while (std::getline(in, l)) {
    const size_t at = l.find(" LogL="), colon = l.find(" df  :"), tail = l.find(" components restrained");
    if (at == std::string::npos || colon == std::string::npos || tail == std::string::npos) continue;
    out.emplace_back(std::stod(l.substr(at + 6)), std::stoi(l.substr(colon + 6, tail - colon - 6)));
  }
  return out;
}

// Block, plot and block.plot variances on two values: block.plot = block +
// plot.  The REML optimum under theta >= 0 has block 0 and plot 0.04145
// (LogL 1.33335; R, tests/jobs/vcm_line/reference.txt), but the modelled
// values are never held at a bound one by one: every iteration the joint
// step takes both below zero (the block score pulls plot down with it) and
// the restraint halves each, so both reach 1/15 / 2^9 together and the LogL
// settles at 1.3255 with the three components restrained.  Each LogL is R's
// at the halved values.
TEST(ConstraintJobs, VcmLineHalvesBothValuesUntilTheLogLSettles) {
  JobFolder job;
  job.copy_from("tests/jobs/vcm_line");
  const auto r = job.run({"trial"});
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_TRUE(contains(kvr, "Warning: Some VCM constrained parameters restrained to parameter space")) << kvr;
  const std::vector<double> reml = {1.147414578, 1.230534038, 1.276682619, 1.301034260, 1.313546860,
                                    1.319889595, 1.323082855, 1.324684993, 1.325487444};
  const auto lines = iteration_lines(kvr);
  ASSERT_EQ(lines.size(), reml.size()) << kvr;
  for (size_t k = 0; k < lines.size(); ++k) {
    EXPECT_NEAR(lines[k].first, reml[k], 1e-5) << "iteration " << k + 1;
    EXPECT_EQ(lines[k].second, 3) << "iteration " << k + 1;
  }
  EXPECT_LT(lines.back().first, 1.33334764 - 0.005);
  // The values after the ninth halving, the model kept.
  const double t = 1.0 / 15.0 / 512.0;
  EXPECT_NEAR(component_gamma(kvr, "block"), t, 1e-5 * t) << kvr;
  EXPECT_NEAR(component_gamma(kvr, "plot"), t, 1e-5 * t) << kvr;
  EXPECT_NEAR(component_gamma(kvr, "block.plot"), 2 * t, 1e-5 * t) << kvr;
  // The block, plot and block.plot variances (2, 3, 4) on B = [1 0; 0 1;
  // 1 1], and the fit F = B (B'B)^-1 = [2 -1; -1 2; 1 1] / 3.
  ASSERT_TRUE(r.has("trial.res"));
  const std::string res = r.files.at("trial.res");
  EXPECT_TRUE(contains(res, "Gamma Constraint model matrix")) << res;
  EXPECT_TRUE(contains(res, "    0.666667   -0.333333   -0.333333    0.666667    0.333333    0.333333")) << res;
}

// Block and plot variances tied by a VCM model of one column (1, 1), which
// the reader turns into one relationship group: the fit is the one-term
// model whose design joins both factors.  Its REML
// estimate, from a dense profiled search in R (tests/jobs/vcm_tied/
// reference.txt): gamma 0.60440293, residual 0.74968603; the two terms
// fitted apart give 0.8144 and 0.3453.
TEST(ConstraintJobs, VcmTiedTermsFitAsOneJoinedTerm) {
  JobFolder job;
  job.copy_from("tests/jobs/vcm_tied");
  const auto r = job.run({"trial"});
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  const double gamma = 0.60440293;
  EXPECT_NEAR(component_gamma(kvr, "block"), gamma, 1e-5 * gamma) << kvr;
  EXPECT_NEAR(component_gamma(kvr, "plot"), gamma, 1e-5 * gamma) << kvr;
  // The REML log-likelihood at the estimate, in the same form: -22.1825701.
  EXPECT_TRUE(contains(kvr, "LogL= -22.1826 ")) << kvr;
}

}  // namespace
