// The field definitions seen from outside: the built program run on jobs
// whose fields are refused, or skip data columns and take labels from a file.
#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(FieldJobs, FieldNameWithAPointEndsTheJob) {
  JobFolder job;
  job.copy_from("tests/jobs/field_refused");
  const auto r = job.run({"trial"});
  EXPECT_NE(r.status, 0);
  ASSERT_TRUE(r.has("trial.kvr"));
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " Invalid label for data field: 'a.b' contains a reserved character\n"
                            "           or may get confused with a previous label or reserved word\n"
                            " Error: Failed to recognise a data file!\n"))
      << kvr;
  EXPECT_TRUE(contains(kvr, " Fault: [1] Error parsing a.b\n")) << kvr;
  EXPECT_FALSE(contains(kvr, "No analysis"));
  EXPECT_FALSE(contains(r.out, "No analysis"));
}

TEST(FieldJobs, SkippedColumnsAndALabelFileRunToTheEnd) {
  JobFolder job;
  job.copy_from("tests/jobs/field_labels");
  const auto r = job.run({"trial"});
  // The fields are read; the job then ends where this build ends every job.
  EXPECT_EQ(r.status, 1) << r.out;
  ASSERT_TRUE(r.has("trial.kvr"));
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " * Data fields 2:3 skipped\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " 3 level names read from varieties.txt: V1...    \n")) << kvr;
  EXPECT_TRUE(contains(kvr, " Fault: [0] Reading the linear model is not available in this build\n")) << kvr;
}

}  // namespace
