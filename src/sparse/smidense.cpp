// Dense inversion of relationship matrices; see smidense.h.
//
// Writes the count line to the listing (stream 7) when singular or negative
// pivots occurred, and progress lines to the screen for large matrices.
#include "sparse/smidense.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/threads.h"
#include "foundation/units.h"
#include "foundation/views.h"
#include "sparse/backpass.h"
#include "sparse/dsminodeabs.h"

namespace ff = kv::ffmt;

namespace {

constexpr int32_t kBlock = 80;         // rows of a supernode block
constexpr int32_t kBlockMinRows = 500; // the block kernel needs K >= 80 + 2 nb

// Rows whose diagonal is exactly zero and whose row and column hold nothing
// else.
void find_null_rows(kv::RealView t, int32_t n, kv::IntView codes, int32_t& nnull) {
  std::vector<char> touched(static_cast<size_t>(n) + 1, 0);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j < i; ++j)
      if (t(kv::packed_lower(i, j)) != 0.0) touched[size_t(i)] = touched[size_t(j)] = 1;
  for (int32_t i = 1; i <= n; ++i)
    if (t(kv::packed_lower(i, i)) == 0.0 && !touched[size_t(i)]) {
      codes(i) = i;
      ++nnull;
    }
}

// T(i, 1..i) -= (T(K, i) V(K)) T(K, 1..i) for the rows i of one slice.
inline void update_row(kv::RealView t, int64_t rk, int32_t i, double inv) {
  const double f = t(rk + i) * inv;
  if (f == 0.0) return;
  const int64_t ri = kv::packed_row_base(i);
  for (int32_t c = 1; c <= i; ++c) t(ri + c) -= f * t(rk + c);
}

void factorise(kv::RealView t, int32_t n, double& logdet, kv::RealView v, kv::IntView codes,
               kv::RealView x, int32_t& nsing, int32_t& nneg) {
  int32_t dens = 0;
  if (n >= 3)
    for (int32_t c = 2; c <= n - 1; ++c)
      if (t(kv::packed_lower(n, c)) != 0.0) ++dens;
  std::vector<int32_t> groups(2 * static_cast<size_t>(n), 0);  // no group tests here
  const kv::PairView recs{kv::IntView(groups.data(), int64_t(groups.size()), "smidense records")};
  int32_t r = n;
  constexpr int32_t kProgressRows = 10000;  // a progress line every so many rows
  for (int32_t k = n; k >= 1; --k) {
    if (n > 15000 && k % kProgressRows == 0)
      kv::units::write_line(kv::units::kScreen, ff::list(k) + ff::list(r) + ff::list(nsing) +
                                                    ff::list(nneg) + ff::list(logdet));
    if (k > r) continue;
    const int64_t rk = kv::packed_row_base(k);
    const double p = t(rk + k);
    if (v(k) > std::fabs(p)) {
      if (codes(k) != k) ++nsing;  // a null row is already counted
      v(k) = 0.0;
      for (int32_t c = 1; c <= k; ++c) t(rk + c) = 0.0;
      codes(k) = k;
      continue;
    }
    const double inv = 1.0 / p;
    v(k) = inv;
    logdet += std::log(std::fabs(p));
    if (inv < 0.0) {
      ++nneg;
      codes(k) = -k;
    }
    r = k;
    if (dens < 100) {
      for (int32_t i = 1; i < k; ++i) update_row(t, rk, i, inv);
      continue;
    }
    // The block kernel needs enough rows below K for its block and panels;
    // after a run of singular rows dens can still be large at small K.
    if (dens > 400 && k >= kBlockMinRows) {
      const double next = t(kv::packed_lower(k - 1, k - 1)) - t(rk + k - 1) * t(rk + k - 1) * inv;
      if (std::fabs(next) >= v(k - 1)) {
        const int32_t nb = dsminode_height(k, kBlock);
        dsminodeabs(x.sub(1, int64_t{k} * kBlock), x.sub(int64_t{kBlock} * n + 1, int64_t{k} * nb),
                    kBlock, k, r, t, v, recs, kv::packed_lower(k - 1, k - 1), nneg, inv, logdet);
        dens = r;
        continue;
      }
    }
    // Rows are updated independently, so the slicing does not change a value.
    const int32_t m = kv::kv_max_threads();
#pragma omp parallel for schedule(static) num_threads(m)
    for (int32_t s = 1; s <= m; ++s)
      for (int32_t i = s; i < k; i += m) update_row(t, rk, i, inv);
    dens = k;
  }
}

