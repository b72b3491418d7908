// Back-transformation against the link functions evaluated here, and the
// turning points of one-way tables against the window fits computed here
// (the parabola through three points, the least-squares cubic through four
// or five by dense algebra).
#include "predict/retran.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/assign.h"
#include "support/capture.h"
#include "support/refmodel.h"

namespace {

using kv::predict::retran;
namespace units = kv::units;

double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(Retran, EachCodeFollowsItsLink) {
  struct Case {
    int code;
    double eta, s, p, o;
    double mu, a, eta_out;
  };
  const auto L = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  const auto C = [](double x) { return std::exp(-std::exp(x)); };
  const std::vector<Case> cases = {
      {2, 0.4, 0.3, 0, 0, L(0.4), std::fabs(L(0.1) - L(0.7)) / 2, 0.4},
      {2, 20.0, 0.3, 0, 0, 0.9999997, 0.0, 20.0},
      {2, -16.0, 0.3, 0, 0, 3e-7, 0.0, -16.0},
      {3, -0.7, 0.2, 0, 0, phi(-0.7), std::fabs(phi(-0.5) - phi(-0.9)) / 2, -0.7},
      {4, 0.5, 0.25, 0, 0, 1 - C(0.5), std::fabs(C(0.25) - C(0.75)) / 2, 0.5},
      {4, 4.0, 0.25, 0, 0, 1 - C(2.5), std::fabs(C(2.25) - C(2.75)) / 2, 2.5},
      {4, -12.0, 0.25, 0, 0, 1 - C(-11), std::fabs(C(-11.25) - C(-10.75)) / 2, -11.0},
      {5, 1.2, 0.1, 0, 0, std::exp(1.2), (std::exp(1.3) - std::exp(1.1)) / 2, 1.2},
      {5, 38.5, 0.1, 0, 0, 0.0, 0.0, 38.5},
      {6, 3.0, 0.5, 0, 0, 9.0, (12.25 - 6.25) / 2, 3.0},
      {6, -2.0, 0.5, 0, 0, 0.0, 0.25, -2.0},
      {7, 4.0, 1.0, 0, 0, 0.25, std::fabs(0.2 - 1.0 / 3) / 2, 4.0},
      {7, 0.0, 1.0, 0, 0, 0.0, 1.0, 0.0},
      {7, 2.0, 2.0, 0, 0, 0.5, 0.0, 2.0},
      {11, 1.5, 0.2, 0, 2.0, std::exp(1.5) - 2, (std::exp(1.7) - std::exp(1.3)) / 2, 1.5},
      {11, 39.0, 0.2, 0, 2.0, 0.0, 0.0, 39.0},
      {11, 3.0, 0.5, 0.5, 1.0, 8.0, (12.25 - 6.25) / 2, 3.0},
      {11, 0.4, 0.5, 0.5, 1.0, 0.16 - 1.0, 0.0, 0.4},
      {11, -1.0, 0.5, 0.5, 1.0, 0.0, 0.25, -1.0},
      {11, -1.0, 0.0, -0.5, 1.0, 0.0, 0.0, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " eta " + std::to_string(c.eta) + " p " +
                 std::to_string(c.p));
    const auto r = retran(c.code, c.eta, c.s, c.p, c.o);
    EXPECT_TRUE(r.done);
    // The normal distribution function is good to about 1e-8.
    const double tol = c.code == 3 ? 1e-7 : 1e-12;
    EXPECT_NEAR(r.mu, c.mu, tol * std::max(1.0, std::fabs(c.mu)));
    EXPECT_NEAR(r.a, c.a, tol * std::max(1.0, std::fabs(c.a)));
    EXPECT_EQ(r.eta, c.eta_out);
    EXPECT_TRUE(std::isfinite(r.mu) && std::isfinite(r.a));
  }
  EXPECT_FALSE(retran(1, 0.3, 0.1).done);
  EXPECT_FALSE(retran(8, 0.3, 0.1).done);
  EXPECT_EQ(kv::predict::retran_label(4), " CompLogLog");
  EXPECT_EQ(kv::predict::retran_label(11), "      Power");
  EXPECT_EQ(kv::predict::retran_label(1), "");
  EXPECT_EQ(kv::predict::power_heading(' ', 1.0, 0.5),
            std::string(10, ' ') + "Assuming Power transformation was (Y+    1.000 )^  0.500");
}

// Rows (y, s, x) of a table.
std::vector<double> table(const std::vector<double>& y, const std::vector<double>& x, double s) {
  std::vector<double> r;
  for (size_t i = 0; i < y.size(); ++i) r.insert(r.end(), {y[i], s, x[i]});
  return r;
}

std::string notice(double x, double y, const std::string& name) {
  return " Notice: A turning point is at" + kv::ffmt::F(x, 8, 4) + " M; value is" + kv::ffmt::F(y, 10, 4) +
         " for " + name + "\n";
}

class TurningPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    facode::numturnpt = 0;
    facode::turnpt.fill(kv::kMissing);
  }
  std::string run(std::vector<double> rows, int32_t& field3) {
    kv::predict::mmaptp(kv::RealView(rows.data(), int64_t(rows.size()), "rows"), int32_t(rows.size() / 3),
                        field3, "Nitrogen", units::kListing);
    return capture_.take(units::kListing);
  }
  kvtest::Capture capture_{units::kListing};
};

