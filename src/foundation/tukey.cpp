// Tukey and Bonferroni critical values for the prediction report.
//
// tukey reads the qtukey table; bfcv searches the F(1, df) scale with fish,
// since the square of t with df degrees of freedom is F with 1 and df.
#include "foundation/tukey.h"

#include <algorithm>
#include <cmath>

#include "foundation/blocks/qtukey.h"
#include "foundation/probability.h"

namespace {

// Element (level, j, i) of the table: level fastest, then df, then groups.
float critval(int32_t level, int32_t j, int32_t i) {
  return qtukey::critval(level + 3 * (j - 1) + 51 * (i - 1));
}

}  // namespace

float tukey(int32_t level, int32_t groups, float df) {
  // Grid cell: the last grid point at or below the argument, at least the first.
  int32_t i = 1;
  for (int32_t k = 1; k <= 14; ++k)
    if (qtukey::ntrt(k) <= groups) i = k;
  const float d = std::trunc(df);
  int32_t j = 1;
  for (int32_t k = 1; k <= 17; ++k)
    if (static_cast<float>(qtukey::nedf(k)) <= d) j = k;
  if (i == 14 && j == 17) return critval(level, 17, 14);

  // Beyond the last grid point the neighbour is the point itself, so the
  // corner values are read from the clamped cell only.
  const int32_t i2 = std::min(i + 1, 14);
  const int32_t j2 = std::min(j + 1, 17);
  const auto t1 = static_cast<float>(qtukey::ntrt(i));
  const auto t2 = static_cast<float>(qtukey::ntrt(i2));
  const auto d1 = static_cast<float>(qtukey::nedf(j));
  const auto d2 = static_cast<float>(qtukey::nedf(j2));
  const float c00 = critval(level, j, i);
  const float c01 = critval(level, j2, i);
  const float c10 = critval(level, j, i2);
  const float c11 = critval(level, j2, i2);
  const auto g = static_cast<float>(groups);

  if (t1 == t2) return c00 + (df - d1) / (d2 - d1) * (c01 - c00);
  if (d1 == d2) return c00 + (g - t1) / (t2 - t1) * (c10 - c00);
  const float u = (df - d1) / (d2 - d1);
  const float v = (g - t1) / (t2 - t1);
  const float lo = c00 + u * (c01 - c00);
  const float hi = c10 + u * (c11 - c10);
  return lo + v * (hi - lo);
}

float bfcv(int32_t level, int32_t groups, float df) {
  // With fewer than two groups there is no comparison, and without degrees
  // of freedom no t value: the search would only shrink towards a number
  // that means nothing.
  const int64_t m = static_cast<int64_t>(groups) * (groups - 1) / 2;
  if (m < 1 || !(df > 0.0f)) return 0.0f;

  const double alpha = level < 2    ? static_cast<double>(0.05f)
                       : level == 2 ? static_cast<double>(0.01f)
                                    : static_cast<double>(0.001f);
  const double target = 1.0 - alpha / static_cast<double>(m);
  const double dfd = df;
  auto prob = [dfd](double f) { return fish(f, 1.0, dfd); };

  // Bracket on the F scale.
  const double p6 = prob(6.0);
  double lo, hi, plo, phi;
  if (p6 < target) {
    lo = 6.0;
    hi = 9.0;
    plo = p6;
    phi = prob(9.0);
  } else {
    lo = 3.5;
    hi = 6.0;
    plo = prob(3.5);
    phi = p6;
  }
  const double tol = static_cast<double>(0.01f);
  for (;;) {
    if (hi - lo < tol) return static_cast<float>(std::sqrt(0.5 * (lo + hi)));
    if (plo < target && target < phi) {
      lo = 0.5 * (lo + hi);
      plo = prob(lo);
    } else if (plo < target) {
      // Both ends below the target: move up by the bracket's width.
      const double w = hi - lo;
      lo = hi;
      plo = phi;
      hi = lo + w;
      phi = prob(hi);
    } else {
      hi = lo;
      phi = plo;
      lo = 0.9 * lo;
      plo = prob(lo);
    }
  }
}
