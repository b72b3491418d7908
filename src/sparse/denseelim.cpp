// Dense elimination and solutions of the absorption; see denseelim.h.
//
// Reads and writes only the driver's arguments (XxaiArgs) and its per-call
// state (XxaiCall); the dense-swap notice goes to the listing (stream 7),
// unexpected singularities to stream 11.
#include "sparse/denseelim.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/random.h"
#include "foundation/units.h"
#include "sparse/dsminodeabs.h"
#include "sparse/rowkernels.h"
#include "sparse/rowstore.h"

namespace ff = kv::ffmt;

namespace {

constexpr int32_t kBlock = 80;  // rows of a dense supernode block

// Exchanges dense positions i < k (k being eliminated): rows and columns of
// the active part change places, and so do their thresholds.  Rows above k,
// already eliminated, have their columns i and k exchanged too, so that
// their reduced values keep pointing at the equations they belong to when
// the solutions are formed by position.
void denswap(XxaiArgs& a, int32_t i, int32_t k) {
  kv::RealView d = a.dense;
  const double pivot_k = d(kv::packed_lower(k, k));
  const int32_t ek = a.eqrec(2, k), ei = a.eqrec(2, i);
  for (int32_t c = 1; c < i; ++c) std::swap(d(kv::packed_lower(k, c)), d(kv::packed_lower(i, c)));
  for (int32_t c = i + 1; c < k; ++c)
    std::swap(d(kv::packed_lower(k, c)), d(kv::packed_lower(c, i)));
  std::swap(d(kv::packed_lower(i, i)), d(kv::packed_lower(k, k)));
  for (int32_t m = k + 1; m <= a.neqd; ++m)
    std::swap(d(kv::packed_lower(m, i)), d(kv::packed_lower(m, k)));
  std::swap(a.pivots(i), a.pivots(k));
  if (std::abs(a.eqrec(1, ek)) != std::abs(a.eqrec(1, ei)))
    kv::units::write_line(kv::units::kListing, " Notice: Unlikely swap of equations " +
                                                   ff::I(i, 5) + ff::I(k, 5) + ff::list(pivot_k) +
                                                   ff::list(d(kv::packed_lower(k, i))) +
                                                   ff::list(d(kv::packed_lower(k, k))));
}

void singular(XxaiArgs& a, const XxaiCall& c, int32_t p, int32_t e, double d) {
  a.eqrec(1, e) = -std::abs(a.eqrec(1, e));
  if (a.nit > 1) {
    kv::units::write_line(kv::units::kRes,
                          " Unexpected extra:       EQN      POSN   Pivot     Criterian     Eta");
    kv::units::write_line(kv::units::kRes, "    singularity  :" + ff::list(e) + ff::list(p) +
                                               ff::list(d) + ff::list(a.pivots(p)) +
                                               ff::list(c.tol));
  }
  ++a.nsing;
  a.sol(p) = 0.0;
  a.pivots(p) = 0.0;
}

// Rank-1 update of rows 2..p-1 by row p (multiplier inv*D(p,j)).
void rank1(XxaiArgs& a, const XxaiCall& c, int32_t p, double inv) {
  kv::RealView d = a.dense;
  const int64_t rp = kv::packed_lower(p, 1) - 1;  // D(p, j) at rp + j
  const double tol = c.tol;
  const auto row = [&](int32_t j) {
    const double f = inv * d(rp + j);
    if (std::fabs(f) <= tol) return;
    const int64_t rj = kv::packed_lower(j, 1) - 1;
    for (int32_t col = 1; col <= j; ++col) d(rj + col) -= f * d(rp + col);
  };
  // Each row is written by one thread: the same result for any count.
  // Threads only when the update pays for opening them.
  const int32_t parts = loop_threads(a.nthreads, p);
  if (parts < 2) {
    for (int32_t j = 2; j < p; ++j) row(j);
    return;
  }
#pragma omp parallel for schedule(static) num_threads(parts)
  for (int32_t t = 1; t <= parts; ++t)
    for (int32_t j = t + 1; j < p; j += parts) row(j);
}

void rank_table(XxaiArgs& a, XxaiCall& c) {
  zkvkam2(a.dense, a.ranktab, a.values, c.rank_b, c.rank_g, a.eqs_per_term, a.pivots);
}

}  // namespace

