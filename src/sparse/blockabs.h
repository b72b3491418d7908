// Block absorption of a chain of sparse rows: row u and the rows u-1, u-2,
// ... whose columns follow one another directly below u's diagonal are
// factorised together in a dense work matrix (left-looking, one row at a
// time), written to the factor area, and their joint update is applied to
// every remaining row with matrix-vector and matrix-matrix products.
//
// Called by the sparse phase of zkvxxail when pivot u is accepted (its
// factor copy made, log|d_u| counted, 1/d_u in the pivot vector, no update
// applied) and rows u-1 and u-2 chain below it.  Leaves positions r_low ..
// u-1 eliminated with their factor copies, and the update of rows r_low .. u
// in every row left, the dense triangle included.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "sparse/rowkernels.h"

// Most rows in one block; W keeps this stride per pattern position.
inline constexpr int32_t kBlockRows = 96;
// Targets per matrix-matrix panel: the targets are split at multiples of
// kPanel (the first n_T mod kPanel go one at a time), and the panels are
// taken several of these at once.
inline constexpr int32_t kPanel = 20;

// Scratch of the block kernel, lent by the caller.  The kernel works in w;
// the panel products take scratch of their own (wider than the views
// below, which the caller still reserves, so that the room it asks for
// stays what it was).
struct BlockScratch {
  kv::RealView w;       // kBlockRows values per pattern position (at most u positions)
  kv::RealView panel;   // kBlockRows x kPanel
  kv::RealView result;  // kPanel columns of max(u, targets) values
};

// Values the caller reserves for the scratch of a block with pivot u.
inline int64_t block_scratch_need(int32_t u) { return 120 * int64_t{u} + 2000; }
// The scratch laid out in need = block_scratch_need(u) values from `base`.
BlockScratch block_scratch(kv::RealView base, int32_t u);

//  in:     s            the sparse rows, dense triangle and factor-row table
//  work:   sc, pattern  (pattern: at least u integers)
//  in/out: t            factor cursor
//  in/out: e            u - 1 on entry, r_low on return
//  in:     u            the accepted pivot
//  in/out: pivots       thresholds in, 1/d for the rows eliminated here
//  in/out: logdet       grows by log|d| of the rows eliminated here
//  in:     nthreads     most threads for the update (the result is the same
//                       for any count)
// Returns the number of target columns missing from the structure (the
// update of those elements is lost; the caller makes it a fault).
int64_t zkvxilaaall2(const SparseRows& s, const BlockScratch& sc, kv::IntView pattern,
                     int64_t& t, int32_t& e, int32_t u, kv::RealView pivots, double& logdet,
                     bool verbose, int32_t unit, int32_t nthreads = 1);
