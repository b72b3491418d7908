// Log-determinant of a large sparse symmetric matrix (an inverse relationship
// matrix) with its counts of negative and singular pivots.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// The matrix, of order n, is its lower triangle by rows: ptr(i) (i = 1..n)
// entries are stored before row i (ptr(1) = 0); entry e has its column in
// col(e) and its value in values(e); a row's columns ascend and end with its
// diagonal.
//
// Three ways: a dense factorisation when the matrix is dense and the work
// area holds it, an approximation from the average (co)variances when it is
// dense but the work area is too small, and a sparse L D L' elimination on
// row lists in the order of increasing row degree otherwise (its nearly
// full tail on a dense block, with the same operations in the same order
// on every entry, so the results are those of the lists).  The sparse
// form keeps its node pool inside the work area (one real of work and two
// integers of pairs per node); when fill-in would outgrow it, the
// approximation is used instead, with its Warnings.
//
//  in/out  n: the order (the dense form leaves its rank there)
//  in      values, ptr, col: the matrix
//  work    work: reals (its extent is the work length); count, order: n
//          integers each; pairs: two integers per node (at least 3n for the
//          dense form)
//  out     logdet, nsing (singular pivots), nneg (negative pivots)
//  in      stream: 19 writes diagnostic lines there
// Returns 0, or 1 when a row of the matrix is not in ascending column order
// ending with its diagonal (the row is listed on the screen; the results are
// then not to be used).
int32_t zkvld7(int32_t& n, kv::RealView values, kv::IntView ptr, kv::IntView col,
               kv::RealView work, kv::IntView count, kv::IntView order, kv::IntView pairs,
               double& logdet, int32_t& nsing, int32_t& nneg, int32_t stream);

namespace zkvld7_detail {
// Fewest rows left for which the sparse form moves to its dense block
// (default 64).  Tests set it above the order to run on the row lists alone
// and compare.
extern int32_t dense_min;
}  // namespace zkvld7_detail
