// The spatial residual diagnostics of a field trial run through the built
// program with H and !DIS 15: an AR1 x AR1 residual over the 10 rows by 8
// columns of a complete block of the Nebraska wheat variety trial (Stroup,
// Baenziger and Mulitze 1994, Crop Science 34: 62-66; data set Wheat2 of
// the R package nlme; tests/jobs/wheat_spatial/README).  The printed
// covariance matrix, the range of the variogram and the autocorrelations
// beside the map are checked against sums formed here from the residuals
// that the run wrote to .yht; the fitted AR row, the block's shape and the
// variogram, residual and field plot files are checked as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

constexpr int kRows = 10, kCols = 8, kNedf = 79;  // 80 plots less the mean

std::vector<double> yht_residuals(const std::string& yht) {
  std::vector<double> e;
  std::istringstream in(yht);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream w(line);
    double record = 0, fit = 0, res = 0;
    if (w >> record >> fit >> res) e.push_back(res);
  }
  return e;
}

std::vector<double> numbers(const std::string& s) {
  std::vector<double> v;
  std::istringstream w(s);
  for (double x; w >> x;) v.push_back(x);
  return v;
}

size_t line_after(const std::vector<std::string>& l, const std::string& start, size_t from = 0) {
  for (size_t k = from; k < l.size(); ++k)
    if (l[k].rfind(start, 0) == 0) return k;
  return l.size();
}

}  // namespace

TEST(SpatialJobs, FieldTrialDiagnosticsAndPlots) {
  JobFolder job;
  job.copy_from("tests/jobs/wheat_spatial");
  const auto r = job.run({"-H", "wheat"});
  ASSERT_EQ(r.status, 0) << r.out << job.read("wheat.kvr");
  for (const char* f : {"wheat_V__1.eps", "wheat_R__1.eps", "wheat_S__1.eps"}) EXPECT_TRUE(r.has(f)) << f;
  const std::vector<double> e = yht_residuals(job.read("wheat.yht"));
  ASSERT_EQ(e.size(), size_t(kRows * kCols));
  auto at = [&](int i, int j) { return e[size_t((i - 1) * kCols + j - 1)]; };
  const std::vector<std::string> l = kvtest::lines_of(job.read("wheat.res"));

  // Covariances over the 8 columns, the 10 rows as replicates, scaled by
  // 8 / 79; correlations above the diagonal.
  size_t k = line_after(l, "  Covariance/Variance/Correlation matrix of Residuals    Section  1");
  ASSERT_LT(k + kCols, l.size());
  double V[kCols + 1][kCols + 1] = {};
  for (int a = 1; a <= kCols; ++a)
    for (int b = 1; b <= kCols; ++b)
      for (int i = 1; i <= kRows; ++i) V[a][b] += at(i, a) * at(i, b) * kCols / kNedf;
  for (int a = 1; a <= kCols; ++a) {
    const std::vector<double> row = numbers(l[k + size_t(a)]);
    ASSERT_EQ(row.size(), size_t(kCols)) << a;
    for (int b = 1; b <= kCols; ++b) {
      if (b <= a) EXPECT_NEAR(row[size_t(b - 1)], V[a][b], 0.01) << a << "," << b;
      else EXPECT_NEAR(row[size_t(b - 1)], V[b][a] / std::sqrt(V[a][a] * V[b][b]), 0.002) << a << "," << b;
    }
  }
  // The fitted AR correlations of the columns: powers of the first lag.
  k = line_after(l, "  Fitted Covariance/Variance matrix of Residuals    is ");
  ASSERT_LT(k + 1, l.size());
  const std::vector<double> fitted = numbers(l[k + 1]);
  ASSERT_EQ(fitted.size(), size_t(kCols));
  EXPECT_EQ(fitted[0], 1.0);
  for (int j = 2; j < kCols; ++j) EXPECT_NEAR(fitted[size_t(j)], std::pow(fitted[1], j), 0.0011) << j;

  // The block: heading, then the variogram whose range is the least and
  // largest semivariance (in the units of the residuals) over the cells of
  // more than 5 pairs, row distances 0 to 7 by column distances 0 to 6.
  k = line_after(l, " Spatial diagnostic statistics of Residuals                  10    8");
  ASSERT_LT(k + 2, l.size());
  EXPECT_EQ(l[k + 1], " Abbreviated Variogram of Residuals;");
  double lo = 1e300, hi = -1e300;
  for (int dr = 0; dr <= 7; ++dr)
    for (int dc = 0; dc <= 6; ++dc) {
      double sum = 0;
      int n = 0;
      for (int i = 1; i <= kRows; ++i)
        for (int j = 1; j <= kCols; ++j)
          for (int j2 = 1; j2 <= kCols; ++j2) {
            if (i - dr < 1 || std::abs(j - j2) != dc || (dr == 0 && dc == 0)) continue;
            sum += (at(i, j) - at(i - dr, j2)) * (at(i, j) - at(i - dr, j2));
            ++n;
          }
      if (n > 5) lo = std::min(lo, sum / (2 * n)), hi = std::max(hi, sum / (2 * n));
    }
  const std::vector<double> range = numbers(l[k + 2].substr(6, 12) + " " + l[k + 2].substr(30, 12));
  ASSERT_EQ(range.size(), 2u) << l[k + 2];
  EXPECT_NEAR(range[0], lo, 0.02);
  EXPECT_NEAR(range[1], hi, 0.02);
  EXPECT_EQ(l[k + 3 + 7].substr(0, 8), " Lag  7 ");
  // Autocorrelations beside the transposed map (8 lines of 10 rows): row
  // lags -2..2 by column lag, each sum over the grid divided by c0.
  k = line_after(l, "  Residual Plot   and    Autocorrelations", k);
  ASSERT_LT(k + 4, l.size());
  double m = 0;
  for (double v : e) m += v / e.size();
  auto lag = [&](int p, int q) {
    double s = 0;
    for (int i = p + 1; i <= kRows; ++i)
      for (int j = q + 1; j <= kCols; ++j) s += (at(i, j) - m) * (at(i - p, j - q) - m);
    return s;
  };
  const double c0 = lag(0, 0);
  for (int q = 0; q < 3; ++q) {
    const std::string& line = l[k + 2 + size_t(q)];
    ASSERT_EQ(line.substr(0, 3), "  |");
    const std::vector<double> a = numbers(line.substr(3 + 10 + 1));
    ASSERT_EQ(a.size(), 6u) << line;
    EXPECT_EQ(a[0], q + 1);
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(a[size_t(3 + p)], lag(p, q) / c0, 0.0011) << p << "," << q;
  }
  EXPECT_EQ(line_after(l, "   Residuals [Percentage of sigma =", k), k + 2 + kCols + 1);
}

