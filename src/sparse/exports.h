// Exports of the coefficient matrix in the first iteration, for use outside
// the analysis: the matrix as assembled with its right-hand sides (binary
// CMAT and CXY, or the text pair CMAT.RCV and RHS.TXT), the same equations
// in elimination order before elimination (CPMAT and CPXY), the order itself
// (CaEqnOrder) and the absorbed matrix (CaMAT).
//
// Called by the absorption driver at its three stages; none of them changes
// the equations.  Equation e is written as e - 1 and column c as c - 1 (the
// response is left out of the numbering).  Binary files are records framed
// by their byte counts (int: 32-bit, real: 64-bit).  Each file is written
// under a temporary name and renamed when complete; a file that cannot be
// opened or written gives an Error naming it and is left out, and the
// iteration goes on.  The writers keep their cells and right-hand sides in
// buffers of their own.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "sparse/zkvxxail.h"

// Text-form file names.
inline constexpr const char* kCmatText = "CMAT.RCV";
inline constexpr const char* kRhsText = "RHS.TXT";

// The assembled matrix: dense triangle and linked rows (heads at nodes
// 1..NEQ-NEQD, values and pairs by node).  mode 0 writes nothing, above 0
// the binary pair, below 0 the text pair.  lx: nodes in use.  Returns 0.
int32_t cwrite(kv::RealView dense, kv::RealView values, kv::PairView pairs, int32_t neqd, int32_t neq,
               int64_t lx, int32_t unit, int32_t mode);
// The structure rows of the absorption's equations in elimination order (row
// p: nodes offset + a.rowstart(p-1) .. offset + a.rowstart(p) - 1, the
// leading cell its right-hand side), from the area and sizes of `a` (dense,
// values, pairs, neqd, neq, lx) and its progress stream a.unit; positions at
// the end of the order whose rows hold no coefficient are left out.  mode as
// for cwrite, above 0 only.  Returns 0.
int32_t cpwrite(const XxaiArgs& a, int64_t offset, int32_t mode);
// The equations at positions 2..NEQ (second fields of the order pairs).
// Returns 0.
int32_t ceowrite(kv::PairView order, int32_t neq);
// The absorbed dense triangle and the factor rows (row p: nodes factrow(p-1)
// + 1 .. factrow(p), the lowest its pivot, the top its right-hand side).
// Each cell's column is the first field of its node: the factor rows are
// copied downward from the structure rows, so a node's second field (the
// structure kept for the next call) belongs to another cell.
// factrow(NEQD) holds the final factor cursor.  Returns 0.
int32_t cawrite(kv::RealView dense, kv::RealView values, kv::PairView pairs, int32_t neqd, int32_t neq,
                kv::Int64View factrow, int32_t unit);
