// PREDICT and TP lines of a job, run through the built program: the
// statements are parsed into the prediction request while the job is set
// up, the .pvs file gets its heading and the parser's warnings, and the fit
// runs as it does without them.  The prediction tables themselves are not
// in this build: the run says so and fails at its end.
#include <gtest/gtest.h>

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
  EXPECT_TRUE(contains(kvr, "PREDICT is not in this build")) << kvr;
  // Without the prediction tables the run cannot give what it was asked:
  // it fails once the fit is reported.
  EXPECT_NE(r.status, 0) << r.out;
  // The TP line was read: no warning of the level-list reader.
  EXPECT_FALSE(contains(kvr, "Max is 20")) << kvr;
}

}  // namespace
