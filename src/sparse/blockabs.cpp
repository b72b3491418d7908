// Block absorption kernel; see blockabs.h.
//
// Pattern P: the columns of the lowest block row L (its leading cell, 1,
// first; L itself last), then L+1 .. u.  Block row j is position u-j+1 and
// sits at pattern position nP - (j-1).  W(j,k), column-major with leading
// dimension kBlockRows, is block row j's value in column P(k).
#include "sparse/blockabs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/lapack.h"
#include "foundation/largepages.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::list;

BlockScratch block_scratch(kv::RealView base, int32_t u) {
  const int64_t nw = 100 * int64_t{u}, np = 2000;
  return {base.sub(1, nw), base.sub(nw + 1, np), base.sub(nw + np + 1, 20 * int64_t{u})};
}

namespace {

constexpr int64_t kLd = kBlockRows;

// Structure row r's values into W(j, k0 .. k1-1) by matching its columns
// against the pattern; pattern positions the row lacks get 0.  The row is
// entered where its columns reach pattern(k0).
void scatter_range(const SparseRows& s, int32_t r, kv::IntView pat, int64_t k0, int64_t k1,
                   double* w, int32_t j) {
  if (k0 >= k1) return;
  for (int64_t k = k0; k < k1; ++k) w[(k - 1) * kLd + (j - 1)] = 0.0;
  const int64_t end = s.last(r);
  int64_t k = k0;
  for (int64_t node = seek_column(s.pairs, s.lead(r), end, pat(k0)); node <= end; ++node) {
    const int32_t col = s.pairs(1, node);
    while (k < k1 && pat(k) < col) ++k;
    if (k >= k1) break;
    if (pat(k) == col) w[(k - 1) * kLd + (j - 1)] = s.values(node);
  }
}

// Rows taken together in the block factorisation.
constexpr int32_t kSub = 16;
// Targets per matrix-matrix product (a multiple of kPanel).
constexpr int32_t kWide = 6 * kPanel;

// Panel and result scratch of the update on the calling thread, kept
// between calls (as the two below: in large pages, which the first call
// takes from the system).
kv::LargeVector<double>& panel_scratch() {
  thread_local kv::LargeVector<double> v;
  return v;
}

// Columns per piece of the columns formed after the pivots.
constexpr int64_t kTile = 64;

// The block's group and row factors, kept between calls.
kv::LargeVector<double>& group_factors() {
  thread_local kv::LargeVector<double> v;
  return v;
}

// Scratch of the group sums, kept by each thread between calls.
kv::LargeVector<double>& group_sums() {
  thread_local kv::LargeVector<double> v;
  return v;
}

// acc(q, k) = sum_{i=1..m} W(i,k) tauT(i,q), summed in i order from 0, for
// k = 1 .. kmax and the kSub rows q of a group; acc is kSub values per k.
// Wider vectors where the processor has them; the wide version adds no
// fused multiply-add, so every sum is the same in both.
__attribute__((target_clones("avx2", "default"))) void group_partial_sums(
    const double* w, int32_t m, int64_t kmax, const double* tauT, double* acc) {
  typedef double v4 __attribute__((vector_size(32)));
  static_assert(kSub == 16, "four vectors of four sums");
  // The kSub sums (or factors) of a row q as four vectors.
  struct Row16 {
    v4 v[4];
  };
  const auto load = [](const double* p) {
    Row16 r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
  };
  const auto add = [](Row16& a, double x, const Row16& t) {
    const v4 xv = {x, x, x, x};
    for (int j = 0; j < 4; ++j) a.v[j] += xv * t.v[j];
  };
  const Row16 zero{};
  int64_t k = 0;
  // Two columns at a time: each factor of tauT is loaded once for both.
  for (; k + 2 <= kmax; k += 2) {
    Row16 a = zero, b = zero;
    const double* col = w + k * kLd;
    const double* col2 = col + kLd;
    for (int32_t i = 0; i < m; ++i) {
      const Row16 t = load(tauT + int64_t{i} * kSub);
      add(a, col[i], t);
      add(b, col2[i], t);
    }
    double* out = acc + k * kSub;
    std::memcpy(out, a.v, sizeof a.v);
    std::memcpy(out + kSub, b.v, sizeof b.v);
  }
  for (; k < kmax; ++k) {
    Row16 a = zero;
    const double* col = w + k * kLd;
    for (int32_t i = 0; i < m; ++i) add(a, col[i], load(tauT + int64_t{i} * kSub));
    std::memcpy(acc + k * kSub, a.v, sizeof a.v);
  }
}

// v[k] -= y[k] + 0.0 for k = 0 .. n-1 (y + 0 is y except that -0 becomes
// +0, and subtracting +0 leaves every value as it was: the same as passing
// over the zeros).  Wider vectors where the processor has them.
__attribute__((target_clones("avx2", "default"))) void subtract_plus_zero(
    double* __restrict v, const double* __restrict y, int64_t n) {
  for (int64_t k = 0; k < n; ++k) v[k] -= y[k] + 0.0;
}

// Subtracts y(0 .. count-1) from target row r at the pattern positions
// from .. from+count-1 (r's diagonal being pattern position n), like
// subtract_into_row.  A structure row that holds exactly the pattern's
// columns up to its diagonal (the rows of the dense tail) is updated in one
// pass over its values.
int64_t subtract_pattern(const SparseRows& s, int32_t r, kv::IntView pat, int64_t n, int64_t from,
                         int64_t count, const double* y) {
  const int32_t* want = &pat(from);
  if (r > s.neqd) {
    const int64_t lead = s.lead(r);
    const int32_t* cols = &s.pairs(1, lead);
    if (s.last(r) - lead + 1 == n && cols[0] == 1 && count > 0) {
      // Where the wanted columns are a run of consecutive numbers, the
      // row's columns there (strictly ascending, as in every structure
      // row) are the same run exactly when its ends agree.
      bool same = true;
      if (want[count - 1] - want[0] == count - 1) {
        same = cols[2 * (from - 1)] == want[0] && cols[2 * (from - 2 + count)] == want[count - 1];
      } else {
        for (int64_t k = 0; k < count; ++k) same &= cols[2 * (from - 1 + k)] == want[k];
      }
      if (same) {
        // y + 0 is y except that -0 becomes +0, and subtracting +0 leaves
        // every value as it was: the same as passing over the zeros.
        subtract_plus_zero(&s.values(lead + from - 1), y, count);
        return 0;
      }
    }
  }
  const auto col_at = [&](int64_t k) { return want[k]; };
  const auto val_at = [&](int64_t k) { return y[k]; };
  if (r > s.neqd && s.dir != nullptr) {
    // A row with more columns than the pattern (near the top of the dense
    // tail): the columns before its final run by the walk, those in the
    // run where they lie.  As above, y + 0 makes a zero pass over.
    const RowDirectory::Entry& e = row_entry(s, r);
    if (e.emptied) return 0;
    int64_t k = 0;
    const int64_t misses = subtract_before_run(s, e, r, count, col_at, val_at, k);
    double* v = s.values.data() - 1;  // node n at v[n]
    for (; k < count; ++k) v[e.base + want[k]] -= y[k] + 0.0;
    return misses;
  }
  return subtract_into_row(s, r, count, col_at, val_at);
}

}  // namespace

