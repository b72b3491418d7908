// Gamma, digamma, Chebyshev series and machine constants, checked against
// closed forms, the C library's gamma function and series summed here.
#include "foundation/gammafns.h"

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
constexpr double kEuler = 0.57721566490153286061;

// Store severities: 2 Notice (level 1), 3 Warning (level 2).
bool stored(std::string_view text, int32_t severity) {
  const std::string_view kept = text.substr(0, 72);
  for (int32_t i = 1; i <= 20; ++i)
    if (zkvxer::sever(i) == severity && zkvxer::errstr(i).trimmed() == kept) return true;
  return false;
}

int32_t stored_count() { return zkverrlev(1); }

void clear_store() { zkverror("", 0); }

// Digamma at x = r + n from the closed form at r in (0, 1] and the
// recurrence psi(x + 1) = psi(x) + 1/x.
double psi_shifted(double psi_r, double r, int n) {
  double v = psi_r;
  for (int i = 0; i < n; ++i) v += 1.0 / (r + i);
  for (int i = 1; i <= -n; ++i) v -= 1.0 / (r - i);
  return v;
}

struct Rational {
  double r;
  double psi;
};

// psi at rationals (Gauss's digamma theorem).
std::vector<Rational> digamma_closed_forms() {
  const double ln2 = std::log(2.0), ln3 = std::log(3.0), s3 = std::sqrt(3.0);
  return {
      {1.0, -kEuler},
      {0.5, -kEuler - 2 * ln2},
      {0.25, -kEuler - kPi / 2 - 3 * ln2},
      {0.75, -kEuler + kPi / 2 - 3 * ln2},
      {1.0 / 3, -kEuler - kPi / (2 * s3) - 1.5 * ln3},
      {2.0 / 3, -kEuler + kPi / (2 * s3) - 1.5 * ln3},
      {1.0 / 6, -kEuler - s3 / 2 * kPi - 2 * ln2 - 1.5 * ln3},
  };
}

// psi(x) for x > 0: recurrence up to x + 30, then the asymptotic series.
double psi_reference(double x) {
  double v = 0.0;
  for (int i = 0; i < 30; ++i) v -= 1.0 / (x + i);
  const double y = x + 30, y2 = 1.0 / (y * y);
  return v + std::log(y) - 0.5 / y -
         y2 * (1.0 / 12 - y2 * (1.0 / 120 - y2 * (1.0 / 252 - y2 * (1.0 / 240 - y2 / 132))));
}

// ln Gamma(x) - Stirling's formula by its asymptotic series (x >= 10).
double stirling_correction(double x) {
  static const double b2k[] = {1.0 / 6,       -1.0 / 30,      1.0 / 42, -1.0 / 30,
                               5.0 / 66,      -691.0 / 2730,  7.0 / 6,  -3617.0 / 510,
                               43867.0 / 798, -174611.0 / 330};
  double sum = 0.0;
  for (int k = 1; k <= 10; ++k)
    sum += b2k[k - 1] / (2.0 * k * (2.0 * k - 1) * std::pow(x, 2 * k - 1));
  return sum;
}

}  // namespace

TEST(MachineConstants, ValuesAndBadIndex) {
  clear_store();
  EXPECT_EQ(d1mach(1), 2.225073858507202e-308);
  EXPECT_EQ(d1mach(2), 1.797693134862315e+308);
  EXPECT_EQ(d1mach(3), 1.110223024625157e-16);
  EXPECT_EQ(d1mach(4), 2.220446049250313e-16);
  EXPECT_EQ(d1mach(5), 0.3010299956639812);
  for (int32_t i = 1; i <= 5; ++i) EXPECT_EQ(r1mach(i), 2e-300);
  EXPECT_EQ(stored_count(), 0);

  EXPECT_EQ(r1mach(6), 1.0);
  EXPECT_TRUE(stored("Matern:R1MACH -- I OUT OF BOUNDS", 3));
  d1mach(0);
  EXPECT_TRUE(stored("Matern:D1MACH -- I OUT OF BOUNDS", 3));
}

