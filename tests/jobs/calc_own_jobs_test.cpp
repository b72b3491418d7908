// The two services that run before every REML iteration, in real fits of
// the Rail data (Devore 2000; R package nlme):
//   !CALC weights recomputed from the fitted values in each iteration
//     (tests/jobs/calc_rail), against the fixed point of the same
//     reweighting in R's lmer;
//   an OWN variance structure whose matrices a program of the user writes
//     (tests/jobs/own_rail: a shell script writing G = theta K, K(i,j) =
//     rho^|i-j|), against a profiled REML search in R.
// The reference values and the R commands are in each folder's
// reference.txt.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::component_of;
using kvtest::JobFolder;
using kvtest::RunResult;

// The numbers of each line of a text after its first line.
std::vector<std::vector<double>> table_rows(const std::string& text) {
  std::vector<std::vector<double>> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> v;
    for (double x; ls >> x;) v.push_back(x);
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

// The LogL of the last iteration line ("  8 LogL= -45.4665 ...").
double last_logl(const std::string& kvr) {
  const size_t p = kvr.rfind(" LogL=");
  return p == std::string::npos ? NAN : std::stod(kvr.substr(p + 6));
}

TEST(CalcJobs, WeightsFromTheFittedValuesReachTheFixedPointOfR) {
  const auto ref = kvtest::reference_values("calc_rail");
  JobFolder job;
  job.copy_from("tests/jobs/calc_rail");
  const RunResult r = job.run({"-XW500", "calc"});
  ASSERT_EQ(r.status, 0) << r.out << job.read("calc.kvr");
  const std::string kvr = job.read("calc.kvr");
  // Components printed G14.6: six significant digits.
  EXPECT_NEAR(component_of(kvr, "Rail"), ref.at("variance Rail"), 1e-5 * ref.at("variance Rail")) << kvr;
  EXPECT_NEAR(component_of(kvr, "Residual"), ref.at("variance Residual"), 1e-5 * ref.at("variance Residual"))
      << kvr;

  // mu in .sln, printed with two decimals.
  const std::string sln = job.read("calc.sln");
  const size_t mu = sln.find("\n  mu ");
  ASSERT_NE(mu, std::string::npos) << sln;
  std::istringstream mrow(sln.substr(mu + 6));
  double level = 0.0, effect = NAN;
  mrow >> level >> effect;
  EXPECT_NEAR(effect, ref.at("fixef (Intercept)"), 0.005) << sln;
  const auto yht = table_rows(job.read("calc.yht"));
  ASSERT_EQ(yht.size(), 18u);
  // Every iteration after the first says the mean of the weights it set;
  // at convergence they are 1 / Yhat.
  double mean = 0.0;
  for (const auto& row : yht) mean += 1.0 / row.at(1) / 18.0;
  const std::string res = job.read("calc.res");
  const std::string key = " Notice: Average recalculated weight 1";
  size_t count = 0;
  for (size_t p = res.find(key); p != std::string::npos; p = res.find(key, p + 1)) ++count;
  const size_t last = res.rfind(key);
  ASSERT_NE(last, std::string::npos) << res;
  EXPECT_NEAR(std::stod(res.substr(last + key.size())), mean, 5e-5) << res;
  // One notice for each iteration from the second on.
  size_t iterations = 0;
  for (size_t p = kvr.find(" LogL="); p != std::string::npos; p = kvr.find(" LogL=", p + 1)) ++iterations;
  EXPECT_EQ(count, iterations - 1) << kvr;
}

TEST(CalcJobs, WeightsWithoutAWeightFieldFailTheJob) {
  // Without !WT the iteration never reads the weights: the job says so
  // and stops instead of fitting as if the definition were not there.
  JobFolder job;
  job.copy_from("tests/jobs/calc_rail");
  std::string text = job.read("calc.kv");
  const size_t p = text.find(" !WT w");
  ASSERT_NE(p, std::string::npos);
  text.erase(p, 6);
  job.write("calc.kv", text);
  const RunResult r = job.run({"-XW500", "calc"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(job.read("calc.kvr").find("!CALC sets weights but the response has no !WT weight field"),
            std::string::npos)
      << job.read("calc.kvr");
  EXPECT_FALSE(job.exists("calc.sln"));
  EXPECT_FALSE(job.exists("calc.yht"));
}

TEST(OwnJobs, UserProgramStructuresMatchProfiledReml) {
  const auto ref = kvtest::reference_values("own_rail");
  for (const char* rho : {"0", "0.5"}) {
    SCOPED_TRACE(rho);
    const std::string k = std::string("rho ") + rho + " ";
    JobFolder job;
    job.copy_from("tests/jobs/own_rail");
    job.write("rho", std::string(rho) + "\n");
    const RunResult r = job.run({"-XW500", "own"});
    ASSERT_EQ(r.status, 0) << r.out << job.read("own.kvr");
    const std::string kvr = job.read("own.kvr");
    EXPECT_NEAR(component_of(kvr, "Rail"), ref.at(k + "variance Rail"), 1e-5 * ref.at(k + "variance Rail"))
        << kvr;
    EXPECT_NEAR(component_of(kvr, "Residual"), ref.at(k + "variance Residual"),
                1e-5 * ref.at(k + "variance Residual"))
        << kvr;
    EXPECT_NEAR(last_logl(kvr), ref.at(k + "LogL"), 5e-5) << kvr;
    // The exchange files of the last iteration: control 1 gives the letter
    // B; the program read the order, the parameter count and the control
    // value, and wrote back the ratio it was given.
    ASSERT_TRUE(job.exists("ownB.own"));
    ASSERT_TRUE(job.exists("ownB.gdg"));
    EXPECT_EQ(job.read("ownB.own").substr(0, 16), "    6    1    1\n");
    const auto gdg = table_rows(job.read("ownB.gdg"));
    ASSERT_GE(gdg.size(), 2u);
    EXPECT_NEAR(gdg.at(0).at(0), ref.at(k + "ratio"), 1e-4 * ref.at(k + "ratio"));
  }
}

TEST(OwnJobs, AProgramThatCannotRunFailsTheJob) {
  const struct {
    const char* name;
    const char* program;  // written as ./prog.sh, "" for none
    const char* text;
  } cases[] = {
      {"missing", "", "could not be started"},
      {"exit status", "#!/bin/sh\nexit 3\n", "exit status 3"},
      {"no answer", "#!/bin/sh\nexit 0\n", "wrote no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    job.copy_from("tests/jobs/own_rail");
    std::string text = job.read("own.kv");
    const size_t p = text.find("./own.sh");
    ASSERT_NE(p, std::string::npos);
    text.replace(p, 8, "./prog.sh");
    job.write("own.kv", text);
    if (*c.program) {
      job.write("prog.sh", c.program);
      std::filesystem::permissions(job.path() / "prog.sh", std::filesystem::perms::owner_all);
    }
    const RunResult r = job.run({"-XW500", "own"});
    EXPECT_NE(r.status, 0);
    const std::string kvr = job.read("own.kvr");
    EXPECT_NE(kvr.find(c.text), std::string::npos) << kvr;
    EXPECT_NE(kvr.find("READING OWN structures"), std::string::npos) << kvr;
    EXPECT_FALSE(job.exists("own.sln"));
    EXPECT_FALSE(job.exists("own.yht"));
    EXPECT_FALSE(job.exists("own.vvp"));
  }
}

}  // namespace
