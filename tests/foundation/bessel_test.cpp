// Modified Bessel functions against references computed here: the integral
// exp(x) K(nu, x) = int_0^inf exp(-x (cosh t - 1)) cosh(nu t) dt by the
// trapezoidal rule (exponentially accurate for this integrand), the power
// series and the large-argument expansion of I, and the closed forms at
// half-integer order.
#include "foundation/bessel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSentinel = -777.0;

bool stored(std::string_view text, int32_t severity) {
  for (int32_t i = 1; i <= 20; ++i)
    if (zkvxer::sever(i) == severity && zkvxer::errstr(i).trimmed() == text.substr(0, 72))
      return true;
  return false;
}

void clear_store() { zkverror("", 0); }

// exp(x) K(nu, x).
double k_scaled_ref(double nu, double x) {
  const double h = 1.0 / 64;
  double sum = 0.5;  // t = 0
  for (int i = 1;; ++i) {
    const double t = i * h;
    const double f = std::exp(-x * (std::cosh(t) - 1.0)) * std::cosh(nu * t);
    sum += f;
    if (f < 1e-18 * sum && x * (std::cosh(t) - 1.0) > nu * t) break;
  }
  return sum * h;
}

// I(nu, x), times exp(-x) when scaled, by its power series (terms all
// positive, so no cancellation).
double i_series_ref(double nu, double x, bool scaled) {
  const double half = 0.5 * x;
  double term = std::pow(half, nu) / std::tgamma(nu + 1.0);
  if (scaled) term *= std::exp(-x);
  double sum = term;
  for (int k = 1; k < 5000; ++k) {
    term *= half * half / (k * (k + nu));
    sum += term;
    if (term < 1e-18 * sum && k > half) break;
  }
  return sum;
}

// exp(-x) I(nu, x) for large x: 1/sqrt(2 pi x) sum (-1)^k a_k(nu) / x^k.
double i_asymptotic_ref(double nu, double x) {
  const double mu = 4 * nu * nu;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 200; ++k) {
    term *= -(mu - (2.0 * k - 1) * (2.0 * k - 1)) / (8.0 * k * x);
    sum += term;
    if (std::fabs(term) < 1e-18 * std::fabs(sum)) break;
  }
  return sum / std::sqrt(2 * kPi * x);
}

// exp(x) K(n + 1/2, x) = sqrt(pi/(2x)) sum_k (n + k)! / (k! (n - k)! (2x)^k).
double k_half_scaled(int n, double x) {
  double sum = 0.0, c = 1.0;  // c = (n + k)! / (k! (n - k)!)
  for (int k = 0; k <= n; ++k) {
    sum += c / std::pow(2 * x, k);
    c *= static_cast<double>((n + k + 1) * (n - k)) / (k + 1);
  }
  return std::sqrt(kPi / (2 * x)) * sum;
}

void expect_rel(double got, double ref, double tol, const std::string& what) {
  EXPECT_NEAR(got, ref, tol * std::fabs(ref)) << what;
}

std::string where(double x, double a, int k) {
  return "x=" + std::to_string(x) + " order=" + std::to_string(a) + "+" + std::to_string(k);
}

}  // namespace

// --- K by Temme's series and the continued fraction -------------------------

TEST(Rkbesl, HalfIntegerOrdersMatchClosedForms) {
  for (double x : {1e-3, 0.3, 1.0, 1.7, 10.0, 100.0, 700.0}) {
    for (int32_t ize : {1, 2}) {
      std::vector<double> bk(5, kSentinel);
      int32_t ncalc = 0;
      rkbesl(x, 0.5, 5, ize, kv::RealView(bk.data(), 5), ncalc);
      ASSERT_EQ(ncalc, 5);
      const double scale = ize == 1 ? std::exp(-x) : 1.0;
      for (int k = 0; k < 5; ++k)
        expect_rel(bk[k], k_half_scaled(k, x) * scale, 2e-15, where(x, 0.5, k));
    }
  }
}

