// Constraint lines of a job run through the built program: a !VCC line that
// holds the variance of one random term at half that of another is taken by
// the constraint reader, which lists the constraint on the .res file, and
// the set-up runs whole to the hand-over to the analysis; a line naming a
// parameter that does not exist stops the job at the closing error count.
// A VCM line puts three variances on two underlying values read from its
// file.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The analysis writes its thread line first: the job reached the analysis.
constexpr const char* kReachedAnalysis = " processor threads. *\n";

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

TEST(ConstraintJobs, VcmLineSetsUpWhole) {
  JobFolder job;
  job.copy_from("tests/jobs/vcm_line");
  const auto r = job.run({"trial"});
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_FALSE(contains(kvr, "VCM line")) << kvr;
  // The job reaches the fit (the AI matrix of the three linked variances is
  // singular at the first iteration, which ends the estimation).
  EXPECT_TRUE(contains(kvr, "Iteration aborted because of singularities in AI matrix")) << kvr;
  // The block, plot and block.plot variances (2, 3, 4) on B = [1 0; 0 1;
  // 1 1], and the fit F = B (B'B)^-1 = [2 -1; -1 2; 1 1] / 3.
  ASSERT_TRUE(r.has("trial.res"));
  const std::string res = r.files.at("trial.res");
  EXPECT_TRUE(contains(res, "Gamma Constraint model matrix")) << res;
  EXPECT_TRUE(contains(res, "    0.666667   -0.333333   -0.333333    0.666667    0.333333    0.333333")) << res;
}

}  // namespace