// A peak inside the table: the least-squares cubic over the five rows
// around it; of its stationary points the one above the peak row's value,
// or else the one nearer the peak row.
TEST_F(TurningPoints, PeakedTableGivesTheCubicsStationaryPoint) {
  const std::vector<double> y = {20, 35, 42, 40, 33, 18, 10}, x = {1, 2, 3, 4, 5, 6, 7};
  // The window: rows 1..5 (the ratios at its ends are below 1.1).
  kvref::Mat X(5, 4), Y(5, 1);
  for (int i = 1; i <= 5; ++i) {
    for (int k = 0; k < 4; ++k) X(i, k + 1) = std::pow(x[size_t(i - 1)], k);
    Y(i, 1) = y[size_t(i - 1)];
  }
  const kvref::Mat b = kvref::inverse_spd(kvref::transpose(X) * X) * (kvref::transpose(X) * Y);
  const double qa = 3 * b(4, 1), qb = 2 * b(3, 1), qc = b(2, 1);
  const double root = std::sqrt(qb * qb - 4 * qa * qc);
  const double r1 = (-qb + root) / (2 * qa), r2 = (-qb - root) / (2 * qa);
  const auto f = [&](double t) { return b(1, 1) + b(2, 1) * t + b(3, 1) * t * t + b(4, 1) * t * t * t; };
  // The peak row is row 3 (42).
  double xs = 0.0;
  if (f(r1) > 42 && f(r2) <= 42) {
    xs = r1;
  } else if (f(r2) > 42) {
    xs = r2;
  } else {
    xs = std::fabs(r1 - 3) <= std::fabs(r2 - 3) ? r1 : r2;
  }
  ASSERT_GT(xs, 3.0);
  ASSERT_LT(xs, 4.0);
  int32_t field3 = 0;
  EXPECT_EQ(run(table(y, x, 1.0), field3), notice(xs, f(xs), "Nitrogen"));
  EXPECT_EQ(field3, 1);
  EXPECT_EQ(facode::numturnpt, 1);
  EXPECT_NEAR(facode::turnpt(1, 1), xs, 1e-9);
  // A later job line's $TPA takes the point.
  alphacommon::line = "rate $TPA";
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  dollarstr();
  EXPECT_EQ(std::string(alphacommon::line.trimmed()),
            std::string(kv::trim("rate " + kv::adjustl(kv::ffmt::F(xs, 8, 4)))));
}

