// Spline, covariate-factor and polynomial bases: design points, merging,
// knot choice, the Z basis against Q (Q'Q)^-1 L formed densely with
// LAPACK, rows between knots against the natural cubic spline solved here,
// polynomial columns against closed forms and orthogonality.  Records come
// from a real data pass over a small data file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "design/spline.h"
#include "foundation/kvconst.h"
#include "foundation/lapack.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/datapass.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;

bool contains(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

class Spline : public ::testing::Test {
 protected:
  // Reads one field x from the values (one a line) and returns the input
  // of a term of the kind on it.
  SplineInput term(int32_t kind, const std::string& values, const char* name = "spl(x)") {
    const auto r = pass_.run("x\n", "data.txt", values);
    EXPECT_EQ(r.definitions, 0) << r.listing;
    records_ = r.records;
    SplineInput in;
    in.kind = kind;
    in.column = 1;  // the fetcher below reads field x
    in.name = name;
    in.nrec = static_cast<int32_t>(records_.size());
    in.value = [this](int32_t rec) { return records_[rec - 1][0]; };
    in.missing = kv::kMissing;
    in.work_len = 1 << 20;
    return in;
  }
  kvtest::WorkFolder folder_{"kavrel-spline"};
  kvtest::DataPass pass_;
  std::vector<std::vector<double>> records_;
  kvtest::Capture capture_{units::kRes, units::kListing, units::kLog};
};

// Z = Q (Q'Q)^-1 L by dense algebra: Q'Q inverted by Cholesky (LAPACK).
std::vector<double> dense_z(const std::vector<double>& t, double s) {
  const int n = static_cast<int>(t.size()), m = n - 2;
  std::vector<double> h(n);
  for (int i = 1; i < n; ++i) h[i] = s * (t[i] - t[i - 1]);
  std::vector<double> q(n * m, 0.0), r(m * m, 0.0);  // column-major
  for (int j = 1; j <= m; ++j) {
    q[(j - 1) * n + j - 1] = 1 / h[j];
    q[(j - 1) * n + j] = -1 / h[j] - 1 / h[j + 1];
    q[(j - 1) * n + j + 1] = 1 / h[j + 1];
    r[(j - 1) * m + j - 1] = (h[j] + h[j + 1]) / 3;
    if (j < m) r[(j - 1) * m + j] = r[j * m + j - 1] = h[j + 1] / 6;
  }
  EXPECT_EQ(kv::la::dpotrf('L', m, r.data(), m), 0);
  for (int c = 0; c < m; ++c)
    for (int i = 0; i < c; ++i) r[c * m + i] = 0.0;  // L alone
  std::vector<double> qtq(m * m);
  kv::la::dgemm('T', 'N', m, m, n, 1.0, q.data(), n, q.data(), n, 0.0, qtq.data(), m);
  EXPECT_EQ(kv::la::dpotrf('L', m, qtq.data(), m), 0);
  EXPECT_EQ(kv::la::dpotri('L', m, qtq.data(), m), 0);
  for (int c = 0; c < m; ++c)
    for (int i = 0; i < c; ++i) qtq[c * m + i] = qtq[i * m + c];
  std::vector<double> cl(m * m), z(n * m);
  kv::la::dgemm('N', 'N', m, m, m, 1.0, qtq.data(), m, r.data(), m, 0.0, cl.data(), m);
  kv::la::dgemm('N', 'N', n, m, m, 1.0, q.data(), n, cl.data(), m, 0.0, z.data(), n);
  return z;  // column-major n x m
}

// Natural cubic spline through (t, y) at x (Gaussian elimination on the
// second-derivative system; the textbook A, B form of the interpolant).
double natural_spline(const std::vector<double>& t, const std::vector<double>& y, double x) {
  const int n = static_cast<int>(t.size());
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
  a[0][0] = a[n - 1][n - 1] = 1.0;
  for (int k = 1; k < n - 1; ++k) {
    const double h0 = t[k] - t[k - 1], h1 = t[k + 1] - t[k];
    a[k][k - 1] = h0 / 6;
    a[k][k] = (h0 + h1) / 3;
    a[k][k + 1] = h1 / 6;
    a[k][n] = (y[k + 1] - y[k]) / h1 - (y[k] - y[k - 1]) / h0;
  }
  for (int c = 0; c < n; ++c)
    for (int r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int k = c; k <= n; ++k) a[r][k] -= f * a[c][k];
    }
  std::vector<double> g(n);
  for (int r = n - 1; r >= 0; --r) {
    double v = a[r][n];
    for (int k = r + 1; k < n; ++k) v -= a[r][k] * g[k];
    g[r] = v / a[r][r];
  }
  int k = 0;
  while (k < n - 2 && x > t[k + 1]) ++k;
  const double h = t[k + 1] - t[k], A = (t[k + 1] - x) / h, B = 1 - A;
  return A * y[k] + B * y[k + 1] + ((A * A * A - A) * g[k] + (B * B * B - B) * g[k + 1]) * h * h / 6;
}

