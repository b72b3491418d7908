// Matern correlation blocks (zkvmat) against references computed here: the
// closed forms at half-integer smoothness, K_nu by quadrature of its
// integral representation elsewhere, and central finite differences of the
// correlation for every derivative.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "covmodels/matern.h"
#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"

namespace {

// K_nu(x) = int_0^inf exp(-x cosh s) cosh(nu s) ds, by the trapezoidal rule
// (the integrand is smooth and even, so the rule converges geometrically).
double k_quadrature(double nu, double x) {
  const double h = 0.005;
  const double top = std::acosh(800.0 / x + 1.0);
  double sum = 0.5 * std::exp(-x);
  for (double s = h; s <= top; s += h) sum += std::exp(-x * std::cosh(s)) * std::cosh(nu * s);
  return sum * h;
}

double matern_reference(double nu, double x) {
  return std::pow(x, nu) * k_quadrature(nu, x) / (std::pow(2.0, nu - 1.0) * std::tgamma(nu));
}

struct Params {
  double phi = 1.0, nu = 0.5, delta = 1.0, alpha = 0.0, lambda = 2.0;
  double& operator[](int k) {
    switch (k) {
      case 1: return phi;
      case 2: return nu;
      case 3: return delta;
      default: return alpha;
    }
  }
};

// One call of zkvmat on the points xy; R from r[0], derivative k from r[k*t].
struct Block {
  std::vector<double> r;
  int64_t t = 0;
  int32_t status = 0;
  double at(int k, int i, int j) const {
    if (i < j) std::swap(i, j);
    return r[size_t(k * t + int64_t(i) * (i - 1) / 2 + j - 1)];
  }
};

Block form(const std::vector<double>& xy, int dims, int q, Params p,
           std::vector<int32_t> codes = {}) {
  const int n = int(xy.size()) / dims;
  Block b;
  b.t = int64_t(n) * (n + 1) / 2;
  b.r.assign(size_t((q + 1) * b.t), -99.0);
  if (codes.empty()) codes.assign(size_t(q), 1);
  std::vector<double> pts = xy;
  b.status = zkvmat(kv::RealView(pts.data(), int64_t(pts.size())), dims, n,
                    kv::RealView(b.r.data(), int64_t(b.r.size())), b.t, q,
                    kv::IntView(codes.data(), q), p.phi, p.nu, p.delta, p.alpha, p.lambda, 1);
  return b;
}

double distance1(const std::vector<double>& x, int i, int j) { return std::fabs(x[size_t(i - 1)] - x[size_t(j - 1)]); }

const std::vector<double> kLine = {0.0, 0.07, 0.4, 1.0, 2.2, 3.9};
const std::vector<double> kPlane = {0.0, 0.0, 0.5, 0.2, 1.3, -0.4, 0.2, 1.1, 2.0, 1.5, -0.7, 0.6};

class MaternTest : public ::testing::Test {
 protected:
  void SetUp() override { zkvcormsg("", 0); }
  void TearDown() override { zkvcormsg("", 0); }
};

// ---------------------------------------------------------------------------
// Values.

TEST_F(MaternTest, HalfIntegerSmoothnessGivesTheClosedForms) {
  struct Case {
    double nu;
    double (*f)(double);
  };
  const Case cases[] = {
      {0.5, [](double x) { return std::exp(-x); }},
      {1.5, [](double x) { return std::exp(-x) * (1.0 + x); }},
      {2.5, [](double x) { return std::exp(-x) * (1.0 + x + x * x / 3.0); }},
  };
  const double phi = 1.1;
  for (const Case& c : cases) {
    SCOPED_TRACE("nu " + std::to_string(c.nu));
    Params p;
    p.phi = phi;
    p.nu = c.nu;
    const Block b = form(kLine, 1, 2, p);
    ASSERT_EQ(b.status, 0);
    for (int i = 1; i <= 6; ++i) {
      EXPECT_EQ(b.at(0, i, i), 1.0);
      for (int j = 1; j < i; ++j)
        EXPECT_NEAR(b.at(0, i, j), c.f(distance1(kLine, i, j) / phi), 1e-12) << i << "," << j;
    }
  }
}

TEST_F(MaternTest, OtherSmoothnessAgreesWithQuadratureOfK) {
  const double phi = 0.9;
  for (const double nu : {0.25, 0.8, 1.0, 1.3, 2.0, 3.7}) {
    SCOPED_TRACE("nu " + std::to_string(nu));
    Params p;
    p.phi = phi;
    p.nu = nu;
    const Block b = form(kLine, 1, 2, p);
    ASSERT_EQ(b.status, 0);
    for (int i = 2; i <= 6; ++i)
      for (int j = 1; j < i; ++j) {
        const double ref = matern_reference(nu, distance1(kLine, i, j) / phi);
        EXPECT_NEAR(b.at(0, i, j), ref, 1e-10 * std::max(1.0, ref)) << i << "," << j;
      }
  }
}

// Anisotropy: the distance is (delta u^l + w^l / delta)^(1/l) in the frame
// turned by alpha; with nu = 0.5 the correlation is exp(-d/phi).
TEST_F(MaternTest, AnisotropicDistanceInTheTurnedFrame) {
  Params p;
  p.phi = 1.4;
  p.nu = 0.5;
  p.delta = 1.7;
  p.alpha = 0.4;
  for (const double lambda : {2.0, 1.0}) {
    p.lambda = lambda;
    const Block b = form(kPlane, 2, 5, p);
    ASSERT_EQ(b.status, 0);
    for (int i = 2; i <= 6; ++i)
      for (int j = 1; j < i; ++j) {
        const double dx = kPlane[size_t(2 * i - 2)] - kPlane[size_t(2 * j - 2)];
        const double dy = kPlane[size_t(2 * i - 1)] - kPlane[size_t(2 * j - 1)];
        const double u = dx * std::cos(0.4) + dy * std::sin(0.4);
        const double w = dy * std::cos(0.4) - dx * std::sin(0.4);
        const double d = std::pow(1.7 * std::pow(std::fabs(u), lambda) +
                                      std::pow(std::fabs(w), lambda) / 1.7,
                                  1.0 / lambda);
        EXPECT_NEAR(b.at(0, i, j), std::exp(-d / 1.4), 1e-12);
      }
  }
}

// Coincident points are correlated 1 (the limit of the correlation), not 0
// or an overflowing value.
TEST_F(MaternTest, CoincidentPointsAreFullyCorrelated) {
  Params p;
  p.phi = 2.0;
  for (const double nu : {0.5, 1.3, 2.0}) {
    p.nu = nu;
    const Block b = form({0.0, 1.0, 1.0, 1.0 + 1e-14}, 1, 2, p);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(b.at(0, 3, 2), 1.0);
    EXPECT_EQ(b.at(0, 4, 3), 1.0);
    EXPECT_EQ(b.at(1, 3, 2), 0.0);
    EXPECT_EQ(b.at(2, 3, 2), 0.0);
    EXPECT_NEAR(b.at(0, 2, 1), matern_reference(nu, 0.5), 1e-10);
  }
}

// ---------------------------------------------------------------------------
// Derivatives.

void expect_central_differences(const std::vector<double>& xy, int dims, int q, Params p) {
  const Block b = form(xy, dims, q, p);
  ASSERT_EQ(b.status, 0);
  const int n = int(xy.size()) / dims;
  for (int k = 1; k <= q; ++k) {
    SCOPED_TRACE("parameter " + std::to_string(k));
    const double h = 1e-5 * std::max(1.0, std::fabs(p[k]));
    Params up = p, down = p;
    up[k] += h;
    down[k] -= h;
    const Block bu = form(xy, dims, q, up), bd = form(xy, dims, q, down);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) {
        const double fd = (bu.at(0, i, j) - bd.at(0, i, j)) / (2.0 * h);
        EXPECT_NEAR(b.at(k, i, j), fd, 2e-5 * std::max(1.0, std::fabs(fd))) << i << "," << j;
      }
  }
}