// A peak at the table's end: the parabola through the last three rows; a
// vertex beyond the last row puts the point on that row.
TEST_F(TurningPoints, ParabolaOfThreeRows) {
  // Parabola through (x1, y1), (x2, y2), (x3, y3): vertex.
  const auto vertex = [](double x1, double y1, double x2, double y2, double x3, double y3) {
    const double d = (x1 - x2) * (x1 - x3) * (x2 - x3);
    const double a = (x3 * (y2 - y1) + x2 * (y1 - y3) + x1 * (y3 - y2)) / d;
    const double b = (x3 * x3 * (y1 - y2) + x2 * x2 * (y3 - y1) + x1 * x1 * (y2 - y3)) / d;
    const double c = (x2 * x3 * (x2 - x3) * y1 + x3 * x1 * (x3 - x1) * y2 + x1 * x2 * (x1 - x2) * y3) / d;
    const double xv = -b / (2 * a);
    return std::pair<double, double>{xv, a * xv * xv + b * xv + c};
  };
  int32_t field3 = 0;
  {
    SCOPED_TRACE("vertex between the last rows");
    const std::vector<double> y = {10, 20, 30, 40, 47, 52, 52.5}, x = {0, 10, 20, 30, 40, 50, 55};
    const auto [xv, yv] = vertex(40, 47, 50, 52, 55, 52.5);
    ASSERT_LT(xv, 55.0);
    EXPECT_EQ(run(table(y, x, 1.0), field3), notice(xv, yv, "Nitrogen"));
  }
  {
    SCOPED_TRACE("vertex beyond the last row");
    const std::vector<double> y = {10, 20, 30, 40, 47, 50, 51.5}, x = {0, 10, 20, 30, 40, 50, 60};
    ASSERT_GT(vertex(40, 47, 50, 50, 60, 51.5).first, 60.0);
    EXPECT_EQ(run(table(y, x, 1.0), field3), notice(60, 51.5, "Nitrogen"));
  }
}

TEST_F(TurningPoints, MonotoneOrNoisyTablesGiveNone) {
  int32_t field3 = 0;
  EXPECT_EQ(run(table({10, 20, 30, 40, 50}, {1, 2, 3, 4, 5}, 1.0), field3), "") << "monotone";
  // Sum of s above ten times the sum of |y|: not searched.
  EXPECT_EQ(run(table({20, 35, 42, 40, 30}, {1, 2, 3, 4, 5}, 70.0), field3), "") << "noisy";
  EXPECT_EQ(facode::numturnpt, 0);
}

// Points of the slope rule at a left window: (x1, y1).  Slots from the
// table's first slot ordered by |y|, at most 26.
TEST_F(TurningPoints, SlotsAreOrderedAndAtMost26) {
  facode::numturnpt = 2;
  facode::turnpt(1, 1) = 100;
  facode::turnpt(2, 1) = 1.0;
  facode::turnpt(1, 2) = 101;
  facode::turnpt(2, 2) = 2.0;
  int32_t field3 = 0, found = 0;
  const auto point = [&](double y1) {
    std::vector<double> w = {y1, 0.1, 1.0, y1 - 1.0, 0.1, 2.0, y1 - 1.5, 0.1, 3.0};
    kv::predict::mmquad(kv::RealView(w.data(), 9, "window"), 3, -1, found, field3, "N", units::kListing);
    EXPECT_EQ(found, 1);
  };
  point(5.0);
  EXPECT_EQ(field3, 3);
  for (double y : {9.0, 7.0, 30.0}) point(y);
  EXPECT_EQ(facode::numturnpt, 6);
  const std::vector<double> want = {1, 2, 30, 9, 7, 5};
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(facode::turnpt(2, k), want[size_t(k - 1)]) << k;
  // Fill to 26, then one smaller than slot 25 is dropped and a larger one
  // enters.
  for (int k = 7; k <= 26; ++k) point(3.0 + k * 0.01);
  EXPECT_EQ(facode::numturnpt, 26);
  const double last = facode::turnpt(2, 26);
  point(2.5);
  EXPECT_EQ(facode::turnpt(2, 26), last);
  point(8.0);
  EXPECT_EQ(facode::numturnpt, 26);
  EXPECT_EQ(facode::turnpt(2, 5), 8.0);
  for (int k = 4; k <= 26; ++k)
    EXPECT_GE(std::fabs(facode::turnpt(2, k - 1)), std::fabs(facode::turnpt(2, k))) << k;
  EXPECT_EQ(facode::turnpt(2, 1), 1.0);
  EXPECT_EQ(facode::turnpt(2, 2), 2.0);
}

}  // namespace
