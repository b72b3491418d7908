// Row kernels of the sparse elimination: the row starts of the small-problem
// layout, the transfer of a pivot row into the factor area, and the
// two-pivot step that eliminates positions u and u-1 together.
//
// They run inside the sparse phase of zkvxxail, after the symbolic set-up
// has laid out the structure rows (leading cell, ascending columns, the
// diagonal last, every fill place present).  They leave the factor rows
// below the factor cursor and the updates of their pivots in every row still
// to be eliminated, the dense triangle included.
#pragma once

#include <cassert>
#include <climits>
#include <cstdint>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/largepages.h"
#include "foundation/packed.h"
#include "foundation/views.h"
#include "sparse/absorb_phases.h"  // startkeya
#include "sparse/zkvxxail.h"

// Status codes of the row kernels: fault::kPivotRowOverlap (665),
// fault::kTwoRowOverlap (666) and fault::kFillMissingBase + the columns
// missed (foundation/faultcodes.h).

struct RowDirectory;

// The sparse part of the equation area as the kernels see it.
struct SparseRows {
  kv::RealView dense;     // dense triangle T: T(i,j), j <= i, at i(i-1)/2 + j
  kv::RealView values;    // node values V
  kv::PairView pairs;     // node pairs K: (column, next); only the column is used
  int64_t offset = 0;     // structure offset o
  RowStarts rp;           // row p at nodes o + rp(p-1) .. o + rp(p) - 1
  kv::Int64View factrow;  // first node (leading cell) of each factor row
  int32_t neqd = 1, neq = 0;
  RowDirectory* dir = nullptr;  // where the rows' columns lie, when kept

  int64_t lead(int32_t r) const { return offset + rp(r - 1); }
  int64_t last(int32_t r) const { return offset + rp(r) - 1; }
  double& t(int32_t i, int32_t j) const { return dense(kv::packed_lower(i, j)); }
};