int64_t dense_block_scratch(int32_t p) {
  return int64_t{p} * kBlock + int64_t{p} * dsminode_height(p, kBlock);
}

void xxai_dense(XxaiArgs& a, XxaiCall& c) {
  kv::RealView d = a.dense;
  const int32_t neqd = a.neqd;
  int32_t nneg = 0;
  // Group codes by position for the block kernel, which tests row i's record
  // (the equation at position i, after swaps).
  std::vector<int32_t> bypos;
  int32_t r = neqd;
  for (int32_t p = neqd; p >= 2; --p) {
    if (p > r) continue;
    c.last_pos = p;
    const double d11 = d(1);
    int32_t e = a.eqrec(2, p);
    const bool boundary = c.rank && p == c.rank_b;
    if (a.eqrec(1, e) < 0) {
      // Known singular (from an earlier call or the sparse phase): no notice.
      ++a.nsing;
      a.sol(p) = 0.0;
      a.pivots(p) = 0.0;
      if (boundary) rank_table(a, c);
      continue;
    }
    double dp = d(kv::packed_lower(p, p));
    bool accept = false;
    if (e < p) {
      // An exchange made in an earlier iteration, made again.
      denswap(a, e, p);
      ++a.nswap;
      dp = d(kv::packed_lower(p, p));
      accept = true;
    }
    while (!accept) {
      if (std::fabs(dp) >= a.pivots(p)) {
        accept = true;
        break;
      }
      int32_t partner = 0;
      if (p > neqd / 2) {
        for (int32_t j = p - 1; j >= std::max(2, neqd / 2); --j) {
          const double x = std::fabs(d(kv::packed_lower(p, j)));
          if (x > a.pivots(j) && x > static_cast<double>(0.001f) &&
              d(kv::packed_lower(j, j)) > c.tol) {
            partner = j;
            break;
          }
        }
      }
      if (partner == 0) break;
      denswap(a, partner, p);
      std::swap(a.eqrec(2, partner), a.eqrec(2, p));
      ++a.nswap;
      e = a.eqrec(2, p);
      dp = d(kv::packed_lower(p, p));
    }
    if (!accept) {
      singular(a, c, p, e, dp);
      if (boundary) rank_table(a, c);
      continue;
    }
    if (boundary) rank_table(a, c);
    a.logdet += std::log(std::fabs(dp));
    const double inv = 1.0 / dp;
    // Dense supernode block, when its scratch fits below the factor area.
    if (p >= 500 && a.snode != 1 &&
        d(kv::packed_lower(p - 1, p - 1)) -
                inv * d(kv::packed_lower(p, p - 1)) * d(kv::packed_lower(p, p - 1)) >=
            a.pivots(p - 1) &&
        dense_block_scratch(p) <= c.cursor) {
      // The kernel stops before a row whose code is negative.  Besides
      // singular equations, a block must not pass over a position whose
      // exchange from an earlier call is still to be made, nor the rank
      // boundary, where the rank table is taken before the position goes.
      bypos.assign(2 * static_cast<size_t>(neqd), 0);
      for (int32_t i = 1; i <= neqd; ++i) {
        const int32_t ei = a.eqrec(2, i);
        const bool stop = ei < i || (c.rank && i == c.rank_b);
        bypos[2 * size_t(i - 1)] = stop ? -1 : a.eqrec(1, ei);
      }
      // Node values 1 .. dense_block_scratch(p) are the block's panel and
      // scratch for the duration of the call.
      const int64_t panel = int64_t{p} * kBlock;
      kv::PairView recs{kv::IntView(bypos.data(), int64_t(bypos.size()), "group by position")};
      r = p;
      dsminodeabs(a.values.sub(1, panel), a.values.sub(panel + 1, dense_block_scratch(p) - panel),
                  kBlock, p, r, d, a.pivots, recs, kv::packed_lower(p - 1, p - 1), nneg, inv,
                  a.logdet);
      for (int32_t i = p; i > r; --i) {
        a.pivots(i) = 1.0 / d(kv::packed_lower(i, i));
        const int32_t g = a.eqrec(1, a.eqrec(2, i));
        if (g > 0) {
          ++a.noeff(g);
          a.yssqu(g) +=
              d(kv::packed_lower(i, 1)) * d(kv::packed_lower(i, 1)) / d(kv::packed_lower(i, i));
        }
      }
      c.last_pos = r + 1;
      continue;
    }
    r = std::min(r, p);
    a.pivots(p) = inv;
    const int32_t g = a.eqrec(1, e);
    if (g > 0) ++a.noeff(g);
    d(1) -= inv * d(kv::packed_lower(p, 1)) * d(kv::packed_lower(p, 1));
    rank1(a, c, p, inv);
    if (g > 0) a.yssqu(g) += d11 - d(1);
  }
}

