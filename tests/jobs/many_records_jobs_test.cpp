// Jobs with many records and few equations: the iteration's work block must
// hold the assembly's scratch, which grows with the records, not only with
// the equations (3,000 records and three equations once ended with
// "Insufficient workspace" whatever the workspace given).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

// The comma-form solution of term `term`, level 1.
double solution(const std::string& csv, const std::string& term) {
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string cell; std::getline(ls, cell, ',');) {
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      f.push_back(cell);
    }
    if (f.size() >= 3 && f[0] == term && f[1] == "1") return std::stod(f[2]);
  }
  return NAN;
}

// A straight-line regression on 3,000 records: the solutions are the least
// squares line, computed here in closed form.
TEST(ManyRecordsJobs, RegressionOnThousandsOfRecordsFits) {
  const int n = 3000;
  std::ostringstream dat;
  dat << "x y\n";
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    const double x = (i % 97) / 10.0, y = 1.0 + 0.5 * x + ((i * 37) % 101 - 50) / 50.0;
    dat << x << ' ' << y << '\n';
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx), icpt = (sy - slope * sx) / n;
  JobFolder job;
  job.write("m.dat", dat.str());
  job.write("m.kv", "Straight line\n x\n y\nm.dat !SKIP 1 !SLN 2\ny ~ mu x\n");
  const RunResult r = job.run({"-XW500", "m"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("m_sln.csv")) << r.out;
  const std::string sln = r.files.at("m_sln.csv");
  EXPECT_NEAR(solution(sln, "x"), slope, 1e-6 * std::abs(slope)) << sln;
  EXPECT_NEAR(solution(sln, "mu"), icpt, 1e-6 * std::abs(icpt)) << sln;
}

// Two random coefficients by quadrature: the theta term is a three-column
// field (`!G 3`) named last, so that it takes equations 2 to 4; its first
// two columns hold z1 = 1 and z2 = x, the third is rewritten by the pass.
// 1,000 records with 50 groups and 20 points per dimension (20,050 design
// rows with the groups' extra rows) fit to convergence.
TEST(ManyRecordsJobs, TwoRandomCoefficientsByQuadratureFit) {
  std::ostringstream dat;
  dat << "g x y z1 z2 z3\n";
  for (int g = 1; g <= 50; ++g)
    for (int r = 0; r < 20; ++r) {
      const double x = ((g * 7 + r * 13) % 19 - 9) / 10.0 + 0.05;
      const double eta = -0.3 + 0.5 * x + 0.6 * std::sin(g) + 0.3 * std::cos(3.0 * g) * x;
      const int y = ((g * 31 + r * 17) % 100) / 100.0 < 1.0 / (1.0 + std::exp(-eta)) ? 1 : 0;
      dat << g << ' ' << x << ' ' << y << " 1 " << x << " 1\n";
    }
  JobFolder job;
  job.write("q.dat", dat.str());
  job.write("q.kv",
            "Random intercept and slope\n g !I 50\n x\n y\n Z !G 3\nq.dat !SKIP 1 !MAXIT 40 !SLN 2\n"
            "y !BINOMIAL !QUAD 1 !ZCOL 2 !NQP 20 ~ mu x Z\n");
  const RunResult r = job.run({"-XW500", "q"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("q.kvr")) << r.out;
  const std::string kvr = r.files.at("q.kvr");
  EXPECT_NE(kvr.find(" Using   20 point Quadrature"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;
  ASSERT_TRUE(r.has("q_sln.csv")) << kvr;
  EXPECT_TRUE(std::isfinite(solution(r.files.at("q_sln.csv"), "Z"))) << r.files.at("q_sln.csv");
}

}  // namespace
