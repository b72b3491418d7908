// log|C| from a CHOLMOD factor of C (supernodal or simplicial, LL' or LDL'),
// for the benchmarks that set our log-determinant beside it.
#pragma once

#include <cholmod.h>

#include <cmath>
#include <cstdint>

namespace {

inline double cholmod_logdet(const cholmod_factor* lf) {
  double ld = 0.0;
  const auto* lx = static_cast<const double*>(lf->x);
  if (lf->is_super) {
    const auto* super = static_cast<const int32_t*>(lf->super);
    const auto* pi = static_cast<const int32_t*>(lf->pi);
    const auto* px = static_cast<const int32_t*>(lf->px);
    for (size_t s = 0; s < lf->nsuper; ++s) {
      const int32_t ncol = super[s + 1] - super[s], nrow = pi[s + 1] - pi[s];
      for (int32_t j = 0; j < ncol; ++j) ld += 2.0 * std::log(lx[px[s] + int64_t(j) * nrow + j]);
    }
  } else {
    const auto* p = static_cast<const int32_t*>(lf->p);
    for (size_t j = 0; j < lf->n; ++j) ld += lf->is_ll ? 2.0 * std::log(lx[p[j]]) : std::log(lx[p[j]]);
  }
  return ld;
}

}  // namespace
