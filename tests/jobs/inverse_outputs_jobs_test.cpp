// The outputs of the inverse coefficient matrix and of the last iteration in
// a real fit: the rail example (examples/rail.kv, one random term of six
// rails with three records each) run with !CINV and !SCORE.
//
// Expected values by dense algebra in the test at the variance ratio g the
// program lists in .sco for its last iteration, the residual variance s2e
// profiled (the fit itself is compared with R in fits_jobs_test.cpp):
//   .cii   the rail block of C^-1 on the absolute scale,
//          C = W'W / s2e + I / s2r (W = [1 Z]);
//   .yht   Hat = w_i' C^-1 w_i, the inverse times the residual scale;
//   .sco   the REML score of the ratio g at g, the residual variance
//          profiled: -1/2 tr(P dV) + 1/2 y'P dV P y with dV = s2 ZZ';
//   .aim   the average information 1/2 y'P dVi P dVj P y of (g, s2).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/refmodel.h"

namespace {

using kvref::Mat;

// The numbers of each line of a text after its first `skip` lines.
std::vector<std::vector<double>> rows_of(const std::string& text, int skip) {
  std::vector<std::vector<double>> out;
  int n = 0;
  for (const std::string& line : kvtest::lines_of(text)) {
    if (n++ < skip) continue;
    std::istringstream in(line);
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

struct RailRun {
  kvtest::JobFolder job;
  kvtest::RunResult r;
  Mat y, z;  // 18 responses, the rail incidence (18 x 6)
  RailRun() {
    job.copy_from("examples");
    std::istringstream in(job.read("rail.kv"));
    std::string text;
    for (std::string line; std::getline(in, line);) {
      if (line.find("rail.dat") == 0) line += " !CINV !SCORE";
      text += line + "\n";
    }
    job.write("rail.kv", text);
    r = job.run({"-XW500", "rail"});
    const auto data = rows_of(job.read("rail.dat"), 1);
    y = Mat(int(data.size()), 1);
    z = Mat(int(data.size()), 6);
    for (size_t i = 0; i < data.size(); ++i) {
      y(int(i) + 1, 1) = data[i].at(1);
      z(int(i) + 1, int(data[i].at(0))) = 1.0;
    }
  }
};

// The REML quantities at the variance ratio g with the residual variance
// profiled (y'P1y / (n - 1), P1 of V1 = g ZZ' + I and the mean).
struct Profiled {
  Mat zz, v1, p;  // ZZ', V1, P = P1 / s2
  double s2 = 0.0;
  Profiled(const RailRun& run, double g) {
    const int n = run.y.rows;
    zz = run.z * kvref::transpose(run.z);
    v1 = kvref::scaled(zz, g) + Mat::identity(n);
    const Mat vi = kvref::inverse_spd(v1);
    const Mat x(n, 1, 1.0);
    const Mat vx = vi * x;
    const Mat xvx = kvref::transpose(x) * vx;
    const Mat p1 = vi - kvref::scaled(vx * kvref::transpose(vx), 1.0 / xvx(1, 1));
    s2 = (kvref::transpose(run.y) * p1 * run.y)(1, 1) / (n - 1);
    p = kvref::scaled(p1, 1.0 / s2);
  }
};

// The variance ratio of the last iteration as .sco lists it.
double listed_ratio(const RailRun& run) {
  const auto sco = rows_of(run.r.files.at("rail.sco"), 1);
  return sco.empty() ? NAN : sco[0].at(1);
}

bool near(double got, double want, double rel) { return std::fabs(got - want) <= rel * std::fabs(want); }

TEST(InverseOutputsJobs, CiiAndHatEqualTheDenseInverse) {
  RailRun run;
  ASSERT_EQ(run.r.status, 0) << run.r.out;
  ASSERT_TRUE(run.r.has("rail.sco"));
  const double g = listed_ratio(run);
  const double s2e = Profiled(run, g).s2, s2r = g * s2e;
  const int n = run.y.rows;
  Mat w(n, 7);
  for (int i = 1; i <= n; ++i) {
    w(i, 1) = 1.0;
    for (int j = 1; j <= 6; ++j) w(i, j + 1) = run.z(i, j);
  }
  Mat c = kvref::scaled(kvref::transpose(w) * w, 1.0 / s2e);
  for (int j = 2; j <= 7; ++j) c(j, j) += 1.0 / s2r;
  const Mat ci = kvref::inverse_spd(c);
  // .cii: the stored elements of the six rail equations (the sparse part:
  // rails meet only through the mean, so their diagonal), numbered from 1;
  // the ratio is listed to six digits.
  ASSERT_TRUE(run.r.has("rail.cii"));
  const auto cii = rows_of(run.r.files.at("rail.cii"), 0);
  std::vector<int> diagonal;
  for (const auto& e : cii) {
    const int i = int(e.at(0)), j = int(e.at(1));
    ASSERT_TRUE(i >= 1 && i <= 6 && j >= 1 && j <= i) << i << " " << j;
    EXPECT_TRUE(near(e.at(2), ci(i + 1, j + 1), 2e-5)) << i << " " << j << " " << e.at(2);
    if (i == j) diagonal.push_back(i);
  }
  EXPECT_EQ(diagonal, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_NE(run.r.files.at("rail.kvr").find(" Equations 1 to 6 in the .cii file pertain to Rail"),
            std::string::npos);
  // .yht: Hat = w_i' C^-1 w_i, four digits written.
  ASSERT_TRUE(run.r.has("rail.yht"));
  const auto yht = rows_of(run.r.files.at("rail.yht"), 1);
  ASSERT_EQ(int(yht.size()), n);
  for (int i = 1; i <= n; ++i) {
    double h = 0.0;
    for (int a = 1; a <= 7; ++a)
      for (int b = 1; b <= 7; ++b) h += w(i, a) * ci(a, b) * w(i, b);
    EXPECT_TRUE(near(yht[size_t(i - 1)].at(3), h, 2e-4)) << i << " " << yht[size_t(i - 1)].at(3) << " " << h;
  }
}

TEST(InverseOutputsJobs, ScoresAndAverageInformationAtTheListedRatio) {
  RailRun run;
  ASSERT_EQ(run.r.status, 0) << run.r.out;
  // .sco: the ratio (type 2) and the residual scale (type 1).
  ASSERT_TRUE(run.r.has("rail.sco"));
  const auto sco = rows_of(run.r.files.at("rail.sco"), 1);
  ASSERT_EQ(sco.size(), 2u);
  EXPECT_EQ(sco[0].at(2), 2.0);
  EXPECT_EQ(sco[1].at(2), 1.0);
  EXPECT_EQ(sco[1].at(1), 1.0);
  const double g = sco[0].at(1);
  const Profiled at(run, g);
  const Mat &p = at.p, &zz = at.zz, &v1 = at.v1;
  const double s2 = at.s2;
  const Mat dg = kvref::scaled(zz, s2), ds = v1;  // dV/dg, dV/ds2
  const Mat py = p * run.y;
  const auto quad = [&](const Mat& a, const Mat& b) {
    return 0.5 * (kvref::transpose(py) * a * p * b * py)(1, 1);
  };
  const double score = -0.5 * kvref::trace(p * dg) + 0.5 * (kvref::transpose(py) * dg * py)(1, 1);
  // g is listed to six digits: the score moves by about AI(g, g) times its
  // last unit.
  EXPECT_NEAR(sco[0].at(4), score, 1e-7) << score;
  EXPECT_NEAR(sco[1].at(4), 0.0, 1e-7);
  ASSERT_TRUE(run.r.has("rail.aim"));
  const auto aim = rows_of(run.r.files.at("rail.aim"), 0);
  ASSERT_EQ(aim.size(), 2u);
  ASSERT_EQ(aim[0].size(), 1u);
  ASSERT_EQ(aim[1].size(), 2u);
  EXPECT_TRUE(near(aim[0][0], quad(dg, dg), 1e-4)) << quad(dg, dg);
  EXPECT_TRUE(near(aim[1][0], quad(ds, dg), 1e-4)) << quad(ds, dg);
  EXPECT_TRUE(near(aim[1][1], quad(ds, ds), 1e-4)) << quad(ds, ds);
}

}  // namespace
