// Small dense kernels on symmetric matrices, shared by the structure models,
// the denominator-degrees-of-freedom code, the absorption and the
// predictions.
//
// A symmetric matrix of order n is its packed lower triangle, row by row:
// element (i, j), j <= i, at position i(i-1)/2 + j.  A full square matrix is
// n*n values by columns: element (i, j) at i + (j-1)n.  Every kernel does
// nothing when n < 1; none allocates or reports anything.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// tr(A B) of two packed symmetric matrices.
double zkvvtr(kv::RealView a, kv::RealView b, int32_t n);

// P := X Y (P full, written whole; X and Y packed).  Elements of X below
// 1e-12 (single precision) in magnitude count as zero.
void zkvvab(kv::RealView p, kv::RealView x, kv::RealView y, int32_t n);

// C := A B A (packed); wk (n*n, full) holds A B on return.  Elements of A
// below 1e-12 in magnitude count as zero in both products.
void zkvvaa(kv::RealView c, kv::RealView a, kv::RealView b, kv::RealView wk, int32_t n);

// P := P + s (R S + S R') on the packed P; S packed, R full.
void zkvvas(kv::RealView p, double s, kv::RealView sm, kv::RealView r, int32_t n);

// dest := src; the value 1, so that a caller can set a variable inside a test.
int32_t zkvflt(int32_t& dest, int32_t src);
