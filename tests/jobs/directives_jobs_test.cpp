// Directive lines among the field definitions, run through the built
// program: a merge of two data files and the GTDATA transformation, each
// followed by the job's fields and the file it wrote as the data file.
#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The analysis writes its thread line first: the job reached the analysis.
constexpr const char* kModelStandIn = " processor threads.";

TEST(DirectiveJobs, MergeWritesTheDataFileTheJobReads) {
  JobFolder job;
  job.copy_from("tests/jobs/merge_join");
  const auto r = job.run({"trial"});
  ASSERT_TRUE(r.has("c.csv")) << r.out;
  EXPECT_EQ(r.files.at("c.csv"), "id,x,y\n1,4.5,10\n2,5.0,20\n3,6.5,30\n");
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " MERGE a.csv !KEY id !WITH b.csv !KEY id !TO c.csv\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "         3 records read from file 2\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "         3 lines written to new file\n")) << kvr;
  // The job goes on to fit its model.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(kvr, kModelStandIn)) << kvr;
}

TEST(DirectiveJobs, AFailedMergeEndsTheJob) {
  JobFolder job;
  job.copy_from("tests/jobs/merge_join");
  std::filesystem::remove(job.path() / "b.csv");
  const auto r = job.run({"trial"});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(r.has("c.csv"));
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " Error: Unable to open file b.csv\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "Failed to merge data files: no new file written")) << kvr;
  EXPECT_FALSE(contains(kvr, kModelStandIn)) << kvr;
}

TEST(DirectiveJobs, GtdataWritesTheEigenFilesAndTheTemplate) {
  JobFolder job;
  job.copy_from("tests/jobs/gtdata_grm");
  const auto r = job.run({"trial"});
  for (const char* f : {"G.bgrm", "G_D.bgrm", "G_U.bgrm", "d_I2FV-_G.bin", "d_I2FV-_G.kv"})
    EXPECT_TRUE(r.has(f)) << f;
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " Kavrel template written to d_I2FV-_G.kv\n")) << kvr;
  EXPECT_TRUE(contains(r.files.at("d_I2FV-_G.kv"), " tF2 !G 4\n"));
  // The directive's qualifiers are taken off the job line.
  EXPECT_FALSE(contains(kvr, "Unrecognised qualifier")) << kvr;
  // The six records cannot estimate the model the template fits: the
  // estimation stops for singularities in the AI matrix, and that fails the
  // run after the directive's files are written.
  EXPECT_TRUE(contains(kvr, "Iteration aborted because of singularities in AI matrix")) << kvr;
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(contains(kvr, kModelStandIn)) << kvr;
}

TEST(DirectiveJobs, GtdataAfterAFieldIsSkipped) {
  JobFolder job;
  job.copy_from("tests/jobs/gtdata_grm");
  job.write("trial.kv",
            "!WORKSPACE 0.5\nA misplaced directive\n ID\nGTDATA G d.csv !SKIP 1 I2FV-\n tmu\nd.csv !SKIP 1\n"
            "tmu ~ mu\n");
  const auto r = job.run({"trial"});
  EXPECT_FALSE(r.has("G_U.bgrm"));
  const std::string all = r.out + r.files.at("trial.kvr");
  EXPECT_TRUE(contains(all, "Place GTDATA <GRM> <data_file> <pattern> line after TITLE line")) << all;
  // The job goes on and fits the mean.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), "LogL Converged"));
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), kModelStandIn));
}

}  // namespace