TEST(Rkbesl, MatchesQuadratureOverArgumentsAndOrders) {
  for (double x : {1e-3, 0.2, 0.9, 1.0, 1.1, 2.5, 12.0, 90.0, 650.0}) {
    for (double a : {0.0, 0.15, 0.5, 0.62, 0.97}) {
      std::vector<double> scaled(6), plain(6);
      int32_t n2 = 0, n1 = 0;
      rkbesl(x, a, 6, 2, kv::RealView(scaled.data(), 6), n2);
      rkbesl(x, a, 6, 1, kv::RealView(plain.data(), 6), n1);
      ASSERT_EQ(n2, 6);
      ASSERT_EQ(n1, 6);
      for (int k = 0; k < 6; ++k) {
        const double ref = k_scaled_ref(a + k, x);
        expect_rel(scaled[k], ref, 1e-13, where(x, a, k));
        expect_rel(plain[k], ref * std::exp(-x), 1e-13, where(x, a, k));
      }
    }
  }
}

TEST(Rkbesl, RefusesArgumentsOutOfRange) {
  struct Case {
    double x, alpha;
    int32_t nb, ize, ncalc;
  };
  const Case cases[] = {
      {0.0, 0.3, 3, 1, -2},   {-1.0, 0.3, 3, 2, -2}, {1.0, 1.0, 3, 1, -2}, {1.0, -0.1, 3, 1, -2},
      {706.0, 0.3, 3, 1, -2}, {1.0, 0.3, 3, 3, -2},  {1.0, 0.3, 0, 1, -2}, {1.0, 0.3, -3, 1, -5},
  };
  for (const Case& c : cases) {
    std::vector<double> bk(3, kSentinel);
    int32_t ncalc = 99;
    rkbesl(c.x, c.alpha, c.nb, c.ize, kv::RealView(bk.data(), 3), ncalc);
    EXPECT_EQ(ncalc, c.ncalc) << c.x << " " << c.alpha << " " << c.nb << " " << c.ize;
    for (double v : bk) EXPECT_EQ(v, kSentinel);
  }
  // Scaled values are allowed beyond the plain limit.
  std::vector<double> bk(3);
  int32_t ncalc = 0;
  rkbesl(706.0, 0.3, 3, 2, kv::RealView(bk.data(), 3), ncalc);
  EXPECT_EQ(ncalc, 3);
}

TEST(Rkbesl, StopsBeforeAnOrderThatOverflows) {
  // K(1.5, 1e-300) is about 1e450.
  std::vector<double> bk(4, kSentinel);
  int32_t ncalc = 0;
  rkbesl(1e-300, 0.5, 4, 1, kv::RealView(bk.data(), 4), ncalc);
  EXPECT_EQ(ncalc, 1);
  expect_rel(bk[0], std::sqrt(kPi / 2e-300), 1e-15, "K(0.5, 1e-300)");
  EXPECT_EQ(bk[1], kSentinel);

  // High orders at a small argument: the values kept are right, and the next
  // order would not fit.
  const int32_t nb = 300;
  std::vector<double> many(nb);
  rkbesl(0.01, 0.25, nb, 1, kv::RealView(many.data(), nb), ncalc);
  ASSERT_GT(ncalc, 2);
  ASSERT_LT(ncalc, nb);
  for (int k : {0, 1, 2, 20, 50})
    expect_rel(many[k], k_scaled_ref(0.25 + k, 0.01) * std::exp(-0.01), 1e-12,
               where(0.01, 0.25, k));
  const double next = 2.0 * (0.25 + ncalc - 1) / 0.01 * many[ncalc - 1] + many[ncalc - 2];
  EXPECT_FALSE(next <= 1.79e308);
}

// --- I by backward recurrence -------------------------------------------------