TEST_F(Spline, KnotsAtDataPoints) {
  SplineInput in = term(splinekind::kSpl, "1\n2\n2\n3\n10\n");
  SplineTable out;
  ASSERT_EQ(spline(in, out), 0);
  EXPECT_EQ(out.points, (std::vector<double>{1, 2, 3, 10}));
  EXPECT_EQ(out.point_of_record, (std::vector<int32_t>{1, 2, 2, 3, 4}));
  EXPECT_EQ(out.knots, out.points);
  EXPECT_EQ(out.size, 2);
  EXPECT_EQ(out.scale, 1.0);
  const std::string res = capture_.take(units::kRes);
  EXPECT_TRUE(contains(res, " spl(x) Z matrix for data points: Scale factor      1.0000")) << res;
  const auto z = dense_z(out.knots, 1.0);
  for (int k = 1; k <= 4; ++k)
    for (int c = 1; c <= 2; ++c) {
      const double want = z[(c - 1) * 4 + k - 1];
      EXPECT_NEAR(out.row_value(k, c), want, 1e-10 * std::abs(want) + 1e-14) << k << "," << c;
    }
}

// Six points, four equal-spaced knots 0, 3, 6, 9 (6/5 = 1 < 4): points
// between knots lie on the natural cubic spline through each column's knot
// values, the two beyond none.
TEST_F(Spline, RowsBetweenKnotsFollowTheNaturalSpline) {
  SplineInput in = term(splinekind::kSpl, "0\n1\n2.5\n4\n7\n9\n");
  in.default_knots = 4;
  SplineTable out;
  ASSERT_EQ(spline(in, out), 0);
  ASSERT_EQ(out.knots, (std::vector<double>{0, 3, 6, 9}));
  ASSERT_EQ(out.size, 2);
  const auto z = dense_z(out.knots, out.scale);
  for (int c = 1; c <= 2; ++c) {
    std::vector<double> y(4);
    for (int k = 0; k < 4; ++k) y[k] = z[(c - 1) * 4 + k];
    for (int i = 1; i <= 6; ++i)
      EXPECT_NEAR(out.row_value(i, c), natural_spline(out.knots, y, out.points[i - 1]), 1e-10)
          << "point " << out.points[i - 1] << " column " << c;
  }
}

TEST_F(Spline, DefaultKnotCountGivesEqualSpacedKnots) {
  SplineInput in = term(splinekind::kSpl, "1\n2\n2\n3\n10\n");
  in.default_knots = 3;
  SplineTable out;
  ASSERT_EQ(spline(in, out), 0);
  EXPECT_EQ(out.knots, (std::vector<double>{1, 5.5, 10}));
  EXPECT_EQ(out.size, 1);
  const std::string res = capture_.take(units::kRes);
  EXPECT_TRUE(contains(res, " Using 3 equal spaced Knot points for spl(x)")) << res;
  EXPECT_TRUE(contains(res, "Z matrix for equispaced KNOT points: Scale factor")) << res;
}

