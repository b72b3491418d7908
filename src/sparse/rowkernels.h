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

#include <cstdint>

#include "foundation/packed.h"
#include "foundation/views.h"
#include "sparse/absorb_phases.h"  // startkeya
#include "sparse/zkvxxail.h"

// Status codes of the row kernels.
inline constexpr int32_t kXilbOverlap = 665;  // factor area would reach the row copied
inline constexpr int32_t kXilaOverlap = 666;  // no room for the two-pivot row
// A target row lacks a column that the structure must hold; the count of
// such columns is added to 1000, so the first gives 1001.
inline constexpr int32_t kFillMissing = 1000;

// The sparse part of the equation area as the kernels see it.
struct SparseRows {
  kv::RealView dense;     // dense triangle T: T(i,j), j <= i, at i(i-1)/2 + j
  kv::RealView values;    // node values V
  kv::PairView pairs;     // node pairs K: (column, next); only the column is used
  int64_t offset = 0;     // structure offset o
  RowStarts rp;           // row p at nodes o + rp(p-1) .. o + rp(p) - 1
  kv::Int64View factrow;  // first node (leading cell) of each factor row
  int32_t neqd = 1, neq = 0;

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

// Subtracts val_at(k) from element (r, col_at(k)) of row r for k = 0 .. n-1,
// the columns ascending: in the dense triangle for r <= NEQD, else in
// structure row r by a forward walk.  Returns the number of columns not
// found there (left unchanged); a contribution of exactly 0 is passed over.
// A row whose leading cell is not column 1 (emptied by substitution) has no
// right-hand side to update: column 1 is passed over there.  Writes row r
// only, so callers on distinct rows may run concurrently.
template <class ColAt, class ValAt>
int64_t subtract_into_row(const SparseRows& s, int32_t r, int64_t n, ColAt col_at, ValAt val_at) {
  if (r <= s.neqd) {
    for (int64_t k = 0; k < n; ++k) s.t(r, col_at(k)) -= val_at(k);
    return 0;
  }
  int64_t misses = 0;
  int64_t node = s.lead(r);
  // A row emptied by substitution keeps its one-sided couplings as they
  // were assembled: no elimination changes it.
  if (s.pairs(1, node) == 0) return 0;
  const int64_t end = s.last(r);
  const bool rhs = s.pairs(1, node) == 1;
  for (int64_t k = 0; k < n; ++k) {
    const int32_t c = col_at(k);
    if (c == 1 && !rhs) continue;
    // A zero needs no place: the column of an equation emptied by
    // substitution holds zeros only, and fill passes around it.
    const double v = val_at(k);
    if (v == 0.0) continue;
    node = seek_column(s.pairs, node, end, c);
    if (node <= end && s.pairs(1, node) == c) {
      s.values(node) -= v;
    } else {
      ++misses;
    }
  }
  return misses;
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
double zkvxilall(const SparseRows& s, int64_t& t, int32_t e, double thr_e, int32_t nthreads,
                 bool verbose, int32_t& status, int32_t unit);

// Threads for a loop over n target rows whose i-th row takes about i
// updates: one until the loop holds enough work to pay for opening a
// parallel region (most pivots do not), then at most nthreads, one per
// share of that work.  Each row is written by one thread, so the result does
// not depend on the count.
inline constexpr int64_t kUpdatesPerThread = 1 << 16;
inline int32_t loop_threads(int32_t nthreads, int64_t n) {
  const int64_t p = n * (n + 1) / 2 / kUpdatesPerThread;
  if (p < 2 || nthreads < 2) return 1;
  return static_cast<int32_t>(p < nthreads ? p : nthreads);
}