TEST(ChebyshevSeries, SumsTheSeriesAndReportsBadArguments) {
  const double cs[6] = {0.8, -0.35, 0.12, 0.05, -0.02, 0.007};
  // Direct sum cs0/2 + sum cs_k T_k(x) with T from its three-term recurrence.
  auto direct = [&](double x, int n) {
    double tkm = 1.0, tk = x, s = 0.5 * cs[0];
    for (int k = 1; k < n; ++k) {
      s += cs[k] * tk;
      const double tn = 2 * x * tk - tkm;
      tkm = tk;
      tk = tn;
    }
    return s;
  };
  clear_store();
  for (double x : {-1.0, -0.63, 0.0, 0.41, 1.0}) {
    for (int n : {1, 3, 6}) {
      EXPECT_NEAR(dcsevl(x, cs, n), direct(x, n), 1e-15) << x << " " << n;
      EXPECT_NEAR(csevl(x, cs, n), direct(x, n), 1e-15);
      EXPECT_NEAR(zkcsev(x, cs, n), direct(x, n), 1e-15);
    }
  }
  EXPECT_EQ(stored_count(), 0);

  EXPECT_EQ(dcsevl(0.3, cs, 0), 0.0);
  EXPECT_TRUE(stored("Matern:DCSEVL  NUMBER OF TERMS LE 0", 3));
  EXPECT_EQ(csevl(0.3, cs, -1), 0.0);
  EXPECT_TRUE(stored("Matern:CSEVL   NUMBER OF TERMS LE 0", 3));
  // Outside [-1, 1]: a Notice, and the series is summed all the same.
  EXPECT_NEAR(dcsevl(1.5, cs, 6), direct(1.5, 6), 1e-14);
  EXPECT_TRUE(stored("Matern:DCSEVL  X OUTSIDE (-1,+1)", 2));
  EXPECT_NEAR(csevl(-1.2, cs, 6), direct(-1.2, 6), 1e-14);
  EXPECT_TRUE(stored("Matern:CSEVL   X OUTSIDE (-1,+1)", 2));
  EXPECT_EQ(zkcsev(0.3, cs, 0), 0.0);
}

TEST(ChebyshevSeries, TermCountsForATolerance) {
  // Tail sums from the end: 1e-9, 1.01e-7, 1.0101e-5, ..., so eta = 1e-6
  // needs 6 terms.
  const double os[8] = {1.0, 0.1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-7, 1e-9};
  clear_store();
  EXPECT_EQ(initds(os, 8, 1e-6f), 6);
  EXPECT_EQ(inits(os, 8, 1e-6), 6);
  EXPECT_EQ(inits(os, 8, 0.5), 1);
  EXPECT_EQ(stored_count(), 0);

  // A tolerance below the last coefficient needs them all.
  kv::units::attach_memory(kv::units::kScreen);
  EXPECT_EQ(initds(os, 8, 1e-12f), 8);
  const std::string screen = kv::units::take_memory(kv::units::kScreen);
  kv::units::detach_memory(kv::units::kScreen);
  EXPECT_TRUE(stored("Matern:INITDS  ETA MAY BE TOO SMALL", 3));
  EXPECT_EQ(screen.rfind("INITDS:", 0), 0u) << screen;

  EXPECT_EQ(inits(os, 8, 1e-12), 8);
  EXPECT_TRUE(stored("Matern:INITS   ETA MAY BE TOO SMALL", 3));
  initds(os, 0, 1e-6f);
  EXPECT_TRUE(stored("Matern:INITDS  NUMBER OF COEFFICIENTS LT 1", 3));
  inits(os, 0, 1e-6);
  EXPECT_TRUE(stored("Matern:INITS   NUMBER OF COEFFICIENTS LT 1", 3));
}