TEST_F(Spline, ManyPointsGiveEqualRankedKnots) {
  std::string data;
  for (int i = 1; i <= 100; ++i) data += std::to_string(i * i) + "\n";
  SplineInput in = term(splinekind::kSpl, data);
  in.count = 10;
  SplineTable out;
  ASSERT_EQ(spline(in, out), 0);
  ASSERT_EQ(out.knots.size(), 10u);
  EXPECT_EQ(out.knots[0], 1.0);
  for (int i = 1; i <= 9; ++i) {
    const int rank = static_cast<int>(std::lround(i * 100.0 / 9));
    EXPECT_EQ(out.knots[i], static_cast<double>(rank * rank)) << i;
  }
  EXPECT_EQ(out.size, 8);
  EXPECT_TRUE(contains(capture_.take(units::kRes), " Using 10 equal ranked Knot points for spl(x)"));
}

TEST_F(Spline, PointsAndRefusals) {
  {  // range 2, resolution 10000: tol 1e-4, so 1 and 1.00001 merge
    SplineInput in = term(splinekind::kSpl, "1\n1.00001\n2\n*\n3\n");
    SplineTable out;
    ASSERT_EQ(spline(in, out), 0);
    ASSERT_EQ(out.points.size(), 3u);
    EXPECT_DOUBLE_EQ(out.points[0], 1.000005);
    EXPECT_EQ(out.point_of_record, (std::vector<int32_t>{1, 1, 2, 0, 3}));
    const std::string res = capture_.take(units::kRes);
    EXPECT_TRUE(contains(res, " Notice: Kavrel will have merged any design points closer than    0.000200\n"
                              "Use !SPLINE 100000 on the data file line to increase the resolution."))
        << res;
  }
  {  // all equal: one point of value 0, size 1
    SplineInput in = term(splinekind::kSpl, "4\n4\n4\n");
    SplineTable out;
    ASSERT_EQ(spline(in, out), 0);
    EXPECT_EQ(out.points, std::vector<double>{0.0});
    EXPECT_EQ(out.size, 1);
  }
  {  // decreasing user knots are dropped; the knots are then chosen
    SplineInput in = term(splinekind::kSpl, "1\n2\n3\n4\n5\n");
    in.user_knots = {5, 3, 1};
    SplineTable out;
    ASSERT_EQ(spline(in, out), 0);
    EXPECT_TRUE(out.user_knots_dropped);
    EXPECT_EQ(out.knots, out.points);
    const std::string res = capture_.take(units::kRes);
    EXPECT_TRUE(contains(res, " Creating spline term spl(x)\n Ignore Invalid User Knot Points      5.00     3.00     1.00"))
        << res;
  }
  {  // valid user knots inside the data: the warning and the rescale
    SplineInput in = term(splinekind::kSpl, "0\n1\n2\n3\n4\n");
    in.user_knots = {1, 2, 3};
    SplineTable out;
    ASSERT_EQ(spline(in, out), 0);
    EXPECT_EQ(out.knots, (std::vector<double>{1, 2, 3}));
    EXPECT_DOUBLE_EQ(out.scale, 9.0 / 4 * 0.5);
    const std::string res = capture_.take(units::kRes);
    EXPECT_TRUE(contains(res, " Warning: User specified spline points [     1.000     3.000]")) << res;
    EXPECT_TRUE(contains(res, "They have been rescaled by     0.500")) << res;
    EXPECT_TRUE(contains(res, "Z matrix for specified KNOT points")) << res;
    // Points 0 and 4 lie beyond the knots: straight lines with the end slopes.
    const auto z = dense_z(out.knots, out.scale);
    const std::vector<double> y{z[0], z[1], z[2]};
    const double d = 1e-6;
    const double s1 = (natural_spline(out.knots, y, 1 + d) - y[0]) / d;
    const double s3 = (y[2] - natural_spline(out.knots, y, 3 - d)) / d;
    EXPECT_NEAR(out.row_value(1, 1), y[0] - 1 * s1, 1e-5);
    EXPECT_NEAR(out.row_value(5, 1), y[2] + 1 * s3, 1e-5);
  }
  {  // knots so close that Q'Q cannot be inverted: the term fails, the run goes on
    SplineInput in = term(splinekind::kSpl, "0\n0.5\n1\n");
    in.user_knots = {0, 1e-170, 1};
    SplineTable out;
    EXPECT_EQ(spline(in, out), 1);
    EXPECT_TRUE(contains(capture_.take(units::kListing), " Unable to form spl(x)"));
  }
  {  // a work area too small for the tables
    SplineInput in = term(splinekind::kSpl, "1\n2\n3\n4\n5\n");
    in.work_len = 10;
    SplineTable out;
    EXPECT_EQ(spline(in, out), 1);
    EXPECT_TRUE(contains(capture_.take(units::kListing),
                         " Error: Memory overflow calculating design matrix  for spline\n"
                         "    3 columns       5 rows. Increase workspace."));
  }
}

