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
  EXPECT_FALSE(contains(kvr, " processor threads."));
  EXPECT_FALSE(contains(r.out, " processor threads."));
}

TEST(FieldJobs, SkippedColumnsAndALabelFileRunToTheEnd) {
  JobFolder job;
  job.copy_from("tests/jobs/field_labels");
  const auto r = job.run({"trial"});
  // The fields are read and the model fitted.
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("trial.kvr"));
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " * Data fields 2:3 skipped\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " 3 level names read from varieties.txt: V1...    \n")) << kvr;
  EXPECT_TRUE(contains(kvr, " processor threads.")) << kvr;
}

TEST(FieldJobs, TransformationsAreReadWithTheFields) {
  JobFolder job;
  job.write("trial.dat", "1 2.5\n2 3.5\n");
  // Read: a drop by a value written after the D gives the drop notice; an
  // operand that is a missing-value token is warned about and ignored.
  job.write("trial.kv", "Transformed fields\n plot\n yield !* 2 !D0 !+ *\n logy !=yield !^ 0\ntrial.dat\n"
                        "yield ~ mu\n");
  auto r = job.run({"trial"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " Warning: Invalid argument. [!+ *] ignored on line: ")) << kvr;
  EXPECT_TRUE(contains(kvr, " Notice: Use !D * to discard ONLY records containing a missing value.\n"
                            "         Use !Dv c to discard records containing c but retain those with missing "
                            "values.\n"))
      << kvr;
  EXPECT_TRUE(contains(kvr, " processor threads.")) << kvr;

  // A field operand that names no field ends the job.
  job.write("trial.kv", "Transformed fields\n plot\n yield !* nosuch\ntrial.dat\nyield ~ mu\n");
  r = job.run({"trial"});
  EXPECT_NE(r.status, 0);
  kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " The variable/factor name argument [nosuch] is not recognised as already defined.\n"))
      << kvr;
  EXPECT_FALSE(contains(kvr, "Reading the linear model")) << kvr;
}

}  // namespace
