// Ci of the top block by dense block products; see citop.h.
#include "reml/citop.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>
#include <omp.h>

#include "foundation/lapack.h"
#include "foundation/packed.h"

namespace {

// The pairs of entry p of a pattern row with its later top entries
// (p+1..nt-1, columns below p's): with v = Ci(column of p, column of q)
// from row (p's column) of the block, entry q takes wp v into acc[q];
// returns entry p's own sum of w[q] v.  Four entries a vector: lane k
// sums the entries p+1+k, p+5+k, ..., and the lanes are closed in one
// order, so the values are those of the plain loop below.
__attribute__((target("avx2"))) double pair_sums_avx2(const double* __restrict row, int32_t p,
                                                      int32_t nt, const double* __restrict w,
                                                      const int32_t* __restrict col,
                                                      double* __restrict acc) {
  const double wp = w[p];
  const __m256d wpv = _mm256_set1_pd(wp);
  __m256d part = _mm256_setzero_pd();
  int32_t q = p + 1;
  for (; q + 3 < nt; q += 4) {
    const __m256d v = _mm256_set_pd(row[col[q + 3]], row[col[q + 2]], row[col[q + 1]], row[col[q]]);
    part = _mm256_add_pd(part, _mm256_mul_pd(_mm256_loadu_pd(w + q), v));
    _mm256_storeu_pd(acc + q, _mm256_add_pd(_mm256_loadu_pd(acc + q), _mm256_mul_pd(wpv, v)));
  }
  alignas(32) double l[4];
  _mm256_store_pd(l, part);
  double a0 = l[0];
  for (; q < nt; ++q) {
    const double v = row[col[q]];
    a0 += w[q] * v;
    acc[q] += wp * v;
  }
  return (a0 + l[1]) + (l[2] + l[3]);
}

// pair_sums for the four entries p..p+3 in turn (rows[r]: the block row
// of entry p+r's column; sums[r] receives its sum): each later entry's
// columns, multiplier and sum are read once for the four.  Each entry's
// sum keeps the lanes of pair_sums (lane k: the entries p+r+1+k,
// p+r+5+k, ..., those past its last full vector in lane 0) and every
// acc[q] takes the shares of p, p+1, p+2, p+3 in that order, so the
// values are those of four calls of pair_sums.
__attribute__((target("avx2"))) void pair_sums4_avx2(const double* const* __restrict rows,
                                                     int32_t p, int32_t nt,
                                                     const double* __restrict w,
                                                     const int32_t* __restrict col,
                                                     double* __restrict acc, double* sums) {
  constexpr int32_t R = 4;
  alignas(32) double lanes[R][4] = {};
  int32_t end[R];
  double wr[R];
  for (int32_t r = 0; r < R; ++r) {
    const int32_t len = nt - (p + 1 + r);
    end[r] = p + 1 + r + (len > 0 ? len / 4 * 4 : 0);
    wr[r] = w[p + r];
  }
  // Entry x the plain way, lane by lane.
  const auto one = [&](int32_t x) {
    const double wx = w[x];
    double ax = acc[x];
    for (int32_t r = 0; r < R; ++r) {
      const int32_t pr = p + r;
      if (x <= pr) continue;
      const double v = rows[r][col[x]];
      lanes[r][x < end[r] ? (x - pr - 1) & 3 : 0] += wx * v;
      ax += wr[r] * v;
    }
    acc[x] = ax;
  };
  // Vectors from the first entry past p+3 that starts a vector of entry p
  // while every entry's full vectors last: position j of entry p+r's
  // vector is its lane (j - r) & 3.
  const int32_t stop = std::min(std::min(end[0], end[1]), std::min(end[2], end[3]));
  int32_t x = p + 1;
  for (; x < p + 1 + R && x < nt; ++x) one(x);
  if (x + 3 < stop) {
    __m256d part[R], wv[R];
    for (int32_t r = 0; r < R; ++r) {
      const double* l = lanes[r];
      part[r] = _mm256_set_pd(l[(3 - r) & 3], l[(2 - r) & 3], l[(1 - r) & 3], l[(0 - r) & 3]);
      wv[r] = _mm256_set1_pd(wr[r]);
    }
    for (; x + 3 < stop; x += 4) {
      const int32_t c0 = col[x], c1 = col[x + 1], c2 = col[x + 2], c3 = col[x + 3];
      const __m256d wx = _mm256_loadu_pd(w + x);
      __m256d a = _mm256_loadu_pd(acc + x);
      for (int32_t r = 0; r < R; ++r) {
        const double* row = rows[r];
        const __m256d v = _mm256_set_pd(row[c3], row[c2], row[c1], row[c0]);
        part[r] = _mm256_add_pd(part[r], _mm256_mul_pd(wx, v));
        a = _mm256_add_pd(a, _mm256_mul_pd(wv[r], v));
      }
      _mm256_storeu_pd(acc + x, a);
    }
    for (int32_t r = 0; r < R; ++r) {
      alignas(32) double t[4];
      _mm256_store_pd(t, part[r]);
      for (int32_t j = 0; j < 4; ++j) lanes[r][(j - r) & 3] = t[j];
    }
  }
  for (; x < nt; ++x) one(x);
  for (int32_t r = 0; r < R; ++r)
    sums[r] = (lanes[r][0] + lanes[r][1]) + (lanes[r][2] + lanes[r][3]);
}

double pair_sums_plain(const double* __restrict row, int32_t p, int32_t nt,
                       const double* __restrict w, const int32_t* __restrict col,
                       double* __restrict acc) {
  const double wp = w[p];
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  int32_t q = p + 1;
  for (; q + 3 < nt; q += 4) {
    const double v0 = row[col[q]], v1 = row[col[q + 1]], v2 = row[col[q + 2]], v3 = row[col[q + 3]];
    a0 += w[q] * v0;
    a1 += w[q + 1] * v1;
    a2 += w[q + 2] * v2;
    a3 += w[q + 3] * v3;
    acc[q] += wp * v0;
    acc[q + 1] += wp * v1;
    acc[q + 2] += wp * v2;
    acc[q + 3] += wp * v3;
  }
  for (; q < nt; ++q) {
    const double v = row[col[q]];
    a0 += w[q] * v;
    acc[q] += wp * v;
  }
  return (a0 + a1) + (a2 + a3);
}

const bool kAvx2 = __builtin_cpu_supports("avx2");

// Entries of a pattern row's step from entry p (of nt top entries): four
// together where four are left and the processor has the instructions.
int32_t step_entries(int32_t p, int32_t nt) { return kAvx2 && p + 4 <= nt ? 4 : 1; }

// Row q's sums of the block's own triangle (own_triangle):
// xs[j] -= U(q, kk) Z(j, kk) for kk = 1..q-1 in turn, j = 1..q-1; u: U(q, 1)
// with U(q, kk) at u[(kk - 1) b], z: zb_ (Z(j, kk) at z[(kk - 1) b + j - 1]).
inline __attribute__((always_inline)) void own_row_sums(double* __restrict xs,
                                                        const double* __restrict z,
                                                        const double* __restrict u, int32_t q,
                                                        int32_t b) {
  for (int32_t kk = 1; kk < q; ++kk) {
    const double ukk = u[size_t(kk - 1) * size_t(b)];
    const double* __restrict zk = z + size_t(kk - 1) * size_t(b) - 1;
    for (int32_t j = 1; j < q; ++j) xs[j] -= ukk * zk[j];
  }
}

// The same loop in AVX2 vectors (no fused products: the same values).
__attribute__((target("avx2"))) void own_row_sums_avx2(double* __restrict xs,
                                                       const double* __restrict z,
                                                       const double* __restrict u, int32_t q,
                                                       int32_t b) {
  own_row_sums(xs, z, u, q, b);
}

}  // namespace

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
// (ld_).  A row without a pivot has none.  lw_ is written a column of
// eight rows at a time, in place of one scattered write an entry.  Where
// every row of the block is complete (complete_rows) and has its pivot,
// every multiplier against the rows before it is there and is read from
// the rows directly; otherwise the eight rows' entries go into rows of
// their own first.
void TopBlock::gather(int32_t k) {
  const int32_t s0 = start(k), b = end(k) - s0 + 1, m = s0 - 1;
  bool full = o_ + end(k) <= complete_;
  for (int32_t q = 1; q <= b && full; ++q) full = f_.d(o_ + s0 + q - 1) != 0.0;
  u_.assign(size_t(b) * size_t(b), 0.0);
  ld_.assign(size_t(b) * size_t(std::max(nd_, 0)), 0.0);
  const double* const vals = f_.values.data() - 1;  // values(p) at vals[p]
  if (!full) {
    // Eight rows at a time: each row's multipliers against the rows
    // before the block into a row of its own (its entries' columns fall
    // along it, so the writes stay close), then lw_ a column of eight at a
    // time, every element written once.
    constexpr int32_t kRows = 8;
    rb_.resize(size_t(kRows) * size_t(m));
    double* const rb = rb_.data();
    const kv::PairView::Field cols = f_.pairs.field(1);
    for (int32_t q0 = 1; q0 <= b; q0 += kRows) {
      const int32_t nq = std::min(kRows, b - q0 + 1);
      std::fill_n(rb, size_t(nq) * size_t(m), 0.0);
      for (int32_t x = 0; x < nq; ++x) {
        const int32_t q = q0 + x, r = o_ + s0 + q - 1;
        const int64_t s = f_.ptr(r - 1), e = f_.ptr(r);
        const double dr = f_.d(r);
        if (e - s < 2 || dr == 0.0) continue;
        double* const rq = rb + size_t(x) * size_t(m);  // column o_ + cc at rq[cc - 1]
        for (int64_t p = s + 2; p < e; ++p) {
          const int32_t c = cols[p];
          const double l = vals[p] * dr;
          if (c > o_) {
            const int32_t cc = c - o_;
            if (cc < s0) {
              rq[cc - 1] = l;
            } else {
              u_[size_t(cc - s0) * size_t(b) + size_t(q - 1)] = l;
            }
          } else {
            ld_[size_t(f_.row_of(c) - 2) * size_t(b) + size_t(q - 1)] = l;
          }
        }
      }
      for (int32_t cc = 0; cc < m; ++cc) {
        double* const to = lw_ + size_t(cc) * size_t(b) + size_t(q0 - 1);
        for (int32_t x = 0; x < nq; ++x) to[x] = rb[size_t(x) * size_t(m) + size_t(cc)];
      }
    }
    return;
  }
  // Row r's entry in column c (below r) is values(PTR(r-1) + 1 + r - c).
  constexpr int32_t kRows = 8;
  for (int32_t q0 = 1; q0 <= b; q0 += kRows) {
    const int32_t nq = std::min(kRows, b - q0 + 1);
    const double* at[kRows];
    double dr[kRows];
    for (int32_t x = 0; x < nq; ++x) {
      const int32_t r = o_ + s0 + q0 - 1 + x;
      at[x] = vals + f_.ptr(r - 1) + 1 + r - o_;  // column o_ + cc at at[x][-cc]
      dr[x] = f_.d(r);
    }
    for (int32_t cc = 1; cc <= m; ++cc) {
      double* const to = lw_ + size_t(cc - 1) * size_t(b) + size_t(q0 - 1);
      for (int32_t x = 0; x < nq; ++x) to[x] = at[x][-cc] * dr[x];
    }
  }
  for (int32_t q = 1; q <= b; ++q) {
    const int32_t r = o_ + s0 + q - 1;
    const int64_t s = f_.ptr(r - 1), e = f_.ptr(r);
    const double dr = f_.d(r);
    if (e - s < 2) continue;
    // A complete row's entries against the rows before the block are in
    // lw_ already: its entries from s + 2 on run down from column r - 1.
    const int64_t last = s + 1 + (r - o_ - s0);
    for (int64_t p = s + 2; p <= last; ++p) {
      const int32_t c = f_.pairs(1, p);
      const double l = vals[p] * dr;
      const int32_t cc = c - o_;
      u_[size_t(cc - s0) * size_t(b) + size_t(q - 1)] = l;
    }
  }
}