TEST(Ribesl, HalfIntegerOrdersMatchClosedForms) {
  // From x = 2 up the closed forms themselves lose little to cancellation.
  for (double x : {2.0, 10.0, 50.0, 88.0}) {
    std::vector<double> b(3);
    int32_t ncalc = 0;
    ribesl(x, 0.5, 3, 1, kv::RealView(b.data(), 3), ncalc);
    ASSERT_EQ(ncalc, 3);
    const double c = std::sqrt(2 / (kPi * x)), sh = std::sinh(x), ch = std::cosh(x);
    expect_rel(b[0], c * sh, 4e-15, where(x, 0.5, 0));
    expect_rel(b[1], c * (ch - sh / x), 4e-15, where(x, 0.5, 1));
    expect_rel(b[2], c * ((1 + 3 / (x * x)) * sh - 3 * ch / x), 8e-15, where(x, 0.5, 2));
  }
  for (double x : {200.0, 1e4}) {
    std::vector<double> b(2);
    int32_t ncalc = 0;
    ribesl(x, 0.5, 2, 2, kv::RealView(b.data(), 2), ncalc);
    ASSERT_EQ(ncalc, 2);
    const double c = std::sqrt(2 / (kPi * x));  // exp(-x) sinh x = exp(-x) cosh x = 1/2 here
    expect_rel(b[0], c * 0.5, 1e-14, where(x, 0.5, 0));
    expect_rel(b[1], c * 0.5 * (1 - 1 / x), 1e-14, where(x, 0.5, 1));
  }
}

TEST(Ribesl, MatchesSeriesOverArgumentsAndOrders) {
  for (double x : {1e-5, 5e-4, 0.05, 0.8, 4.0, 30.0, 88.0}) {
    for (double a : {0.0, 0.25, 0.5, 0.8, 0.999}) {
      std::vector<double> plain(6), scaled(6);
      int32_t n1 = 0, n2 = 0;
      ribesl(x, a, 6, 1, kv::RealView(plain.data(), 6), n1);
      ribesl(x, a, 6, 2, kv::RealView(scaled.data(), 6), n2);
      EXPECT_EQ(n1, n2);
      for (int k = 0; k < n1; ++k) {
        expect_rel(plain[k], i_series_ref(a + k, x, false), 2e-14, where(x, a, k));
        expect_rel(scaled[k], i_series_ref(a + k, x, true), 2e-14, where(x, a, k));
      }
      if (x >= 0.05) {
        EXPECT_EQ(n1, 6);
      }
    }
  }
  // Large scaled arguments.
  for (double x : {500.0, 2000.0, 1e4}) {
    for (double a : {0.0, 0.3, 0.9}) {
      std::vector<double> b(12);
      int32_t ncalc = 0;
      ribesl(x, a, 12, 2, kv::RealView(b.data(), 12), ncalc);
      ASSERT_EQ(ncalc, 12);
      for (int k = 0; k < 12; ++k) {
        const double ref = x < 1000 ? i_series_ref(a + k, x, true) : i_asymptotic_ref(a + k, x);
        expect_rel(b[k], ref, 2e-13, where(x, a, k));
      }
    }
  }
}

TEST(Ribesl, ZeroArgumentAndUnderflowingOrders) {
  std::vector<double> b(4, kSentinel);
  int32_t ncalc = 0;
  ribesl(0.0, 0.0, 4, 1, kv::RealView(b.data(), 4), ncalc);
  EXPECT_EQ(ncalc, 4);
  EXPECT_EQ(b[0], 1.0);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(b[k], 0.0);
  ribesl(0.0, 0.5, 4, 2, kv::RealView(b.data(), 4), ncalc);
  EXPECT_EQ(ncalc, 4);
  EXPECT_EQ(b[0], 0.0);

  // At x = 0.01 the orders from about 13 on fall below 1.2e-37: they are
  // zero and not counted; the ones counted are right.
  const int32_t nb = 30;
  std::vector<double> many(nb, kSentinel);
  ribesl(0.01, 0.3, nb, 1, kv::RealView(many.data(), nb), ncalc);
  ASSERT_GT(ncalc, 5);
  ASSERT_LT(ncalc, nb);
  EXPECT_GE(many[ncalc - 1], 1.2e-37);
  EXPECT_LT(i_series_ref(0.3 + ncalc, 0.01, false), 1.2e-37);
  for (int k = 0; k < ncalc; ++k)
    expect_rel(many[k], i_series_ref(0.3 + k, 0.01, false), 2e-14, where(0.01, 0.3, k));
  for (int k = ncalc; k < nb; ++k) EXPECT_EQ(many[k], 0.0);
}

