// Supernode block factorisation of the dense trailing block.
//
// The dense rows 1..K are a packed lower triangle T (row i at positions
// i(i-1)/2 + 1 .. i(i+1)/2), factorised as L D L' from the last row up.  The
// caller has accepted the pivot d_K of row K (log|d_K| counted, 1/d_K
// formed) but not applied row K's update.  dsminodeabs eliminates rows K-1,
// K-2, ... of a block of up to N rows left-looking (one matrix-vector
// product per row), stopping at the first row whose pivot is below its
// threshold or whose group code is negative, and then applies the update of
// every eliminated block row, row K included, to rows 1..r with
// matrix-matrix products.
//
// On return rows 1..r hold their Schur complement; an eliminated row i holds
// d_i on its diagonal and its reduced entries (not divided by d_i) to its
// left, and V(i) = 1/d_i.  Positions in T are 64-bit: (K-1)K/2 passes 2^31
// from K = 65537.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// panel    work: K x N, column-major, leading dimension K (column c holds
//          block row K-N+c after its own update)
// scratch  work: K x nb (nb 10 for K <= 10000, 20 for K <= 25000, else N)
// n        block width N (1 <= N <= K);  k  active rows K
// r        out: rows that remain active; rows r+1..K are eliminated
// t        in/out: the dense triangle, at least K(K+1)/2 values
// v        in/out: thresholds, 1/pivot for the rows eliminated here
// recs     in: equation records; recs(1, i) is row i's group code
// j0       in: position of T(K-1, K-1), (K-1)K/2
// nneg     in/out: negative pivots accepted
// invdk    in: 1/d_K
// logdet   in/out: grows by log|d_i| of the rows eliminated here (not row K)
void dsminodeabs(kv::RealView panel, kv::RealView scratch, int32_t n, int32_t k, int32_t& r,
                 kv::RealView t, kv::RealView v, kv::PairView recs, int64_t j0, int32_t& nneg,
                 double invdk, double& logdet);

// The two steps of dsminodeabs.
//
// Block factorisation: fills the panel and u (N values, u(c) = 1/d of the
// block row in panel column c), eliminates block rows until one fails; c0
// is the first panel column of an eliminated row, r the rows left.  w is
// scratch of N values.
void dsminode_factor(kv::RealView panel, int32_t n, int32_t k, kv::RealView t, kv::RealView v,
                     kv::PairView recs, int64_t j0, int32_t& nneg, double invdk, double& logdet,
                     kv::RealView u, kv::RealView w, int32_t& c0, int32_t& r);

// Update of rows 1..r by panel columns c0..N: T(i,h) -= sum_c E(h,c) E(i,c)
// u(c).  wbuf holds at least N x max(2, nb) values.
void dsminode_update(kv::RealView panel, kv::RealView scratch, int32_t n, int32_t k, int32_t r,
                     int32_t c0, kv::RealView t, kv::RealView u, kv::RealView wbuf);

// Panel height of the update for K active rows.
int32_t dsminode_height(int32_t k, int32_t n);
