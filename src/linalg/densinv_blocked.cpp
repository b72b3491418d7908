// zkvsmige: generalised inverse of a packed symmetric matrix in place, with
// the log-determinant of its nonsingular part and the lists of singular and
// negative pivots.
//
// The reduction runs from the last row up.  A pivot below its row's own
// tolerance is singular (row and column cleared); a negative one is inverted
// and counted.  From row 10 up, positive pairs and quadruples of rows are
// reduced as blocks so that one pass over the leading rows applies a rank-2
// or rank-4 update.  A block is taken only when it is positive definite in
// the same sense as the single pivots (see take_block4), so that a block
// never hides a singular or negative pivot.  The inverse is then formed from
// the top down, each pivot or block completing the rows above it.
//
// Pivot codes: 1 single, 0 singular, -1 negative single, 2 first row of a
// pair, 3 first three rows of a quadruple, 4 its last row.
#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <string>

#include "foundation/diagtags.h"
#include "foundation/ffmt.h"
#include "foundation/threads.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

namespace {

struct Reduction {
  double* base;        // element (r, c) at row(r)[c-1]
  const double* tol;   // tol[i-1]
  double* scratch;     // work positions c+n+1 on
  int32_t n;
  double logdet = 0.0;
  double* row(int64_t r) const { return base + kv::packed_lower(r, 1) - 1; }
};

void pivot_line(int32_t unit, int32_t k, const char* what, double value) {
  if (unit != kv::units::kLog) return;
  kv::units::write_line(kv::units::kLog, " SMIGE: Row " + kv::ffmt::I0(k) + " declared " + what +
                                             " with PIVOT of" + kv::ffmt::list(value));
}

// Single pivot at row k: 1/d on the diagonal and the rank-one update of the
// rows above; row k keeps its off-diagonal values as the multipliers.
void reduce_single(Reduction& r, int32_t k) {
  double* rk = r.row(k);
  const double d = rk[k - 1];
  r.logdet += std::log(std::fabs(d));
  rk[k - 1] = 1.0 / d;
  const double dinv = rk[k - 1];
  auto update = [&](int32_t j) {
    const double f = -rk[j - 1] * dinv;
    if (f == 0.0) return;
    double* rj = r.row(j);
    for (int32_t i = 0; i < j; ++i) rj[i] += f * rk[i];
  };
  // Thread slices t update rows k-t, k-t-T, ...; rows share only row k.
  const int32_t slices = kv::kv_max_threads();
#pragma omp parallel for schedule(static) num_threads(slices) if (k >= 100)
  for (int32_t t = 1; t <= slices; ++t) {
    for (int32_t j = k - t; j >= 1; j -= slices) update(j);
  }
}

// Pair of rows k-1, k with e = det of their 2x2 block: the block becomes its
// inverse P and the rows above get the rank-two update; rows k-1 and k keep
// the multipliers -P b.
void reduce_pair(Reduction& r, int32_t k, double e) {
  double* r1 = r.row(k - 1);
  double* r2 = r.row(k);
  r.logdet += std::log(std::fabs(e));
  const double a11 = r1[k - 2], a21 = r2[k - 2], a22 = r2[k - 1];
  const double p11 = a22 / e, p21 = -a21 / e, p22 = a11 / e;
  r1[k - 2] = p11;
  r2[k - 2] = p21;
  r2[k - 1] = p22;
  for (int32_t j = k - 2; j >= 1; --j) {
    const double b1 = r1[j - 1], b2 = r2[j - 1];
    const double m1 = -(p11 * b1 + p21 * b2);
    const double m2 = -(p21 * b1 + p22 * b2);
    double* rj = r.row(j);
    for (int32_t i = 0; i < j; ++i) rj[i] += m1 * r1[i] + m2 * r2[i];
    r1[j - 1] = m1;
    r2[j - 1] = m2;
  }
}

// Quadruple of rows k-3..k (k >= 10), e the determinant of the pair k-1, k.
// The pair's inverse P, B its columns k-3, k-2, N = -P B and the Schur
// complement S = A - B'P B of the upper pair.  The block is taken only when
// S passes the test a pair of rows passes (S22 >= tol, det S >= tol * S22),
// so the block is positive definite and a non-positive or vanishing det S
// falls back to pairs or single pivots, which find what it holds.
bool take_block4(Reduction& r, int32_t k, double e) {
  double* ra = r.row(k - 3);
  double* rb = r.row(k - 2);
  double* rc = r.row(k - 1);
  double* rd = r.row(k);
  const double tol3 = r.tol[k - 4], tol2 = r.tol[k - 3];
  const double a11 = ra[k - 4], a21 = rb[k - 4], a22 = rb[k - 3];
  if (a11 < tol3 || a22 < tol2) return false;

  const double p11 = rd[k - 1] / e, p21 = -rd[k - 2] / e, p22 = rc[k - 2] / e;
  const double b11 = rc[k - 4], b12 = rc[k - 3], b21 = rd[k - 4], b22 = rd[k - 3];
  const double n11 = -(p11 * b11 + p21 * b21), n12 = -(p11 * b12 + p21 * b22);
  const double n21 = -(p21 * b11 + p22 * b21), n22 = -(p21 * b12 + p22 * b22);
  // B'P B = -B'N
  const double s11 = a11 + (b11 * n11 + b21 * n21);
  const double s21 = a21 + (b12 * n11 + b22 * n21);
  const double s22 = a22 + (b12 * n12 + b22 * n22);
  const double g = s11 * s22 - s21 * s21;
  if (!(s22 >= tol2) || !(g >= tol2 * s22)) return false;

  r.logdet += std::log(std::fabs(e * g));
  const double i11 = s22 / g, i21 = -s21 / g, i22 = s11 / g;  // inv(S)
  const double l11 = n11 * i11 + n12 * i21, l12 = n11 * i21 + n12 * i22;  // N inv(S)
  const double l21 = n21 * i11 + n22 * i21, l22 = n21 * i21 + n22 * i22;
  // Lower pair: P + N inv(S) N'
  const double q11 = p11 + (l11 * n11 + l12 * n12);
  const double q21 = p21 + (l21 * n11 + l22 * n12);
  const double q22 = p22 + (l21 * n21 + l22 * n22);
  // Inverse of the block, as a full symmetric 4x4 (local rows 0..3).
  const double dinv[4][4] = {{i11, i21, l11, l21},
                             {i21, i22, l12, l22},
                             {l11, l12, q11, q21},
                             {l21, l22, q21, q22}};
  ra[k - 4] = i11;
  rb[k - 4] = i21;
  rb[k - 3] = i22;
  rc[k - 4] = l11;
  rc[k - 3] = l12;
  rc[k - 2] = q11;
  rd[k - 4] = l21;
  rd[k - 3] = l22;
  rd[k - 2] = q21;
  rd[k - 1] = q22;

  // Columns 1..k-4 of the four rows become inv(D) b; each leading row j gets
  // minus b_j' inv(D) b_i in column i <= j (the rank-four update).
  double* rows[4] = {ra, rb, rc, rd};
  for (int32_t j = 1; j <= k - 4; ++j) {
    const double b[4] = {ra[j - 1], rb[j - 1], rc[j - 1], rd[j - 1]};
    for (int q = 0; q < 4; ++q) {
      rows[q][j - 1] = dinv[q][0] * b[0] + dinv[q][1] * b[1] + dinv[q][2] * b[2] + dinv[q][3] * b[3];
    }
    double* rj = r.row(j);
    for (int32_t i = 0; i < j; ++i) {
      rj[i] -= b[0] * ra[i] + b[1] * rb[i] + b[2] * rc[i] + b[3] * rd[i];
    }
  }
  return true;
}

// w_q = L v_q for NV vectors, L the packed leading block of order m: row i
// gives w_i its dot product and spreads v_i over w_1..w_{i-1}.  Each w_i is
// assigned at row i before any later row adds to it, so w needs no clearing.
template <int NV>
void leading_times(const Reduction& r, int32_t m, const std::array<const double*, NV>& v,
                   const std::array<double*, NV>& w) {
  for (int32_t i = 1; i <= m; ++i) {
    const double* ri = r.row(i);
    std::array<double, NV> sum{};
    for (int32_t j = 0; j < i; ++j) {
      for (int q = 0; q < NV; ++q) sum[q] += ri[j] * v[q][j];
    }
    for (int q = 0; q < NV; ++q) w[q][i - 1] = sum[q];
    std::array<double, NV> vi;
    bool any = false;
    for (int q = 0; q < NV; ++q) {
      vi[q] = v[q][i - 1];
      any = any || vi[q] != 0.0;
    }
    if (!any) continue;
    for (int32_t j = 0; j < i - 1; ++j) {
      for (int q = 0; q < NV; ++q) w[q][j] += ri[j] * vi[q];
    }
  }
}

double dot(const double* x, const double* y, int32_t m) {
  double s = 0.0;
  for (int32_t i = 0; i < m; ++i) s += x[i] * y[i];
  return s;
}

// Completion of a single pivot at row k: v = a(k, .) / d, w = L v,
// a(k, k) = 1/d + v'w, a(k, .) = -w.
void complete_single(Reduction& r, int32_t k) {
  double* rk = r.row(k);
  double* v = r.scratch;
  const double dinv = rk[k - 1];
  for (int32_t i = 0; i < k - 1; ++i) v[i] = rk[i] * dinv;
  leading_times<1>(r, k - 1, {v}, {rk});
  rk[k - 1] += dot(v, rk, k - 1);
  for (int32_t i = 0; i < k - 1; ++i) rk[i] = -rk[i];
}

// Completion of a pair at rows k, k+1 whose rows hold the multipliers -P b.
void complete_pair(Reduction& r, int32_t k) {
  double* r1 = r.row(k);
  double* r2 = r.row(k + 1);
  double* m1 = r.scratch;
  double* m2 = r.scratch + r.n;
  std::copy(r1, r1 + k - 1, m1);
  std::copy(r2, r2 + k - 1, m2);
  leading_times<2>(r, k - 1, {m1, m2}, {r1, r2});
  r1[k - 1] += dot(m1, r1, k - 1);
  r2[k - 1] += dot(m1, r2, k - 1);
  r2[k] += dot(m2, r2, k - 1);
}

// Completion of a quadruple whose last row is k: rows hold inv(D) b; the
// block gains L W' and the rows become -W.
void complete_quad(Reduction& r, int32_t k) {
  const int32_t m = k - 4;
  double* rows[4] = {r.row(k - 3), r.row(k - 2), r.row(k - 1), r.row(k)};
  std::array<const double*, 4> l;
  for (int q = 0; q < 4; ++q) {
    double* lq = r.scratch + int64_t{q} * m;
    std::copy(rows[q], rows[q] + m, lq);
    l[q] = lq;
  }
  leading_times<4>(r, m, l, {rows[0], rows[1], rows[2], rows[3]});
  for (int q = 0; q < 4; ++q) {
    for (int s = 0; s <= q; ++s) rows[q][m + s] += dot(l[q], rows[s], m);
  }
  for (int q = 0; q < 4; ++q) {
    for (int32_t i = 0; i < m; ++i) rows[q][i] = -rows[q][i];
  }
}

}  // namespace