int64_t zkvxilaaall2(const SparseRows& s, const BlockScratch& sc, kv::IntView pattern,
                     int64_t& t, int32_t& e, int32_t u, kv::RealView pivots, double& logdet,
                     bool verbose, int32_t unit, int32_t nthreads) {
  kv::PairView kp = s.pairs;
  const auto len = [&](int32_t r) { return s.rp(r) - s.rp(r - 1); };

  // Forming the block: rows u-1, u-2, ... while row u holds the chain of
  // their columns below its diagonal.
  int32_t r = u - 1;
  const int64_t u_diag = s.last(u);
  for (int32_t k = 2; u - r + 1 < kBlockRows; ++k) {
    const int64_t node = u_diag - k;
    if (node <= s.lead(u) || kp(1, node) != u - k) break;
    // A row emptied by substitution is never a pivot.
    if (u - k > s.neqd && kp(1, s.lead(u - k)) != 1) break;
    if (len(r) + (u - r) > u) {
      if (verbose) units::write_line(unit, " AALL2 C Block Abs overflow" + list(u) + list(r));
      break;
    }
    --r;
  }
  if (r <= s.neqd) r = s.neqd + 1;
  const int32_t low = r;

  // The pattern.
  const int64_t n_l = len(low);
  const int64_t np = n_l + (u - low);
  for (int64_t k = 1; k <= n_l; ++k) pattern(k) = kp(1, s.lead(low) + k - 1);
  for (int32_t q = low + 1; q <= u; ++q) pattern(n_l + (q - low)) = q;

  double* w = sc.w.sub(1, kLd * np).data();
  const auto W = [&](int32_t j, int64_t k) -> double& { return w[(k - 1) * kLd + (j - 1)]; };
  double delta[kBlockRows];

  // Pattern positions 1 .. ka lie below every block row; the pivots are
  // decided on the positions above them, and columns 1 .. ka (most of the
  // work) are formed afterwards, column by column with the same sums, by
  // as many threads as pay.
  const int32_t nrows = u - low + 1;
  const int64_t ka = np - nrows;

  // Block row 1 is u, already accepted.
  scatter_range(s, u, pattern, ka + 1, np + 1, w, 1);
  delta[0] = pivots(u);

  // Left-looking factorisation, one row at a time, until a pivot fails.
  // Row j's update is sum_{i<j} W(i,k) tau_i, summed in block-row order.
  // The rows are taken kSub at a time: the part of their sums that comes
  // from the rows before the group is formed for the whole group at once
  // (each column of W read once for kSub rows), the rest row by row, each
  // sum carried on in the same order.  The pivot test and the values are
  // those of the row-by-row loop.  The group factors (tauT) and each row's
  // own (tau) are kept for the columns formed later.
  int32_t r_low = low;
  kv::LargeVector<double>& acc = group_sums();
  const int32_t ngroups = (nrows - 2 + kSub) / kSub;
  kv::LargeVector<double>& keep = group_factors();
  keep.resize(size_t(ngroups) * kBlockRows * kSub + size_t(kBlockRows) * kBlockRows);
  double* const tau_groups = keep.data();  // group g: kBlockRows x kSub
  double* const tau_rows = tau_groups + size_t(ngroups) * kBlockRows * kSub;  // row j: kBlockRows
  bool stopped = false;
  for (int32_t j0 = 2; j0 <= nrows && !stopped; j0 += kSub) {
    const int32_t j1 = std::min(j0 + kSub - 1, nrows);
    const int64_t kr0 = np - (j0 - 1);
    if (acc.size() < size_t((kr0 - ka) * kSub)) acc.resize(size_t((kr0 - ka) * kSub));
    double* tauT = tau_groups + size_t((j0 - 2) / kSub) * kBlockRows * kSub;
    for (int32_t i = 1; i < j0; ++i)
      for (int32_t q = 0; q < kSub; ++q)
        tauT[(i - 1) * kSub + q] = j0 + q <= j1 ? delta[i - 1] * W(i, np - (j0 + q - 1)) : 0.0;
    group_partial_sums(w + ka * kLd, j0 - 1, kr0 - ka, tauT, acc.data());
    for (int32_t j = j0; j <= j1; ++j) {
      const int32_t rr = u - j + 1;
      const int64_t kr = np - (u - rr);
      double* tau = tau_rows + size_t(j - 1) * kBlockRows;
      double d = s.values(s.last(rr));
      for (int32_t i = 1; i < j; ++i) {
        tau[i - 1] = delta[i - 1] * W(i, kr);
        d -= tau[i - 1] * W(i, kr);
      }
      if (pivots(rr) > std::fabs(d)) {
        r_low = rr + 1;
        stopped = true;
        break;
      }
      scatter_range(s, rr, pattern, ka + 1, kr + 1, w, j);
      const double* a = acc.data() + (j - j0);
      for (int64_t k = ka + 1; k <= kr; ++k) {
        double sum = a[(k - ka - 1) * kSub];
        for (int32_t i = j0; i < j; ++i) sum += W(i, k) * tau[i - 1];
        W(j, k) -= sum;
      }
      d = W(j, kr);
      logdet += std::log(std::fabs(d));
      pivots(rr) = 1.0 / d;
      delta[j - 1] = 1.0 / d;
    }
  }
  const int32_t nb = u - r_low + 1;

  // Rows whose columns are exactly the pattern's up to their diagonal (the
  // rows of a dense tail): their values go to W and to the factor area
  // directly, without matching columns.
  bool whole_row[kBlockRows + 1];
  for (int32_t j = 1; j <= nb; ++j) {
    const int32_t rr = u - j + 1;
    const int64_t kr = np - (j - 1), lead = s.lead(rr);
    whole_row[j] = s.last(rr) - lead + 1 == kr;
    if (!whole_row[j]) continue;
    const int32_t* cols = &kp(1, lead);
    const int32_t* want = &pattern(1);
    int32_t differ = 0;
    for (int64_t k = 0; k < kr; ++k) differ |= cols[2 * k] ^ want[k];
    whole_row[j] = differ == 0;
  }

  // Columns kc0 .. kc1-1 (at most ka) of rows 1 .. nb: the rows' values
  // there, then the same sums as above, in the same order.
  const auto form_columns = [&](int64_t kc0, int64_t kc1, double* sums) {
    for (int32_t j = 1; j <= nb; ++j) {
      if (!whole_row[j]) {
        scatter_range(s, u - j + 1, pattern, kc0, kc1, w, j);
        continue;
      }
      const double* v = &s.values(s.lead(u - j + 1) + kc0 - 1);
      double* wj = &W(j, kc0);
      for (int64_t k = 0; k < kc1 - kc0; ++k) wj[k * kLd] = v[k];
    }
    for (int32_t j0 = 2; j0 <= nb; j0 += kSub) {
      const int32_t j1 = std::min(j0 + kSub - 1, nb);
      const double* tauT = tau_groups + size_t((j0 - 2) / kSub) * kBlockRows * kSub;
      group_partial_sums(w + (kc0 - 1) * kLd, j0 - 1, kc1 - kc0, tauT, sums);
      for (int32_t j = j0; j <= j1; ++j) {
        const double* tau = tau_rows + size_t(j - 1) * kBlockRows;
        // Each column's sum runs on over the group's rows in order, four
        // columns side by side, held in registers: a column of W holds
        // its rows together.
        const double* a = sums + (j - j0);
        const int64_t nk = kc1 - kc0;
        double* const wc = &W(1, kc0);  // W(i, kc0 + k) at wc[k * kLd + i - 1]
        int64_t k = 0;
        // Eight columns side by side while they last: eight sums in
        // flight, each waiting on its own additions only.
        for (; k + 8 <= nk; k += 8) {
          double* const c0 = wc + k * kLd;
          double sm[8];
          for (int q = 0; q < 8; ++q) sm[q] = a[(k + q) * kSub];
          for (int32_t i = j0 - 1; i < j - 1; ++i) {
            const double ti = tau[i];
            for (int q = 0; q < 8; ++q) sm[q] += c0[q * kLd + i] * ti;
          }
          for (int q = 0; q < 8; ++q) c0[q * kLd + j - 1] -= sm[q];
        }
        for (; k + 4 <= nk; k += 4) {
          double* const c0 = wc + k * kLd;
          double* const c1 = c0 + kLd;
          double* const c2 = c1 + kLd;
          double* const c3 = c2 + kLd;
          double s0 = a[k * kSub], s1 = a[(k + 1) * kSub], s2 = a[(k + 2) * kSub],
                 s3 = a[(k + 3) * kSub];
          for (int32_t i = j0 - 1; i < j - 1; ++i) {
            const double ti = tau[i];
            s0 += c0[i] * ti;
            s1 += c1[i] * ti;
            s2 += c2[i] * ti;
            s3 += c3[i] * ti;
          }
          c0[j - 1] -= s0;
          c1[j - 1] -= s1;
          c2[j - 1] -= s2;
          c3[j - 1] -= s3;
        }
        for (; k < nk; ++k) {
          double* const c = wc + k * kLd;
          double sum = a[k * kSub];
          for (int32_t i = j0 - 1; i < j - 1; ++i) sum += c[i] * tau[i];
          c[j - 1] -= sum;
        }
      }
    }
  };
  const int64_t ntiles = (ka + kTile - 1) / kTile;

  // Factor copies of rows u-1 .. r_low, in the columns of their structure
  // rows; u's copy is in place already.  Row j's copy starts at tj(j).
  int64_t tj[kBlockRows + 1];
  for (int32_t j = 2; j <= nb; ++j) {
    const int32_t rr = u - j + 1;
    tj[j] = t;
    s.factrow(rr) = t;
    t -= len(rr);
  }
  const auto copy_row = [&](int32_t j) {
    const int32_t rr = u - j + 1;
    int64_t tt = tj[j];
    int64_t k = 1;
    for (int64_t node = s.lead(rr); node <= s.last(rr); ++node, --tt) {
      const int32_t col = kp(1, node);
      while (k < np && pattern(k) < col) ++k;
      kp(1, tt) = col;
      s.values(tt) = pattern(k) == col ? W(j, k) : 0.0;
    }
  };
  // Copies of rows 2 .. nb, in order.  Whole rows are copied kCopy at a
  // time, reading each column of W once for all of them, where no copy up
  // to a row's own lands on that row's structure (so its columns are still
  // those found above when copy_row would read them): the same nodes as
  // copy_row gives.
  const auto copy_rows = [&] {
    constexpr int32_t kCopy = 8;
    for (int32_t g0 = 2; g0 <= nb; g0 += kCopy) {
      const int32_t g1 = std::min(g0 + kCopy - 1, nb);
      bool whole = true;
      for (int32_t j = g0; j <= g1 && whole; ++j) {
        const int32_t rr = u - j + 1;
        const int64_t kr = np - (j - 1);
        whole = whole_row[j] && (s.last(rr) < tj[j] - kr + 1 || s.lead(rr) > tj[2]);
      }
      if (!whole) {
        for (int32_t j = g0; j <= g1; ++j) copy_row(j);
        continue;
      }
      // Columns 1 .. np-(g1-1) are in every row of the group; the rows
      // before g1 have a few more.
      const int64_t kall = np - (g1 - 1);
      const int32_t ng = g1 - g0 + 1;
      int64_t at[kCopy];
      for (int32_t q = 0; q < ng; ++q) at[q] = tj[g0 + q];
      for (int64_t k = 1; k <= kall; ++k) {
        const int32_t col = pattern(k);
        const double* wk = &W(g0, k);
        for (int32_t q = 0; q < ng; ++q) {
          kp(1, at[q] - (k - 1)) = col;
          s.values(at[q] - (k - 1)) = wk[q];
        }
      }
      for (int32_t j = g0; j < g1; ++j)
        for (int64_t k = kall + 1; k <= np - (j - 1); ++k) {
          kp(1, tj[j] - (k - 1)) = pattern(k);
          s.values(tj[j] - (k - 1)) = W(j, k);
        }
    }
  };
  e = r_low;

  // Targets: the pattern positions below r_low.
  int64_t nt = 0;
  while (nt < np && pattern(nt + 1) < r_low) ++nt;

  // The update: C(P(i), P(k)) -= sum_j W(j,k) W(j,i) delta(j), k <= i.
  // Targets 1..r0 one at a time, the rest in panels of kWide targets (the
  // last one narrower, a multiple of kPanel); every target writes its own
  // row only, so the panels are independent.  The units are the same for
  // any thread count, and so is every sum.
  const int64_t r0 = nt <= 40 ? nt : nt % kPanel;
  const int64_t npanels = (nt - r0 + kWide - 1) / kWide;
  const int64_t units_of_work = r0 + npanels;
  // Unit q (0-based): target q+1 while q < r0, else panel q-r0.  pb and rb
  // are the unit's scratch: kLd x kWide, and kWide columns of up to nt
  // values.
  const auto run_unit = [&](int64_t q, double* pb, double* rb) -> int64_t {
    if (q < r0) {
      const int64_t i = q + 1;
      for (int32_t j = 1; j <= nb; ++j) pb[j - 1] = W(j, i) * delta[j - 1];
      kv::la::dgemv('T', nb, static_cast<int32_t>(i), 1.0, w, kLd, pb, 1, 0.0, rb, 1);
      return subtract_pattern(s, pattern(i), pattern, i, 1, i, rb);
    }
    const int64_t i0 = r0 + 1 + (q - r0) * kWide;
    const int32_t width = static_cast<int32_t>(std::min<int64_t>(kWide, nt - i0 + 1));
    for (int32_t c = 1; c <= width; ++c)
      for (int32_t j = 1; j <= nb; ++j) pb[(c - 1) * kLd + (j - 1)] = W(j, i0 + c - 1) * delta[j - 1];
    const int32_t m = static_cast<int32_t>(i0 + width - 1);
    kv::la::dgemm('T', 'N', m, width, nb, 1.0, w, kLd, pb, kLd, 0.0, rb, m);
    int64_t lost = 0;
    for (int32_t c = 1; c <= width; ++c)
      lost += subtract_pattern(s, pattern(i0 + c - 1), pattern, i0 + c - 1, 1, i0 + c - 1,
                               rb + int64_t{c - 1} * m);
    return lost;
  };

  // About nb * nt^2 / 2 multiply-adds in the update and nb^2 * ka / 2 in
  // the columns formed late: threads only where they pay.  Inside the
  // region each call to BLAS runs on one thread, so every unit is computed
  // alike for any thread count; the extra threads take scratch of their
  // own.  A panel big enough for BLAS to thread it by itself (which could
  // change its sums) goes into a region of at least two threads, even when
  // only one of them has a unit to run.
  const double work = double(nb) * double(nt) * double(nt) / 2.0 +
                      double(nb) * double(nb) * double(ka) / 2.0;
  double want = work / 2e6;
  if (double(nt) * nb * double(std::min<int64_t>(nt, kWide)) > 1e5) want = std::max(want, 2.0);
  const int64_t most_units = std::max(units_of_work, ntiles);
  const int32_t parts =
      nthreads < 2 ? 1
                   : static_cast<int32_t>(std::min<double>(
                         {double(nthreads), want, std::max(2.0, double(most_units))}));
  // Scratch: the panel (kLd x kWide) and the result (kWide columns of at
  // most nt values).
  const size_t need = size_t(kLd * kWide) + size_t(std::max<int64_t>(nt, 1)) * kWide;
  int64_t misses = 0;
  if (parts <= 1) {
    double sums[kTile * kSub];
    for (int64_t q = 0; q < ntiles; ++q)
      form_columns(1 + q * kTile, std::min(ka, (q + 1) * kTile) + 1, sums);
    copy_rows();
    kv::LargeVector<double>& buf = panel_scratch();
    if (buf.size() < need) buf.resize(need);
    for (int64_t q = 0; q < units_of_work; ++q)
      misses += run_unit(q, buf.data(), buf.data() + kLd * kWide);
    return misses;
  }
  // Scratch of the region's threads is given back when the block is done.
  // The factor copies go in order on one thread (a copy may land on the
  // structure rows of the rows copied before it), beside the update.
#pragma omp parallel num_threads(parts) reduction(+ : misses)
  {
    double sums[kTile * kSub];
#pragma omp for schedule(dynamic, 1)
    for (int64_t q = 0; q < ntiles; ++q)
      form_columns(1 + q * kTile, std::min(ka, (q + 1) * kTile) + 1, sums);
#pragma omp single nowait
    copy_rows();
    std::unique_ptr<double[]> own;
#pragma omp for schedule(dynamic, 1)
    for (int64_t q = units_of_work - 1; q >= 0; --q) {
      if (!own) own.reset(new double[need]);
      misses += run_unit(q, own.get(), own.get() + kLd * kWide);
    }
  }
  return misses;
}