// The first node from `node` on whose column is not below col, or `end`
// when every column up to end's is below it: what a forward walk from node
// finds, for rows whose columns ascend strictly (every structure row).  The
// walk itself costs the length of the row, and the updates of the rows that
// many pivots reach (those of the equations eliminated last) would walk them
// over and over.  So: a row that holds every column from col to its
// diagonal has col at a known distance from its end (one probe); otherwise
// a doubling search from node, then bisection.
inline int64_t seek_column(kv::PairView pairs, int64_t node, int64_t end, int32_t col) {
  if (node >= end || pairs(1, node) >= col) return node;
  const int64_t guess = end - (int64_t{pairs(1, end)} - col);
  if (guess > node && guess <= end && pairs(1, guess) == col) return guess;
  // pairs(1, lo) < col; find hi with pairs(1, hi) >= col or hi = end.
  int64_t lo = node, step = 1, hi = node;
  for (;;) {
    hi = lo + step;
    if (hi >= end) {
      hi = end;
      break;
    }
    if (pairs(1, hi) >= col) break;
    lo = hi;
    step *= 2;
  }
  // Invariant: pairs(1, lo) < col; the answer lies in (lo, hi].
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (pairs(1, mid) < col)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

// Where a target row's columns lie, found without walking the row.  A
// structure row ends in a run of consecutive columns up to its diagonal
// (for a row of the dense tail, the herds and sires whose rows most pivots
// reach, the whole row or nearly), and a column of that run lies at a fixed
// distance from the row's end.  An entry is filled in when its row is first
// reached and stays right while the row waits for its elimination, as its
// columns do not change until then; the entries of distinct rows are
// written by whoever updates the row, so loops over distinct rows may share
// the directory.
//
// It also holds back single-row updates into the runs of rows far below the
// pivot, so that a row takes the updates of many pivots in one visit while
// it is in cache, instead of one scattered visit per pivot.  A held update
// is applied before anything else reads or writes its row's run: each
// element still gets the same additions in the same order (pivot by pivot,
// as the elimination made them), so the results are the same bits.  See
// hold_update and apply_held for when.
struct RowDirectory {
  struct Entry {
    int64_t base = 0;      // column c of the run lies at node base + c
    int32_t from = 0;      // first column of the run (INT_MAX: no run)
    int8_t known = 0;      // 1 once filled in
    bool held = false;     // the row has held updates
    bool listed = false;   // in the list of rows with held updates
    bool rhs = false;      // the leading cell is column 1
    bool emptied = false;  // the leading cell is column 0: never changed
    bool long_run = false;  // the run is long enough to hold updates for
    bool mapped = false;    // maps[r] says where the columns before the run lie
    int32_t map_first = 0;  // the column maps[r][0] stands for (the leading cell's)
  };
  // A held update, for k = first .. last-1 into the row's run at column
  // hcols(k): f * hvals(k) added.  The two-pivot step's update takes two
  // entries: the first with last negated, the second holding delta in
  // `first` and g in `f`; hvals(k) * f + hvals(k + delta) * g is
  // subtracted unless it is 0.  Kept small: a pass holds hundreds of
  // thousands, written to the lists of rows far apart.
  struct Held {
    int32_t first = 0, last = 0;
    double f = 0.0;
  };
  static_assert(sizeof(Held) == 16);
  std::vector<Entry> rows;
  // For a row with a long part before its run whose columns lie close
  // together (a level of a crossed model's smaller term once the larger
  // one is eliminated: hundreds of columns spread over a span a few times
  // that), the node of each of those columns less the leading cell's, by
  // column less the leading cell's, -1 where the row has no such column:
  // one look-up in place of a search per column.  Each row's own vector,
  // written by whoever fills in the row's entry; the storage is kept from
  // pass to pass.
  std::vector<std::vector<int32_t>> maps;
  int32_t nthreads = 1;
  // Scratch of the single-row update: the pivot row's nonzero values,
  // columns ascending, their nodes, and where each target's run starts.
  std::vector<int32_t> cols;
  std::vector<double> vals;
  std::vector<int64_t> nodes;
  std::vector<int64_t> split;
  // Held updates of each row, in pivot order (kept together, so that a row
  // takes its updates from one array rather than from all over the store),
  // the source values they read, and the rows that have some.
  std::vector<std::vector<Held>> held;
  kv::LargeVector<int32_t> hcols;
  kv::LargeVector<double> hvals;
  std::vector<int32_t> listed;
  int64_t held_work = 0;  // additions held

  RowDirectory(int32_t neq, int32_t threads)
      : rows(static_cast<size_t>(neq) + 1),
        maps(static_cast<size_t>(neq) + 1),
        nthreads(threads),
        held(static_cast<size_t>(neq) + 1) {}

  // Made new for a pass of neq rows, keeping the storage of the lists: a
  // pass holds a few hundred thousand updates, whose lists would otherwise
  // take their memory from the system page by page at every call.
  void renew(int32_t neq, int32_t threads);

  // Room in the source values' store for a full load before the first
  // update is held: grown by doubling, the store would be written twice
  // over in memory never touched before.
  void hold_room();
};

// The directory of the calling thread's passes, renewed for each.  Its
// storage is kept between passes of up to kKeptDirectoryRows rows; a larger
// pass gives it back at its end (release_kept_directory), as its entries
// alone would hold megabytes through the stages after the factorisation.
inline constexpr int32_t kKeptDirectoryRows = 1 << 17;
RowDirectory& kept_directory(int32_t neq, int32_t threads);
void release_kept_directory();

// Pivots at least this many positions above a row hold back their updates
// of its run when the run has at least kHoldRun columns, up to a bound on
// the source values and additions held.  Shorter rows stay in cache between
// the pivots that reach them; longer ones do not once there are many of
// them, as in the block of a crossed model's smaller random term, which
// every level of the larger term reaches.
inline constexpr int32_t kHoldGap = 256;
inline constexpr int32_t kHoldRun = 128;
inline constexpr int64_t kHoldPivot = 256;
inline constexpr int64_t kHeldSource = int64_t{1} << 18;
inline constexpr int64_t kHeldWork = int64_t{1} << 26;

// A row's columns before its run are mapped (RowDirectory::maps) when there
// are at least kMapBefore of them spread over at most kMapSpread times as
// many columns: the map then takes at most kMapSpread times the row's own
// column numbers' room.
inline constexpr int64_t kMapBefore = 32;
inline constexpr int64_t kMapSpread = 4;

// Holds back f * hvals(k) into row r's run at columns hcols(k), k = first ..
// last-1 (indices into the store's source values).  The row's held updates
// are applied, in the order they were held, before anything else reads or
// writes the row: the copy of pivot row u and the chain test (rows u and
// u-1), the two-pivot step (the rows it updates), a block or a Lagrangian
// swap (all rows), and when the store is full or the sparse phase ends.
inline void hold_update(RowDirectory& d, int32_t r, int64_t first, int64_t last, double f,
                        double g = 0.0, int64_t delta = 0) {
  RowDirectory::Entry& e = d.rows[static_cast<size_t>(r)];
  // Store indices stay below kHeldSource plus one row's values (twice
  // that for the two-pivot step): far below 2^31.
  assert(last <= INT32_MAX && delta <= INT32_MAX);
  std::vector<RowDirectory::Held>& list = d.held[static_cast<size_t>(r)];
  if (delta == 0) {
    list.push_back({static_cast<int32_t>(first), static_cast<int32_t>(last), f});
  } else {
    list.push_back({static_cast<int32_t>(first), -static_cast<int32_t>(last), f});
    list.push_back({static_cast<int32_t>(delta), 0, g});
  }
  e.held = true;
  if (!e.listed) {
    e.listed = true;
    d.listed.push_back(r);
  }
  d.held_work += last - first;
}

// Applies the held updates of row r (one row: callers on distinct rows may
// run concurrently).
void apply_held_row(const SparseRows& s, int32_t r);

// Applies every held update and empties the store.
void apply_held(const SparseRows& s);

// Applies the held updates when the sparse phase ends, however it ends.
struct HeldAtExit {
  const SparseRows& s;
  ~HeldAtExit() { apply_held(s); }
};

// Row r's directory entry, filled in on first use.  Columns ascend strictly,
// so column minus node never falls along a row; the run is where it equals
// the diagonal's, found by bisection.
inline const RowDirectory::Entry& row_entry(const SparseRows& s, int32_t r) {
  RowDirectory::Entry& e = s.dir->rows[static_cast<size_t>(r)];
  if (e.known) return e;
  const int64_t lead = s.lead(r), end = s.last(r);
  const int32_t c0 = s.pairs(1, lead);
  e.emptied = c0 == 0;
  e.rhs = c0 == 1;
  e.from = INT_MAX;
  if (end >= lead) {
    const int64_t shift = int64_t{s.pairs(1, end)} - end;
    int64_t lo = lead - 1, hi = end;  // hi in the run, lo before it
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (int64_t{s.pairs(1, mid)} - mid == shift)
        hi = mid;
      else
        lo = mid;
    }
    e.base = -shift;
    e.from = s.pairs(1, hi);
    e.long_run = end - hi + 1 >= kHoldRun;
    const int64_t before = hi - lead;
    const int64_t span = int64_t{e.from} - c0;
    e.mapped = !e.emptied && before >= kMapBefore && span <= kMapSpread * before;
    if (e.mapped) {
      e.map_first = c0;
      std::vector<int32_t>& m = s.dir->maps[static_cast<size_t>(r)];
      m.assign(static_cast<size_t>(span), -1);
      for (int64_t n = lead; n < hi; ++n)
        m[static_cast<size_t>(s.pairs(1, n) - c0)] = static_cast<int32_t>(n - lead);
    }
  }
  e.known = 1;
  return e;
}