// nu = 1, 2 and 3 (and just below 2): the integer-order series; 1.3 near
// x = 1: the series of I_nu, far from it: a forward difference; 0.8 and 3.7
// likewise.
TEST_F(MaternTest, RangeAndSmoothnessDerivativesAgreeWithDifferences) {
  for (const double nu : {1.0, 2.0, 1.9999995, 3.0, 0.8, 1.3, 3.7}) {
    SCOPED_TRACE("nu " + std::to_string(nu));
    Params p;
    p.phi = 0.9;
    p.nu = nu;
    expect_central_differences(kLine, 1, 2, p);
  }
}

TEST_F(MaternTest, AnisotropyDerivativesAgreeWithDifferences) {
  for (const double lambda : {2.0, 1.0}) {
    for (const double nu : {0.5, 1.3, 2.0}) {
      SCOPED_TRACE("lambda " + std::to_string(lambda) + " nu " + std::to_string(nu));
      Params p;
      p.phi = 1.2;
      p.nu = nu;
      p.delta = 1.6;
      p.alpha = 0.35;
      p.lambda = lambda;
      expect_central_differences(kPlane, 2, 4, p);
    }
  }
}

// A fixed parameter (code 4) gets no derivative block; code 5 does.
TEST_F(MaternTest, ConstraintCodesSwitchDerivatives) {
  Params p;
  p.phi = 1.2;
  p.nu = 1.3;
  p.delta = 1.6;
  p.alpha = 0.35;
  const Block b = form(kPlane, 2, 5, p, {5, 4, 1, 4, 4});
  ASSERT_EQ(b.status, 0);
  EXPECT_NE(b.at(1, 2, 1), -99.0);
  EXPECT_EQ(b.at(2, 2, 1), -99.0);
  EXPECT_NE(b.at(3, 2, 1), -99.0);
  EXPECT_EQ(b.at(4, 2, 1), -99.0);
  EXPECT_EQ(b.at(5, 2, 1), -99.0);  // the metric power never has one
}

