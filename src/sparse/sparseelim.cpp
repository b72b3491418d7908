// Elimination of the sparse positions; see sparseelim.h.
//
// Reads and writes through the driver's arguments (XxaiArgs) and its call
// state (XxaiCall): the structure rows, the factor area below c.cursor, the
// dense triangle, the pivot vector, the equation records, the swap list and
// the per-term results.  Position p's factor row runs from factrow(p) (its
// leading cell) down to c.cursor + 1 (its diagonal).
#include "foundation/faultcodes.h"
#include "sparse/sparseelim.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "sparse/blockabs.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::ffmt::list;

int64_t zkvllrssll(kv::RealView values, kv::PairView pairs, int64_t tgt, int64_t tgt_end,
                   int64_t src_first, int64_t src_last, double f) {
  int64_t misses = 0;
  if (pairs(1, tgt) == 0) return 0;  // an emptied row is never changed
  const bool rhs = pairs(1, tgt) == 1;
  for (int64_t k = src_first; k >= src_last; --k) {
    const double v = values(k);
    if (v == 0.0) continue;
    const int32_t col = pairs(1, k);
    if (col == 1 && !rhs) continue;  // an emptied row carries no right-hand side
    tgt = seek_column(pairs, tgt, tgt_end, col);
    if (tgt <= tgt_end && pairs(1, tgt) == col) {
      values(tgt) += f * v;
      ++tgt;
    } else {
      ++misses;
    }
  }
  return misses;
}