// Ci(I, <I) into v_ (rows x start-1) and Ci(I, dense) into zpd_, and the
// products p_ = L(I, <I) Ci(<I, I) + L(I, dense) Ci(dense, I) for the
// block's own triangle.
void TopBlock::products(int32_t k, int32_t threads) {
  const int32_t s0 = start(k), b = end(k) - s0 + 1, m = s0 - 1;
  // Every column block's first product overwrites its part of v_.
  // Column block j of Ci(I, <I): the rows of the blocks K >= j before I
  // against their columns in block j, the rows before block j against
  // block j's rows, and the dense positions against block j's rows.
  const int32_t nt = std::max(1, std::min(threads, k));
  // Column block j's products with the rows before block j and with the
  // dense positions, and its solve, once the blocks' rows are in.
  const auto close = [&](int32_t j) {
    const int32_t js = start(j), bj = end(j) - js + 1;
    double* vj = v_ + size_t(js - 1) * size_t(b);
    if (js > 1)
      kv::la::dgemm('N', 'N', b, bj, js - 1, 1.0, lw_, b, store_ + off_[size_t(j)], end(j),
                    1.0, vj, b);
    if (nd_ > 0)
      kv::la::dgemm('N', 'T', b, bj, nd_, 1.0, ld_.data(), b, zpd_ + (js - 1), n_, 1.0, vj, b);
    kv::la::dtrsm('L', 'L', 'N', 'U', b, bj, -1.0, u_.data(), b, vj, b);
  };
  if (nt == 1) {
    // On one thread the same products by rows of blocks: block kk's rows
    // against the columns of every block up to kk in one product (the
    // columns before block kk add their share to what the blocks from
    // theirs to kk-1 gave; block kk's own columns take their first), so
    // each element takes the same sums in the same order as by column
    // blocks, and block kk's multipliers are taken up once.
    for (int32_t kk = 0; kk < k; ++kk) {
      const int32_t ks = start(kk), bk = end(kk) - ks + 1;
      const double* lk = lw_ + size_t(ks - 1) * size_t(b);
      const double* rows = store_ + off_[size_t(kk)];
      if (ks > 1) kv::la::dgemm('N', 'T', b, ks - 1, bk, 1.0, lk, b, rows, end(kk), 1.0, v_, b);
      kv::la::dgemm('N', 'T', b, bk, bk, 1.0, lk, b, rows + (ks - 1), end(kk), 0.0,
                    v_ + size_t(ks - 1) * size_t(b), b);
    }
    for (int32_t j = 0; j < k; ++j) close(j);
  } else {
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt)
    for (int32_t j = 0; j < k; ++j) {
      const int32_t js = start(j), bj = end(j) - js + 1;
      for (int32_t kk = j; kk < k; ++kk) {
        const int32_t ks = start(kk), bk = end(kk) - ks + 1;
        kv::la::dgemm('N', 'T', b, bj, bk, 1.0, lw_ + size_t(ks - 1) * size_t(b), b,
                      store_ + off_[size_t(kk)] + (js - 1), end(kk), kk == j ? 0.0 : 1.0,
                      v_ + size_t(js - 1) * size_t(b), b);
      }
      close(j);
    }
  }
  if (nd_ > 0) {
    std::vector<double> vd(size_t(b) * size_t(nd_), 0.0);
    if (m > 0)
      kv::la::dgemm('N', 'N', b, nd_, m, 1.0, lw_, b, zpd_, n_, 0.0, vd.data(), b);
    kv::la::dgemm('N', 'N', b, nd_, nd_, 1.0, ld_.data(), b, zdd_.data(), nd_, 1.0, vd.data(), b);
    kv::la::dtrsm('L', 'L', 'N', 'U', b, nd_, -1.0, u_.data(), b, vd.data(), b);
    for (int32_t c = 1; c <= nd_; ++c)
      for (int32_t q = 1; q <= b; ++q)
        zpd_[size_t(c - 1) * size_t(n_) + size_t(s0 + q - 2)] = vd[size_t(c - 1) * size_t(b) + size_t(q - 1)];
  }
  p_.assign(size_t(b) * size_t(b), 0.0);
  if (m > 0) kv::la::dgemm('N', 'T', b, b, m, 1.0, lw_, b, v_, b, 0.0, p_.data(), b);
  if (nd_ > 0)
    kv::la::dgemm('N', 'T', b, b, nd_, 1.0, ld_.data(), b, zpd_ + (s0 - 1), n_, 1.0,
                  p_.data(), b);
}

