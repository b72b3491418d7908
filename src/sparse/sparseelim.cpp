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
#include <utility>
#include <vector>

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
  zkverror("IL insertion error XXAO 683", errlev::kError);
  a.status = fault::kFillMissingBase + static_cast<int32_t>(std::min<int64_t>(misses, 1000000));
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
  // A long pivot row holds back its updates of every long run, the rows
  // just below it too: such a row is one of a stretch of long pivot rows
  // not chained to one another (the crossed model's smaller term once the
  // larger one is eliminated), each reaching most of the same rows, which
  // then take the whole stretch's updates in one visit.
  const int64_t hold_below = nel >= kHoldPivot ? int64_t{p} : int64_t{p} - kHoldGap;
  const auto element = [&](int64_t i) -> int64_t {
    const int32_t cj = cols[i];
    const double f = pinv * vals[i];
    if (std::fabs(f) < kSmallMultiplier) return 0;
    if (cj <= s.neqd) {
      // Row cj of the dense triangle, T(cj, j) at trow[j], through plain
      // pointers (the views would be read again after every store).
      double* const trow = s.dense.data() - 1 + int64_t{cj} * (cj - 1) / 2;
      const kv::PairView::Field col = kp.field(1);
      const double* const val = v.data() - 1;  // v(k) at val[k]
      for (int64_t k = f0; k >= nodes[i]; --k) trow[col[k]] -= f * val[k];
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
    dir.hold_room();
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

// The second pivot of a two-pivot step: a singularity, or its
// log-determinant, 1/pivot and count.  Returns its term when it counts
// under one, else 0.
int32_t second_pivot(XxaiArgs& a, int32_t e, double d2) {
  if (d2 == 0.0) {
    a.sol(e) = 0.0;
    a.pivots(e) = 0.0;
    ++a.nsing;
    return 0;
  }
  const int32_t ge = a.eqrec(1, a.eqrec(2, e));
  a.logdet += std::log(std::fabs(d2));
  a.pivots(e) = 1.0 / d2;
  if (ge <= 0) return 0;
  ++a.noeff(ge);
  return ge;
}

// Two-pivot step on p and p-1; false when the call must end.
bool two_rows(XxaiArgs& a, XxaiCall& c, const SparseRows& s, int32_t p, int32_t g) {
  const int32_t e = p - 1;
  const double d2 =
      zkvxilall(s, c.cursor, e, a.pivots(e), a.nthreads, a.verbose, a.status, a.unit);
  if (a.status > 0) return false;
  if (g > 0) a.yssqu(g) += rhs_fall(a, p);
  const int32_t ge = second_pivot(a, e, d2);
  if (ge > 0) a.yssqu(ge) += rhs_fall(a, e);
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
    zkverror("Need to increase workspace" + F(x, 8, 0) + "% or use !SNODE to proceed", errlev::kError);
    a.status = fault::kXxaiBlockScratch;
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


// The gathered pivot rows of a run, kept by the calling thread between
// runs and calls: a run of a large model gathers megabytes, which fresh
// storage would take page by page from the system every time.
std::vector<int32_t>& gathered_columns() {
  thread_local std::vector<int32_t> v;
  return v;
}
std::vector<double>& gathered_values() {
  thread_local std::vector<double> v;
  return v;
}

// Single-row pivots taken together, for threads.  A run is a stretch of
// consecutive pivots none of which is a column of an earlier pivot of the
// run: each pivot's row is final when it is reached, so its factor copy,
// its test and its log|d| are made in turn as ever, and only the updates
// wait.  The updates of the whole run then go out at once, shared among
// threads by target row: every row is written by one thread, which applies
// the run's pivots to it in their order.  So each element receives the same
// updates in the same order as one pivot at a time, and the factor is the
// same bit for bit for any thread count.  Anything else a pivot might read
// or write (a chain with the row below, a swap partner's diagonal, the rank
// table, the end of the pass) ends the run first.
class PivotRun {
 public:
  PivotRun(const XxaiArgs& a, const SparseRows& s)
      : s_(s), on_(a.nthreads > 1 && !a.trace && a.neq > a.neqd) {
    if (!on_) return;
    stamp_.assign(size_t(a.neq) + 1, 0);
    shift_ = 0;
    while ((int64_t{a.neq} >> shift_) >= kBuckets) ++shift_;
    weight_.assign(size_t(a.neq >> shift_) + 1, 0.0);
  }

  bool on() const { return on_; }
  bool empty() const { return piv_.empty(); }
  // Position q is a column of a pivot of the run (its row awaits updates).
  bool waits(int32_t q) const { return !piv_.empty() && stamp_[size_t(q)] == id_; }

  // Pivot p joins: its factor copy runs from f0 down to the node above end.
  void add(int32_t p, int32_t g, int64_t f0, int64_t end) {
    piv_.push_back({p, g, f0, end, -1, 0, 0.0, 0.0});
    const int64_t nel = f0 - end - 1;  // all but the diagonal
    for (int64_t jj = 0; jj < nel; ++jj) {
      // A target row of the structure costs a search besides its updates.
      target(s_.pairs(1, f0 - jj), double(jj + 1));
    }
  }
  // A two-pivot step on p and p-1 joins with its kept rank-2 update w and
  // the falls of the response's sum of squares its pivots give (terms g and
  // ge, 0 for none).
  void add_pair(int32_t p, int32_t g, const Rank2Wait& w, double fall_p, int32_t ge,
                double fall_e) {
    piv_.push_back({p, g, 0, 0, static_cast<int32_t>(pairs_.size()), ge, fall_p, fall_e});
    pairs_.push_back(w);
    const int32_t* col = store_.col.data() + w.off;
    for (int64_t i = 1; i <= w.n; ++i) target(col[i], 2.0 * double(i + 1));
  }
  Rank2Store& store() { return store_; }
  bool full() const {
    return piv_.size() >= kMaxPivots || store_.col.size() >= kMaxPairValues;
  }

  // The updates of the run, pivot by pivot or by threads; false (with the
  // status set) when a target row lacks a column.
  bool flush(XxaiArgs& a, XxaiCall& c);

 private:
  struct Pivot {
    int32_t p, g;
    int64_t f0, end;
    int32_t pair;  // index of a two-pivot step's kept update, or -1
    int32_t ge;    // the step's second pivot: its term
    double fall_p, fall_e;
  };
  void target(int32_t cj, double len) {
    if (cj > s_.neqd) stamp_[size_t(cj)] = id_;
    const double w = cj > s_.neqd ? len + 16.0 : len + 2.0;
    double& b = weight_[size_t(cj >> shift_)];
    if (b == 0.0) touched_.push_back(cj >> shift_);
    b += w;
    work_ += w;
  }
  // The updates of pair entry q to rows lo .. hi-1 (all rows by default),
  // T(1,1)'s fall included; the count of missing columns.
  int64_t apply_pair(const Pivot& q, int32_t lo, int32_t hi) const {
    const Rank2Wait& w = pairs_[size_t(q.pair)];
    if (lo <= 1 && 1 < hi) s_.t(1, 1) -= w.fall11;
    const int32_t* col = store_.col.data() + w.off;
    int64_t misses = 0;
    // Columns ascend: the first target in range is found by bisection.
    for (int64_t i = std::lower_bound(col + 1, col + w.n + 1, lo) - col; i <= w.n; ++i) {
      if (col[i] >= hi) break;
      misses += rank2_row(s_, w, i);
    }
    return misses;
  }
  // Adds pivot i's falls of the response's sum of squares to their terms.
  void add_falls(XxaiArgs& a, const Pivot& q, double fall) const {
    if (q.pair < 0) {
      if (q.g > 0) a.yssqu(q.g) += fall;
      return;
    }
    if (q.g > 0) a.yssqu(q.g) += q.fall_p;
    if (q.ge > 0) a.yssqu(q.ge) += q.fall_e;
  }
  static constexpr int32_t kBuckets = 1 << 16;  // target ranges to share out
  static constexpr size_t kMaxPivots = size_t{1} << 16;
  static constexpr size_t kMaxPairValues = size_t{1} << 21;
  // A run that goes to threads does so in shares of at least this much
  // update work (least_threaded_run_work and least_threaded_run_pivots
  // say from how much on).
  static constexpr double kWorkPerThread = 1 << 13;
  static constexpr int32_t kPiecesPerThread = 4;
  static constexpr int64_t kGatherByThreads = int64_t{1} << 18;  // values of the pivot rows

  bool apply_in_turn(XxaiArgs& a, XxaiCall& c);
  bool apply_by_threads(XxaiArgs& a, XxaiCall& c, int32_t parts);
  void reset() {
    piv_.clear();
    pairs_.clear();
    store_.col.clear();
    store_.ve.clear();
    store_.vu.clear();
    for (const int32_t b : touched_) weight_[size_t(b)] = 0.0;
    touched_.clear();
    work_ = 0.0;
    ++id_;
  }

  const SparseRows& s_;
  bool on_ = false;
  std::vector<Pivot> piv_;
  std::vector<Rank2Wait> pairs_;  // kept updates of two-pivot steps
  Rank2Store store_;
  std::vector<int32_t> stamp_;   // run id of the pivots each position is a column of
  std::vector<double> weight_;   // update work per range of target positions
  std::vector<int32_t> touched_;  // ranges with work
  int32_t shift_ = 0;            // position >> shift_: its range
  int32_t id_ = 1;
  double work_ = 0.0;
};

bool PivotRun::flush(XxaiArgs& a, XxaiCall& c) {
  if (piv_.empty()) return true;
  const bool pays = work_ >= least_threaded_run_work ||
                    static_cast<int64_t>(piv_.size()) >= least_threaded_run_pivots;
  const double want = pays ? work_ / kWorkPerThread : 1.0;
  const int32_t parts = static_cast<int32_t>(std::min<double>(a.nthreads, want));
  const bool ok = parts >= 2 ? apply_by_threads(a, c, parts) : apply_in_turn(a, c);
  reset();
  return ok;
}

// The updates one pivot at a time, as the pass makes them without a run.
bool PivotRun::apply_in_turn(XxaiArgs& a, XxaiCall& c) {
  XxaiCall at = c;
  for (const Pivot& q : piv_) {
    if (q.pair >= 0) {
      const int64_t misses = apply_pair(q, 0, s_.neq + 1);
      if (misses > 0) {
        c.last_pos = q.p;
        rank2_missing(misses, q.p - 1, a.status);
        return false;
      }
      add_falls(a, q, 0.0);
      continue;
    }
    at.cursor = q.end;
    const double d11 = s_.t(1, 1);
    const int64_t misses = single_row_update(a, at, s_, q.p);
    if (misses > 0) {
      c.last_pos = q.p;
      fill_missing(a, q.p, misses);
      return false;
    }
    if (q.g > 0) a.yssqu(q.g) += d11 - s_.t(1, 1);
  }
  return true;
}

bool PivotRun::apply_by_threads(XxaiArgs& a, XxaiCall& c, int32_t parts) {
  // Target ranges in position order, cut where the work estimate is shared
  // evenly into a few pieces per thread, taken by the threads as they come
  // free.
  std::sort(touched_.begin(), touched_.end());
  const int32_t npieces = static_cast<int32_t>(
      std::min<int64_t>(int64_t{kPiecesPerThread} * parts, static_cast<int64_t>(touched_.size())));
  std::vector<int32_t> cut(static_cast<size_t>(npieces) + 1, 0);  // piece t: [cut[t], cut[t+1])
  {
    double acc = 0.0;
    int32_t t = 1;
    for (const int32_t b : touched_) {
      acc += weight_[size_t(b)];
      while (t < npieces && acc >= work_ * t / npieces) cut[size_t(t++)] = (b + 1) << shift_;
    }
    for (; t <= npieces; ++t) cut[size_t(t)] = s_.neq + 1;
  }
  const int64_t npiv = static_cast<int64_t>(piv_.size());
  std::vector<double> fall(size_t(npiv), 0.0);
  // Pivots whose updates missed a column, with the count, per piece.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> missed(static_cast<size_t>(npieces));
  kv::RealView v = s_.values;
  kv::PairView kp = s_.pairs;
  const SparseRows& s = s_;
  const std::vector<Pivot>& piv = piv_;
  // Each pivot row's nonzero values with their columns, gathered once into
  // room for the whole row from from[i] on; at[i * stride + t] is where the
  // row's targets in piece t begin (the last entry: where its values end),
  // so that a piece finds its part of every row at once.
  const int64_t stride = int64_t{npieces} + 1;
  std::vector<int64_t> from(size_t(npiv) + 1, 0);
  for (int64_t i = 0; i < npiv; ++i) {
    const Pivot& q = piv[size_t(i)];
    from[size_t(i) + 1] = from[size_t(i)] + (q.pair < 0 ? q.f0 - q.end - 1 : 0);
  }
  std::vector<int32_t>& gcol = gathered_columns();
  std::vector<double>& gval = gathered_values();
  if (gcol.size() < size_t(from.back())) {
    gcol.resize(size_t(from.back()));
    gval.resize(size_t(from.back()));
  }
  std::vector<int64_t> at(size_t(npiv * stride));
  const auto gather = [&](int64_t i) {
    const Pivot& q = piv[size_t(i)];
    int64_t* ati = at.data() + i * stride;
    int64_t w = from[size_t(i)];
    int32_t t = 0;
    for (int64_t k = q.f0; q.pair < 0 && k > q.end + 1; --k) {  // the diagonal updates no row
      if (v(k) == 0.0) continue;
      const int32_t col = kp(1, k);
      while (t <= npieces && cut[size_t(t)] <= col) ati[t++] = w;
      gcol[size_t(w)] = col;
      gval[size_t(w)] = v(k);
      ++w;
    }
    while (t <= npieces) ati[t++] = w;
  };
  // A large gathering is shared among the threads too; a small one is not
  // worth the wait for the last of them before the updates.
  const bool gather_by_threads = from.back() >= kGatherByThreads;
  // The rows with updates held back by pivots before the run, in position
  // order: a piece applies those of its rows before the run's updates, so
  // that every element still takes its additions in pivot order.
  std::vector<int32_t>& held_rows = s.dir->listed;
  std::sort(held_rows.begin(), held_rows.end());
  if (!gather_by_threads)
    for (int64_t i = 0; i < npiv; ++i) gather(i);
#pragma omp parallel num_threads(parts)
  {
    if (gather_by_threads) {
#pragma omp for schedule(dynamic, 16)
      for (int64_t i = 0; i < npiv; ++i) gather(i);
    }
#pragma omp for schedule(dynamic, 1)
    for (int32_t t = 0; t < npieces; ++t) {
      const int32_t lo = cut[size_t(t)], hi = cut[size_t(t) + 1];
      if (lo >= hi) continue;
      for (auto r = std::lower_bound(held_rows.begin(), held_rows.end(), lo);
           r != held_rows.end() && *r < hi; ++r)
        apply_held_row(s, *r);
      for (int64_t i = 0; i < npiv; ++i) {
        const Pivot& q = piv[size_t(i)];
        int64_t misses = 0;
        if (q.pair >= 0) {
          misses = apply_pair(q, lo, hi);
        } else {
          const int64_t* ati = at.data() + i * stride;
          if (ati[t] == ati[t + 1]) continue;
          const double pinv = a.pivots(q.p);
          const int32_t* col = gcol.data() + from[size_t(i)];
          const double* val = gval.data() + from[size_t(i)];
          const int64_t m1 = ati[t + 1] - from[size_t(i)];
          for (int64_t m = ati[t] - from[size_t(i)]; m < m1; ++m) {
            const int32_t cj = col[m];
            const double f = pinv * val[m];
            if (std::fabs(f) < kSmallMultiplier) continue;
            if (cj > s.neqd) {
              misses += add_into_row(s, cj, col, val, m + 1, -f);
            } else {
              const double before = cj == 1 ? s.t(1, 1) : 0.0;
              double* const trow = s.dense.data() - 1 + int64_t{cj} * (cj - 1) / 2;
              const kv::PairView::Field kc = kp.field(1);
              const double* const kval = v.data() - 1;
              for (int64_t k = q.f0;; --k) {
                trow[kc[k]] -= f * kval[k];
                if (kc[k] == cj) break;
              }
              if (cj == 1) fall[size_t(i)] = before - s.t(1, 1);
            }
          }
        }
        if (misses > 0) missed[size_t(t)].push_back({i, misses});
      }
    }
  }
  // The first pivot that missed a column ends the pass, as it would have
  // one pivot at a time; the falls of the response come in pivot order.
  int64_t first = npiv, count = 0;
  for (const auto& m : missed)
    if (!m.empty()) first = std::min(first, m.front().first);
  for (const auto& m : missed)
    for (const auto& [i, n] : m)
      if (i == first) count += n;
  for (int64_t i = 0; i < first; ++i) add_falls(a, piv_[size_t(i)], fall[size_t(i)]);
  if (first < npiv) {
    const Pivot& q = piv_[size_t(first)];
    c.last_pos = q.p;
    if (q.pair >= 0)
      rank2_missing(count, q.p - 1, a.status);
    else
      fill_missing(a, q.p, count);
    return false;
  }
  return true;
}

// Two-pivot step on p and p-1 inside a run: e' is formed and its pivot
// tested now; on a pass the rank-2 update (and T(1,1)'s fall) waits in the
// run like the single pivots' updates.  A failed second pivot's update by p
// alone is made at once, after the run's.  False when the call must end.
bool two_rows_in_run(XxaiArgs& a, XxaiCall& c, const SparseRows& s, int32_t p, int32_t g,
                     PivotRun& run) {
  const int32_t e = p - 1;
  Rank2Wait w;
  w.store = &run.store();
  w.n = -1;
  double d2 = zkvxilall(s, c.cursor, e, a.pivots(e), a.nthreads, a.verbose, a.status, a.unit, &w);
  const bool kept = a.status == 0 && !w.failed && w.n >= 0;
  if (!kept && !run.flush(a, c)) return false;
  if (a.status > 0) return false;
  if (w.failed) {
    d2 = zkvxilall_second_fails(s, c.cursor, e, a.nthreads, a.status);
    if (a.status > 0) return false;
  }
  double fall_p = 0.0, fall_e = 0.0;
  int32_t ge_kept = 0;
  if (g > 0) {
    if (kept)
      fall_p = rhs_fall(a, p);
    else
      a.yssqu(g) += rhs_fall(a, p);
  }
  const int32_t ge = second_pivot(a, e, d2);
  if (ge > 0) {
    if (kept) {
      ge_kept = ge;
      fall_e = rhs_fall(a, e);
    } else {
      a.yssqu(ge) += rhs_fall(a, e);
    }
  }
  if (kept) {
    run.add_pair(p, g, w, fall_p, ge_kept, fall_e);
    if (run.full() && !run.flush(a, c)) return false;
  }
  if (a.neq < 40) factor_row_listing(a, c, p);
  return true;
}

}  // namespace

void xxai_sparse(XxaiArgs& a, XxaiCall& c) {
  // A pass with little update work in all goes on one thread: waking
  // threads for its runs and blocks would cost more than they save.  The
  // factor is the same for any thread count.
  struct KeepThreads {
    XxaiArgs& a;
    int32_t n;
    ~KeepThreads() { a.nthreads = n; }
  } const keep{a, a.nthreads};
  if (a.nthreads > 1) {
    double work = 0.0;  // updates of the rows when every row is a pivot
    for (int32_t p = a.neqd + 1; p <= a.neq; ++p) {
      const double n = double(a.rowstart(p) - a.rowstart(p - 1));
      work += 0.5 * n * n;
    }
    if (work < least_threaded_pass_work) a.nthreads = 1;
  }
  RowDirectory& dir = kept_directory(a.neq, a.nthreads);
  // Declared before held_at_exit: the held updates go out first.
  struct ReleaseLarge {
    bool large;
    ~ReleaseLarge() {
      if (large) release_kept_directory();
    }
  } const release_large{a.neq > kKeptDirectoryRows};
  const SparseRows s{a.dense,   a.values, a.pairs, c.offset, a.rowstart,
                     a.factrow, a.neqd,   a.neq,   &dir};
  const HeldAtExit held_at_exit{s};
  int32_t marker = 0;
  int64_t longest = 0, nodes = 0;
  PivotRun run(a, s);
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
      if (c.rank && p == c.rank_b && !run.flush(a, c)) return;
      rank_step(p);
      continue;
    }
    // A pivot that is a column of the run, a copy that could meet its
    // structure row, and the rank boundary wait for the run's updates.
    const bool in_run = run.on() && !(c.rank && p == c.rank_b);
    if (!run.empty() && (!in_run || run.waits(p) || s.lead(p) > c.cursor) && !run.flush(a, c))
      return;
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
    // A swap reads other rows' diagonals, and a failed pivot's lines come
    // after the updates before it: the run goes out first.
    const bool passes = std::fabs(d) > c.tol && std::fabs(d) > a.pivots(p);
    if (!passes && !run.flush(a, c)) return;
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
    if (a.snode != 1 && run.waits(p - 1) && !run.flush(a, c)) return;
    if (a.snode != 1 && chain_starts(a, c, s, p, d)) {
      marker = p - 1;
      const int64_t below = s.last(p - 1) - 1;  // node before p-1's diagonal
      const bool two = a.pairs(1, below) != p - 2 || p - 1 <= a.neqd + 100;
      if (two && in_run) {
        // The step's rank-2 update waits in the run.
        if (!two_rows_in_run(a, c, s, p, g, run)) return;
      } else {
        if (!run.flush(a, c)) return;
        if (!(two ? two_rows(a, c, s, p, g) : block_rows(a, c, s, p, g, marker))) return;
      }
    } else if (in_run) {
      // Steps 9 and 11 wait for the run's updates.
      run.add(p, g, f0, c.cursor);
      if (run.full() && !run.flush(a, c)) return;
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
      if (!run.flush(a, c)) return;
      a.status = fault::kAbsorbNoRoomBase + p;
      return;
    }
    rank_step(p);
  }
  run.flush(a, c);
}