namespace {

constexpr double kSmallMultiplier = 1e-17;

// A target row lacked a column of the pivot row: the factor is wrong, so the
// call ends with a fault status and an Error.
void fill_missing(XxaiArgs& a, int32_t p, int64_t misses) {
  units::write_line(units::kLog, "RSSLL" + list(p) + list(misses));
  zkverror("IL insertion error XXAO 683", 3);
  a.status = kFillMissing + static_cast<int32_t>(std::min<int64_t>(misses, 1000000));
}

// The fall of D(1,1) that eliminating position q gives: its reduced
// right-hand side squared over its pivot.
double rhs_fall(const XxaiArgs& a, int32_t q) {
  const int64_t lead = a.factrow(q);
  return a.pairs(1, lead) == 1 ? a.values(lead) * a.values(lead) * a.pivots(q) : 0.0;
}

void singular_lines(const XxaiArgs& a, const XxaiCall& c, int32_t e, int32_t p, double d) {
  const double thr = a.pivots(p);
  if (a.nit > 1) {
    units::write_line(units::kRes,
                      " Unexpected extra:       EQN      POSN   Pivot     Criterian     Eta");
    units::write_line(units::kRes, "    singularity  :" + I(e, 10) + I(p, 10) + list(d) +
                                       list(thr) + list(c.tol));
  }
  if (a.unit == units::kLog && d != 0.0)
    units::write_line(units::kLog, "XXAO Extra singularity" + list(e) + list(p) + list(d) +
                                       list(thr) + list(c.tol));
}

// Step 6b: a pivot below tol of a constraint equation.  The first partner
// at a lower sparse position with a clear coupling and a usable diagonal is
// recorded in the swap list; the pivot is replaced so the pass can go on
// (the caller reruns the iteration with the swaps applied).
void lagrangian_swap(XxaiArgs& a, const XxaiCall& c, const SparseRows& s, int32_t p, int32_t e,
                     double& d) {
  apply_held(s);  // the partners' diagonals are read
  for (int64_t node = c.cursor + 2; node <= a.factrow(p); ++node) {
    const int32_t j = a.pairs(1, node);
    if (j <= a.neqd) break;
    const double v = a.values(node);
    if (std::fabs(v) <= 100.0 * c.tol) continue;
    const double dj = a.values(s.last(j));
    if (std::fabs(dj) < c.tol) continue;
    units::write_line(a.unit, " Move " + I0(p) + " [" + I0(e) + "] to " + I0(j) + " [" +
                                  I0(a.eqrec(2, j)) + "]" + list(d) + list(v) + list(dj));
    ++a.lagr;
    a.swaps(1, a.lagr) = p;
    a.swaps(2, a.lagr) = j;
    d = 2.0 * v * v / std::fabs(dj);
    a.values(c.cursor + 1) = d;
    return;
  }
}

// Step 9: the update of pivot p's factor row to the rows of its columns.
// Each element writes only the row of its own column, so the elements of a
// long row are shared out among threads (element t to part t mod P) without
// locks; the count of missing columns is per thread and summed after the
// loop.  The row's nonzero values are gathered once (the updates pass over
// zeros anyway); a structure row takes them through its directory entry,
// and the part in the run of a row far below p is held back (RowDirectory)
// and applied together with the other pivots' updates of that row.
int64_t single_row_update(XxaiArgs& a, const XxaiCall& c, const SparseRows& s, int32_t p) {
  const int64_t f0 = a.factrow(p);
  const double pinv = a.pivots(p);
  kv::RealView v = a.values;
  kv::PairView kp = a.pairs;
  RowDirectory& dir = *s.dir;
  dir.cols.clear();
  dir.vals.clear();
  dir.nodes.clear();
  for (int64_t k = f0; k > c.cursor; --k) {
    const double x = v(k);
    if (x == 0.0) continue;
    dir.cols.push_back(kp(1, k));
    dir.vals.push_back(x);
    dir.nodes.push_back(k);
  }
  const int32_t* cols = dir.cols.data();
  const double* vals = dir.vals.data();
  const int64_t* nodes = dir.nodes.data();
  // The diagonal (the last node) updates no row.
  int64_t nel = static_cast<int64_t>(dir.cols.size());
  if (nel > 0 && nodes[nel - 1] == c.cursor + 1) --nel;
  dir.split.assign(static_cast<size_t>(nel), -1);
  int64_t* split = dir.split.data();  // held: first source index in the run
  const int64_t hold_below = int64_t{p} - kHoldGap;
  const auto element = [&](int64_t i) -> int64_t {
    const int32_t cj = cols[i];
    const double f = pinv * vals[i];
    if (std::fabs(f) < kSmallMultiplier) return 0;
    if (cj <= s.neqd) {
      for (int64_t k = f0; k >= nodes[i]; --k) s.t(cj, kp(1, k)) -= f * v(k);
      return 0;
    }
    const RowDirectory::Entry& e = row_entry(s, cj);
    if (e.emptied) return 0;
    int64_t k = 0;
    const int64_t misses = add_before_run(s, e, cj, cols, vals, i + 1, -f, k);
    if (cj < hold_below && e.long_run) {
      if (k <= i) split[i] = k;
    } else {
      apply_held_row(s, cj);  // held by pivots further above
      add_into_run(s.values, e.base, cols, vals, k, i + 1, -f);
    }
    return misses;
  };
  int64_t misses = 0;
  const int32_t parts = loop_threads(a.nthreads, nel);
  if (parts == 1) {
    for (int64_t i = 0; i < nel; ++i) misses += element(i);
  } else {
#pragma omp parallel for schedule(static, 1) num_threads(parts) reduction(+ : misses)
    for (int64_t i = 0; i < nel; ++i) misses += element(i);
  }
  // The held parts, in target order; their rows lie below p - kHoldGap, so
  // they are among the first targets.
  int64_t nheld = 0;
  while (nheld < nel && cols[nheld] < hold_below) ++nheld;
  bool any = false;
  for (int64_t i = 0; i < nheld && !any; ++i) any = split[i] >= 0;
  if (any) {
    const int64_t off = static_cast<int64_t>(dir.hcols.size());
    dir.hcols.insert(dir.hcols.end(), cols, cols + nheld);
    dir.hvals.insert(dir.hvals.end(), vals, vals + nheld);
    for (int64_t i = 0; i < nheld; ++i)
      if (split[i] >= 0) hold_update(dir, cols[i], off + split[i], off + i + 1, -(pinv * vals[i]));
    if (static_cast<int64_t>(dir.hcols.size()) >= kHeldSource || dir.held_work >= kHeldWork)
      apply_held(s);
  }
  return misses;
}

// Step 8: does a chain start at p (p-1 directly below p's diagonal, p-1 a
// live row with its diagonal last that will pass its threshold)?
bool chain_starts(const XxaiArgs& a, const XxaiCall& c, const SparseRows& s, int32_t p,
                  double d) {
  const int64_t top = c.cursor + 2;  // p's largest off-diagonal column
  if (top > a.factrow(p) || a.pairs(1, top) != p - 1 || p < a.neqd + 2) return false;
  if (a.eqrec(1, a.eqrec(2, p - 1)) < 0) return false;
  // A row emptied by substitution is never a pivot (its leading cell is not
  // column 1); the single-row path reaches it on its own.
  if (a.pairs(1, s.lead(p - 1)) != 1) return false;
  const int64_t diag = s.last(p - 1);
  if (a.pairs(1, diag) != p - 1) return false;
  const double x = a.values(top);
  return std::fabs(a.values(diag) - x * x / d) >= a.pivots(p - 1);
}

void factor_row_listing(const XxaiArgs& a, const XxaiCall& c, int32_t p) {
  std::string line = "XILA row" + list(p);
  for (int64_t k = a.factrow(p); k > c.cursor; --k)
    line += list(a.pairs(1, k)) + list(a.values(k));
  units::write_line(units::kLog, line);
}

// Two-pivot step on p and p-1; false when the call must end.
bool two_rows(XxaiArgs& a, XxaiCall& c, const SparseRows& s, int32_t p, int32_t g) {
  const int32_t e = p - 1;
  const double d2 =
      zkvxilall(s, c.cursor, e, a.pivots(e), a.nthreads, a.verbose, a.status, a.unit);
  if (a.status > 0) return false;
  if (g > 0) a.yssqu(g) += rhs_fall(a, p);
  if (d2 == 0.0) {
    a.sol(e) = 0.0;
    a.pivots(e) = 0.0;
    ++a.nsing;
  } else {
    const int32_t ge = a.eqrec(1, a.eqrec(2, e));
    a.logdet += std::log(std::fabs(d2));
    a.pivots(e) = 1.0 / d2;
    if (ge > 0) {
      ++a.noeff(ge);
      a.yssqu(ge) += rhs_fall(a, e);
    }
  }
  if (a.neq < 40) factor_row_listing(a, c, p);
  return true;
}

// Block of three or more rows from p down; false when the call must end.
// Sets the marker to the lowest position eliminated.
bool block_rows(XxaiArgs& a, XxaiCall& c, const SparseRows& s, int32_t p, int32_t g,
                int32_t& marker) {
  apply_held(s);  // the block reads and updates rows below it
  // The scratch lies between the nodes in use and the structure, which the
  // rows still to be eliminated occupy.
  const int64_t need = block_scratch_need(p);
  const int64_t limit = s.lead(a.neqd + 1) - 1;
  if (a.lx + need > limit) {
    const float x = static_cast<float>(need + a.lx) * 100.0f / static_cast<float>(limit) - 99.0f;
    zkverror("Need to increase workspace" + F(x, 8, 0) + "% or use !SNODE to proceed", 3);
    a.status = kXxaiBlockScratch;
    return false;
  }
  const BlockScratch sc = block_scratch(a.values.sub(a.lx + 1, need), p);
  // The pattern goes into the integer fields of the same free nodes.
  const kv::IntView pattern = a.pairs.w.sub(2 * a.lx + 1, p);
  int32_t e = p - 1;
  const int64_t misses = zkvxilaaall2(s, sc, pattern, c.cursor, e, p, a.pivots, a.logdet,
                                      a.verbose, a.unit, a.nthreads);
  if (misses > 0) {
    fill_missing(a, p, misses);
    return false;
  }
  // A block whose second row failed after all leaves p alone eliminated.
  marker = e < p ? e : 0;
  ++c.nblocks;
  c.blockrows += p - e + 1;
  if (g > 0) a.yssqu(g) += rhs_fall(a, p);
  // The kernel does not look at group codes: a row negated in an earlier
  // iteration is eliminated here and counted under its term.
  for (int32_t q = e; q <= p - 1; ++q) {
    const int32_t gq = std::abs(a.eqrec(1, a.eqrec(2, q)));
    if (gq == 0) continue;
    ++a.noeff(gq);
    a.yssqu(gq) += rhs_fall(a, q);
  }
  return true;
}

}  // namespace

