// Imputation passes through the built program: the Rail example (classic
// published table, source named in examples/rail.kv) with the rail effects
// as the second submodel, so that its equations are sparse: every round
// draws a deviation for each of them (`.bui`), and the run ends as an
// imputation run.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

TEST(ImputationJobs, SparseEquationsDrawDeviationsEveryRound) {
  JobFolder job;
  job.copy_from("examples");
  job.write("r.kv", "Rail by imputation\n Rail *\n travel\nrail.dat !SKIP 1 !IMPUTE 11 !MAXIT 30\n"
                    "travel ~ mu !SM 2 !r Rail\n");
  const RunResult r = job.run({"-XW500", "r"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("r.kvr")) << r.out;
  const std::string kvr = r.files.at("r.kvr");
  EXPECT_NE(kvr.find("Forming        7 equations:     1 dense."), std::string::npos) << kvr;
  EXPECT_NE(kvr.find("RBG run finished"), std::string::npos) << kvr;
  ASSERT_TRUE(r.has("r.bui")) << r.out;
  // Iteration, equation, deviation: the six rail equations (3 to 8) in
  // each of the 30 rounds, none zero.
  std::map<int, int> rounds_of;
  std::istringstream in(r.files.at("r.bui"));
  int it = 0, e = 0;
  double dev = 0.0;
  while (in >> it >> e >> dev) {
    EXPECT_NE(dev, 0.0);
    ++rounds_of[e];
  }
  ASSERT_EQ(rounds_of.size(), 6u) << r.files.at("r.bui");
  for (const auto& [eq, n] : rounds_of) {
    EXPECT_GE(eq, 3);
    EXPECT_LE(eq, 8);
    EXPECT_EQ(n, 30) << "equation " << eq;
  }
}

}  // namespace
