// A marker-file line of a job: the built program parses it, reads the file,
// says what it read, forms the genomic relationship matrix and lists it
// among the relationship matrices; a model without a term that uses it
// fits, with marker effects switched off.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(MarkerJobs, GrrLineIsParsedReadAndTheGrmListed) {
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
  EXPECT_TRUE(contains(kvr, " GRM  Identifier      Rows    Type      LogDet  GroupsDF\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "   1  geno.grr ani       4       9 ")) << kvr;
  EXPECT_TRUE(contains(kvr, " Notice: No model term uses the marker GRM: marker effects are not formed.\n")) << kvr;
  // The histogram of the marker means goes to the residual file: five means
  // from 0 to 4/3 in 201 bins, three bins to a column.
  ASSERT_TRUE(r.has("trial.res"));
  const std::string res = r.files.at("trial.res");
  EXPECT_TRUE(contains(res, "\n Histogram of Marker Means: MaxFreq 2, Range   0.0000      1.3333    \n")) << res;
  EXPECT_FALSE(contains(kvr, "not printed")) << kvr;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