TEST(Gamma, ClosedFormsAndLibraryValues) {
  clear_store();
  const double sqpi = std::sqrt(kPi);
  EXPECT_DOUBLE_EQ(dgamma(1.0), 1.0);
  EXPECT_NEAR(dgamma(0.5), sqpi, 1e-15);
  EXPECT_DOUBLE_EQ(dgamma(5.0), 24.0);
  EXPECT_NEAR(dgamma(-0.5), -2 * sqpi, 2e-15);
  EXPECT_NEAR(dgamma(10.5), 654729075.0 / 1024 * sqpi, 4e-15 * 1.2e6);
  EXPECT_EQ(zkvgam(3.7), dgamma(3.7));

  // Small, medium and large arguments of either sign; beyond |x| = 10 the
  // exponential of ln Gamma costs digits in proportion to ln Gamma.
  for (double x : {-170.2, -33.7, -10.4, -9.6, -4.25, -1.5, -0.3, 1e-9, 0.2, 0.999, 1.5, 2.71, 7.3,
                   9.99, 10.01, 25.5, 77.7, 140.1, 171.3}) {
    const double ref = std::tgamma(x);
    const double tol =
        (4e-15 + (std::fabs(x) > 10 ? 1e-15 * std::fabs(std::lgamma(x)) : 0.0)) * std::fabs(ref);
    EXPECT_NEAR(dgamma(x), ref, tol) << x;
  }
  EXPECT_EQ(stored_count(), 0);
}

TEST(Gamma, OverflowUnderflowAndPoles) {
  clear_store();
  EXPECT_TRUE(std::isfinite(dgamma(171.0)));
  EXPECT_EQ(stored_count(), 0);

  EXPECT_TRUE(std::isinf(dgamma(172.0)));
  EXPECT_TRUE(stored("Matern:DGAMMA  X SO BIG GAMMA OVERFLOWS", 3));

  EXPECT_EQ(dgamma(-180.0), 0.0);
  EXPECT_TRUE(stored("Matern:DGAMMA  X SO SMALL GAMMA UNDERFLOWS", 2));

  clear_store();
  for (int i = 0; i < 3; ++i) dgamma(0.0);
  EXPECT_TRUE(stored("Matern:DGAMMA  X IS 0", 3));
  EXPECT_EQ(stored_count(), 1);  // the store drops exact repeats

  dgamma(-3.0);
  EXPECT_TRUE(stored("Matern:DGAMMA  X IS A NEGATIVE INTEGER", 3));

  clear_store();
  dgamma(-3.0 + 1e-10);
  EXPECT_TRUE(
      stored("Matern:DGAMMA  ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER", 2));
  dgamma(-13.0 + 1e-10);
  EXPECT_TRUE(stored("Matern:DGAMMA  ANSWER LT HALF PRECISION, X TOO NEAR NEGATIVE INTEGER", 2));
}

TEST(Gamma, LimitsAndStirlingCorrection) {
  double xmin = 0, xmax = 0;
  dgamlm(xmin, xmax);
  EXPECT_NEAR(xmax, 171.6, 0.05);
  // Gamma(xmax) just fits in a double, Gamma(xmax + 0.1) does not.
  EXPECT_TRUE(std::isfinite(std::tgamma(xmax)));
  EXPECT_TRUE(std::isinf(std::tgamma(xmax + 0.1)));
  EXPECT_LT(xmin, -170.0);
  EXPECT_GT(xmin, -171.0);

  clear_store();
  for (double x : {10.0, 12.5, 40.0, 333.3, 1e5, 1e9}) {
    const double ref = stirling_correction(x);
    EXPECT_NEAR(d9lgmc(x), ref, 2e-16 * ref) << x;
  }
  EXPECT_EQ(stored_count(), 0);
  d9lgmc(9.0);
  EXPECT_TRUE(stored("Matern:D9LGMC  X MUST BE GE 10", 3));
  EXPECT_EQ(d9lgmc(1e307), 0.0);
  EXPECT_TRUE(stored("Matern:D9LGMC  X SO BIG D9LGMC UNDERFLOWS", 2));
}