// The node of column c in row r (entry e) before its run, or 0 when the
// row lacks it.  The columns asked for ascend; `node` is where the forward
// walk of an unmapped row goes on from (the row's leading cell at first).
inline int64_t node_before_run(const SparseRows& s, const RowDirectory::Entry& e, int32_t r,
                               int64_t& node, int64_t end, int32_t c) {
  if (e.mapped) {
    if (c < e.map_first) return 0;
    const int32_t at = s.dir->maps[static_cast<size_t>(r)][static_cast<size_t>(c - e.map_first)];
    return at >= 0 ? s.lead(r) + at : 0;
  }
  node = seek_column(s.pairs, node, end, c);
  if (node <= end && s.pairs(1, node) == c) return node++;
  return 0;
}

// The part of add_into_row before r's run (entry e, not emptied): from
// source index k on, the columns below e.from.  Returns the number of them
// r lacks; k is left at the first source index in the run (n if none).
inline int64_t add_before_run(const SparseRows& s, const RowDirectory::Entry& e, int32_t r,
                              const int32_t* col, const double* val, int64_t n, double f,
                              int64_t& k) {
  if (!e.rhs)
    while (k < n && col[k] == 1) ++k;
  if (k >= n || col[k] >= e.from) return 0;
  int64_t misses = 0;
  int64_t node = s.lead(r);
  const int64_t end = s.last(r);
  for (; k < n && col[k] < e.from; ++k) {
    const int64_t at = node_before_run(s, e, r, node, end, col[k]);
    if (at != 0) {
      s.values(at) += f * val[k];
    } else {
      ++misses;
    }
  }
  return misses;
}