// The block's own triangle by the row recursion, then the block's rows into
// the store: Ci(I, <I) and the block's own part.  A diagonal that comes
// out below 1e-10 of its inverse pivot is 0, as in the single rows.
void TopBlock::own_triangle(int32_t k) {
  const int32_t s0 = start(k), e0 = end(k), b = e0 - s0 + 1, m = s0 - 1;
  // Every entry of zb_ is written below before it is read.
  zb_.resize(size_t(b) * size_t(b));
  const auto U = [&](int32_t q, int32_t c) { return u_[size_t(c - 1) * size_t(b) + size_t(q - 1)]; };
  const auto P = [&](int32_t q, int32_t c) { return p_[size_t(c - 1) * size_t(b) + size_t(q - 1)]; };
  const auto Z = [&](int32_t q, int32_t c) -> double& { return zb_[size_t(c - 1) * size_t(b) + size_t(q - 1)]; };
  // Row q's entries off the diagonal need only the rows before it, so they
  // are summed side by side (each still over kk in turn), reading the
  // earlier rows by column of the symmetric triangle.
  std::vector<double> xsv(size_t(b) + 1, 0.0);
  double* __restrict xs = xsv.data();
  for (int32_t q = 1; q <= b; ++q) {
    for (int32_t j = 1; j < q; ++j) xs[j] = -P(q, j);
    if (kAvx2)
      own_row_sums_avx2(xs, zb_.data(), u_.data() + size_t(q - 1), q, b);
    else
      own_row_sums(xs, zb_.data(), u_.data() + size_t(q - 1), q, b);
    for (int32_t j = 1; j < q; ++j) {
      Z(q, j) = xs[j];
      Z(j, q) = xs[j];
    }
    const double dr = f_.d(o_ + s0 + q - 1);
    double x = dr - P(q, q);
    for (int32_t kk = 1; kk < q; ++kk) x -= U(q, kk) * Z(kk, q);
    if (dr == 0.0 || std::fabs(x / dr) < 1e-10) x = 0.0;
    Z(q, q) = x;
  }
  // The rows into the store: Ci(I, <I) from v_ (by columns) a tile of
  // columns at a time, so that the reads and the writes both stay in
  // cache; the block's own part by rows of the symmetric zb_.
  double* const rows = store_ + off_[size_t(k)];
  constexpr int32_t kTile = 16;
  for (int32_t c0 = 0; c0 < m; c0 += kTile) {
    const int32_t c1 = std::min(m, c0 + kTile);
    for (int32_t q = 0; q < b; ++q) {
      double* __restrict rowq = rows + int64_t(q) * e0;
      const double* __restrict vq = v_ + size_t(q);
      for (int32_t c = c0; c < c1; ++c) rowq[c] = vq[size_t(c) * size_t(b)];
    }
  }
  for (int32_t q = 0; q < b; ++q)
    std::copy_n(zb_.data() + size_t(q) * size_t(b), b, rows + int64_t(q) * e0 + m);
}