// Entries of the rows that make a thread's share of a stretch of rows
// solved together worth waking it.
constexpr int64_t kSolveEntriesPerThread = 16384;

void xxai_solve(XxaiArgs& a, XxaiCall&) {
  kv::RealView d = a.dense;
  const int32_t neqd = a.neqd, neq = a.neq;
  const bool impute = a.impute(1) > 0;
  kv::RealView draw = impute ? a.sol.sub(neq + 1, neq) : a.sol;
  // Sparse factor rows name dense equations by number; after dense swaps
  // the solution of dense equation j is at its position.
  std::vector<int32_t> posof(static_cast<size_t>(neqd) + 1, 0);
  for (int32_t p = 1; p <= neqd; ++p) posof[size_t(a.eqrec(2, p))] = p;
  const auto solve = [&](int32_t k) {
    const double piv = a.pivots(k);
    if (piv == 0.0) {
      if (k <= neqd)
        for (int32_t j = 1; j <= k; ++j) d(kv::packed_lower(k, j)) = 0.0;
      return;
    }
    double s = 0.0, t = 0.0;
    if (k > neqd) {
      const int64_t first = a.factrow(k);
      if (first == 0) return;
      const int64_t end = a.factrow(k - 1);  // row k is nodes first .. end+1
      if (a.pairs(1, first) == 1) {
        s = a.values(first);
        for (int64_t n = first - 1; n > end; --n) {
          const int32_t col = a.pairs(1, n);
          if (col >= k) break;  // the diagonal
          const int32_t q = col <= neqd ? posof[size_t(col)] : col;
          s -= a.values(n) * a.sol(q);
          if (impute) t -= a.values(n) * draw(q);
        }
      }
    } else {
      const int64_t row = kv::packed_lower(k, 1) - 1;
      s = d(row + 1);
      for (int32_t j = 2; j < k; ++j) {
        s -= d(row + j) * a.sol(j);
        if (impute) t -= d(row + j) * draw(j);
      }
    }
    a.sol(k) = s * piv;
    if (impute) {
      const int32_t e = a.eqrec(2, k);
      if (e > a.impute(1) && e <= a.impute(2))
        draw(k) = t * piv + zkvnrv(a.sigma2) * std::sqrt(piv);
    }
  };
  // The highest position a sparse row reads (0: none): its columns ascend
  // towards its diagonal, which comes last.
  const auto reach = [&](int32_t k) -> int32_t {
    if (a.pivots(k) == 0.0) return 0;
    const int64_t first = a.factrow(k);
    if (first == 0 || a.pairs(1, first) != 1) return 0;
    const int64_t end = a.factrow(k - 1);
    for (int64_t n = end + 1; n < first; ++n) {
      const int32_t col = a.pairs(1, n);
      if (col < k) return col <= neqd ? neqd : col;
    }
    return 0;
  };
  // The draws of imputed values come one after another; otherwise a
  // stretch of sparse rows none of which reads another's solution (the
  // levels of a large factor crossed with a small one) is shared out.
  const int32_t threads = impute ? 1 : a.nthreads;
  for (int32_t k = 2; k <= neq;) {
    if (threads <= 1 || k <= neqd) {
      solve(k++);
      continue;
    }
    int32_t e = k;
    int64_t work = 0;
    while (e <= neq && reach(e) < k) {
      work += a.factrow(e) - a.factrow(e - 1);
      ++e;
    }
    const int32_t parts =
        e - k >= 64 ? static_cast<int32_t>(std::min<int64_t>(threads, work / kSolveEntriesPerThread)) : 1;
    if (parts <= 1) {
      for (; k < e; ++k) solve(k);
      continue;
    }
#pragma omp parallel for schedule(dynamic, 256) num_threads(parts)
    for (int32_t x = k; x < e; ++x) solve(x);
    k = e;
  }
  zkvxxi(a.sol.sub(1, neq), a.permwork, a.eqrec, neq);
  if (impute) zkvxxi(draw, a.permwork, a.eqrec, neq);
}
