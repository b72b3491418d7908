// The qtukey table against the studentized range computed here: for 2 groups
// through the t distribution (incomplete beta by continued fraction), for
// more groups by fixed Gauss-Legendre quadrature of the range distribution.
// An entry is the upper alpha point of the range divided by sqrt(2), to
// five decimals: the two-sided critical value at the level it is printed
// under (the table once held the upper alpha/2 points).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "foundation/blocks/qtukey.h"

namespace {

const double kAlpha[3] = {0.05, 0.01, 0.001};

float cv(int32_t level, int32_t j, int32_t i) {
  return qtukey::critval(level + 3 * (j - 1) + 51 * (i - 1));
}

// Continued fraction of the regularized incomplete beta I_x(a, b) (modified
// Lentz), valid for x < (a + 1) / (a + b + 2).
double beta_fraction(double a, double b, double x) {
  const double tiny = 1e-300;
  double c = 1, d = 1 - (a + b) * x / (a + 1);
  d = 1 / (std::fabs(d) < tiny ? tiny : d);
  double h = d;
  for (int m = 1; m < 1000; ++m) {
    for (int odd = 0; odd < 2; ++odd) {
      const double num = odd ? -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))
                             : m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m));
      d = 1 + num * d;
      d = 1 / (std::fabs(d) < tiny ? tiny : d);
      c = 1 + num / c;
      if (std::fabs(c) < tiny) c = tiny;
      h *= c * d;
      if (odd && std::fabs(c * d - 1) < 1e-16) return h;
    }
  }
  return h;
}

double beta_inc(double a, double b, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const double front =
      std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
               b * std::log1p(-x));
  if (x < (a + 1) / (a + b + 2)) return front * beta_fraction(a, b, x) / a;
  return 1 - front * beta_fraction(b, a, 1 - x) / b;
}

// P(T > t) for t > 0 with nu degrees of freedom.
double t_upper(double t, double nu) { return 0.5 * beta_inc(0.5 * nu, 0.5, nu / (nu + t * t)); }

double t_quantile(double tail, double nu) {
  double lo = 0, hi = 1e4;
  for (int i = 0; i < 100; ++i) {
    const double mid = 0.5 * (lo + hi);
    (t_upper(mid, nu) > tail ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// 16-point Gauss-Legendre rule on [-1, 1], nodes by Newton's method.
struct Rule {
  static constexpr int n = 16;
  double x[n], w[n];
  Rule() {
    for (int i = 0; i < n; ++i) {
      double z = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 0;
      for (int it = 0; it < 50; ++it) {
        double p0 = 1, p1 = z;
        for (int k = 2; k <= n; ++k) {
          const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        dp = n * (z * p1 - p0) / (z * z - 1);
        z -= p1 / dp;
      }
      x[i] = z;
      w[i] = 2 / ((1 - z * z) * dp * dp);
    }
  }
};

// Composite rule: `panels` equal panels on [a, b].
template <class F>
double quad(const F& f, double a, double b, int panels) {
  static const Rule rule;
  const double h = (b - a) / panels;
  double s = 0;
  for (int p = 0; p < panels; ++p) {
    const double m = a + (p + 0.5) * h;
    for (int i = 0; i < Rule::n; ++i) s += rule.w[i] * f(m + 0.5 * h * rule.x[i]);
  }
  return 0.5 * h * s;
}

double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// P(range of k standard normals <= w) = k int phi(z) (Phi(z + w) - Phi(z))^(k-1) dz.
double range_cdf(double w, int k) {
  auto f = [&](double z) {
    return std::exp(-0.5 * z * z) * std::pow(normal_cdf(z + w) - normal_cdf(z), k - 1);
  };
  return k * quad(f, -9.0, 9.0, 24) / std::sqrt(2 * M_PI);
}

// P(studentized range > q) for k means and nu df: 1 - E[range_cdf(q s)] over
// s = chi_nu / sqrt(nu), whose density is negligible outside [s_lo, s_hi].
double srange_upper(double q, int k, double nu) {
  const double c = std::log(2.0) + 0.5 * nu * std::log(0.5 * nu) - std::lgamma(0.5 * nu);
  auto density = [&](double s) {
    return std::exp(c + (nu - 1) * std::log(s) - 0.5 * nu * s * s);
  };
  const double sd = 1 / std::sqrt(2 * nu);
  const double s_lo = std::max(0.0, 1 - 12 * sd), s_hi = 1 + 14 * sd;
  return 1 - quad([&](double s) { return s > 0 ? density(s) * range_cdf(q * s, k) : 0.0; },
                  s_lo, s_hi, 24);
}

}  // namespace

TEST(Qtukey, TwoGroupsHoldTheTwoSidedTQuantile) {
  // With 2 groups the range over sqrt(2) is |T|: the entry is the t value
  // with P(T > t) = alpha / 2, to five decimals and float precision.
  for (int32_t j = 1; j <= 17; ++j) {
    for (int32_t level = 1; level <= 3; ++level) {
      const double nu = qtukey::nedf(j);
      const double want = t_quantile(kAlpha[level - 1] / 2, nu);
      EXPECT_NEAR(cv(level, j, 1), want, 6e-6 + 1e-7 * want) << level << " " << nu;
    }
  }
}

TEST(Qtukey, MoreGroupsHoldTheStudentizedRangeQuantile) {
  // The range's upper alpha point lies within 1e-5 of entry * sqrt(2): the
  // tail computed here falls through alpha between the two sides.
  struct Entry {
    int32_t level, groups, df;
  };
  const Entry entries[] = {
      {1, 4, 30}, {2, 15, 7}, {3, 40, 100}, {3, 6, 4}, {1, 55, 50}, {2, 8, 3},
  };
  for (const Entry& e : entries) {
    int32_t i = 0, j = 0;
    for (int32_t k = 1; k <= 14; ++k)
      if (qtukey::ntrt(k) == e.groups) i = k;
    for (int32_t k = 1; k <= 17; ++k)
      if (qtukey::nedf(k) == e.df) j = k;
    ASSERT_TRUE(i > 0 && j > 0);
    const double v = cv(e.level, j, i), target = kAlpha[e.level - 1];
    EXPECT_GT(srange_upper((v - 1e-5) * std::sqrt(2.0), e.groups, e.df), target)
        << e.level << " " << e.groups << " " << e.df;
    EXPECT_LT(srange_upper((v + 1e-5) * std::sqrt(2.0), e.groups, e.df), target)
        << e.level << " " << e.groups << " " << e.df;
  }
}