// Each row's Ci over its own entries, D its diagonal.  Rows without
// off-diagonal entries and rows without a pivot keep the factor's values
// (their right-hand-side cell 0).  A row's top columns fall from its own
// position, so where they are all there (a full row) its values are row z
// read backwards.
void TopBlock::write_back(int32_t k) {
  const int32_t s0 = start(k), e0 = end(k);
  double* const vals = f_.values.data() - 1;     // values(p) at vals[p]
  const kv::PairView::Field cols = f_.pairs.field(1);
  for (int32_t qa = s0; qa <= e0; ++qa) {
    const int32_t r = o_ + qa;
    const int64_t s = f_.ptr(r - 1), e = f_.ptr(r);
    if (e - s == 1 && cols[e] == 1) vals[e] = 0.0;
    if (e - s < 2) continue;
    vals[e] = 0.0;
    if (f_.d(r) == 0.0) continue;
    const double* z = row(r);
    f_.d(r) = z[qa];
    vals[s + 1] = z[qa];
    int64_t p = s + 2;
    if (qa > 1 && s + qa < e && cols[s + 2] == r - 1 && cols[s + qa] == o_ + 1) {
      // Columns r-1 down to o_+1 at entries s+2..s+qa.
      const double* __restrict zr = z + qa;
      double* __restrict vr = vals + s + 1;
      for (int32_t t = 1; t < qa; ++t) vr[t] = zr[-t];
      p = s + qa + 1;
    }
    for (; p < e; ++p) {
      const int32_t c = cols[p];
      vals[p] = c > o_ ? z[c - o_] : zpd_[size_t(f_.row_of(c) - 2) * size_t(n_) + size_t(qa - 1)];
    }
  }
}