// All calls of psi in this program are in this test, so that its first call
// is the first of the run.
TEST(Digamma, FirstCallWarnsThenMatchesClosedForms) {
  clear_store();
  EXPECT_NEAR(psi(1.0), -kEuler, 1e-16);
  EXPECT_TRUE(stored("Matern:INITS   ETA MAY BE TOO SMALL", 3));
  EXPECT_EQ(stored_count(), 1);
  clear_store();
  EXPECT_NEAR(psi(2.0), 1.0 - kEuler, 2e-16);
  EXPECT_EQ(stored_count(), 0);

  for (const Rational& c : digamma_closed_forms()) {
    for (int n : {-12, -3, -1, 0, 1, 2, 5, 9, 40, 250}) {
      const double x = c.r + n;
      if (x == std::floor(x) && x <= 0) continue;
      const double ref = psi_shifted(c.psi, c.r, n);
      // Near a pole psi changes fast: allow for the rounding of x itself,
      // and below 0 for that of pi x in the reflection's cotangent.
      const double dpole = x > 0 ? x : x - std::round(x);  // distance to the nearest pole
      const double slope = 1.0 / (dpole * dpole);
      const double tol = 4e-16 * std::max(1.0, std::fabs(ref)) +
                         (x < 0 ? 4e-16 * std::fabs(x) * (slope + 10) : 2e-16 * x * (slope + 2));
      EXPECT_NEAR(psi(x), ref, tol) << x;
    }
  }
  // Large arguments: ln x - 1/(2x) - 1/(12x^2) + 1/(120 x^4).
  for (double x : {1e4, 1e8, 1e200}) {
    const double ref = std::log(x) - 0.5 / x - 1.0 / (12 * x * x) + 1.0 / (120 * x * x * x * x);
    EXPECT_NEAR(psi(x), ref, 2e-16 * std::fabs(ref)) << x;
  }
  EXPECT_EQ(stored_count(), 0);

  psi(0.0);
  EXPECT_TRUE(stored("Matern:PSI     X IS 0", 3));
  psi(-1.0);
  EXPECT_TRUE(stored("Matern:PSI     X IS A NEGATIVE INTEGER", 3));
  psi(-1.0 + 1e-10);
  EXPECT_TRUE(
      stored("Matern:PSI   ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER", 2));
}

TEST(Digamma, GlmVersionMatchesClosedFormsAndIsZeroAtPoles) {
  clear_store();
  for (const Rational& c : digamma_closed_forms()) {
    for (int n : {-30, -12, -3, 0, 1, 8, 9, 10, 60}) {
      const double x = c.r + n;
      if (x == std::floor(x) && x <= 0) continue;
      const double ref = psi_shifted(c.psi, c.r, n);
      const double dpole = x > 0 ? x : x - std::round(x);  // distance to the nearest pole
      const double slope = 1.0 / (dpole * dpole);
      const double tol = 6e-16 * std::max(1.0, std::fabs(ref)) +
                         (x < 0 ? 4e-16 * std::fabs(x) * (slope + 10) : 2e-16 * x * (slope + 2));
      EXPECT_NEAR(zkcpsi(x), ref, tol) << x;
    }
  }
  // Around the zero of psi the polynomial takes over.
  const double x0 = 1.4616321449683623;
  EXPECT_NEAR(zkcpsi(x0), 0.0, 1e-16);
  EXPECT_NEAR(zkcps0(x0), 0.0, 1e-16);
  for (double t : {-0.019, -0.004, 0.0007, 0.015})
    EXPECT_NEAR(zkcpsi(x0 + t), psi_reference(x0 + t), 2e-15) << t;
  // The same zero seen from below 1 and from above 2.
  EXPECT_NEAR(zkcpsi(x0 - 1.0), -1.0 / (x0 - 1.0), 1e-15);
  EXPECT_NEAR(zkcpsi(x0 + 1.0), 1.0 / x0, 1e-15);

  EXPECT_EQ(zkcpsi(0.0), 0.0);
  EXPECT_EQ(zkcpsi(-3.0), 0.0);
  EXPECT_EQ(zkcpsi(-12.0), 0.0);
  EXPECT_EQ(zkcpsi(-3e9), 0.0);
  EXPECT_EQ(stored_count(), 0);
}
