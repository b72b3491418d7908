// Ci of the top block by dense block products; see citop.h.
#include "reml/citop.h"

#include <algorithm>
#include <cmath>

#include "foundation/lapack.h"
#include "foundation/packed.h"

TopBlock::TopBlock(const FactorView& f, int32_t top) : f_(f) {
  o_ = f.neqd;
  n_ = std::max(top - o_, 0);
  nd_ = f.neqd - 1;
  nblocks_ = (n_ + kBlock - 1) / kBlock;
  off_.assign(size_t(nblocks_) + 1, 0);
  for (int32_t k = 0; k < nblocks_; ++k)
    off_[size_t(k) + 1] = off_[size_t(k)] + int64_t(end(k) - start(k) + 1) * end(k);
}

bool TopBlock::shaped() const {
  for (int32_t q = 1; q <= n_; ++q) {
    const int32_t r = o_ + q;
    const int64_t s = f_.ptr(r - 1), e = f_.ptr(r);
    if (e - s < 2) continue;
    if (f_.pairs(1, s + 1) != r || f_.pairs(1, e) != 1) return false;
    for (int64_t p = s + 2; p < e; ++p) {
      const int32_t c = f_.pairs(1, p);
      if (c < 2 || c >= r) return false;
    }
  }
  return true;
}

// Block k's multipliers: against the rows before it (lw_, rows x start-1),
// among its own rows (u_, strictly lower), against the dense positions
// (ld_).  A row without a pivot has none.
void TopBlock::gather(int32_t k) {
  const int32_t s0 = start(k), b = end(k) - s0 + 1, m = s0 - 1;
  lw_.assign(size_t(b) * size_t(m), 0.0);
  u_.assign(size_t(b) * size_t(b), 0.0);
  ld_.assign(size_t(b) * size_t(std::max(nd_, 0)), 0.0);
  for (int32_t q = 1; q <= b; ++q) {
    const int32_t r = o_ + s0 + q - 1;
    const int64_t s = f_.ptr(r - 1), e = f_.ptr(r);
    const double dr = f_.d(r);
    if (e - s < 2 || dr == 0.0) continue;
    for (int64_t p = s + 2; p < e; ++p) {
      const int32_t c = f_.pairs(1, p);
      const double l = f_.values(p) * dr;
      if (c > o_) {
        const int32_t cc = c - o_;
        if (cc < s0) {
          lw_[size_t(cc - 1) * size_t(b) + size_t(q - 1)] = l;
        } else {
          u_[size_t(cc - s0) * size_t(b) + size_t(q - 1)] = l;
        }
      } else {
        ld_[size_t(f_.row_of(c) - 2) * size_t(b) + size_t(q - 1)] = l;
      }
    }
  }
}

// Ci(I, <I) into v_ (rows x start-1) and Ci(I, dense) into zpd_, and the
// products p_ = L(I, <I) Ci(<I, I) + L(I, dense) Ci(dense, I) for the
// block's own triangle.
void TopBlock::products(int32_t k, int32_t threads) {
  const int32_t s0 = start(k), b = end(k) - s0 + 1, m = s0 - 1;
  v_.assign(size_t(b) * size_t(m), 0.0);
  // Column block j of Ci(I, <I): the rows of the blocks K >= j before I
  // against their columns in block j, the rows before block j against
  // block j's rows, and the dense positions against block j's rows.
  const int32_t nt = std::max(1, std::min(threads, k));
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt) if (nt > 1)
  for (int32_t j = 0; j < k; ++j) {
    const int32_t js = start(j), bj = end(j) - js + 1;
    double* vj = v_.data() + size_t(js - 1) * size_t(b);
    for (int32_t kk = j; kk < k; ++kk) {
      const int32_t ks = start(kk), bk = end(kk) - ks + 1;
      kv::la::dgemm('N', 'T', b, bj, bk, 1.0, lw_.data() + size_t(ks - 1) * size_t(b), b,
                    store_ + off_[size_t(kk)] + (js - 1), end(kk), kk == j ? 0.0 : 1.0, vj, b);
    }
    if (js > 1)
      kv::la::dgemm('N', 'N', b, bj, js - 1, 1.0, lw_.data(), b, store_ + off_[size_t(j)], end(j),
                    1.0, vj, b);
    if (nd_ > 0)
      kv::la::dgemm('N', 'T', b, bj, nd_, 1.0, ld_.data(), b, zpd_.data() + (js - 1), n_, 1.0, vj,
                    b);
    kv::la::dtrsm('L', 'L', 'N', 'U', b, bj, -1.0, u_.data(), b, vj, b);
  }
  if (nd_ > 0) {
    std::vector<double> vd(size_t(b) * size_t(nd_), 0.0);
    if (m > 0)
      kv::la::dgemm('N', 'N', b, nd_, m, 1.0, lw_.data(), b, zpd_.data(), n_, 0.0, vd.data(), b);
    kv::la::dgemm('N', 'N', b, nd_, nd_, 1.0, ld_.data(), b, zdd_.data(), nd_, 1.0, vd.data(), b);
    kv::la::dtrsm('L', 'L', 'N', 'U', b, nd_, -1.0, u_.data(), b, vd.data(), b);
    for (int32_t c = 1; c <= nd_; ++c)
      for (int32_t q = 1; q <= b; ++q)
        zpd_[size_t(c - 1) * size_t(n_) + size_t(s0 + q - 2)] = vd[size_t(c - 1) * size_t(b) + size_t(q - 1)];
  }
  p_.assign(size_t(b) * size_t(b), 0.0);
  if (m > 0) kv::la::dgemm('N', 'T', b, b, m, 1.0, lw_.data(), b, v_.data(), b, 0.0, p_.data(), b);
  if (nd_ > 0)
    kv::la::dgemm('N', 'T', b, b, nd_, 1.0, ld_.data(), b, zpd_.data() + (s0 - 1), n_, 1.0,
                  p_.data(), b);
}