TEST_F(Spline, CovariateFactor) {
  SplineInput in = term(splinekind::kFac, "3\n1\n3\n*\n2\n", "fac(x)");
  SplineTable out;
  ASSERT_EQ(spline(in, out), 0);
  EXPECT_EQ(out.size, 3);
  EXPECT_EQ(out.point_of_record, (std::vector<int32_t>{3, 1, 3, 0, 2}));
}

TEST_F(Spline, OrthogonalPolynomials) {
  {
    SplineInput in = term(splinekind::kPol, "1\n2\n3\n", "pol(x,2)");
    in.count = 2;
    SplineTable out;
    ASSERT_EQ(spline(in, out), 0);
    ASSERT_EQ(out.size, 2);
    const double want[3][2] = {{-1, 1}, {0, -2}, {1, 1}};
    for (int i = 1; i <= 3; ++i)
      for (int c = 1; c <= 2; ++c) EXPECT_NEAR(out.row_value(i, c), want[i - 1][c - 1], 1e-12);
  }
  {  // degree 5 with the constant over eight unequal points
    SplineInput in = term(splinekind::kPol, "0.5\n1\n2.5\n3\n4.5\n7\n8\n10\n", "pol(x,-5)");
    in.count = -5;
    SplineTable out;
    ASSERT_EQ(spline(in, out), 0);
    ASSERT_EQ(out.size, 6);
    for (int a = 1; a <= 6; ++a) {
      EXPECT_NEAR(std::abs(out.row_value(1, a)), 1.0, 1e-12);
      for (int b = 1; b < a; ++b) {
        double dot = 0.0, na = 0.0, nb = 0.0;
        for (int i = 1; i <= 8; ++i) {
          dot += out.row_value(i, a) * out.row_value(i, b);
          na += out.row_value(i, a) * out.row_value(i, a);
          nb += out.row_value(i, b) * out.row_value(i, b);
        }
        EXPECT_NEAR(dot / std::sqrt(na * nb), 0.0, 1e-10) << a << "," << b;
      }
    }
  }
}

TEST_F(Spline, NormalisedLegendre) {
  SplineInput in = term(splinekind::kLeg, "2\n3\n5\n6\n", "leg(x,3)");
  in.count = 3;
  SplineTable out;
  ASSERT_EQ(spline(in, out), 0);
  ASSERT_EQ(out.size, 3);
  for (int i = 1; i <= 4; ++i) {
    const double u = 2 * (out.points[i - 1] - 2) / 4 - 1;
    const double p[4] = {1, u, (3 * u * u - 1) / 2, (5 * u * u * u - 3 * u) / 2};
    for (int j = 1; j <= 3; ++j)
      EXPECT_NEAR(out.row_value(i, j), std::sqrt(j + 0.5) * p[j], 1e-6) << i << "," << j;
  }
}

TEST(Gorpol, CoincidentPointsGiveNoColumn) {
  std::vector<double> x{1, 2, 2}, a{1, 1, 1}, b{-1, 0, 0}, c(3);
  int32_t status = 0;
  gorpol(2, kv::RealView(x.data(), 3), kv::RealView(b.data(), 3), kv::RealView(a.data(), 3), 3,
         kv::RealView(c.data(), 3), status);
  EXPECT_EQ(status, 1);
}

}  // namespace
