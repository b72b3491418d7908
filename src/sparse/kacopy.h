// The KA copy: a dense packed copy of the coefficient matrix taken after the
// residual cross-products of every section and before the G-inverse of the
// random terms is added, so that it holds the data part of the equations
// alone.  The derivative matrices of the fixed-effect equations (ddfderiv.h)
// replay the elimination of the complete equations on it.
//
// KA is a packed lower triangle by rows of order N >= NEQ:
//   rows 1 .. NEQD        the dense triangle of the equation area
//   rows NEQD+1 .. NEQ    the assembled sparse rows by equation number,
//                         column 1 (the right-hand side) left 0
//   rows NEQ+1 .. N       one row per residual unit, written by the
//                         cross-product assembly (zkvxxs, augmented rows):
//                         the unit's R^-1-weighted design row, and its R^-1
//                         elements in the columns of the units
// Before: the residual sections assembled into the equation area (and into
// the record rows of KA).  After: rows 1..NEQ filled; nothing else changed.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// Rows 1..NEQ of ka from the equation area.
//  in   d: the area's value vector (dense triangle, then the node values, node n
//       at ldense + n); pairs: node pairs (column, next); neqd, neq, ldense =
//       NEQD(NEQD+1)/2, n the order of ka (at least neq)
//  out  ka rows 1..NEQ (the record rows are left as they are)
//  in   unit: the debug log (19) also gets the sign pattern (zkvkap)
void zkvkac(kv::RealView d, kv::PairView pairs, kv::RealView ka, int32_t neqd, int32_t neq,
            int64_t ldense, int32_t n, int32_t unit);

// For n <= 500: the sign pattern of each row of ka ('+', '-', '.') and its
// diagonal, one line per row, on `unit`.  Changes nothing.
void zkvkap(kv::RealView ka, int32_t n, int32_t unit);

// p(r, c) = sum over k of a(r, k) b(c, k) for 2 <= c <= r <= n, a and b
// n x m by columns (element (r, k) at r + (k-1) n), p packed of order n.
// Row and column 1 of p are not touched; n < 2 does nothing; m = 0 writes
// zeros.  Only the lower triangle of a b' is formed: callers pass products
// that are symmetric.
void zkvkaxp(kv::RealView p, kv::RealView a, kv::RealView b, int32_t n, int32_t m);
