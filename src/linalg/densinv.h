// Dense symmetric inversion kernels on packed lower triangles.
//
// Every matrix here is a symmetric matrix held as its lower triangle row by
// row: element (i, j), j <= i, at position i(i-1)/2 + j, counted from 1 (and
// from an offset where a kernel takes one).  The kernels are pure: all they
// read and write is in their arguments.  Singularity and indefiniteness are
// reported through counts and lists, never by stopping the run.
//
// Positions and offsets are 64-bit throughout: i(i-1)/2 passes 2^31 at
// i = 65537, so a 32-bit position would wrap for the order-2n matrices of
// zkvsmisg from n = 32769 and for any triangle of order 46341 or more.
//
// Where each kernel lives: densinv.cpp (zkvsmi, zkvsmp), densinv_blocked.cpp
// (zkvsmige), densinv_unblocked.cpp (zkvsmige1), densinv_bordered.cpp
// (zkvsmisg) and densinv_lapack.cpp (smilm).
#pragma once

#include <cstdint>

#include "foundation/packed.h"
#include "foundation/views.h"

// Inverse of a positive-definite matrix by its Cholesky factor (LAPACK).
//  in/out  packed: n(n+1)/2 values; the inverse on a full successful return
//  work    n*n values, column-major; may be the packed matrix's own storage
//          (then that storage must hold n*n values)
//  in      n, logdet_only (return after the log-determinant)
//  out     logdet (ln det), status (0, else the failing LAPACK info); when
//          the factorisation fails at row k (status k), work(k, k) holds the
//          pivot met there (the diagonal left once rows 1..k-1 are taken out)
void smilm(kv::RealView packed, kv::RealView work, int32_t n, double& logdet, bool logdet_only,
           int32_t& status);

// Exchanges rows and columns i and j of the packed symmetric matrix of order
// n held from position ia+1 of a.
void zkvsmp(kv::RealView a, int64_t ia, int32_t i, int32_t j, int32_t n);

// Packed symmetric inverse with pivoting (L D L' by rows, row exchanges for
// negligible pivots, singular rows left out).
//  in/out  a: the matrix from ia+1, the work area from iw+1 (2n-1 values
//          while factorising; s*rank values for the singular rows' coefficients)
//  out     logdet (ln|det| of the nonsingular part), order (pivot order, n),
//          entrypos (n: singular rows first, then the kept rows in pivot order)
//  in/out  mode: -98 factors, -99 inverse factors, -100 inverse in the given
//          order, other: inverse of the kept rows in ascending order;
//          on return the number of singular rows
//  in/out  n: order on entry; the rank on return (the order again for -100)
//  out     nneg: negative pivots, or -1 minus that when rows were exchanged
void zkvsmi(kv::RealView a, int64_t ia, int64_t iw, double& logdet, kv::IntView order,
            kv::IntView entrypos, int32_t& mode, int32_t& n, int32_t& nneg);

// Generalised inverse in place without row exchanges (U D U' from the last
// row), zero rows and columns for singular rows.
//  in/out  a: the matrix from ia+1; the work area from iw+1 (2n-1 values)
//  out     logdet, events (+K singular row, -K negative pivot, in the order
//          found; room for n), nsing, nneg
void zkvsmige1(kv::RealView a, int64_t ia, int64_t iw, double& logdet, kv::IntView events,
               int32_t& nsing, int32_t n, int32_t& nneg);

// Generalised inverse of a packed symmetric matrix in place, with 2x2 and 4x4
// pivot blocks from row 10 up.
//  in/out  a: the matrix from o+1; the work area from c+1 (2n values when
//          n < 10, 5n-16 when n >= 10), tolerances left in c+1..c+n
//  out     logdet; codes (n): pivot codes, or the list of singular (+i) and
//          negative (-i) rows at its head; nsing; nneg
//  in      n >= 1; unit: 19 writes a line per singular or negative pivot
void zkvsmige(kv::RealView a, int64_t o, int64_t c, double& logdet, kv::IntView codes,
              int32_t& nsing, int32_t n, int32_t& nneg, int32_t unit);

// Inverse of a possibly singular relationship matrix, augmented by
// Lagrangian rows for absent rows (diagonal kv::kMissing) and singularities.
//  in/out  a: n(2n+1) values; G in the first n(n+1)/2, the result of order M
//          on return
//  in/out  n: the order of G on entry, M on return
//  work    pos (2n): first columns and the G row behind each augmented row;
//          entries n+1..M name the row behind each Lagrangian row on return
//  out     logdet, nneg (negative pivots of G)
//  in      trace (19: trace lines on stream 19), z (number of absent rows),
//          tol (a pivot p is negligible when -tol < p <= tol)
//  out     count: z, when nothing was added and no pivot was negative;
//          nsing_out, nneg_out: M-n and nneg, when the notice is written
void zkvsmisg(kv::RealView a, int32_t& n, kv::IntView pos, double& logdet, int32_t& nneg,
              int32_t trace, int32_t& count, int32_t z, double tol, int32_t& nsing_out,
              int32_t& nneg_out);
