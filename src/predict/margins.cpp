// Margins of a two-way prediction table (see margins.h).
//
// Before: the absorption's results.  After: the margins; the fitted values
// and variances of the cells that are not estimable.
#include "predict/margins.h"

#include <algorithm>
#include <cstdlib>

namespace kv::predict {

namespace {

constexpr double kSingular = 1e-8;

}  // namespace

int32_t zkvprz(kv::RealView pv, kv::RealView profile, kv::IntView pcode, int32_t r, int32_t c, int32_t o,
               int32_t limit, TableMargins& m) {
  // 1. The table must fit the limit.
  if (r + c > limit) return -1;
  const int32_t n = r * c;
  auto pred = [&](int32_t i, int32_t j) { return o + (j - 1) * r + i; };
  auto first = [&](int32_t p) { return pcode(2 * p); };
  auto estimable = [&](int32_t p) { return first(p) > 0; };
  // Element (p, q) of the variance matrix, either order; 0 outside the band.
  auto var = [&](int32_t p, int32_t q) {
    if (q > p) std::swap(p, q);
    if (q < std::abs(first(p))) return 0.0;
    return profile(int64_t{pcode(2 * p - 1)} + q);
  };
  m.value.assign(static_cast<size_t>(r + c), 0.0);
  m.variance.assign(static_cast<size_t>(r + c), 0.0);
  m.flag.assign(static_cast<size_t>(r + c), 1);
  // The cells of margin k (1..r rows of the fast factor, then the columns).
  auto cells_of = [&](int32_t k) {
    std::vector<int32_t> p;
    if (k <= r)
      for (int32_t j = 1; j <= c; ++j) p.push_back(pred(k, j));
    else
      for (int32_t i = 1; i <= r; ++i) p.push_back(pred(i, k - r));
    return p;
  };
  // 2. Count the estimable cells.
  int32_t ne = 0;
  for (int32_t p = o + 1; p <= o + n; ++p)
    if (estimable(p)) ++ne;

  if (ne == n) {
    // 3 - 5. Means, and the sum of each margin's block of the variance
    // matrix over the square of its number of cells.
    for (int32_t k = 1; k <= r + c; ++k) {
      const std::vector<int32_t> cells = cells_of(k);
      const double d = static_cast<double>(cells.size());
      double s = 0.0, v = 0.0;
      for (int32_t p : cells) {
        s += pv(p);
        for (int32_t q : cells) v += var(p, q);
      }
      m.value[static_cast<size_t>(k - 1)] = s / d;
      m.variance[static_cast<size_t>(k - 1)] = v / (d * d);
    }
    return 0;
  }

  // The additive fit.  Model columns: the mean, r - 1 row effects and
  // c - 1 column effects in sum-to-zero coding.
  const int32_t k = r + c - 1;
  auto design_row = [&](int32_t i, int32_t j, bool rows, bool cols) {
    std::vector<double> x(static_cast<size_t>(k) + 1, 0.0);
    x[1] = 1.0;
    if (rows)
      for (int32_t a = 1; a <= r - 1; ++a) x[static_cast<size_t>(1 + a)] = i == r ? -1.0 : (a == i ? 1.0 : 0.0);
    if (cols)
      for (int32_t b = 1; b <= c - 1; ++b) x[static_cast<size_t>(r + b)] = j == c ? -1.0 : (b == j ? 1.0 : 0.0);
    return x;
  };
  // 3 - 5. The cross-products [y X]'[y X] (y as column 0) and X'VX over the
  // estimable cells.
  std::vector<int32_t> used;
  std::vector<std::vector<double>> rows;
  for (int32_t j = 1; j <= c; ++j)
    for (int32_t i = 1; i <= r; ++i) {
      const int32_t p = pred(i, j);
      if (!estimable(p)) continue;
      std::vector<double> x = design_row(i, j, true, true);
      x[0] = pv(p);
      used.push_back(p);
      rows.push_back(std::move(x));
    }
  const size_t K = static_cast<size_t>(k) + 1;
  std::vector<double> a(K * K, 0.0), xvx(K * K, 0.0);
  auto at = [K](std::vector<double>& mat, size_t i, size_t j) -> double& { return mat[i * K + j]; };
  for (const std::vector<double>& x : rows)
    for (size_t i = 0; i < K; ++i)
      for (size_t j = 0; j < K; ++j) at(a, i, j) += x[i] * x[j];
  // X'VX as X'(VX): VX first, one row per estimable cell, so that the
  // work grows with the square of the cells times K, not times K squared.
  {
    std::vector<double> vx(K, 0.0);
    for (size_t s = 0; s < used.size(); ++s) {
      std::fill(vx.begin(), vx.end(), 0.0);
      for (size_t t = 0; t < used.size(); ++t) {
        const double v = var(used[s], used[t]);
        if (v == 0.0) continue;
        for (size_t j = 1; j < K; ++j) vx[j] += v * rows[t][j];
      }
      for (size_t i = 1; i < K; ++i) {
        const double xi = rows[s][i];
        if (xi == 0.0) continue;
        for (size_t j = 1; j < K; ++j) at(xvx, i, j) += xi * vx[j];
      }
    }
  }
  // 6 - 7. Sweep the model columns from the last down to the mean: the
  // model block becomes -(X'X)^-1 and column 0 the solution.
  int32_t singular = 0;
  for (size_t s = K - 1; s >= 1; --s) {
    const double d = at(a, s, s);
    if (d <= kSingular) {
      ++singular;
      continue;
    }
    for (size_t i = 0; i < K; ++i)
      for (size_t j = 0; j < K; ++j)
        if (i != s && j != s) at(a, i, j) -= at(a, i, s) * at(a, s, j) / d;
    for (size_t i = 0; i < K; ++i)
      if (i != s) {
        at(a, i, s) /= d;
        at(a, s, i) /= d;
      }
    at(a, s, s) = -1.0 / d;
  }
  if (singular > 0) return singular;
  std::vector<double> b(K, 0.0), inv(K * K, 0.0);
  for (size_t i = 1; i < K; ++i) {
    b[i] = at(a, i, 0);
    for (size_t j = 1; j < K; ++j) at(inv, i, j) = -at(a, i, j);
  }
  // 8. Var(b) = (X'X)^-1 X'VX (X'X)^-1.
  std::vector<double> t(K * K, 0.0), vb(K * K, 0.0);
  for (size_t i = 1; i < K; ++i)
    for (size_t j = 1; j < K; ++j)
      for (size_t l = 1; l < K; ++l) at(t, i, j) += at(inv, i, l) * at(xvx, l, j);
  for (size_t i = 1; i < K; ++i)
    for (size_t j = 1; j < K; ++j)
      for (size_t l = 1; l < K; ++l) at(vb, i, j) += at(t, i, l) * at(inv, l, j);
  auto fitted = [&](const std::vector<double>& x, double& value, double& variance) {
    value = variance = 0.0;
    for (size_t i = 1; i < K; ++i) {
      value += x[i] * b[i];
      for (size_t j = 1; j < K; ++j) variance += x[i] * at(vb, i, j) * x[j];
    }
  };
  // 9. The cells that are not estimable.
  for (int32_t j = 1; j <= c; ++j)
    for (int32_t i = 1; i <= r; ++i) {
      const int32_t p = pred(i, j);
      if (estimable(p)) continue;
      double v = 0.0, w = 0.0;
      fitted(design_row(i, j, true, true), v, w);
      pv(p) = v;
      // An empty cell (first(p) = 0) keeps its only element at base(p).
      const int64_t at = int64_t{pcode(2 * p - 1)} + (first(p) != 0 ? p : 0);
      if (at >= 1 && at <= profile.size()) profile(at) = w;
    }
  // 10 - 11. The margins and their flags.
  for (int32_t q = 1; q <= r + c; ++q) {
    const std::vector<double> x =
        q <= r ? design_row(q, 0, true, false) : design_row(0, q - r, false, true);
    fitted(x, m.value[static_cast<size_t>(q - 1)], m.variance[static_cast<size_t>(q - 1)]);
    for (int32_t p : cells_of(q)) m.flag[static_cast<size_t>(q - 1)] = std::min(m.flag[static_cast<size_t>(q - 1)], first(p) > 0 ? 1 : first(p));
  }
  return 0;
}

}  // namespace kv::predict
