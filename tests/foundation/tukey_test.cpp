// Tukey values read from the qtukey table, and Bonferroni values against a
// t quantile computed here by quadrature of the t density.
#include "foundation/tukey.h"

#include <gtest/gtest.h>

#include <cmath>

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

TEST(Tukey, ReturnsTheTableAtGridPoints) {
  // The rows of the table quoted exactly (5% / 1% / 0.1%).
  struct Row {
    int32_t groups, df;
    float v[3];
  };
  const Row rows[] = {
      {2, 2, {6.19044f, 13.70385f, 28.64831f}},   {2, 10, {2.63377f, 3.58141f, 5.04897f}},
      {2, 20, {2.42312f, 3.1534f, 4.14603f}},     {2, 200, {2.2584f, 2.83851f, 3.53868f}},
      {3, 2, {8.44041f, 18.76474f, 33.78754f}},   {3, 10, {3.16357f, 4.16357f, 5.73852f}},
      {3, 20, {2.86189f, 3.58787f, 4.58915f}},    {3, 200, {2.62781f, 3.16986f, 3.83072f}},
      {10, 2, {14.00836f, 31.98628f, 44.7978f}},  {10, 10, {4.44368f, 5.61713f, 7.51203f}},
      {10, 20, {3.87588f, 4.6219f, 5.6766f}},     {10, 200, {3.42906f, 3.90178f, 4.49053f}},
      {75, 2, {21.02986f, 48.24262f, 58.46317f}}, {75, 10, {6.24766f, 7.74339f, 10.19368f}},
      {75, 20, {5.27456f, 6.10692f, 7.30278f}},   {75, 200, {4.44689f, 4.85654f, 5.37745f}},
  };
  for (const Row& r : rows) {
    for (int32_t level = 1; level <= 3; ++level) {
      EXPECT_EQ(tukey(level, r.groups, static_cast<float>(r.df)), r.v[level - 1])
          << level << " " << r.groups << " " << r.df;
      EXPECT_EQ(cv(level, df_index(r.df), group_index(r.groups)), r.v[level - 1]);
    }
  }
  // Past the last corner the corner value is held.
  EXPECT_EQ(tukey(1, 75, 500.0f), 4.44689f);
  EXPECT_EQ(tukey(3, 200, 1e6f), 5.37745f);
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
