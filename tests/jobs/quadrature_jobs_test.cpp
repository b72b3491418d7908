// GLMMs by Gauss-Hermite quadrature through the built program: the cbpp
// example (examples/cbpp_quad.kv, classic published table, source named in
// the job) against the fixed-node quadrature likelihood maximised in R
// (tests/jobs/cbpp_quad/reference.txt records the R commands); the grouse
// example converging; and the runs that quadrature refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

// The comma-form solutions: (term, level) -> effect.
std::map<std::pair<std::string, std::string>, double> solutions(const std::string& csv) {
  std::map<std::pair<std::string, std::string>, double> out;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string cell; std::getline(ls, cell, ',');) f.push_back(cell);
    if (f.size() >= 3) out[{trim(f[0]), trim(f[1])}] = std::stod(f[2]);
  }
  return out;
}

// Runs an example with its data-file line extended by `extra`.
RunResult run_example(JobFolder& job, const std::string& name, const std::string& data, const std::string& extra) {
  job.copy_from("examples");
  std::istringstream in(job.read(name + ".kv"));
  std::string line, text;
  while (std::getline(in, line)) {
    if (line.find(data) == 0) line += " " + extra;
    text += line + "\n";
  }
  job.write(name + ".kv", text);
  return job.run({"-XW500", name});
}

// The fixed effects and the standard deviation of the herd effect (the
// coefficient of Z) equal the maximum of the fixed-node quadrature
// likelihood; the pass reports its rule.
TEST(QuadratureJobs, CbppMatchesTheFixedNodeLikelihoodMaximum) {
  const auto ref = kvtest::reference_values("cbpp_quad");
  JobFolder job;
  const RunResult r = run_example(job, "cbpp_quad", "cbpp.dat", "!SLN 2");
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("cbpp_quad.kvr")) << r.out;
  const std::string kvr = r.files.at("cbpp_quad.kvr");
  EXPECT_NE(kvr.find(" Using   10 point Quadrature"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;
  ASSERT_TRUE(r.has("cbpp_quad_sln.csv")) << kvr;
  const auto sln = solutions(r.files.at("cbpp_quad_sln.csv"));
  const double mu = sln.at({"mu", "1"}), p1 = sln.at({"period", "1"});
  // The program's intercept carries period 1, R's is period 1's level.
  EXPECT_NEAR(mu + p1, ref.at("coef (Intercept)"), 2e-5);
  for (const char* p : {"2", "3", "4"})
    EXPECT_NEAR(sln.at({"period", p}) - p1, ref.at(std::string("coef period") + p), 2e-5) << p;
  EXPECT_NEAR(std::abs(sln.at({"Z", "1"})), ref.at("sd herd"), 2e-5);
}

// A grouping factor declared without its level count: the pseudo-records
// of the groups get their own key space (counted from the largest level
// code read), so the fit is the one with the count declared, to the digit.
TEST(QuadratureJobs, GroupingFactorWithoutItsLevelCountFitsTheSame) {
  JobFolder declared, counted;
  const RunResult a = run_example(declared, "cbpp_quad", "cbpp.dat", "!SLN 2");
  counted.copy_from("examples");
  std::string text = counted.read("cbpp_quad.kv");
  const size_t at = text.find(" herd !I 15\n");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 12, " herd !I\n");
  const size_t data = text.find("cbpp.dat !SKIP 1");
  ASSERT_NE(data, std::string::npos);
  text.insert(text.find('\n', data), " !SLN 2");
  counted.write("cbpp_quad.kv", text);
  const RunResult b = counted.run({"-XW500", "cbpp_quad"});
  EXPECT_EQ(b.status, 0) << b.out;
  ASSERT_TRUE(a.has("cbpp_quad_sln.csv") && b.has("cbpp_quad_sln.csv")) << b.out;
  EXPECT_EQ(solutions(b.files.at("cbpp_quad_sln.csv")), solutions(a.files.at("cbpp_quad_sln.csv")));
}

// The red grouse tick counts (Poisson, 118 broods): the pass runs and the
// fit converges.  Fixed nodes give a local maximum well away from the
// adaptive estimates here, so only the course of the run is checked.
TEST(QuadratureJobs, GrouseTicksConverge) {
  JobFolder job;
  const RunResult r = run_example(job, "grouse", "grouse.dat", "");
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("grouse.kvr")) << r.out;
  const std::string kvr = r.files.at("grouse.kvr");
  EXPECT_NE(kvr.find(" Using   10 point Quadrature"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;
}

// Records not grouped by the factor, and a family the quadrature cannot
// integrate: the run ends with the text, the error report and a non-zero
// exit.
TEST(QuadratureJobs, RefusedRunsEndWithTheirTexts) {
  struct Refused {
    const char* name;
    std::string job, data;
    const char* text;
  };
  const std::string fields = "t\n g !I 2\n y\n x\n Z !=1\nq.dat !SKIP 1\n";
  const Refused cases[] = {
      {"grouping values 1 1 2 2 1", fields + "y !POISSON !QUAD 1 ~ mu x Z\n",
       "g y x\n1 3 0.5\n1 2 0.1\n2 5 0.7\n2 1 0.2\n1 4 0.3\n", "Quadrature grouping factor invalid"},
      {"gamma response", fields + "y !GAMMA !QUAD 1 ~ mu x Z\n", "g y x\n1 3 0.5\n1 2 0.1\n2 5 0.7\n2 1 0.2\n",
       "Gamma Quadrature not enabled"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    job.write("q.kv", c.job);
    job.write("q.dat", c.data);
    const RunResult r = job.run({"-XW500", "q"});
    EXPECT_NE(r.status, 0) << r.out;
    ASSERT_TRUE(r.has("q.kvr")) << r.out;
    const std::string kvr = r.files.at("q.kvr");
    EXPECT_NE(kvr.find(c.text), std::string::npos) << kvr;
    EXPECT_FALSE(r.has("q.sln")) << "a failed run leaves no solutions file";
  }
}

}  // namespace
