// Normal, chi-square, F, incomplete gamma and beta probabilities, checked
// against closed forms, finite sums, identities and
// published table values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "foundation/betainc.h"
#include "foundation/gammainc.h"
#include "foundation/probability.h"

namespace {

using ld = long double;
const double kPi = 3.14159265358979323846;

double rel(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

// Poisson sums for integer shape n: Q(n,x) = sum_{k<n} e^-x x^k/k!,
// P(n,x) = sum_{k>=n} e^-x x^k/k!, each tail summed directly.
ld poisson_term(int k, ld x) { return std::exp(k * std::log(x) - x - std::lgamma(ld(k) + 1)); }
double gamma_q_int(int n, double x) {
  ld s = 0;
  for (int k = 0; k < n; ++k) s += poisson_term(k, x);
  return static_cast<double>(s);
}
double gamma_p_int(int n, double x) {
  ld s = 0;
  for (int k = n;; ++k) {
    ld t = poisson_term(k, x);
    s += t;
    if (k > x && t < s * 1e-21L) break;
  }
  return static_cast<double>(s);
}

// Q(m + 1/2, x) = erfc(sqrt x) + e^-x sum_{k=1..m} x^(k-1/2) / Gamma(k + 1/2).
double gamma_q_half(int m, double x) {
  ld s = std::erfc(std::sqrt(ld(x)));
  for (int k = 1; k <= m; ++k)
    s += std::exp((k - 0.5L) * std::log(ld(x)) - x - std::lgamma(k + 0.5L));
  return static_cast<double>(s);
}

// P(a,x) = x^a / Gamma(a+1) * sum_k a (-x)^k / ((a+k) k!), for small x.
double gamma_p_alternating(double a, double x) {
  ld s = 0, t = 1;  // t = (-x)^k / k!
  for (int k = 0; k < 200; ++k) {
    s += t * a / (a + k);
    t *= -ld(x) / (k + 1);
  }
  return static_cast<double>(std::pow(ld(x), ld(a)) / std::tgamma(ld(a) + 1) * s);
}

// I_x(a, b) for integer b: x^a sum_{j<b} (a)_j / j! (1-x)^j.
double beta_p_int_b(double x, double a, int b) {
  ld s = 0, t = 1;
  for (int j = 0; j < b; ++j) {
    s += t;
    t *= (a + j) / (j + 1) * (1 - ld(x));
  }
  return static_cast<double>(std::pow(ld(x), ld(a)) * s);
}
// The upper tail for integer a and b: the binomial sum below a.
double beta_q_int(double x, int a, int b) {
  const int n = a + b - 1;
  ld s = 0;
  for (int j = 0; j < a; ++j)
    s += std::exp(std::lgamma(ld(n) + 1) - std::lgamma(ld(j) + 1) - std::lgamma(ld(n - j) + 1) +
                  j * std::log(ld(x)) + (n - j) * std::log1p(-ld(x)));
  return static_cast<double>(s);
}

double normal_lower(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

}  // namespace

// ---------------------------------------------------------------- status

TEST(ProbabilityStatus, ErrorRoutineAndConstants) {
  EXPECT_EQ(p01abf(0, 0, "S14BAF", 0, ""), 1);
  EXPECT_EQ(p01abf(-1, 3, "G01EDF", 1, "anything"), 1);
  EXPECT_EQ(x02ajf(), std::nextafter(std::ldexp(1.0, -53), 1.0));  // 2**-53, one ulp up
  EXPECT_EQ(x02amf(), std::numeric_limits<double>::min());
  EXPECT_EQ(x02akf(), std::numeric_limits<double>::min());
  EXPECT_EQ(x02alf(), std::numeric_limits<double>::max());
  EXPECT_EQ(x01aaf(), kPi);
}

// ---------------------------------------------------------------- normal

TEST(Alnorm, AgreesWithErfcAcrossTheRange) {
  // Single-precision constants: the smaller tail to about 1e-7 relative.
  for (double x = -14.6; x <= 14.6; x += 0.05) {
    const double lo = alnorm(x, false), up = alnorm(x, true);
    const double want_lo = normal_lower(x), want_up = normal_lower(-x);
    if (x < 0) {
      EXPECT_LT(rel(lo, want_lo), 2e-7) << x;
      if (x >= -7) {
        EXPECT_NEAR(up, want_up, 2e-8) << x;
      }
    } else {
      EXPECT_LT(rel(up, want_up), 2e-7) << x;
      if (x <= 7) {
        EXPECT_NEAR(lo, want_lo, 2e-8) << x;
      }
    }
  }
}

TEST(Alnorm, CutOffs) {
  EXPECT_EQ(alnorm(0, false), 0.5);
  EXPECT_EQ(alnorm(0, true), 0.5);
  // At z = 7 the larger tail is still 1 minus the computed small one.
  EXPECT_EQ(alnorm(7, false), 1 - alnorm(7, true));
  EXPECT_LT(1 - alnorm(7, false), 2e-12);
  EXPECT_GT(1 - alnorm(7, false), 0);
  // Beyond 7 the larger tail is exactly 1, the small one still computed.
  EXPECT_EQ(alnorm(7.0001, false), 1.0);
  EXPECT_LT(rel(alnorm(7.0001, true), normal_lower(-7.0001)), 1e-7);
  EXPECT_NE(alnorm(7.0001, false) + alnorm(7.0001, true), 1.0);
  EXPECT_EQ(alnorm(-7.0001, true), 1.0);
  EXPECT_LT(rel(alnorm(-7.0001, false), normal_lower(-7.0001)), 1e-7);
  // Beyond 14.66 the small tail is 0.
  EXPECT_GT(alnorm(14.66, true), 0);
  EXPECT_LT(rel(alnorm(14.66, true), normal_lower(-14.66)), 1e-7);
  EXPECT_EQ(alnorm(14.661, true), 0.0);
  EXPECT_EQ(alnorm(-14.661, false), 0.0);
  EXPECT_EQ(alnorm(-14.661, true), 1.0);
}

TEST(S15abf, NormalLowerTail) {
  for (double x = -8.5; x <= 8.5; x += 0.25) {
    int32_t ifail = 7;
    const double p = s15abf(x, ifail);
    EXPECT_EQ(ifail, 0);
    EXPECT_LT(rel(p, normal_lower(x)), 1e-14) << x;
  }
  int32_t ifail = 1;
  EXPECT_EQ(s15abf(0, ifail), 0.5);
}

// Values from standard normal tables (Abramowitz and Stegun, Table 26.1).
TEST(Alnorm, PublishedValues) {
  struct Row {
    double z, lower;
  };
  for (Row r : {Row{1.644854, 0.95}, Row{1.959964, 0.975}, Row{2.326348, 0.99},
                Row{2.575829, 0.995}, Row{3.090232, 0.999}}) {
    int32_t ifail = 0;
    EXPECT_NEAR(alnorm(r.z, false), r.lower, 1e-7) << r.z;
    EXPECT_NEAR(alnorm(-r.z, true), r.lower, 1e-7) << r.z;
    EXPECT_NEAR(s15abf(r.z, ifail), r.lower, 5e-8) << r.z;
  }
  struct Tail {
    double z, upper;
  };
  for (Tail t : {Tail{5, 2.866516e-7}, Tail{6, 9.865876e-10}, Tail{7, 1.279813e-12},
                 Tail{10, 7.619853e-24}}) {
    EXPECT_LT(rel(alnorm(t.z, true), t.upper), 1e-6) << t.z;
    EXPECT_LT(rel(alnorm(-t.z, false), t.upper), 1e-6) << t.z;
  }
}

// ---------------------------------------------------------------- erfc, gamma

TEST(S15adf, ErfcAndItsCutOffs) {
  int32_t ifail = 5;
  EXPECT_EQ(s15adf(9.5, ifail), 0.0);
  EXPECT_EQ(ifail, 0);
  EXPECT_EQ(s15adf(20, ifail), 0.0);
  EXPECT_EQ(s15adf(-6.25, ifail), 2.0);
  EXPECT_EQ(s15adf(-30, ifail), 2.0);
  EXPECT_NEAR(s15adf(0, ifail), 1.0, 1e-16);
  // Relative accuracy limited by exp(-x^2) of a rounded x^2 far out.
  for (double x = -6.2; x < 9.5; x += 0.0625) {
    const double want = std::erfc(x);
    EXPECT_LT(rel(s15adf(x, ifail), want), x < 4 ? 2e-15 : 1e-14) << x;
  }
  EXPECT_GT(s15adf(9.4999, ifail), 0);
}

TEST(S14aaf, GammaFunction) {
  int32_t ifail = -1;
  // Factorials and half-integers.
  double fact = 1;
  for (int n = 1; n <= 30; ++n) {
    EXPECT_LT(rel(s14aaf(n, ifail), fact), 1e-14) << n;
    EXPECT_EQ(ifail, 0);
    fact *= n;
  }
  const double sqrt_pi = std::sqrt(kPi);
  EXPECT_LT(rel(s14aaf(0.5, ifail), sqrt_pi), 1e-15);
  EXPECT_LT(rel(s14aaf(-0.5, ifail), -2 * sqrt_pi), 1e-15);
  EXPECT_LT(rel(s14aaf(-1.5, ifail), 4 * sqrt_pi / 3), 1e-15);
  EXPECT_LT(rel(s14aaf(1.5, ifail), sqrt_pi / 2), 1e-15);
  for (double x = -33.95; x <= 34; x += 0.35)
    if (std::fabs(x - std::round(x)) > 1e-9) {
      EXPECT_LT(rel(s14aaf(x, ifail), std::tgamma(x)), 2e-14) << x;
    }
  EXPECT_LT(rel(s14aaf(1e-17, ifail), 1e17), 1e-15);
  EXPECT_EQ(ifail, 0);

  struct Bad {
    double x, value;
    int32_t ifail;
  };
  for (Bad b : {Bad{35, 8.7e36, 1}, Bad{-35, 0, 1}, Bad{-2, 8.7e36, 1}, Bad{-34, 8.7e36, 1},
                Bad{0, 1.6949152542372881e38, 1}, Bad{1e-39, 1.6949152542372881e38, 1},
                Bad{-1e-39, -1.6949152542372881e38, 1}}) {
    ifail = 0;
    EXPECT_EQ(s14aaf(b.x, ifail), b.value) << b.x;
    EXPECT_EQ(ifail, b.ifail) << b.x;
  }
}

TEST(S14abf, LogGamma) {
  int32_t ifail = -1;
  for (double x : {1e-19, 1e-12, 0.01, 0.3, 0.5, 0.999, 1.5, 2.5, 3.7, 9.99, 14.9, 15.0, 15.01,
                   22.2, 100.5, 1e4, 3e8, 3.1e8, 3.2e8, 1e12, 1e30, 2e36}) {
    const double want = std::lgamma(x);
    // Near the zeros at 1 and 2 the error is absolute.
    EXPECT_NEAR(s14abf(x, ifail), want, std::max(3e-16 * std::fabs(want), 4e-16)) << x;
    EXPECT_EQ(ifail, 0) << x;
  }
  EXPECT_EQ(s14abf(1e-20, ifail), -std::log(1e-20));
  EXPECT_EQ(s14abf(0, ifail), 0.0);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(s14abf(-3, ifail), 0.0);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(s14abf(3e36, ifail), 1.69e38);
  EXPECT_EQ(ifail, 1);
  EXPECT_NEAR(s14abf(1, ifail), 0, 1e-16);
  EXPECT_EQ(ifail, 0);
}

// ---------------------------------------------------------------- incomplete gamma

TEST(S14baf, ErrorsAndTrivialCases) {
  struct Case {
    double a, x, p, q;
  };
  for (Case c : {Case{2, 0, 0, 1}, Case{0, 1, 0, 0}, Case{-1, 1, 0, 0}, Case{2, -1, 0, 0},
                 Case{0, -1, 0, 0}}) {
    double p = 9, q = 9;
    int32_t ifail = 0;
    s14baf(c.a, c.x, 1e-10, p, q, ifail);
    EXPECT_EQ(p, c.p) << c.a << " " << c.x;
    EXPECT_EQ(q, c.q) << c.a << " " << c.x;
    EXPECT_EQ(ifail, 1);
  }
}

// Integer shapes against Poisson sums, across every method and both sides of
// each switch: the power series, the continued fraction, the Taylor method
// (a = 1 at small x) and the uniform expansion (a >= 20, 0.7a <= x <= 1.4a).
TEST(S14baf, IntegerShapesAgainstPoissonSums) {
  const std::vector<int> shapes = {1, 2, 3, 7, 19, 20, 25, 40, 100, 500};
  for (int a : shapes) {
    for (double f : {0.01, 0.3, 0.69, 0.7, 0.9, 0.99, 1.0, 1.01, 1.2, 1.4, 1.41, 2.0, 4.0}) {
      const double x = f * a;
      double p = 0, q = 0;
      int32_t ifail = 0;
      s14baf(a, x, 5e-17, p, q, ifail);
      EXPECT_EQ(ifail, 1);
      EXPECT_EQ(p + q, 1.0);
      const double wp = gamma_p_int(a, x), wq = gamma_q_int(a, x);
      // The smaller tail to near machine precision; its logarithm carries
      // a ln x - x - ln Gamma(a + 1), whose rounding grows with a and x.
      const double tol = 1e-14 + 2e-16 * (a * std::fabs(std::log(x)) + x + std::lgamma(a + 1.0));
      const double got = wp < wq ? p : q, want = std::min(wp, wq);
      if (want < 1e-300) {
        EXPECT_LE(got, 1e-300) << a << " " << x;
      } else {
        EXPECT_LT(rel(got, want), tol) << a << " " << x;
      }
    }
  }
}

TEST(S14baf, ClosedFormsAndSwitchPoints) {
  double p, q;
  int32_t ifail = 0;
  // Chi-square with 2 df: P(1, x) = 1 - e^-x, at small and large x.
  for (double x : {1e-10, 1e-3, 0.2, 1.0, 1.5, 1.6, 10.0, 100.0, 700.0}) {
    s14baf(1, x, 5e-17, p, q, ifail);
    // The rounding of x and ln x inside the exponential grows with them.
    const double tol = 2e-15 + 2e-16 * (x + std::fabs(std::log(x)));
    EXPECT_LT(rel(q, std::exp(-x)), tol) << x;
    EXPECT_LT(rel(p, -std::expm1(-x)), tol) << x;
  }
  // Q(1/2, x) = erfc(sqrt x); Q(3/2, x) and Q(25.5, x) by the half-integer sum.
  for (double x : {1e-6, 0.01, 0.1, 0.24, 0.26, 1.0, 1.5, 1.51, 3.0, 30.0, 300.0}) {
    s14baf(0.5, x, 5e-17, p, q, ifail);
    EXPECT_LT(rel(q, std::erfc(std::sqrt(x))), 3e-15 + 2e-16 * x) << x;
    s14baf(1.5, x, 5e-17, p, q, ifail);
    const double w = gamma_q_half(1, x);
    EXPECT_LT(w < 0.5 ? rel(q, w) : std::fabs(q - w), 3e-15 + 2e-16 * x) << x;
  }
  for (double x : {15.0, 17.8, 17.9, 20.0, 25.0, 25.5, 30.0, 35.6, 35.8, 50.0}) {
    s14baf(25.5, x, 5e-17, p, q, ifail);
    const double w = gamma_q_half(25, x);
    EXPECT_LT(w < 0.5 ? rel(q, w) : std::fabs(q - w), 1e-14) << x;
  }

  // Small x: alpha = ln 0.5 / ln x (0.301 at x = 0.1): 0.3 takes the Taylor
  // method and 0.31 the power series; both agree with the alternating series.
  for (double a : {0.01, 0.1, 0.29, 0.3, 0.31, 0.5, 0.75, 1.2, 1.75}) {
    for (double x : {1e-8, 0.001, 0.1, 0.2, 0.25, 0.6, 1.0, 1.5}) {
      s14baf(a, x, 5e-17, p, q, ifail);
      const double w = gamma_p_alternating(a, x);
      EXPECT_LT(w < 0.5 ? rel(p, w) : std::fabs(p - w), 4e-15) << a << " " << x;
    }
  }
}

TEST(S14baf, FarTailsAndRequestedAccuracy) {
  double p, q;
  int32_t ifail = 0;
  // Q = e^-x down to the smallest normal number, then exactly 0.
  s14baf(1, 700, 5e-17, p, q, ifail);
  EXPECT_LT(rel(q, std::exp(-700.0)), 2e-13);
  s14baf(1, 709, 5e-17, p, q, ifail);
  EXPECT_EQ(q, 0.0);  // ln Q at or below ln(2**-1022)
  EXPECT_EQ(p, 1.0);
  s14baf(1, 1e200, 5e-17, p, q, ifail);
  EXPECT_EQ(q, 0.0);
  EXPECT_EQ(p, 1.0);
  // P far down: P(50, 1) = e^-1 / 50! (1 + ...).
  s14baf(50, 1, 5e-17, p, q, ifail);
  EXPECT_LT(rel(p, gamma_p_int(50, 1)), 3e-14);
  s14baf(200, 1, 5e-17, p, q, ifail);
  EXPECT_EQ(p, 0.0);  // below the smallest normal number
  EXPECT_EQ(q, 1.0);
  // Large shapes off the transition band.
  s14baf(1000, 650, 5e-17, p, q, ifail);
  EXPECT_LT(rel(p, gamma_p_int(1000, 650)), 2e-12);
  s14baf(1000, 1500, 5e-17, p, q, ifail);
  EXPECT_LT(rel(q, gamma_q_int(1000, 1500)), 2e-12);

  // tol = 1e-6 is used as given; tol = 2 is ignored (machine precision).
  const double want = gamma_p_int(5, 3);
  s14baf(5, 3, 1e-6, p, q, ifail);
  EXPECT_LT(rel(p, want), 1e-5);
  EXPECT_GT(rel(p, want), 1e-12);
  s14baf(5, 3, 2, p, q, ifail);
  EXPECT_LT(rel(p, want), 3e-15);
}

TEST(S14baf, UniformExpansionHelpers) {
  // mu - ln(1 + mu) on the range of the expansion, without cancellation.
  for (int k = -30; k <= 40; ++k) {
    if (k == 0) continue;
    const double mu = k / 100.0;
    const ld want = ld(mu) - std::log1p(ld(mu));  // long double: little lost
    EXPECT_LT(rel(s14bax(mu), double(want)), 4e-15) << mu;
  }
  EXPECT_EQ(s14bax(0), 0.0);
  const double tiny = 1e-9;
  EXPECT_LT(rel(s14bax(tiny), tiny * tiny / 2 - tiny * tiny * tiny / 3), 1e-15);
  EXPECT_LT(rel(s14bax(-tiny), tiny * tiny / 2 + tiny * tiny * tiny / 3), 1e-15);

  // The expansion returns P below the transition and Q above it.
  const double lnsafe = std::log(x02amf());
  EXPECT_LT(rel(s14baz(25, 20, true, 1e-16, lnsafe), gamma_p_int(25, 20)), 1e-14);
  EXPECT_LT(rel(s14baz(25, 30, false, 1e-16, lnsafe), gamma_q_int(25, 30)), 1e-14);
  EXPECT_LT(rel(s14baz(30, 30, false, 1e-16, lnsafe), gamma_q_int(30, 30)), 1e-14);
}

// ---------------------------------------------------------------- chi-square

TEST(G01ecf, TailsErrorsAndClosedForms) {
  int32_t ifail = 0;
  EXPECT_EQ(g01ecf("U", 0, 3, ifail), 1.0);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(g01ecf("L", 0, 3, ifail), 0.0);
  // Errors give 0: x < 0 (found first), df <= 0, a bad tail.
  EXPECT_EQ(g01ecf("x", -1, 0, ifail), 0.0);
  EXPECT_EQ(g01ecf("U", 1, 0, ifail), 0.0);
  EXPECT_EQ(g01ecf("U", 1, -2, ifail), 0.0);
  EXPECT_EQ(g01ecf("x", 1, 2, ifail), 0.0);
  EXPECT_EQ(g01ecf("", 1, 2, ifail), 0.0);
  EXPECT_EQ(ifail, 1);

  for (double x : {0.001, 0.5, 2.0, 9.0, 60.0, 1400.0}) {
    // 2 df: upper tail e^(-x/2); lower and upper letters in either case.
    const double tol = 2e-15 + 1e-16 * x;
    EXPECT_LT(rel(g01ecf("U", x, 2, ifail), std::exp(-x / 2)), tol) << x;
    EXPECT_LT(rel(g01ecf("upper", x, 2, ifail), std::exp(-x / 2)), tol) << x;
    EXPECT_LT(rel(g01ecf("l", x, 2, ifail), -std::expm1(-x / 2)), 2e-15) << x;
    // 1 df: upper tail erfc(sqrt(x/2)).
    EXPECT_LT(rel(g01ecf("U", x, 1, ifail), std::erfc(std::sqrt(x / 2))), tol) << x;
  }
  EXPECT_EQ(g01ecf("U", 1500, 2, ifail), 0.0);  // far tail underflows to 0
  EXPECT_EQ(g01ecf("L", 1500, 2, ifail), 1.0);
}

// Upper percentage points from standard statistical tables (Abramowitz and
// Stegun, Table 26.8), given to seven figures.
TEST(G01ecf, PublishedPercentagePoints) {
  struct Row {
    double df, x, upper;
  };
  for (Row r : {Row{1, 3.841459, 0.05}, Row{2, 5.991465, 0.05}, Row{5, 11.070498, 0.05},
                Row{10, 18.307038, 0.05}, Row{20, 31.410433, 0.05}, Row{30, 43.772972, 0.05},
                Row{50, 67.504807, 0.05}, Row{100, 124.342113, 0.05}, Row{1, 6.634897, 0.01},
                Row{10, 23.209251, 0.01}, Row{100, 135.806692, 0.01}}) {
    int32_t ifail = 0;
    EXPECT_NEAR(g01ecf("U", r.x, r.df, ifail), r.upper, 1e-7) << r.df;
    EXPECT_NEAR(g01ecf("L", r.x, r.df, ifail), 1 - r.upper, 1e-7) << r.df;
  }
}

// ---------------------------------------------------------------- beta

TEST(G01eef, EdgesAndErrors) {
  double p = 9, q = 9, pdf = 9;
  int32_t ifail = 0;
  g01eef(0, 2, 3, 5e-6, p, q, pdf, ifail);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  EXPECT_EQ(pdf, 0.0);
  EXPECT_EQ(ifail, 1);
  g01eef(1, 2, 3, 5e-6, p, q, pdf, ifail);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(q, 0.0);
  EXPECT_EQ(pdf, 0.0);

  g01eef(0.5, 2, 2, 5e-6, p, q, pdf, ifail);
  EXPECT_NEAR(p, 0.5, 1e-15);
  EXPECT_NEAR(q, 0.5, 1e-15);
  EXPECT_NEAR(pdf, 1.5, 1e-14);

  // Bad calls leave the outputs unwritten.
  struct Bad {
    double x, a, b;
  };
  for (Bad c : {Bad{-0.1, 1, 1}, Bad{1.1, 1, 1}, Bad{std::nan(""), 1, 1}, Bad{0.5, 0, 1},
                Bad{0.5, 1, -1}, Bad{0.5, 1e6 + 1, 1}, Bad{0.5, 1, 2e6}}) {
    p = q = pdf = 9;
    g01eef(c.x, c.a, c.b, 5e-6, p, q, pdf, ifail);
    EXPECT_EQ(p, 9.0);
    EXPECT_EQ(q, 9.0);
    EXPECT_EQ(pdf, 9.0);
    EXPECT_EQ(ifail, 1);
  }
}

TEST(G01eef, AgainstFiniteSums) {
  // Integer parameters (exact binomial sums), both routes for the density
  // part (log-gamma differences, and g01bjw when both exceed 10).
  struct Case {
    int a, b;
  };
  for (Case c : {Case{1, 1}, Case{2, 5}, Case{10, 50}, Case{11, 12}, Case{30, 30}, Case{3, 500},
                 Case{200, 300}, Case{2000, 5000}}) {
    for (double x : {1e-4, 0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.999}) {
      double p, q, pdf;
      int32_t ifail = 0;
      g01eef(x, c.a, c.b, 1e-20, p, q, pdf, ifail);
      const double wq = beta_q_int(x, c.a, c.b);
      const double wp = beta_q_int(1 - x, c.b, c.a);
      const double wpdf = std::exp(std::lgamma(c.a + c.b) - std::lgamma(c.a) - std::lgamma(c.b) +
                                   (c.a - 1) * std::log(x) + (c.b - 1) * std::log1p(-x));
      if (wp < 1e-300 || wq < 1e-300) continue;
      if (wp < wq) {
        EXPECT_LT(rel(p, wp), 1e-11) << c.a << " " << c.b << " " << x;
      } else {
        EXPECT_LT(rel(q, wq), 1e-11) << c.a << " " << c.b << " " << x;
      }
      EXPECT_LT(rel(pdf, wpdf), 1e-9) << c.a << " " << c.b << " " << x;
    }
  }
}

TEST(G01eef, RequestedAccuracyAndHalfIntegers) {
  // a = 3.5, b = 500 at x = 0.01 sums the swapped series with a non-integer
  // qq; the working tolerance 5e-6 is used as given and the result carries
  // about five figures, while 1e-20 is raised to 10 x02ajf.
  const double exact = beta_p_int_b(0.01, 3.5, 500);
  double p, q, pdf;
  int32_t ifail = 0;
  g01eef(0.01, 3.5, 500, 5e-6, p, q, pdf, ifail);
  EXPECT_LT(rel(q, 1 - exact), 1e-4);
  EXPECT_GT(rel(q, 1 - exact), 1e-8);
  g01eef(0.01, 3.5, 500, 1e-20, p, q, pdf, ifail);
  EXPECT_LT(rel(p, exact), 1e-12);

  // Half-integer a with integer b, a = 10.5 and b = 11 through g01bjw.
  for (double x : {0.05, 0.3, 0.45, 0.6, 0.95}) {
    g01eef(x, 10.5, 11, 1e-20, p, q, pdf, ifail);
    const double w = beta_p_int_b(x, 10.5, 11);
    EXPECT_LT(w < 0.5 ? rel(p, w) : std::fabs(p - w), 1e-12) << x;
  }
  // Symmetry: I_x(a, b) = 1 - I_{1-x}(b, a).
  for (double x : {0.02, 0.4, 0.77}) {
    double p2, q2;
    g01eef(x, 4.25, 17.5, 1e-20, p, q, pdf, ifail);
    g01eef(1 - x, 17.5, 4.25, 1e-20, p2, q2, pdf, ifail);
    EXPECT_NEAR(p, q2, 1e-14) << x;
  }
}

TEST(G01eef, UnderflowGivesTheLimits) {
  double p, q, pdf;
  int32_t ifail = 0;
  g01eef(1e-3, 5000, 5000, 5e-6, p, q, pdf, ifail);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  EXPECT_EQ(pdf, 0.0);
  g01eef(1 - 1e-3, 5000, 5000, 5e-6, p, q, pdf, ifail);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(q, 0.0);
  EXPECT_EQ(pdf, 0.0);
}

TEST(BetaHelpers, LogOnePlusCarlsonAndInnerProduct) {
  int32_t ifail = 0;
  EXPECT_EQ(g01bju(0), 0.0);
  EXPECT_EQ(g01bju(1), std::log(2.0));
  for (double a : {1e-12, 1e-6, 0.001, 0.3, 0.999, 5.0, 1e6})
    EXPECT_LT(rel(g01bju(a), std::log1p(a)), 1e-15) << a;

  // R_C closed forms: 1/sqrt(x) on the diagonal, pi/2 at (0, 1), arctan and
  // artanh forms off it, and the principal value for y < 0.
  for (double x : {1e-3, 1.0, 7.0}) EXPECT_LT(rel(s21baf(x, x, ifail), 1 / std::sqrt(x)), 1e-15);
  EXPECT_LT(rel(s21baf(0, 1, ifail), kPi / 2), 1e-15);
  EXPECT_LT(rel(s21baf(1, 4, ifail), std::atan(std::sqrt(3.0)) / std::sqrt(3.0)), 1e-15);
  EXPECT_LT(rel(s21baf(4, 1, ifail), std::atanh(std::sqrt(0.75)) / std::sqrt(3.0)), 1e-15);
  EXPECT_LT(rel(s21baf(1, -3, ifail), 0.5 * std::atanh(0.5)), 1e-15);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(s21baf(1, 0, ifail), 0.0);
  EXPECT_EQ(s21baf(-1, 1, ifail), 0.0);
  EXPECT_EQ(ifail, 1);

  // (a + b) x - a as (-a + a x) + b x.
  const double av[] = {3.0, 5.0}, xv[] = {0.25, 0.25};
  double d1 = 9, d2 = 9;
  x03aaf(av, 2, xv, 2, 2, 1, 1, -3.0, 0, d1, d2, false, ifail);
  EXPECT_EQ(d1, (3.0 + 5.0) * 0.25 - 3.0);
  EXPECT_EQ(d2, 0.0);
  EXPECT_EQ(ifail, 0);
  x03aaf(av, 2, xv, 2, 0, 1, 1, 1.5, 0, d1, d2, false, ifail);
  EXPECT_EQ(d1, 1.5);  // n = 0
  // Strides, and the double-length form keeps what plain sums lose.
  const double s[] = {1e16, 7, 1, 7, -1e16};
  const double ones[] = {1, 1, 1};
  x03aaf(s, 5, ones, 3, 3, 2, 1, 0, 0, d1, d2, true, ifail);
  EXPECT_EQ(d1 + d2, 1.0);
  EXPECT_EQ(ifail, 0);
  x03aaf(av, 1, xv, 2, 2, 1, 1, 0, 0, d1, d2, false, ifail);
  EXPECT_EQ(ifail, 1);  // array too short (error 2)
  x03aaf(av, 2, xv, 2, 2, 0, 1, 0, 0, d1, d2, false, ifail);
  EXPECT_EQ(ifail, 1);  // step below 1 (error 1)
}

TEST(BetaHelpers, StirlingRemainderAndLogDensity) {
  // g01bjv(z) = ln Gamma(z + 1) - z ln z + z, on both sides of z = 2.
  // Seven Stirling terms leave about 1e-6 just above 2 and nothing from 10 on.
  EXPECT_EQ(g01bjv(0), 0.0);
  EXPECT_NEAR(g01bjv(1), 1.0, 1e-15);
  for (double z : {0.5, 1.9, 2.0, 2.1, 3.0, 10.0, 11.0, 1000.0}) {
    const ld want = std::lgamma(ld(z) + 1) - ld(z) * std::log(ld(z)) + z;
    EXPECT_NEAR(g01bjv(z), double(want), z > 2 && z < 10 ? 1e-6 : 4e-15) << z;
  }
  // g01bjw against the log density from long-double log-gamma values.
  for (double a : {10.5, 40.0, 2000.0}) {
    for (double x : {0.01, 0.3, 0.5, 0.97}) {
      const double b = 11 + a / 3;
      double r = 0;
      g01bjw(x, a, b, r);
      const ld want = std::lgamma(ld(a) + b) - std::lgamma(ld(a)) - std::lgamma(ld(b)) +
                      (a - 1) * std::log(ld(x)) + (b - 1) * std::log1p(-ld(x));
      EXPECT_NEAR(r, double(want), 1e-12 * std::max(1.0, std::fabs(double(want)))) << a << " " << x;
    }
  }
}

// ---------------------------------------------------------------- F

TEST(Fish, NonPositiveArgumentsAndMedian) {
  EXPECT_EQ(fish(0, 2, 10), 1.0);
  EXPECT_EQ(fish(-1, 2, 10), 1.0);
  EXPECT_EQ(fish(1, 0, 10), 1.0);
  EXPECT_EQ(fish(1, 2, -10), 1.0);
  EXPECT_NEAR(fish(1, 1, 1), 0.5, 5e-6);
  // F(1, 1): P(F <= f) = (2/pi) arctan(sqrt f).
  for (double f : {0.01, 0.5, 3.0, 161.4476, 4052.181})
    EXPECT_NEAR(fish(f, 1, 1), 2 / kPi * std::atan(std::sqrt(f)), 5e-6) << f;
}

TEST(G01edf, ErrorsInOrder) {
  int32_t ifail = 0;
  EXPECT_EQ(g01edf("x", 1, 2, 3, ifail), 0.0);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(g01edf("L", -1, 2, 3, ifail), 0.0);
  EXPECT_EQ(g01edf("x", -1, 2, 3, ifail), 0.0);  // error 2 before the tail test
  EXPECT_EQ(g01edf("L", 1, 0, 3, ifail), 0.0);
  EXPECT_EQ(g01edf("U", 1, 3, -1, ifail), 0.0);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(g01edf("L", 0, 2, 3, ifail), 0.0);
  EXPECT_EQ(g01edf("U", 0, 2, 3, ifail), 1.0);
  EXPECT_EQ(ifail, 1);
}

// F with 2 numerator df: P(F > f) = (1 + 2f/df2)^(-df2/2), both tails,
// and the upper tail of F(df1, df2) at f is the lower tail of F(df2, df1) at 1/f.
TEST(G01edf, ClosedFormAndReciprocal) {
  int32_t ifail = 0;
  for (double df2 : {1.0, 2.0, 5.0, 30.0, 1000.0, 99999.0}) {
    for (double f : {1e-4, 0.1, 0.5, 1.0, 2.0, 5.0, 30.0, 1e3}) {
      const double up = std::exp(-df2 / 2 * std::log1p(2 * f / df2));
      const double lo = -std::expm1(-df2 / 2 * std::log1p(2 * f / df2));
      const double got_up = g01edf("U", f, 2, df2, ifail), got_lo = g01edf("L", f, 2, df2, ifail);
      // Five to six figures: the smaller tail relatively, the other absolutely.
      if (up < 1e-300) {
        EXPECT_LT(got_up, 1e-300) << df2 << " " << f;
      } else if (up < lo) {
        EXPECT_LT(rel(got_up, up), 1e-5) << df2 << " " << f;
      } else {
        EXPECT_LT(rel(got_lo, lo), 1e-5) << df2 << " " << f;
      }
      EXPECT_NEAR(got_lo, lo, 5e-6) << df2 << " " << f;
      EXPECT_NEAR(got_lo + got_up, 1.0, 1e-15);
      EXPECT_NEAR(g01edf("L", 1 / f, df2, 2, ifail), got_up, 5e-6) << df2 << " " << f;
    }
  }
}

// Upper 5% and 1% points from standard F tables (Abramowitz and Stegun,
// Table 26.9).
TEST(G01edf, PublishedPercentagePoints) {
  struct Row {
    double df1, df2, f, upper;
  };
  for (Row r : {Row{1, 1, 161.4476, 0.05}, Row{1, 10, 4.964603, 0.05}, Row{2, 10, 4.102821, 0.05},
                Row{5, 10, 3.325835, 0.05}, Row{10, 10, 2.978237, 0.05},
                Row{5, 20, 2.710890, 0.05}, Row{10, 20, 2.347878, 0.05},
                Row{1, 120, 3.920124, 0.05}, Row{4, 30, 2.689628, 0.05},
                Row{20, 20, 2.124155, 0.05}, Row{1, 10, 10.04429, 0.01},
                Row{5, 10, 5.636326, 0.01}, Row{1, 1, 4052.181, 0.01}}) {
    int32_t ifail = 0;
    // Five decimals: the series accuracy, plus the rounding of the table.
    EXPECT_NEAR(g01edf("U", r.f, r.df1, r.df2, ifail), r.upper, 5e-6) << r.df1 << " " << r.df2;
    EXPECT_NEAR(1 - fish(r.f, r.df1, r.df2), r.upper, 5e-6);
  }
}

// Above 100000 degrees of freedom the F probability takes a limit: chi-square
// in the numerator, chi-square of 1/F, or Paulson's normal form.
TEST(G01edf, LargeDegreesOfFreedom) {
  int32_t ifail = 0;
  for (double f : {0.2, 1.0, 3.0}) {
    // df2 above 100000: exactly the chi-square limit with 2 df, 1 - e^-f
    // (the exact F(2, 200000) value differs by about f^2 / 2e5).
    EXPECT_LT(rel(g01edf("U", f, 2, 200000, ifail), std::exp(-f)), 1e-14) << f;
    EXPECT_LT(rel(g01edf("L", f, 2, 200000, ifail), -std::expm1(-f)), 1e-14) << f;
    // df2 = 100000 exactly still uses the beta relation: the exact F value.
    const double exact = std::exp(-50000 * std::log1p(f / 50000));
    EXPECT_LT(rel(g01edf("U", f, 2, 100000, ifail), exact), 1e-5) << f;
    EXPECT_GT(std::fabs(g01edf("U", f, 2, 100000, ifail) - std::exp(-f)), 1e-7) << f;
    // df1 above 100000 with df2 = 2: P(F <= f) = P(chi2_2 > 2/f) = e^(-1/f).
    EXPECT_LT(rel(g01edf("L", f, 200000, 2, ifail), std::exp(-1 / f)), 1e-14) << f;
    EXPECT_LT(rel(g01edf("U", f, 200000, 2, ifail), -std::expm1(-1 / f)), 1e-14) << f;
  }
  // df1 = 100000 and df2 = 200000: the chi-square route on df1 f.
  const double f = 1.001;
  EXPECT_EQ(g01edf("L", f, 100000, 200000, ifail), g01ecf("L", 100000 * f, 100000, ifail));

  // Both above 100000: log F is close to normal with variance 2/df1 + 2/df2,
  // and the normal form joins the beta relation at 100000.
  const double sd = std::sqrt(2 / 200000.0 + 2 / 200000.0);
  for (double k : {-3.0, -1.0, 0.0, 0.5, 2.0}) {
    const double f = std::exp(k * sd);
    const double lo = g01edf("L", f, 200000, 200000, ifail);
    EXPECT_NEAR(lo, normal_lower(k), 1e-5) << k;
    EXPECT_NEAR(lo + g01edf("U", f, 200000, 200000, ifail), 1.0, 1e-15);
    const double f2 = std::exp(k * std::sqrt(4 / 100000.0));
    const double beta_side = g01edf("L", f2, 100000, 100000, ifail);
    EXPECT_NEAR(beta_side, g01edf("L", f2, 100001, 100001, ifail), 1e-5) << k;
  }
}