// The block's own triangle by the row recursion, then the block's rows into
// the store: Ci(I, <I) and the block's own part.  A diagonal that comes
// out below 1e-10 of its inverse pivot is 0, as in the single rows.
void TopBlock::own_triangle(int32_t k) {
  const int32_t s0 = start(k), e0 = end(k), b = e0 - s0 + 1, m = s0 - 1;
  zb_.assign(size_t(b) * size_t(b), 0.0);
  const auto U = [&](int32_t q, int32_t c) { return u_[size_t(c - 1) * size_t(b) + size_t(q - 1)]; };
  const auto P = [&](int32_t q, int32_t c) { return p_[size_t(c - 1) * size_t(b) + size_t(q - 1)]; };
  const auto Z = [&](int32_t q, int32_t c) -> double& { return zb_[size_t(c - 1) * size_t(b) + size_t(q - 1)]; };
  for (int32_t q = 1; q <= b; ++q) {
    for (int32_t j = 1; j < q; ++j) {
      double x = -P(q, j);
      for (int32_t kk = 1; kk < q; ++kk) x -= U(q, kk) * Z(kk, j);
      Z(q, j) = x;
      Z(j, q) = x;
    }
    const double dr = f_.d(o_ + s0 + q - 1);
    double x = dr - P(q, q);
    for (int32_t kk = 1; kk < q; ++kk) x -= U(q, kk) * Z(kk, q);
    if (dr == 0.0 || std::fabs(x / dr) < 1e-10) x = 0.0;
    Z(q, q) = x;
  }
  for (int32_t q = 1; q <= b; ++q) {
    double* rowq = store_ + off_[size_t(k)] + int64_t(q - 1) * e0;
    for (int32_t c = 1; c <= m; ++c) rowq[c - 1] = v_[size_t(c - 1) * size_t(b) + size_t(q - 1)];
    for (int32_t c = 1; c <= b; ++c) rowq[m + c - 1] = Z(q, c);
  }
}

// Each row's Ci over its own entries, D its diagonal.  Rows without
// off-diagonal entries and rows without a pivot keep the factor's values
// (their right-hand-side cell 0).
void TopBlock::write_back(int32_t k) {
  const int32_t s0 = start(k), e0 = end(k);
  for (int32_t qa = s0; qa <= e0; ++qa) {
    const int32_t r = o_ + qa;
    const int64_t s = f_.ptr(r - 1), e = f_.ptr(r);
    if (e - s == 1 && f_.pairs(1, e) == 1) f_.values(e) = 0.0;
    if (e - s < 2) continue;
    f_.values(e) = 0.0;
    if (f_.d(r) == 0.0) continue;
    const double* z = row(r);
    f_.d(r) = z[qa];
    f_.values(s + 1) = z[qa];
    for (int64_t p = s + 2; p < e; ++p) {
      const int32_t c = f_.pairs(1, p);
      f_.values(p) = c > o_ ? z[c - o_]
                            : zpd_[size_t(f_.row_of(c) - 2) * size_t(n_) + size_t(qa - 1)];
    }
  }
}

void TopBlock::form(double* store, int32_t threads) {
  store_ = store;
  zpd_.assign(size_t(n_) * size_t(std::max(nd_, 0)), 0.0);
  zdd_.assign(size_t(std::max(nd_, 0)) * size_t(std::max(nd_, 0)), 0.0);
  // Ci among the dense positions as the sparse rows read it: 0 in the row
  // and column of a position without a pivot, D on the diagonal.
  for (int32_t a = 2; a <= f_.neqd; ++a)
    for (int32_t c = 2; c <= f_.neqd; ++c) {
      double x = 0.0;
      if (f_.d(a) != 0.0 && f_.d(c) != 0.0)
        x = a == c ? f_.d(a) : f_.dense(kv::packed_lower(std::max(a, c), std::min(a, c)));
      zdd_[size_t(c - 2) * size_t(nd_) + size_t(a - 2)] = x;
    }
  for (int32_t k = 0; k < nblocks_; ++k) {
    gather(k);
    products(k, threads);
    own_triangle(k);
  }
  // Written back only now: the diagonals of D are read above as pivots.
  for (int32_t k = 0; k < nblocks_; ++k) write_back(k);
  zdp_.resize(zpd_.size());
  for (int32_t c = 0; c < nd_; ++c)
    for (int32_t q = 0; q < n_; ++q)
      zdp_[size_t(q) * size_t(nd_) + size_t(c)] = zpd_[size_t(c) * size_t(n_) + size_t(q)];
}
