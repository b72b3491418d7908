// What the benchmarks that run CHOLMOD beside us share: C as CHOLMOD's
// lower triangle, and log|C| from its factor.
#pragma once

#include <cholmod.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// The n x n lower triangle of the cells ((i, j), value), each placed at
// row max(i, j), column min(i, j); cells at one place are summed.
template <class Cells>
cholmod_sparse* cholmod_lower(int32_t n, const Cells& cells, cholmod_common& cm) {
  cholmod_triplet* tr = cholmod_allocate_triplet(size_t(n), size_t(n), cells.size(), -1, CHOLMOD_REAL, &cm);
  auto* ti = static_cast<int32_t*>(tr->i);
  auto* tj = static_cast<int32_t*>(tr->j);
  auto* tx = static_cast<double*>(tr->x);
  for (const auto& [ij, v] : cells) {
    ti[tr->nnz] = std::max(ij.first, ij.second);
    tj[tr->nnz] = std::min(ij.first, ij.second);
    tx[tr->nnz] = v;
    ++tr->nnz;
  }
  cholmod_sparse* a = cholmod_triplet_to_sparse(tr, tr->nnz, &cm);
  cholmod_free_triplet(&tr, &cm);
  return a;
}

// log|C| from a CHOLMOD factor of C (supernodal or simplicial, LL' or LDL').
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
