// A marker-file line of a job: the built program parses it, reads the file,
// says what it read, forms the genomic relationship matrix and lists it
// among the relationship matrices; a model without a term that uses it
// fits, with marker effects switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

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

// A genotype term fitted with the marker GRM (simulated data, 30 genotypes
// and 40 markers): the variance components are R's restricted-likelihood
// maximum, and every marker's effect and standard error in the .mef file
// are those of the equivalent marker model solved densely at those
// estimates (tests/jobs/markers_fit/reference.txt holds the R commands).
TEST(MarkerJobs, GenomicBlupGivesTheMarkerModelsEffectsAndStandardErrors) {
  kvtest::JobFolder job;
  job.copy_from("tests/jobs/markers_fit");
  const auto r = job.run({"trial"});
  ASSERT_TRUE(r.has("trial.kvr"));
  const std::string kvr = r.files.at("trial.kvr");
  const auto ref = kvtest::reference_values("markers_fit");
  EXPECT_NEAR(kvtest::component_of(kvr, "grm(id)"), ref.at("sigma grm"), 2e-3 * ref.at("sigma grm")) << kvr;
  EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), ref.at("sigma residual"), 2e-3 * ref.at("sigma residual"));
  EXPECT_FALSE(contains(kvr, "written as 0")) << kvr;
  ASSERT_TRUE(r.has("trial.mef")) << kvr;
  const auto lines = kvtest::lines_of(r.files.at("trial.mef"));
  ASSERT_EQ(lines.size(), 41u);
  // The fit stops within about 5e-4 of R's variance ratio, which moves the
  // small effects by that much of the largest one.
  double largest = 0;
  for (const auto& [key, value] : ref)
    if (key.rfind("effect ", 0) == 0) largest = std::max(largest, std::fabs(value));
  for (size_t k = 1; k < lines.size(); ++k) {
    std::istringstream in(lines[k]);
    std::string label;
    double effect = 0, se = 0, weight = 0;
    in >> label >> effect >> se >> weight;
    ASSERT_TRUE(in) << lines[k];
    const double ea = ref.at("effect " + label), sa = ref.at("se " + label);
    EXPECT_NEAR(effect, ea, 2e-3 * largest) << label;
    EXPECT_NEAR(se, sa, 2e-3 * sa) << label;
  }
  EXPECT_EQ(r.status, 0);
}


// A marker file the reader can only partly use goes on, as the reader's
// rules say, but the screen and the listing say what was not used as
// written: a label line naming fewer markers than the lines hold (the last
// value of every line is dropped), and values between the genotype codes.
TEST(MarkerJobs, PartlyUsableMarkerFileIsWarnedOnTheScreen) {
  const struct {
    const char* name;
    const char* grr;
    const char* qualifier;
    std::vector<std::string> messages;
  } cases[] = {
      {"four labels for five values", "ID 101 102 103 104\nA1 0 1 2 1 0\nA2 2 NA 1 1 0\nA3 1 1 0 2 2\nA4 0 2 1 1 1\n",
       " !SMO 2",
       {" Warning: geno.grr: 4 genotype records hold more values than the 4 marker labels of its label line (first "
        "at line 2).",
        "          The values beyond marker 4 are not used; give every marker a label, or the count of markers."}},
      {"1.5 in 2-bit storage", "ID 101 102 103 104 105\nA1 0 1 2 1 0\nA2 2 NA 1 1 0\nA3 1 1.5 0 2 2\nA4 0 2 1 1 1\n",
       " !SMO 2",
       {" Warning: geno.grr: 1 marker values lie between the genotype codes 0, 1, 2 (first 1.5, marker 2 at line 4).",
        "          They are rounded to the nearest genotype code."}},
      {"1.5 in the default storage",
       "ID 101 102 103 104 105\nA1 0 1 2 1 0\nA2 2 NA 1 1 0\nA3 1 1.5 0 2 2\nA4 0 2 1 1 1\n", "",
       {" Warning: geno.grr: 1 marker values lie between the genotype codes 0, 1, 2 (first 1.5, marker 2 at line 4).",
        "          They are used as dosages, on steps of 1/200 of the range."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::JobFolder job;
    job.copy_from("tests/jobs/markers_grr");
    job.write("geno.grr", c.grr);
    std::string kv = job.read("trial.kv");
    kv.replace(kv.find(" !SMO 2"), 7, c.qualifier);
    job.write("trial.kv", kv);
    const auto r = job.run({"trial"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(r.has("trial.kvr"));
    for (const std::string& m : c.messages) {
      EXPECT_TRUE(contains(r.out, m + "\n")) << m << "\n" << r.out;
      EXPECT_TRUE(contains(r.files.at("trial.kvr"), m + "\n")) << m << "\n" << r.files.at("trial.kvr");
    }
  }
}

}  // namespace
