// A marker-file line of a job: the built program parses it, reads the file
// and says what it read; the genomic relationship matrix is formed by a later
// step that this build does not have, so the job then ends with its text.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(MarkerJobs, GrrLineIsParsedAndReadBeforeTheGrmStep) {
  kvtest::JobFolder job;
  job.copy_from("tests/jobs/markers_grr");
  const auto r = job.run({"trial"});
  ASSERT_TRUE(r.has("trial.kvr"));
  const std::string kvr = r.files.at("trial.kvr");
  EXPECT_TRUE(contains(kvr, " Parsing: geno.grr animal")) << kvr;
  EXPECT_TRUE(contains(kvr, "Class names for factor \"animal\" are initialized from the .grr file.\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "           5 Marker/Regressor labels found: 101 ... 105\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " Marker data [0/1/2] for 4 genotypes and 5 markers read from geno.grr\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "           1 missing Regressor values (  5.0%) replaced by column average!\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "Genomic relationship matrices are not available in this build\n")) << kvr;
  // The histogram of the marker means goes to the residual file: five means
  // from 0 to 4/3 in 201 bins, three bins to a column.
  ASSERT_TRUE(r.has("trial.res"));
  const std::string res = r.files.at("trial.res");
  EXPECT_TRUE(contains(res, "\n Histogram of Marker Means: MaxFreq 2, Range   0.0000      1.3333    \n")) << res;
  EXPECT_FALSE(contains(kvr, "not printed")) << kvr;
  EXPECT_NE(r.status, 0);
}

}  // namespace