void xxai_sparse(XxaiArgs& a, XxaiCall& c) {
  RowDirectory dir(a.neq, a.nthreads);
  const SparseRows s{a.dense,   a.values, a.pairs, c.offset, a.rowstart,
                     a.factrow, a.neqd,   a.neq,   &dir};
  const HeldAtExit held_at_exit{s};
  int32_t marker = 0;
  int64_t longest = 0, nodes = 0;
  const auto rank_step = [&](int32_t p) {
    if (c.rank && p == c.rank_b)
      zkvkam2(a.dense, a.ranktab, a.values.sub(a.lx + 1), c.rank_b, c.rank_g, a.eqs_per_term,
              a.pivots);
  };

  for (int32_t p = a.neq; p > a.neqd; --p) {
    c.last_pos = p;
    // Step 1: positions eliminated by a block are passed over.
    if (marker != 0) {
      if (p == marker) marker = 0;
      rank_step(p);
      continue;
    }
    const double d11 = s.t(1, 1);

    // Step 2: the pivot row into the factor area.
    double d = zkvxilbll(s, c.cursor, p, a.verbose, a.status, a.unit);
    if (a.status > 0) {
      a.status += fault::kPivotRowBase;
      return;
    }
    const int32_t e = a.eqrec(2, p);
    const int32_t g = a.eqrec(1, e);
    const int64_t f0 = a.factrow(p);
    const int32_t lead_col = a.pairs(1, f0);
    if (a.trace) {
      nodes += f0 - c.cursor;
      if (f0 - c.cursor > longest) {
        longest = f0 - c.cursor;
        units::write_line(units::kLog, "XXAO row" + list(p) + list(e) + list(longest) +
                                           list(nodes));
      }
    }

    // Step 3: a row emptied by substitution stays in the factor area for
    // the substitution after the absorption and is applied to no row.
    if (lead_col == 0) {
      a.eqrec(1, e) = 0;
      a.sol(p) = 0.0;
      a.pivots(p) = 0.0;
      rank_step(p);
      continue;
    }
    // Step 4: nothing beyond the right-hand side, or singular before.
    if (f0 - c.cursor == 1 || g < 0) {
      ++a.nsing;
      a.sol(p) = 0.0;
      a.pivots(p) = 0.0;
      rank_step(p);
      continue;
    }
    // Step 5: a row without a right-hand side cell is passed over.
    if (lead_col >= 2) {
      a.sol(p) = 0.0;
      a.pivots(p) = 0.0;
      rank_step(p);
      continue;
    }

    // Step 6: zero pivots of constraints, then the threshold test.
    if (std::fabs(d) < c.tol) lagrangian_swap(a, c, s, p, e, d);
    if (!(std::fabs(d) > c.tol && std::fabs(d) > a.pivots(p))) {
      a.eqrec(1, e) = -g;
      singular_lines(a, c, e, p, d);
      ++a.nsing;
      a.sol(p) = 0.0;
      a.pivots(p) = 0.0;
      rank_step(p);
      continue;
    }

    // Step 7: acceptance.
    a.logdet += std::log(std::fabs(d));
    if (g > 0) ++a.noeff(g);
    a.pivots(p) = 1.0 / d;

    // Step 8: chained rows go together.
    if (a.snode != 1 && chain_starts(a, c, s, p, d)) {
      marker = p - 1;
      const int64_t below = s.last(p - 1) - 1;  // node before p-1's diagonal
      const bool two = a.pairs(1, below) != p - 2 || p - 1 <= a.neqd + 100;
      if (!(two ? two_rows(a, c, s, p, g) : block_rows(a, c, s, p, g, marker))) return;
    } else {
      // Step 9: the single-row update.
      const int64_t misses = single_row_update(a, c, s, p);
      if (misses > 0) {
        fill_missing(a, p, misses);
        return;
      }
      // Step 11: the fall of the response's sum of squares.
      if (g > 0) a.yssqu(g) += d11 - s.t(1, 1);
    }

    // Step 10: storage.
    if (a.lx >= a.maxlx) {
      a.status = 100000 + p;
      return;
    }
    rank_step(p);
  }
}
