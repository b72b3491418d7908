// zkvsmi: packed symmetric inverse with pivoting, and zkvsmp, the exchange
// of two rows and columns of a packed symmetric matrix.
//
// zkvsmi factorises A = L D L' row by row without square roots, exchanging a
// row whose pivot is negligible for a later one with a usable diagonal; rows
// for which none remains are singular.  By its mode it leaves the factors,
// the inverse factors, or the inverse of the nonsingular part (zero rows and
// columns for the singular ones) with the singular rows' coefficients on the
// kept rows in the work area.  Pivots are divided by only once accepted.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "linalg/densinv.h"

void zkvsmp(kv::RealView a, int64_t ia, int32_t i, int32_t j, int32_t n) {
  if (i == j) return;
  const int64_t p = std::min(i, j);
  const int64_t q = std::max(i, j);
  assert(a.size() >= ia + kv::packed_size(n));
  double* b = a.data() + ia;  // b[pos - 1] is element pos of the triangle
  auto el = [b](int64_t pos) -> double& { return b[pos - 1]; };
  // Columns before p: both rows hold them.
  std::swap_ranges(&el(kv::packed_lower(p, 1)), &el(kv::packed_lower(p, p)),
                   &el(kv::packed_lower(q, 1)));
  // Between p and q: column p of row k against row q's column k.
  for (int64_t k = p + 1; k < q; ++k)
    std::swap(el(kv::packed_lower(k, p)), el(kv::packed_lower(q, k)));
  // After q: columns p and q of row k.
  for (int64_t k = q + 1; k <= n; ++k)
    std::swap(el(kv::packed_lower(k, p)), el(kv::packed_lower(k, q)));
  std::swap(el(kv::packed_lower(p, p)), el(kv::packed_lower(q, q)));
}

namespace {

// Row r of the packed triangle, 0-based columns: row(r)[c-1] is element (r, c).
struct Packed {
  double* base;
  double* row(int64_t r) const { return base + kv::packed_lower(r, 1) - 1; }
};

// Factorisation with row exchanges.  Returns the rank; rows rank+1..n keep
// their given values.
int32_t factorise(kv::RealView a, int64_t ia, const Packed& m, double* w, double tol,
                  kv::IntView order, int32_t n, double& logdet, int32_t& negatives,
                  bool& exchanged) {
  for (int32_t k = 1; k <= n; ++k) {
    int32_t tried = k;  // candidates for position k are looked for after this one
    for (;;) {
      // w(1..k-1) multipliers L(k, c), w(k) the pivot, w(k+1..2k-1) the products L(k, c) D(c).
      const double* rk = m.row(k);
      double piv = rk[k - 1];
      for (int32_t c = 1; c < k; ++c) {
        const double* rc = m.row(c);
        double u = rk[c - 1];
        for (int32_t l = 1; l < c; ++l) u -= rc[l - 1] * w[k + l - 1];
        w[k + c - 1] = u;
        w[c - 1] = u / rc[c - 1];
        piv -= w[c - 1] * u;
      }
      w[k - 1] = piv;
      if (std::fabs(piv) > tol) {  // NaN is never accepted
        logdet += std::log(std::fabs(piv));
        if (!(piv > 0.0)) ++negatives;
        std::copy(w, w + k, m.row(k));
        break;
      }
      int32_t cand = tried + 1;
      while (cand <= n && !(std::fabs(m.row(cand)[cand - 1]) > tol)) ++cand;
      if (cand > n) return k - 1;
      zkvsmp(a, ia, k, cand, n);
      std::swap(order(k), order(cand));
      exchanged = true;
      tried = cand;
    }
  }
  return n;
}

// L and D become X = inv(L) and inv(D), row by row: X(m, j) = -L(m, j) -
// sum over j < k < m of L(m, k) X(k, j), built from the rows of X above.
void inverse_factors(const Packed& m, double* t, int32_t rank) {
  for (int32_t r = 1; r <= rank; ++r) {
    double* rr = m.row(r);
    rr[r - 1] = 1.0 / rr[r - 1];
    std::copy(rr, rr + r - 1, t);  // L(r, .)
    for (int32_t j = 1; j < r; ++j) rr[j - 1] = -t[j - 1];
    for (int32_t k = 2; k < r; ++k) {
      const double f = t[k - 1];
      if (f == 0.0) continue;
      const double* xk = m.row(k);
      for (int32_t j = 1; j < k; ++j) rr[j - 1] -= f * xk[j - 1];
    }
  }
}

// inv(A) = X' inv(D) X accumulated over the rows of X: row p adds
// x_p(k) * (x_p(j) / D(p)) to element (k, j), j <= k <= p; with x_p(p) = 1
// row p itself becomes y_p.  Row p of X is only read at its own step, so the
// result can overwrite X from the top.
void inverse_from_factors(const Packed& m, double* y, int32_t rank) {
  for (int32_t p = 1; p <= rank; ++p) {
    double* rp = m.row(p);
    const double dinv = rp[p - 1];
    for (int32_t j = 1; j < p; ++j) y[j - 1] = rp[j - 1] * dinv;
    for (int32_t k = 1; k < p; ++k) {
      const double xk = rp[k - 1];
      if (xk == 0.0) continue;
      double* rk = m.row(k);
      for (int32_t j = 1; j <= k; ++j) rk[j - 1] += xk * y[j - 1];
    }
    for (int32_t j = 1; j < p; ++j) rp[j - 1] = y[j - 1];
  }
}

}  // namespace