// ---------------------------------------------------------------------------
// Failure.

// Errors stored by other routines before the call do not stop the block.
TEST_F(MaternTest, AnUnrelatedStoredErrorDoesNotFailTheBlock) {
  zkverror("Some earlier fault of the job", 3);
  ASSERT_EQ(zkverrlev(4), 1);
  Params p;
  p.phi = 1.0;
  p.nu = 1.3;
  const Block b = form(kLine, 1, 2, p);
  EXPECT_EQ(b.status, 0);
  EXPECT_NEAR(b.at(0, 4, 1), matern_reference(1.3, 1.0), 1e-10);
}

// A Bessel sequence that overflows before the order needed fails the block
// with 1010 and a Warning, instead of using values never computed.
TEST_F(MaternTest, AnIncompleteBesselSequenceFailsTheBlock) {
  Params p;
  p.phi = 1.0;
  p.nu = 200.5;
  const Block b = form({0.0, 1e-3}, 1, 2, p);
  EXPECT_EQ(b.status, kMaternFailed);
  bool warned = false;
  for (int i = 1; i <= 20; ++i)
    if (zkvxer::sever(i) == 3 && zkvxer::errstr(i).trimmed() == "In matern: RKBESL CALC ERROR")
      warned = true;
  EXPECT_TRUE(warned);
}

// ---------------------------------------------------------------------------
// Helpers.

TEST_F(MaternTest, BesselHelpersAgreeWithQuadratureAndSeries) {
  std::vector<double> work(10);
  const kv::RealView wv(work.data(), 10);
  bool bad = false;
  double prev = 0.0;
  for (const double nu : {0.3, 1.0, 2.6}) {
    const double k = zkvbek(1.7, nu, prev, wv, 1, bad);
    EXPECT_NEAR(k, k_quadrature(nu, 1.7), 1e-12);
    EXPECT_NEAR(prev, k_quadrature(nu - 1.0, 1.7), 1e-12);
  }
  EXPECT_FALSE(bad);
  EXPECT_EQ(zkvbek(701.0, 1.5, prev, wv, 1, bad), 0.0);
  EXPECT_EQ(zkvbek(1e-13, 1.5, prev, wv, 1, bad), 1e300);

  // I_nu(x) = sum (x/2)^(2k+nu) / (k! Gamma(k+nu+1)).
  const double x = 0.9, nu = 1.4;
  double series = 0.0;
  for (int k = 0; k < 30; ++k)
    series += std::pow(x / 2, 2 * k + nu) / (std::tgamma(k + 1.0) * std::tgamma(k + nu + 1.0));
  EXPECT_NEAR(zkvbei(x, nu, 1, bad), series, 1e-13);

  // zkvnus at a positive order is the plain sum of psi/Gamma terms.
  double sum = 0.0, term = 1.0;
  for (int k = 0; k <= 21; ++k) {
    const double v = 2.3 + k;
    const double h = 1e-6;
    const double psi_v = (std::lgamma(v + h) - std::lgamma(v - h)) / (2 * h);
    sum += term * psi_v / std::tgamma(v);
    term *= 0.4 / (k + 1);
  }
  EXPECT_NEAR(zkvnus(0.4, 2.3), sum, 1e-8);
}

}  // namespace