// A block's rows cost about sum |S_q|^2 gathered pair products over their
// patterns S_q against 2 b m^2 operations of matrix products over the whole
// triangle; the products run many times faster, so the rows take the
// pattern only where their patterns are thin.  Block 0 has nothing before
// it to be thin against.
bool TopBlock::sparse_block(int32_t k) const {
  if (k == 0) return false;
  const int32_t s0 = start(k), m = s0 - 1;
  double pairs = 0.0;
  for (int32_t qa = s0; qa <= end(k); ++qa) {
    const int32_t r = o_ + qa;
    const double len = double(std::max<int64_t>(f_.ptr(r) - f_.ptr(r - 1) - 2, 0));
    pairs += len * len;
  }
  const double b = end(k) - s0 + 1;
  return 4.0 * pairs < b * double(m) * double(m);
}

// Row q by the recursion over its own entries:
//   Ci(r, x) = -sum_k l(r, k) Ci(k, x),  Ci(r, r) = D(r) - sum_k l(r, k) Ci(r, k)
// for the columns x, k of the row, each pair (k, x) read once from the
// later of the two rows and used for both sides.  The rest of the row (in
// the block and against the dense positions) is 0.
bool TopBlock::pattern_start(int32_t q, PatternWork& pw) {
  const int32_t r = o_ + q, e0 = end((q - 1) / kBlock);
  double* z = stored_row(r);
  std::fill(z + 1, z + e0 + 1, 0.0);
  const double dr = f_.d(r);
  if (dr == 0.0) return false;
  const int64_t s = f_.ptr(r - 1), e = f_.ptr(r);
  const int32_t cnt = static_cast<int32_t>(std::max<int64_t>(e - s - 2, 0));
  pw.q = q;
  pw.cnt = cnt;
  pw.w.resize(size_t(cnt) + 4);
  pw.acc.assign(size_t(cnt) + 4, 0.0);
  pw.col.resize(size_t(cnt) + 4);
  // Columns descend along the row: the top ones first, the dense ones last.
  int32_t nt = 0;
  for (int32_t x = 0; x < cnt; ++x) {
    const int32_t c = f_.pairs(1, s + 2 + x);
    pw.w[size_t(x)] = f_.values(s + 2 + x) * dr;
    if (c > o_) {
      pw.col[size_t(x)] = c - o_;
      nt = x + 1;
    } else {
      pw.col[size_t(x)] = f_.row_of(c) - 2;
    }
  }
  pw.nt = nt;
  return true;
}

