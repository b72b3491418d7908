// Dense inversion of a symmetric matrix held as a packed lower triangle (a
// relationship matrix read from a file), in place: log-determinant, counts
// of null, singular and negative pivots, and a generalised inverse in which
// every singular row and column is zero.
//
// The factorisation runs from row n up by rank-1 updates (sequential, or a
// parallel loop) or the 80-row supernode kernel for dense rows; the inverse
// is formed from row 1 down, one row at a time or 40 rows at a time by the
// block backward pass.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// t         in: the matrix, n(n+1)/2 values; out: the inverse (the factor when
//           factor_only > 0)
// logdet    out: sum of log|d_i| over accepted pivots
// v         out (n): 1/d_i after the factorisation, Z(i,i) after the inverse;
//           0 for singular rows
// codes     out (n): +i singular or null row, -i negative pivot; compacted
//           (non-zero codes first, in row order) unless factor_only > 0
// x         work: at least 160 n values
// nnull, nsing, nneg   out: null rows (zero diagonal, nothing else in their
//           row and column; not also counted as singular), singular rows,
//           negative pivots
// crit      in: singularity criterion code (>= 5: 10^-crit; 1..4: 1e-4;
//           else 1e-10)
void smidense(kv::RealView t, int32_t n, double& logdet, kv::RealView v, kv::IntView codes,
              kv::RealView x, int32_t& nnull, int32_t& nsing, int32_t& nneg, int32_t factor_only,
              int32_t crit);

// The pivot tolerance of a criterion code.
double smidense_tolerance(int32_t crit);