// Whether the run kernels below take four columns at a time (AVX2).
extern const bool kWideRunKernels;
// The run kernels four columns at a time, the run's column c at vb[c]
// (rowkernels.cpp): each element gets the same multiplies and adds as from
// the plain loops below, four distinct columns side by side.
void add_into_run_wide(double* vb, const int32_t* col, const double* val, int64_t first,
                       int64_t n, double f);
void subtract_pair_run_wide(double* vb, const int32_t* col, const double* a, int64_t first,
                            int64_t n, double f, double g, int64_t delta);

// The part in the run: f * val[k] into column col[k], k = first .. n-1.
inline void add_into_run(kv::RealView values, int64_t base, const int32_t* col, const double* val,
                         int64_t first, int64_t n, double f) {
  if (kWideRunKernels) {
    add_into_run_wide(values.data() - 1 + base, col, val, first, n, f);
    return;
  }
  for (int64_t k = first; k < n; ++k) values(base + col[k]) += f * val[k];
}

// The two-pivot step's part in the run: a[k] * f + a[k + delta] * g
// subtracted from column col[k] unless it is 0, k = first .. n-1.
inline void subtract_pair_run(kv::RealView values, int64_t base, const int32_t* col,
                              const double* a, int64_t first, int64_t n, double f, double g,
                              int64_t delta) {
  if (kWideRunKernels) {
    subtract_pair_run_wide(values.data() - 1 + base, col, a, first, n, f, g, delta);
    return;
  }
  for (int64_t k = first; k < n; ++k) {
    const double x = a[k] * f + a[k + delta] * g;
    if (x != 0.0) values(base + col[k]) -= x;
  }
}

// The two-pivot step's part in a target's run: for k = first .. n-1,
// x = v(t0 - k) * me + v(ub - k) * mu is subtracted from the run's column
// pairs(1, t0 - k) (at node base + column) unless it is 0.  The columns
// ascend strictly with k; where they are consecutive (the rows of a dense
// tail) they go four at a time where the processor has AVX2, each element
// with the same multiplies, add and subtract.
void subtract_pair_into_run(kv::RealView values, int64_t base, kv::PairView pairs, int64_t t0,
                            int64_t ub, int64_t first, int64_t n, double me, double mu);

// The part of subtract_into_row (below) before r's run (entry e, not
// emptied), from index k on; k is left at the first index in the run.
template <class ColAt, class ValAt>
int64_t subtract_before_run(const SparseRows& s, const RowDirectory::Entry& e, int32_t r,
                            int64_t n, ColAt col_at, ValAt val_at, int64_t& k) {
  int64_t misses = 0;
  int64_t node = s.lead(r);
  const int64_t end = s.last(r);
  for (; k < n; ++k) {
    const int32_t c = col_at(k);
    if (c >= e.from) break;
    if (c == 1 && !e.rhs) continue;
    const double v = val_at(k);
    if (v == 0.0) continue;
    const int64_t at = node_before_run(s, e, r, node, end, c);
    if (at != 0) {
      s.values(at) -= v;
    } else {
      ++misses;
    }
  }
  return misses;
}