// Entry p's sum closed, sum its pairs with the later top entries: the pair
// with itself and those with the dense entries (their shares into acc).
void TopBlock::pattern_entry(PatternWork& pw, int32_t p, double sum) const {
  const int32_t nd = std::max(nd_, 0), cnt = pw.cnt, nt = pw.nt;
  const double* w = pw.w.data();
  const int32_t* col = pw.col.data();
  double* acc = pw.acc.data();
  const int32_t jt = col[p];
  const double* rowj = row(o_ + jt);
  const double* dj = zdp_ + size_t(jt - 1) * size_t(nd);
  const double wp = w[p];
  double a = acc[p] + sum;
  a += wp * rowj[jt];
  for (int32_t x = nt; x < cnt; ++x) {
    const double v = dj[col[x]];
    a += w[x] * v;
    acc[x] += wp * v;
  }
  acc[p] = a;
}

// The dense entries' pairs among themselves, then the row and D.
void TopBlock::pattern_finish(PatternWork& pw) {
  const int32_t q = pw.q, r = o_ + q, nd = std::max(nd_, 0);
  const int32_t cnt = pw.cnt, nt = pw.nt;
  double* z = stored_row(r);
  const double dr = f_.d(r);
  const double* w = pw.w.data();
  const int32_t* col = pw.col.data();
  double* acc = pw.acc.data();
  for (int32_t p = nt; p < cnt; ++p) {
    const double* dd = zdd_.data() + size_t(col[p]) * size_t(nd);
    const double wp = w[p];
    double a = acc[p];
    for (int32_t x = p + 1; x < cnt; ++x) {
      const double v = dd[col[x]];
      a += w[x] * v;
      acc[x] += wp * v;
    }
    a += wp * dd[col[p]];
    acc[p] = a;
  }
  double diag = dr;
  for (int32_t p = 0; p < cnt; ++p) diag += w[p] * acc[p];
  if (std::fabs(diag / dr) < 1e-10) diag = 0.0;
  for (int32_t p = 0; p < nt; ++p) z[col[p]] = -acc[p];
  double* zd = zdp_ + size_t(q - 1) * size_t(nd);
  for (int32_t p = nt; p < cnt; ++p) {
    zd[col[p]] = -acc[p];
    zpd_[size_t(col[p]) * size_t(n_) + size_t(q - 1)] = -acc[p];
  }
  z[q] = diag;
}

