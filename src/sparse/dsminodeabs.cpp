// Supernode block factorisation; see dsminodeabs.h.
#include "sparse/dsminodeabs.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

#include "foundation/lapack.h"
#include "foundation/packed.h"

namespace {

// Panel element (h, c): column-major with leading dimension K.
struct Panel {
  kv::RealView e;
  int64_t ld;
  double& operator()(int64_t h, int64_t c) const { return e((c - 1) * ld + h); }
};

}  // namespace

int32_t dsminode_height(int32_t k, int32_t n) {
  if (k <= 10000) return 10;
  if (k <= 25000) return 20;
  return n;
}

void dsminode_factor(kv::RealView panel, int32_t n, int32_t k, kv::RealView t, kv::RealView v,
                     kv::PairView recs, int64_t j0, int32_t& nneg, double invdk, double& logdet,
                     kv::RealView u, kv::RealView w, int32_t& c0, int32_t& r) {
  assert(n >= 1 && n <= k && j0 == kv::packed_size(k - 1));
  const Panel e{panel, k};
  // Row K, whose pivot the caller has taken, is the last panel column.
  u(n) = invdk;
  if (k > 1) {
    const int64_t row = kv::packed_lower(k, 1);
    for (int32_t h = 1; h <= k - 1; ++h) e(h, n) = t(row + h - 1);
  }
  if (n < 2) {
    c0 = 1;
    r = k - 1;
    return;
  }
  int64_t jpos = j0;  // position of T(rho, rho)
  for (int32_t j = n - 1; j >= 1; --j) {
    const int32_t rho = k - n + j;
    // The pivot of rho after the block rows already eliminated.
    double s = 0.0;
    for (int32_t c = j + 1; c <= n; ++c) {
      w(c) = e(rho, c) * u(c);
      s += e(rho, c) * w(c);
    }
    const double p = t(jpos) - s;
    if (v(rho) > p || recs(1, rho) < 0) {
      // Left to the caller's single-row step, untouched.
      c0 = j + 1;
      r = rho;
      return;
    }
    t(jpos) = p;
    logdet += std::log(std::fabs(p));
    if (p < 0.0) ++nneg;
    v(rho) = 1.0 / p;
    u(j) = 1.0 / p;
    // The rest of row rho by the block rows before it, then into the panel.
    if (rho > 1) {
      const int64_t row = kv::packed_lower(rho, 1);
      kv::la::dgemv('N', rho - 1, n - j, -1.0, &e(1, j + 1), k, &w(j + 1), 1, 1.0, &t(row), 1);
      for (int32_t h = 1; h <= rho - 1; ++h) e(h, j) = t(row + h - 1);
    }
    jpos -= rho;
  }
  c0 = 1;
  r = k - n;
}

void dsminode_update(kv::RealView panel, kv::RealView scratch, int32_t n, int32_t k, int32_t r,
                     int32_t c0, kv::RealView t, kv::RealView u, kv::RealView wbuf) {
  if (r < 1) return;
  const Panel e{panel, k};
  const int32_t np = n - c0 + 1;  // eliminated block rows
  const int32_t nb = dsminode_height(k, n);
  const auto wm = [&](int64_t c, int64_t m) -> double& { return wbuf((m - 1) * n + c); };
  const auto diag_update = [&](int32_t i) {
    double s = 0.0;
    for (int32_t c = c0; c <= n; ++c) s += e(i, c) * e(i, c) * u(c);
    t(kv::packed_lower(i, i)) -= s;
  };

  // Rows 1..s0-1 in pairs, the rest in panels of nb rows.  With fewer rows
  // than a panel and its remainder, all of them go in pairs.
  int32_t s0 = r % nb + nb + 1;
  if (s0 - 1 > r) s0 = r + 1;

  // Pairs: rows i and i+1 are adjacent in packed storage, so T(i,1..i)
  // and T(i+1,1..i) are an i x 2 matrix with leading dimension i.
  int32_t i = 1;
  if (s0 % 2 == 0) {
    diag_update(1);
    i = 2;
  }
  for (; i <= s0 - 2; i += 2) {
    for (int32_t c = c0; c <= n; ++c) {
      wm(c, 1) = e(i, c) * u(c);
      wm(c, 2) = e(i + 1, c) * u(c);
    }
    kv::la::dgemm('N', 'N', i, 2, np, -1.0, &e(1, c0), k, &wm(c0, 1), n, 1.0,
                  &t(kv::packed_lower(i, 1)), i);
    diag_update(i + 1);
  }

  // Panels: one product for columns 1..i of nb rows, then the triangle of
  // the panel itself row by row.
  for (i = s0; i <= r; i += nb) {
    for (int32_t m = 1; m <= nb; ++m)
      for (int32_t c = c0; c <= n; ++c) wm(c, m) = e(i + m - 1, c) * u(c);
    kv::la::dgemm('N', 'N', i, nb, np, -1.0, &e(1, c0), k, &wm(c0, 1), n, 0.0, scratch.data(), k);
    for (int32_t m = 1; m <= nb; ++m) {
      const int64_t row = kv::packed_lower(i + m - 1, 1);
      const double* s = scratch.data() + int64_t{m - 1} * k;
      for (int32_t h = 1; h <= i; ++h) t(row + h - 1) += s[h - 1];
      if (m > 1)
        kv::la::dgemv('N', m - 1, np, -1.0, &e(i + 1, c0), k, &wm(c0, m), 1, 1.0, &t(row + i), 1);
    }
  }
}

void dsminodeabs(kv::RealView panel, kv::RealView scratch, int32_t n, int32_t k, int32_t& r,
                 kv::RealView t, kv::RealView v, kv::PairView recs, int64_t j0, int32_t& nneg,
                 double invdk, double& logdet) {
  // One set of local buffers per call.
  const int32_t nb = dsminode_height(k, n);
  std::vector<double> ubuf(static_cast<size_t>(n)), wvec(static_cast<size_t>(n));
  std::vector<double> wbuf(static_cast<size_t>(n) * static_cast<size_t>(std::max({n, nb, 2})));
  const kv::RealView u(ubuf.data(), n, "dsminodeabs u");
  const kv::RealView w(wvec.data(), n, "dsminodeabs w");
  const kv::RealView wm(wbuf.data(), static_cast<int64_t>(wbuf.size()), "dsminodeabs W");

  int32_t c0 = 1;
  dsminode_factor(panel, n, k, t, v, recs, j0, nneg, invdk, logdet, u, w, c0, r);
  dsminode_update(panel, scratch, n, k, r, c0, t, u, wm);
}