// Row K of the inverse from the rows formed above it.
void one_row(kv::RealView t, kv::RealView v, kv::RealView x, int32_t k, int64_t n) {
  const int32_t m = std::min(kv::kv_max_threads(), 8);
  const int64_t rk = kv::packed_row_base(k);
#pragma omp parallel for schedule(static) num_threads(m)
  for (int32_t s = 1; s <= m; ++s) {
    const int64_t col = (s - 1) * n;
    for (int32_t c = 1; c < k; ++c) x(col + c) = 0.0;
    for (int32_t i = s; i < k; i += m) {
      if (v(i) == 0.0) continue;
      const int64_t ri = kv::packed_row_base(i);
      const double ti = t(rk + i);
      double acc = 0.0;
      for (int32_t c = 1; c < i; ++c) {
        acc += t(ri + c) * t(rk + c);
        x(col + c) += t(ri + c) * ti;
      }
      x(col + i) += acc + t(ri + i) * ti;
    }
  }
  for (int32_t s = 2; s <= m; ++s)
    for (int32_t c = 1; c < k; ++c) x(c) += x((s - 1) * n + c);
  double sum = 0.0;
  for (int32_t c = 1; c < k; ++c) sum += t(rk + c) * x(c);
  const double vk = v(k);
  for (int32_t c = 1; c < k; ++c) t(rk + c) = -vk * x(c);
  t(rk + k) = vk * (1.0 + vk * sum);
  v(k) = t(rk + k);
}

void invert(kv::RealView t, int32_t n, kv::RealView v, kv::RealView x) {
  if (t(1) != 0.0) t(1) = 1.0 / t(1);
  int32_t done = 1;
  for (int32_t k = 2; k <= n; ++k) {
    if (k <= done || v(k) == 0.0) continue;
    if (k >= 500 && k != n && v(k + 1) != 0.0) {
      const int32_t bound = std::min(k + 39, n);
      int32_t hi = k;
      dsnodebackpass(x.sub(1, int64_t{bound} * kBlock),
                     x.sub(int64_t{kBlock} * n + 1, int64_t{bound} * kBlock), bound, kBlock, 1, k,
                     hi, n, t, v);
      done = hi;
      continue;
    }
    one_row(t, v, x, k, n);
  }
}

}  // namespace

double smidense_tolerance(int32_t crit) {
  if (crit >= 5) return 1.0 / static_cast<double>(std::pow(10.0f, static_cast<float>(crit)));
  if (crit >= 1) return 1e-4;
  return 1e-10;
}

void smidense(kv::RealView t, int32_t n, double& logdet, kv::RealView v, kv::IntView codes,
              kv::RealView x, int32_t& nnull, int32_t& nsing, int32_t& nneg, int32_t factor_only,
              int32_t crit) {
  logdet = 0.0;
  nnull = nsing = nneg = 0;
  const double tol = smidense_tolerance(crit);
  for (int32_t i = 1; i <= n; ++i) {
    codes(i) = 0;
    v(i) = tol * std::fabs(t(kv::packed_lower(i, i))) + 1e-10;
  }
  find_null_rows(t, n, codes, nnull);
  factorise(t, n, logdet, v, codes, x, nsing, nneg);
  if (factor_only > 0) return;
  invert(t, n, v, x);
  if (nneg + nsing > 0)
    kv::units::write_line(kv::units::kListing, " With singularity criterion " + ff::E(tol, 8, 1) +
                                                   ", " + ff::I0(nsing) + " Singular and " +
                                                   ff::I0(nneg) + " Negative.");
  if (nnull + nneg + nsing > 0) {
    int32_t m = 0;
    for (int32_t i = 1; i <= n; ++i)
      if (codes(i) != 0) codes(++m) = codes(i);
    for (int32_t i = m + 1; i <= n; ++i) codes(i) = 0;
  }
}
