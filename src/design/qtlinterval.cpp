// qtl_interval: Haldane interval coefficients of a locus between markers.
//
// Before: nothing.  After: the coefficients; no state.
#include "design/qtlinterval.h"

#include <bit>
#include <cmath>

int32_t qtl_interval(const std::vector<double>& p, double group_end, double x, double unset,
                     QtlCoefficients& c) {
  c = QtlCoefficients{};
  if (x == unset) return 0;
  if (x < 0.0 || x > group_end || p.empty()) return 1;
  const int32_t n = static_cast<int32_t>(p.size());
  if (x < p.front()) {
    c.left = 1;
    c.cl = static_cast<float>(std::exp(-2.0 * (p.front() - x)));
    return 0;
  }
  if (x >= p.back()) {
    c.left = n;
    c.cl = static_cast<float>(std::exp(-2.0 * (x - p.back())));
    return 0;
  }
  int32_t k = 2;  // the first pair whose right marker is at or beyond x
  while (p[k - 1] < x) ++k;
  c.left = k - 1;
  c.right = k;
  const double pl = p[k - 2], pr = p[k - 1];
  const double rl = (1.0 - std::exp(-2.0 * (x - pl))) / 2.0;
  const double rr = (1.0 - std::exp(-2.0 * (pr - x))) / 2.0;
  const double r = rl + rr - 2.0 * rl * rr;
  if (!(r > 0.0)) {
    // Both flanking markers stand at the locus: it is that marker.
    c.cr = 1.0f;
    return 0;
  }
  c.cl = static_cast<float>((1.0 - 2.0 * rl) * rr * (1.0 - rr) / (r * (1.0 - r)));
  c.cr = static_cast<float>(rl * (1.0 - rl) * (1.0 - 2.0 * rr) / (r * (1.0 - r)));
  return 0;
}

int32_t real_in_slot(float v) { return std::bit_cast<int32_t>(v); }
float slot_real(int32_t slot) { return std::bit_cast<float>(slot); }