TEST(Ribesl, RefusesArgumentsOutOfRange) {
  struct Case {
    double x, alpha;
    int32_t nb, ize, ncalc;
  };
  const Case cases[] = {
      {88.5, 0.3, 5, 1, -1}, {1e4 + 1, 0.3, 5, 2, -1}, {-0.1, 0.3, 5, 1, -1}, {1.0, 1.0, 5, 1, -1},
      {1.0, -0.2, 5, 1, -1}, {1.0, 0.3, 5, 3, -1},     {1.0, 0.3, 0, 1, -1},  {1.0, 0.3, -2, 1, -3},
  };
  for (const Case& c : cases) {
    std::vector<double> b(5, kSentinel);
    int32_t ncalc = 99;
    ribesl(c.x, c.alpha, c.nb, c.ize, kv::RealView(b.data(), 5), ncalc);
    EXPECT_EQ(ncalc, c.ncalc) << c.x << " " << c.alpha << " " << c.nb << " " << c.ize;
    for (double v : b) EXPECT_EQ(v, kSentinel);
  }
  std::vector<double> b(5);
  int32_t ncalc = 0;
  ribesl(88.5, 0.3, 5, 2, kv::RealView(b.data(), 5), ncalc);
  EXPECT_EQ(ncalc, 5);
}

// --- K, scaled pair and sequences with messages ----------------------------------

TEST(D9knus, MatchesQuadratureOnBothSidesOfTwo) {
  clear_store();
  for (double xnu : {0.0, 1e-10, 0.3, 0.5, 0.5000001, 0.7, 0.999}) {
    for (double x : {1e-12, 1e-3, 0.4, 1.9, 2.0, 2.1, 7.0, 300.0}) {
      double bknu = 0, bknu1 = 0;
      int32_t iswtch = -1;
      d9knus(xnu, x, bknu, bknu1, iswtch);
      EXPECT_EQ(iswtch, 0);
      expect_rel(bknu, k_scaled_ref(xnu, x), 5e-14, where(x, xnu, 0));
      expect_rel(bknu1, k_scaled_ref(xnu + 1, x), 5e-14, where(x, xnu, 1));
    }
    // Far out both are sqrt(pi / (2x)).
    double bknu = 0, bknu1 = 0;
    int32_t iswtch = -1;
    d9knus(xnu, 1e18, bknu, bknu1, iswtch);
    EXPECT_DOUBLE_EQ(bknu, std::sqrt(kPi / 2e18));
    EXPECT_DOUBLE_EQ(bknu1, std::sqrt(kPi / 2e18));
  }
  EXPECT_EQ(zkverrlev(1), 0);
}

TEST(D9knus, OverflowOfTheHigherOrderIsMarked) {
  // K(1.5, 1e-300) overflows; K(0.5, 1e-300) exp(x) is sqrt(pi / (2x)).
  double bknu = 0, bknu1 = 0;
  int32_t iswtch = 0;
  d9knus(0.5, 1e-300, bknu, bknu1, iswtch);
  EXPECT_EQ(iswtch, 1);
  EXPECT_TRUE(std::isinf(bknu1));
  EXPECT_GT(bknu1, 0.0);
  expect_rel(bknu, std::sqrt(kPi / 2e-300), 1e-14, "K(0.5, 1e-300)");

  // Above order 1/2 the value still comes out right at such arguments:
  // K(nu, x) = Gamma(nu)/2 (x/2)^-nu to double precision here.
  d9knus(0.7, 1e-250, bknu, bknu1, iswtch);
  EXPECT_EQ(iswtch, 1);
  expect_rel(bknu, 0.5 * std::tgamma(0.7) * std::pow(0.5e-250, -0.7), 1e-13, "K(0.7, 1e-250)");
}