// What zkvllrssll does for a source held as arrays: adds f * val[k] to
// element (r, col[k]) of structure row r, k = 0 .. n-1, the columns
// ascending and no value 0; column 1 is passed over when r has no
// right-hand side, and an emptied row is never changed.  The columns before
// r's final run are found by the forward walk, those in the run directly.
// Returns the number of columns r lacks.  Each element of r gets the same
// single addition as from the walk.
inline int64_t add_into_row(const SparseRows& s, int32_t r, const int32_t* col, const double* val,
                            int64_t n, double f) {
  const RowDirectory::Entry& e = row_entry(s, r);
  if (e.emptied) return 0;
  int64_t k = 0;
  const int64_t misses = add_before_run(s, e, r, col, val, n, f, k);
  add_into_run(s.values, e.base, col, val, k, n, f);
  return misses;
}

// Subtracts val_at(k) from element (r, col_at(k)) of row r for k = 0 .. n-1,
// the columns ascending: in the dense triangle for r <= NEQD, else in
// structure row r by a forward walk (with a directory, only up to the row's
// final run, whose columns lie where the directory says).  Returns the
// number of columns not found there (left unchanged); a contribution of
// exactly 0 is passed over.  A row whose leading cell is not column 1
// (emptied by substitution) has no right-hand side to update: column 1 is
// passed over there.  Writes row r only, so callers on distinct rows may run
// concurrently.
template <class ColAt, class ValAt>
int64_t subtract_into_row(const SparseRows& s, int32_t r, int64_t n, ColAt col_at, ValAt val_at) {
  if (r <= s.neqd) {
    for (int64_t k = 0; k < n; ++k) s.t(r, col_at(k)) -= val_at(k);
    return 0;
  }
  if (s.dir != nullptr) {
    const RowDirectory::Entry& e = row_entry(s, r);
    if (e.emptied) return 0;
    int64_t k = 0;
    const int64_t misses = subtract_before_run(s, e, r, n, col_at, val_at, k);
    double* const vb = s.values.data() - 1 + e.base;  // column c of the run at vb[c]
    for (; k < n; ++k) {
      const double v = val_at(k);
      if (v != 0.0) vb[col_at(k)] -= v;
    }
    return misses;
  }
  // A row emptied by substitution keeps its one-sided couplings as they
  // were assembled: no elimination changes it.
  const int32_t lead_col = s.pairs(1, s.lead(r));
  if (lead_col == 0) return 0;
  // A zero needs no place: the column of an equation emptied by
  // substitution holds zeros only, and fill passes around it.  Every
  // column goes by the walk (a row without a final run).
  RowDirectory::Entry whole;
  whole.from = INT_MAX;
  whole.rhs = lead_col == 1;
  int64_t k = 0;
  return subtract_before_run(s, whole, r, n, col_at, val_at, k);
}

// Copies structure row u (leading cell up to its diagonal) to the factor
// area from node t downward and returns its diagonal.
//  in/out: t          factor cursor; on return the node below the copy
//  out:    factrow(u) = t on entry
//  out:    status     665 when the copy would reach the row (nothing copied)
// A row that is its leading cell alone becomes one node of column 1 (value
// as it was) and 0 is returned.
double zkvxilbll(const SparseRows& s, int64_t& t, int32_t u, bool verbose, int32_t& status,
                 int32_t unit);

// The two-pivot step: pivot u = e + 1 is accepted and its factor copy lies
// at factrow(u) .. t + 1 (diagonal at t + 1), no update of u applied yet.
// Forms row e updated by u below t and tests its pivot against thr_e.
//  pass:  returns d; e's factor copy runs from factrow(e) down to the new
//         t + 1 (d there); the update of both pivots is in every row left,
//         T(1,1) included.
//  fail:  returns 0; t as on entry; only the update of u is applied; the
//         element (u, e) of u's copy is set to 0, as e is left singular.
//  status (in/out): 666 on overlap (nothing written); 1000 + count of
//  target columns missing from the structure (reported as an Error).
// The updates run as parallel loops over the target rows with at most
// nthreads threads.
// With `wait` (a run of pivots whose updates are applied later, in order):
// on a pass, T(1,1)'s fall and the rank-2 update are not applied but kept
// in `wait` (e''s columns and values and u's aligned values appended to
// `store`); on a fail nothing beyond the pivot test is done and wait->failed
// is set: the caller applies the waiting updates, then
// zkvxilall_second_fails.
struct Rank2Store {
  std::vector<int32_t> col;
  std::vector<double> ve, vu;
};
struct Rank2Wait {
  Rank2Store* store = nullptr;
  int64_t off = 0, n = 0;  // store indices off .. off + n: k = 0 .. n
  double d = 0.0, du = 0.0, fall11 = 0.0;
  int32_t e = 0;
  bool failed = false;
};
double zkvxilall(const SparseRows& s, int64_t& t, int32_t e, double thr_e, int32_t nthreads,
                 bool verbose, int32_t& status, int32_t unit, Rank2Wait* wait = nullptr);

