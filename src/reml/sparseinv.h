// The sparse inverse Ci of the coefficient matrix: the elements of C^-1 on
// the pattern of the factor (every stored factor position and the whole
// dense block), formed over the factor in place by the backward recursion
// from position 2 up:
//   Ci(i, j) = -sum_k l(i, k) Ci(k, j),  Ci(i, i) = D(i) - sum_j l(i, j) Ci(i, j),
// l(i, k) = c(i, k) D(i), over the columns k of row i other than i and 1.
//
// Before: zkvxxail (D = 1/pivot by position, 0 without a pivot) and,
// unless it failed, the AI phase of zkvwva.  After: the dense block holds
// Ci by equation (column 1 zero), the sparse rows Ci by equation (read with
// zkvxij from PTR(e); column-1 entries zero), D the diagonal of Ci by
// equation; the factor is gone.
#pragma once

#include <cstdint>

#include "reml/aiabsorb.h"

// Reals the sparse-inverse work area (WvaArgs::siwork) must hold.
int64_t sparse_inverse_words(int32_t neq, int32_t neqd, int32_t slices);

// The phase.  Returns 0, or 1 with a.ifault = fault::kWvaInverse (a structure
// column missing in a node's gathered rows, a node row whose columns do not
// match its node, or a failed reordering) after an Error.
int32_t sparse_inverse(WvaArgs& a);

// The dense block of Ci alone, in equation order, as sparse_inverse leaves
// it (the same sums), for a caller that needs no sparse rows: the dense
// block holds Ci of the dense equations (column 1 zero) and D(2..NEQD) its
// diagonal by position; the sparse factor rows are left as they are.
// Reads dense, values, pairs, ptr, d, order, nswap, neqd, neq, slices,
// siwork, w (NEQD reals at least), detail and unit.
void dense_inverse(WvaArgs& a);