// A negative weight under a correlated residual: each assembly writes a
// line for every R-inverse element that meets the plot, and the weights
// and the structure are the same in every iteration, so every iteration
// writes the same lines, the first (which also lays out the equations'
// pattern) no more than the others.
TEST(SpatialJobs, NonPositiveWeightLinesAreTheSameInEveryIteration) {
  JobFolder job;
  job.copy_from("tests/jobs/wheat_spatial");
  std::istringstream in(job.read("wheat.dat"));
  std::string data, line;
  for (int i = 0; std::getline(in, line); ++i)
    data += line + (i == 0 ? " w" : i == 4 ? " -0.5" : " 1") + "\n";  // plot (1, 4)
  job.write("w.dat", data);
  job.write("w.kv",
            "Wheat trial, a negative weight on one plot\n row *\n col *\n variety !A\n yield\n w\n"
            "w.dat !SKIP 1 !MAXIT 50\nyield !WT w ~ mu !r variety\nresidual ar1(row).ar1(col)\n");
  const auto r = job.run({"-L", "w"});
  ASSERT_EQ(r.status, 0) << r.out << job.read("w.kvr");
  std::vector<std::string> blocks(1);
  for (const std::string& l : kvtest::lines_of(job.read("w.kvl"))) {
    if (l.find(" LogL=") != std::string::npos)
      blocks.emplace_back();
    else if (l.find("Non-positive weight") != std::string::npos)
      blocks.back() += l + "\n";
  }
  ASSERT_GE(blocks.size(), size_t(3));  // two iterations or more, then the end
  EXPECT_NE(blocks[0].find(" Non-positive weight 0 at unit 4 (row 3)"), std::string::npos);
  for (size_t k = 1; k + 1 < blocks.size(); ++k) EXPECT_EQ(blocks[k], blocks[0]) << "iteration " << k + 1;
}