// Steps 10 and 11 of the two-pivot step (the second pivot fails), for the
// caller of zkvxilall with `wait`; t is left at factrow(e).  Returns 0.
double zkvxilall_second_fails(const SparseRows& s, int64_t& t, int32_t e, int32_t nthreads,
                              int32_t& status);

// A kept rank-2 update, target i (1 .. w.n) alone, with exactly the
// operations of the step's own loop when nothing is held for the row:
// the row's held updates first, then the subtraction.  Returns the count
// of columns the row lacks.
int64_t rank2_row(const SparseRows& s, const Rank2Wait& w, int64_t i);
// Reports a kept update's missing columns as the step itself does.
void rank2_missing(int64_t misses, int32_t e, int32_t& status);

// Threads for a loop over n target rows whose i-th row takes about i
// updates: one until the loop holds enough work to pay for opening a
// parallel region (most pivots do not), then at most nthreads, one per
// share of that work.  Each row is written by one thread, so the result does
// not depend on the count.
// The sparse pass uses threads only when its update work (the sum over its
// rows of n^2/2, n the row's length) reaches this: about 50-70 ms on one
// thread.  The animal model with 50,000 animals has 6.4e7, the crossed
// model (whose blocks gain from threads) 1.4e8, the animal model with
// 100,000 animals 5.6e8.  Tests of the threaded pass on small systems set
// it to 0.
inline double least_threaded_pass_work = 1e8;
// Inside such a pass, a run of independent single-row pivots goes to
// threads when its update work (a target row's share: its length from the
// pivot row's start, plus 16 for the search of a structure row) reaches
// this; smaller runs go one pivot at a time.  One pivot at a time, a long
// pivot row's update is shared among threads by itself, and its parts in
// long rows far below are held back and applied row by row in large
// batches, by threads; that saves a wait for the threads per run (a few
// hundred microseconds on a busy machine) over the thousands of runs of
// little work.  But the animal model with 200,000 animals has a few runs
// of two or three long pivot rows near the top of the factor with 4e6 to
// 1.2e7 each, which take 15-20 ms one pivot at a time and 2-6 ms as a run
// on four threads (about a sixth of its factorisation there).  The
// crossed model's runs of every level of its larger term have 1.2e8 and go
// more than twice as fast on four threads.  Tests of the threaded runs on
// small systems set it to 0.
inline double least_threaded_run_work = double(1 << 22);
// A run of many short pivot rows goes to threads whatever its update work:
// one at a time, each pivot costs its set-up and the searches of its few
// target rows (about 0.6 microseconds on the animal model's leaves, far
// more than the work estimate counts), and these are shared out with the
// updates.  The leaves of the animal model with 200,000 animals come in
// runs of up to 35,000 pivots (work 1.6e6); those of 2,048 pivots or more
// go 1.4 to 3 times as fast on four threads, by how busy the machine is;
// below about a thousand pivots waking the threads costs as much as it
// saves.
inline int64_t least_threaded_run_pivots = 2048;

inline constexpr int64_t kUpdatesPerThread = 1 << 16;
inline int32_t loop_threads(int32_t nthreads, int64_t n) {
  const int64_t p = n * (n + 1) / 2 / kUpdatesPerThread;
  if (p < 2 || nthreads < 2) return 1;
  return static_cast<int32_t>(p < nthreads ? p : nthreads);
}