TEST(Dbesks, SequencesMatchClosedFormsAndQuadrature) {
  clear_store();
  // Orders 0.5, 1.5, 2.5, scaled.
  for (double x : {0.01, 1.0, 3.0, 40.0}) {
    std::vector<double> bk(3);
    dbesks(0.5, x, 3, kv::RealView(bk.data(), 3), 2);
    for (int k = 0; k < 3; ++k) expect_rel(bk[k], k_half_scaled(k, x), 1e-14, where(x, 0.5, k));
  }
  // A negative order: K(-0.3) = K(0.3), and the second value is order 0.7.
  std::vector<double> two(2);
  dbesks(-0.3, 1.2, 2, kv::RealView(two.data(), 2), 2);
  expect_rel(two[0], k_scaled_ref(0.3, 1.2), 5e-14, "K(-0.3, 1.2)");
  expect_rel(two[1], k_scaled_ref(0.7, 1.2), 5e-14, "K(0.7, 1.2)");

  for (double xnu : {-0.9, -0.3, 0.0, 0.4, 0.8}) {
    for (double x : {0.01, 1.5, 6.0, 40.0}) {
      std::vector<double> plain(8), scaled(8);
      dbesks(xnu, x, 8, kv::RealView(plain.data(), 8), 1);
      dbesks(xnu, x, 8, kv::RealView(scaled.data(), 8), 7);  // any ize but 1 scales
      for (int k = 0; k < 8; ++k) {
        const double ref = k_scaled_ref(std::fabs(xnu + k), x);
        expect_rel(scaled[k], ref, 5e-14, where(x, xnu, k));
        expect_rel(plain[k], ref * std::exp(-x), 5e-14, where(x, xnu, k));
      }
    }
  }
  EXPECT_EQ(zkverrlev(1), 0);
}

TEST(Dbesks, BeyondTheUnderflowLimitWarnsAndGivesZeros) {
  clear_store();
  kv::units::attach_memory(kv::units::kScreen);
  std::vector<double> bk(3, kSentinel);
  dbesks(0.5, 800.0, 3, kv::RealView(bk.data(), 3), 1);
  const std::string screen = kv::units::take_memory(kv::units::kScreen);
  kv::units::detach_memory(kv::units::kScreen);
  EXPECT_TRUE(stored("Matern:DBESKS X SO BIG BESSEL K UNDERFLOWS", 3));
  EXPECT_EQ(screen.rfind("DBESKS", 0), 0u) << screen;
  EXPECT_NE(screen.find("800"), std::string::npos) << screen;
  for (double v : bk) EXPECT_EQ(v, 0.0);

  // Scaled values are still there.
  dbesks(0.5, 800.0, 3, kv::RealView(bk.data(), 3), 2);
  for (int k = 0; k < 3; ++k) expect_rel(bk[k], k_half_scaled(k, 800.0), 1e-14, where(800, 0.5, k));
}

TEST(Dbskes, ArgumentWarnings) {
  clear_store();
  // No room: the warning, and nothing written.
  double guard = kSentinel;
  dbskes(0.3, 1.0, 0, kv::RealView(&guard, 0));
  EXPECT_TRUE(stored("Matern:DBSKES  N THE NUMBER IN THE SEQUENCE IS 0", 3));
  EXPECT_EQ(guard, kSentinel);

  std::vector<double> bk(3);
  dbskes(1.0, 1.0, 3, kv::RealView(bk.data(), 3));
  EXPECT_TRUE(stored("Matern:DBSKES  ABS(XNU) MUST BE LT 1", 3));
  EXPECT_TRUE(stored("Matern:D9KNUS  XNU MUST BE GE 0 AND LT 1", 3));
  dbskes(0.3, 0.0, 1, kv::RealView(bk.data(), 3));
  EXPECT_TRUE(stored("Matern:DBSKES  X IS LE 0", 3));
  EXPECT_TRUE(stored("Matern:D9KNUS  X MUST BE GT 0", 3));

  // Order 1.5 overflows at 1e-300: the warning, and the second value is
  // marked as overflowed rather than left undefined.
  clear_store();
  std::vector<double> pair(2, kSentinel);
  dbskes(0.5, 1e-300, 2, kv::RealView(pair.data(), 2));
  EXPECT_TRUE(stored("Matern:DBSKES  X SO SMALL BESSEL K-SUB-XNU+1 OVERFLOWS", 3));
  expect_rel(pair[0], std::sqrt(kPi / 2e-300), 1e-14, "K(0.5, 1e-300)");
  EXPECT_TRUE(std::isinf(pair[1]));

  // Order 199.2 at 1e-3 overflows too.
  clear_store();
  std::vector<double> many(200);
  dbskes(0.2, 1e-3, 200, kv::RealView(many.data(), 200));
  EXPECT_TRUE(
      stored("Matern:DBSKES  X SO SMALL OR ABS(NU) SO BIG THAT BESSEL K-SUB-NU OVERFLOWS", 3));
}
