// PREDICT and TP lines of a job, run through the built program: the
// statements are parsed into the prediction request while the job is set
// up, the .pvs file gets its heading and the parser's warnings, and the fit
// runs as it does without them; the usable statement gets its table.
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

}  // namespace