void zkvsmige(kv::RealView a, int64_t o, int64_t c, double& logdet, kv::IntView codes,
              int32_t& nsing, int32_t n, int32_t& nneg, int32_t unit) {
  nsing = 0;
  nneg = 0;
  logdet = 0.0;
  assert(n >= 1);
  assert(a.size() >= o + kv::packed_size(n));
  assert(a.size() >= c + (n < 10 ? 2 * int64_t{n} : 5 * int64_t{n} - 16));
  assert(codes.size() >= n);
  double* tol = a.data() + c;
  Reduction r{a.data() + o, tol, tol + n, n};

  // Codes, tolerances from the diagonal as given.
  for (int32_t i = 1; i <= n; ++i) {
    codes(i) = 1;
    tol[i - 1] = std::max(1e-10 * std::fabs(r.row(i)[i - 1]), 1e-12);
  }
  if (n >= 46001) {
    kv::units::write_line(kv::units::kScreen, kv::ffmt::list(kv::diagtag::kLargeDenseInversion) +
                                                  kv::ffmt::list(o) + kv::ffmt::list(c) + kv::ffmt::list(n));
  }

  // Reduction from the last row up.
  for (int32_t k = n; k >= 2; --k) {
    if (codes(k) >= 2) continue;
    double* rk = r.row(k);
    const double d = rk[k - 1];
    const double tk = tol[k - 1];
    if (std::fabs(d) < tk) {
      codes(k) = 0;
      ++nsing;
      pivot_line(unit, k, "singular", d);
      std::fill(rk, rk + k, 0.0);
      for (int32_t i = k + 1; i <= n; ++i) r.row(i)[k - 1] = 0.0;
      continue;
    }
    if (d < tk) {
      codes(k) = -1;
      ++nneg;
      pivot_line(unit, k, "Negative", d);
      reduce_single(r, k);
      continue;
    }
    if (k >= 10) {
      const double e = d * r.row(k - 1)[k - 2] - rk[k - 2] * rk[k - 2];
      if (e >= tk * d) {
        if (take_block4(r, k, e)) {
          codes(k - 3) = 3;
          codes(k - 2) = 3;
          codes(k - 1) = 3;
          codes(k) = 4;
        } else {
          reduce_pair(r, k, e);
          codes(k - 1) = 2;
        }
        continue;
      }
    }
    reduce_single(r, k);
  }

  // Row 1.
  if (codes(1) == 1) {
    double* r1 = r.row(1);
    if (std::fabs(r1[0]) < tol[0]) {
      pivot_line(unit, 1, "singular", r1[0]);
      r1[0] = 0.0;
      codes(1) = 0;
      ++nsing;
    } else {
      r.logdet += std::log(std::fabs(r1[0]));
      if (r1[0] < 0.0) {
        pivot_line(unit, 1, "Negative", r1[0]);
        codes(1) = -1;
        ++nneg;
      }
      r1[0] = 1.0 / r1[0];
    }
  }

  // Formation of the inverse from the top down.
  for (int32_t k = 2; k <= n; ++k) {
    const int32_t code = codes(k);
    if (code == 0 || code == 3 || codes(k - 1) == 2) continue;
    if (code == 1 || code == -1) {
      complete_single(r, k);
    } else if (code == 2) {
      complete_pair(r, k);
    } else if (code == 4) {
      complete_quad(r, k);
    }
  }
  logdet = r.logdet;

  // The singular (+i) and negative (-i) rows, ascending, at the head of
  // the codes; row i's entry is read before any entry at or after i is written.
  if (nsing + nneg >= 1) {
    int32_t listed = 0;
    for (int32_t i = 1; i <= n; ++i) {
      const int32_t code = codes(i);
      if (code == 0) {
        codes(++listed) = i;
      } else if (code == -1) {
        codes(++listed) = -i;
      }
    }
  }
}