// Entry p's pair sums with the later top entries, and those of the three
// after it where four are left (four entries together), each entry then
// closed in turn as alone; returns the next entry.
int32_t TopBlock::pattern_step(PatternWork& pw, int32_t p) const {
  const int32_t nt = pw.nt;
  const double* w = pw.w.data();
  const int32_t* col = pw.col.data();
  double* acc = pw.acc.data();
  const int32_t g = step_entries(p, nt);
  double sums[4];
  if (g == 4) {
    const double* rows4[4];
    for (int32_t r = 0; r < 4; ++r) rows4[r] = row(o_ + col[p + r]);
    pair_sums4_avx2(rows4, p, nt, w, col, acc, sums);
  } else {
    const double* rowj = row(o_ + col[p]);
    sums[0] = kAvx2 ? pair_sums_avx2(rowj, p, nt, w, col, acc)
                    : pair_sums_plain(rowj, p, nt, w, col, acc);
  }
  for (int32_t r = 0; r < g; ++r) pattern_entry(pw, p + r, sums[r]);
  return p + g;
}

// Rows of one level together (none reads another), by the columns of the
// block from the highest down: a row's step (pattern_step) is taken when
// the column of its first entry comes, so the block rows a step reads,
// once in cache, serve the steps of the other rows that read them.  Each
// row takes its own steps in their order and sums nothing of the others,
// so its values are those it takes alone.
void TopBlock::pattern_group(const int32_t* qs, int32_t nq, PatternGroup& pg) {
  if (pg.rows.size() < size_t(nq)) pg.rows.resize(size_t(nq));
  pg.events.clear();
  int32_t live = 0;
  for (int32_t x = 0; x < nq; ++x) {
    PatternWork& pw = pg.rows[size_t(live)];
    if (!pattern_start(qs[x], pw)) continue;
    for (int32_t p = 0; p < pw.nt; p += step_entries(p, pw.nt))
      pg.events.push_back((uint64_t(uint32_t(n_ - pw.col[size_t(p)])) << 32) | uint32_t(live));
    ++live;
  }
  std::sort(pg.events.begin(), pg.events.end());
  pg.next.assign(size_t(live), 0);
  for (const uint64_t ev : pg.events) {
    const uint32_t x = uint32_t(ev & 0xffffffffu);
    pg.next[x] = pattern_step(pg.rows[x], pg.next[x]);
  }
  for (int32_t x = 0; x < live; ++x) pattern_finish(pg.rows[size_t(x)]);
}

