// Tukey values read from the qtukey table, and Bonferroni values against a
// t quantile computed here by quadrature of the t density.
#include "foundation/tukey.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/blocks/qtukey.h"

namespace {

float cv(int32_t level, int32_t j, int32_t i) {
  return qtukey::critval(level + 3 * (j - 1) + 51 * (i - 1));
}

// Grid positions of the rows quoted exactly below.
int32_t group_index(int32_t g) {
  for (int32_t i = 1; i <= 14; ++i)
    if (qtukey::ntrt(i) == g) return i;
  return 0;
}
int32_t df_index(int32_t d) {
  for (int32_t j = 1; j <= 17; ++j)
    if (qtukey::nedf(j) == d) return j;
  return 0;
}

// Two-sided tail P(|T| > t) of t with df degrees of freedom: Simpson's rule
// on s = t / w, w in (0, 1], which maps [t, inf) onto a finite range.
double t_two_tail(double t, double df) {
  const double c = std::exp(std::lgamma((df + 1) / 2) - std::lgamma(df / 2)) / std::sqrt(df * M_PI);
  auto f = [&](double w) {
    if (w <= 0) return 0.0;
    const double s = t / w;
    return c * std::pow(1 + s * s / df, -(df + 1) / 2) * t / (w * w);
  };
  const int n = 20000;
  double sum = f(0) + f(1);
  for (int i = 1; i < n; ++i) sum += (i % 2 ? 4 : 2) * f(static_cast<double>(i) / n);
  return 2 * sum / (3 * n);
}

// t with P(|T| > t) = p, by bisection.
double t_quantile(double p, double df) {
  double lo = 0.0, hi = 1000.0;
  for (int i = 0; i < 80; ++i) {
    const double mid = 0.5 * (lo + hi);
    (t_two_tail(mid, df) > p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace

// The level printed is the level of the value: at 5% the table holds the
// upper 5% point of the studentized range over sqrt(2), so with two means it
// is the two-sided 5% t value (upper tail 2.5%), the same as Bonferroni's
// value for the one pair.  Reference values from R 4.2 (ptukey solved to
// 1e-12, and qt for two means, where ptukey loses accuracy at 2 df):
//   q <- function(a, k, df) uniroot(function(x) ptukey(x, k, df, lower.tail = FALSE) - a,
//                                   c(0.1, 200), tol = 1e-12)$root / sqrt(2)
//   round(q(c(.05, .01, .001)[l], k, df), 5);  round(qt(1 - c(.05, .01, .001) / 2, df), 5)
TEST(Tukey, ReturnsTheTableAtGridPoints) {
  struct Row {
    int32_t groups, df;
    double v[3];  // 5% / 1% / 0.1%
  };
  const Row rows[] = {
      {2, 2, {4.30265, 9.92484, 31.59905}},  {2, 10, {2.22814, 3.16927, 4.58689}},
      {2, 20, {2.08596, 2.84534, 3.84952}},  {2, 200, {1.97190, 2.60063, 3.33984}},
      {3, 10, {2.74130, 3.72657, 5.24007}},  {3, 20, {2.52998, 3.28042, 4.28852}},
      {3, 200, {2.36130, 2.94706, 3.64224}}, {10, 10, {3.95866, 5.10061, 6.90782}},
      {10, 20, {3.54111, 4.30379, 5.35726}}, {10, 200, {3.19981, 3.70638, 4.32125}},
      {75, 200, {4.25122, 4.68623, 5.22653}},
  };
  for (const Row& r : rows) {
    for (int32_t level = 1; level <= 3; ++level) {
      // Both sides are rounded to five decimals.
      EXPECT_NEAR(tukey(level, r.groups, static_cast<float>(r.df)), r.v[level - 1], 1.5e-5)
          << level << " " << r.groups << " " << r.df;
      EXPECT_EQ(cv(level, df_index(r.df), group_index(r.groups)), tukey(level, r.groups, static_cast<float>(r.df)));
    }
  }
  // Two means: Tukey's value is the two-sided t value, as Bonferroni's is.
  for (int32_t level = 1; level <= 3; ++level)
    for (const float df : {4.0f, 10.0f, 30.0f}) {
      const double alpha = std::vector<double>{0.05, 0.01, 0.001}[size_t(level - 1)];
      EXPECT_NEAR(tukey(level, 2, df), t_quantile(alpha, df), 1e-4) << level << " " << df;
    }
  // Past the last corner the corner value is held.
  EXPECT_EQ(tukey(1, 75, 500.0f), cv(1, 17, 14));
  EXPECT_EQ(tukey(3, 200, 1e6f), cv(3, 17, 14));
}

TEST(Tukey, TableRisesWithGroupsAndLevelAndFallsWithDf) {
  for (int32_t i = 1; i <= 14; ++i) {
    for (int32_t j = 1; j <= 17; ++j) {
      for (int32_t level = 1; level <= 3; ++level) {
        const float v = cv(level, j, i);
        EXPECT_GT(v, 0.0f);
        if (i > 1) {
          EXPECT_GT(v, cv(level, j, i - 1)) << level << " " << j << " " << i;
        }
        if (j > 1) {
          EXPECT_LT(v, cv(level, j - 1, i)) << level << " " << j << " " << i;
        }
        if (level > 1) {
          EXPECT_GT(v, cv(level - 1, j, i)) << level << " " << j << " " << i;
        }
      }
    }
  }
}

TEST(Tukey, InterpolatesLinearlyBetweenGridPoints) {
  // u = 0 on a grid df, halfway between df 10 and 15, halfway between 6 and
  // 8 groups, and extrapolation below df 2 (u = -1).
  EXPECT_EQ(tukey(1, 2, 15.0f), cv(1, 10, 1));
  EXPECT_FLOAT_EQ(tukey(1, 2, 12.5f), 0.5f * (cv(1, 9, 1) + cv(1, 10, 1)));
  EXPECT_FLOAT_EQ(tukey(2, 7, 10.0f), 0.5f * (cv(2, 9, 5) + cv(2, 9, 6)));
  EXPECT_FLOAT_EQ(tukey(1, 2, 1.0f), 2 * cv(1, 1, 1) - cv(1, 2, 1));
  // Bilinear inside a cell: 7 groups, 12.5 df is the mean of its corners.
  EXPECT_FLOAT_EQ(tukey(3, 7, 12.5f),
                  0.25f * (cv(3, 9, 5) + cv(3, 10, 5) + cv(3, 9, 6) + cv(3, 10, 6)));
  // The df weight uses the real df, not its integer part.
  EXPECT_FLOAT_EQ(tukey(1, 3, 2.5f), 0.5f * (cv(1, 1, 2) + cv(1, 2, 2)));
}

TEST(Tukey, EdgesOfTheTableReadOnlyCellsInside) {
  // At 75 groups or more only the df direction is interpolated, and at 200
  // df or more only the groups direction; neither reads past the table.
  for (int32_t level = 1; level <= 3; ++level) {
    EXPECT_FLOAT_EQ(tukey(level, 75, 12.5f), 0.5f * (cv(level, 9, 14) + cv(level, 10, 14)));
    EXPECT_FLOAT_EQ(tukey(level, 90, 2.0f), cv(level, 1, 14));
    EXPECT_FLOAT_EQ(tukey(level, 90, 175.0f), 0.5f * (cv(level, 16, 14) + cv(level, 17, 14)));
    EXPECT_FLOAT_EQ(tukey(level, 65, 200.0f), 0.5f * (cv(level, 17, 13) + cv(level, 17, 14)));
    EXPECT_FLOAT_EQ(tukey(level, 2, 1000.0f), cv(level, 17, 1));
    EXPECT_FLOAT_EQ(tukey(level, 4, 250.0f), cv(level, 17, 3));
  }
}

TEST(Bfcv, MatchesTheBonferroniTQuantile) {
  struct Case {
    int32_t level, groups;
    float df;
    double alpha;
  };
  const Case cases[] = {
      {1, 2, 10.0f, 0.05},  {2, 5, 20.0f, 0.01}, {3, 4, 30.0f, 0.001},
      {1, 10, 60.0f, 0.05}, {2, 3, 5.5f, 0.01},
  };
  for (const Case& c : cases) {
    const double m = c.groups * (c.groups - 1) / 2.0;
    const double ref = t_quantile(c.alpha / m, c.df);
    // The search stops when its bracket on the F = t^2 scale is below 0.01.
    EXPECT_NEAR(bfcv(c.level, c.groups, c.df), ref, 0.01)
        << c.level << " " << c.groups << " " << c.df;
  }
  EXPECT_NEAR(bfcv(1, 2, 10.0f), 2.23, 0.01);
  EXPECT_NEAR(bfcv(2, 5, 20.0f), 3.85, 0.01);
}

TEST(Bfcv, NoPairOrNoDegreesOfFreedomGivesZero) {
  for (int32_t level = 1; level <= 3; ++level) {
    EXPECT_EQ(bfcv(level, 1, 10.0f), 0.0f);
    EXPECT_EQ(bfcv(level, 0, 10.0f), 0.0f);
    EXPECT_EQ(bfcv(level, 5, 0.0f), 0.0f);
    EXPECT_EQ(bfcv(level, 5, -3.0f), 0.0f);
  }
}