void zkvsmi(kv::RealView a, int64_t ia, int64_t iw, double& logdet, kv::IntView order,
            kv::IntView entrypos, int32_t& mode, int32_t& n, int32_t& nneg) {
  const int32_t n0 = n;
  assert(n0 >= 0);
  assert(a.size() >= ia + kv::packed_size(n0));
  assert(n0 == 0 || a.size() >= iw + 2 * int64_t{n0} - 1);
  assert(order.size() >= n0 && entrypos.size() >= n0);
  const Packed m{a.data() + ia};
  double* w = a.data() + iw;  // w[k-1] is work element k

  // Pivot order, tolerance relative to the smallest usable diagonal.
  for (int32_t k = 1; k <= n0; ++k) order(k) = k;
  double s0 = 1.0;
  for (int32_t i = 1; i <= n0; ++i) {
    const double d = std::fabs(m.row(i)[i - 1]);
    if (d > 1e-7 && d < s0) s0 = d;
  }
  const double tol = 1e-7 * s0;
  logdet = 0.0;
  const int32_t given_mode = mode;
  mode = 0;
  int32_t negatives = 0;
  bool exchanged = false;

  // Factorisation.
  const int32_t rank = factorise(a, ia, m, w, tol, order, n0, logdet, negatives, exchanged);
  const int32_t s = n0 - rank;
  mode = s;
  n = rank;
  nneg = exchanged ? -1 - negatives : negatives;
  if (given_mode == -98) return;

  // Inverse factors.
  inverse_factors(m, w, rank);
  for (int32_t k = 1; k <= rank; ++k) entrypos(s + k) = order(k);
  if (given_mode == -99) return;

  // Inverse of the nonsingular part.
  inverse_from_factors(m, w, rank);

  // Each singular row's coefficients on the kept rows (B times its given
  // row), then its row is cleared; together these clear the singular block.
  for (int32_t t = 1; t <= s; ++t) {
    entrypos(t) = order(rank + t);
    double* rs = m.row(rank + t);
    double* coef = w + int64_t{t - 1} * rank;  // work elements (t-1)*rank + 1..rank
    for (int32_t i = 1; i <= rank; ++i) {
      const double* ri = m.row(i);
      double sum = 0.0;
      for (int32_t j = 1; j <= i; ++j) sum += ri[j - 1] * rs[j - 1];
      coef[i - 1] = sum;
      const double v = rs[i - 1];
      if (v == 0.0) continue;
      for (int32_t j = 1; j < i; ++j) coef[j - 1] += ri[j - 1] * v;
    }
    std::fill(rs, rs + rank + t, 0.0);
  }

  // Back to the entry order over the rows returned.
  if (given_mode == -100) n = rank + s;
  for (int32_t c = 2; c <= n; ++c) {
    for (int32_t r = c - 1; r >= 1; --r) {
      if (order(r) < order(r + 1)) break;
      zkvsmp(a, ia, r, r + 1, n);
      std::swap(order(r), order(r + 1));
    }
  }
}