void TopBlock::pattern_rows(int32_t first, int32_t threads) {
  if (first >= n_) return;
  // Levels, and the rows by level (ascending within a level).
  std::vector<int32_t> level(size_t(n_) + 1, 0);
  int32_t top = 0;
  for (int32_t q = first + 1; q <= n_; ++q) {
    const int32_t r = o_ + q;
    int32_t lv = 0;
    for (int64_t p = f_.ptr(r - 1) + 2; p < f_.ptr(r); ++p) {
      const int32_t c = f_.pairs(1, p) - o_;
      if (c > first) lv = std::max(lv, level[size_t(c)]);
    }
    level[size_t(q)] = lv + 1;
    top = std::max(top, lv + 1);
  }
  std::vector<int32_t> at(size_t(top) + 2, 0), rows(size_t(n_ - first));
  for (int32_t q = first + 1; q <= n_; ++q) ++at[size_t(level[size_t(q)]) + 1];
  for (int32_t l = 1; l <= top + 1; ++l) at[size_t(l)] += at[size_t(l) - 1];
  std::vector<int32_t> fill(at.begin(), at.end() - 1);
  for (int32_t q = first + 1; q <= n_; ++q) rows[size_t(fill[size_t(level[size_t(q)])]++)] = q;
  // Threads only where the levels are wide enough to share.
  const int32_t nt = std::max(1, std::min(threads, (n_ - first) / (4 * top)));
  // Each level's rows in groups of consecutive rows of at most
  // group_entries entries together (fewer where threads share the level,
  // so that each has groups to take).
  std::vector<int32_t> gat, lgs(size_t(top) + 2, 0);
  const auto entries = [&](int32_t x) {
    const int32_t r = o_ + rows[size_t(x)];
    return f_.ptr(r) - f_.ptr(r - 1);
  };
  for (int32_t l = 1; l <= top; ++l) {
    lgs[size_t(l)] = static_cast<int32_t>(gat.size());
    int64_t total = 0;
    for (int32_t x = at[size_t(l)]; x < at[size_t(l) + 1]; ++x) total += entries(x);
    const int64_t most = nt > 1 ? std::min(group_entries, total / (2 * nt) + 1) : group_entries;
    int64_t used = 0;
    for (int32_t x = at[size_t(l)]; x < at[size_t(l) + 1]; ++x) {
      if (x == at[size_t(l)] || used + entries(x) > most) {
        gat.push_back(x);
        used = 0;
      }
      used += entries(x);
    }
  }
  lgs[size_t(top) + 1] = static_cast<int32_t>(gat.size());
  gat.push_back(at[size_t(top) + 1]);
  std::vector<PatternGroup> work(static_cast<size_t>(nt));
#pragma omp parallel num_threads(nt) if (nt > 1)
  {
    PatternGroup& pg = work[size_t(omp_get_thread_num())];
    for (int32_t l = 1; l <= top; ++l) {
#pragma omp for schedule(dynamic, 1)
      for (int32_t g = lgs[size_t(l)]; g < lgs[size_t(l) + 1]; ++g)
        pattern_group(rows.data() + gat[size_t(g)], gat[size_t(g) + 1] - gat[size_t(g)], pg);
    }
  }
}

void TopBlock::form(double* store, int32_t threads, double* spare, int64_t spare_words) {
  store_ = store;
  // The blocks by products up to the first thin one, the rest row by row.
  int32_t kp = 0;
  while (kp < nblocks_ && !sparse_block(kp)) ++kp;
  // The large work: in the spare memory where it holds it (memory in use
  // already), else in memory of its own.  The widest block's work is
  // taken at once: the blocks' work grows block by block and would
  // otherwise move (and fault in) anew each time.
  work_ = kv::SpareRoom(spare, spare_words);
  const size_t nzd = size_t(n_) * size_t(std::max(nd_, 0));
  const size_t most = kp > 0 ? size_t(kBlock) * size_t(start(kp - 1) - 1) : 0;
  zpd_ = work_.take<double>(int64_t(nzd));
  zdp_ = work_.take<double>(int64_t(nzd));
  lw_ = work_.take<double>(int64_t(most));
  v_ = work_.take<double>(int64_t(most));
  std::fill_n(zpd_, nzd, 0.0);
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
  complete_ = kp > 0 ? complete_rows(f_, o_ + end(kp - 1)) : o_;
  int32_t k = 0;
  for (; k < kp; ++k) {
    gather(k);
    products(k, threads);
    own_triangle(k);
  }
  const int32_t formed = k < nblocks_ ? start(k) - 1 : n_;
  pattern_rows_ = n_ - formed;
  std::fill_n(zdp_, nzd, 0.0);
  for (int32_t c = 0; c < nd_; ++c)
    for (int32_t q = 0; q < formed; ++q)
      zdp_[size_t(q) * size_t(nd_) + size_t(c)] = zpd_[size_t(c) * size_t(n_) + size_t(q)];
  pattern_rows(formed, threads);
  // Written back only now: the diagonals of D are read above as pivots.
  for (int32_t kk = 0; kk < nblocks_; ++kk) write_back(kk);
}
