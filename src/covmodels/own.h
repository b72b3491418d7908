// OWN components (model code 7): a variance matrix G that the user's own
// program computes, with its derivatives with respect to the component's
// parameters.
//
// Before: the OWN exchange has run the user's program for the current
// parameter values and left, in the analysis store, the npar + 1 supplied
// matrices (the matrix, then one derivative block per parameter) at field 3
// of the component's external-matrix record (kind 7000 + the component's
// number), and the two-word integer block (info word 8 diagonal / 9 packed,
// then the control value) at field 4.  A negative control value says the
// supplied matrices are G^-1 and its derivative blocks.
// After: G and G^-1 in the workspace, log|G|, and for each parameter dG/dtheta,
// G^-1 (dG/dtheta) G^-1 and tr(G^-1 dG/dtheta), all named by matrix handles (kind 9
// packed, kind 8 diagonal).  Nothing here reads or writes a file.
#pragma once

#include <cstdint>

#include "covmodels/vsfmodel.h"
#include "foundation/records.h"
#include "foundation/views.h"

// Forms one OWN component from its supplied matrices.  With K = n(n+1)/2
// (packed) or n (diagonal) and T = avail on entry, the blocks are G at
// T-K+1, G^-1 at T-2K+1, and for parameter k its first block (the matrix
// side) at T-(2k+1)K+1 and its second block (the inverse side) at
// T-(2k+2)K+1; avail is lowered by 2K + 2 np K first of all.  The packed
// forms use w(1..K) for the copy that is inverted, w(K+1..K+2n-1) as the
// inversion's work row and w(3K..3K+n^2-1) as the sandwich's work matrix.
//  in      values: (np + 1) K supplied values; info: 8 diagonal, else packed;
//          control: below 0 the supplied values are the inverse forms (in
//          the diagonal form only -2 means that); n, np
//  in      params: the component's np parameter values
//  in/out  codes: their constraint codes (a parameter whose value is exactly
//          0 is fixed, code 4, when the packed inverse is supplied)
//  in/out  w, avail
//  work    pivots: at least n reals (2n integers of the inversion's pivot
//          vectors)
//  in      sref1, sref2: scale references of the matrix and inverse sides
//  out     phandles (6 np words from the first parameter's), logdet,
//          traces (np), chandle
//  in      debug (bit 0 prints the matrices), stream
// Returns 0, or 1 when the packed matrix cannot be inverted (avail already
// lowered, the blocks written so far left in place).
int32_t zkvown(kv::RealView values, int32_t info, int32_t control, int32_t n,
               kv::RealView params, kv::IntView codes, int32_t np, kv::RealView w,
               kv::RealView pivots, int64_t sref1, int64_t sref2, int64_t& avail,
               kv::Int64View phandles, double& logdet, kv::RealView traces,
               kv::MatrixHandle chandle, int32_t debug, int32_t stream);

namespace covmodels {

// Case 7 of the structure formation: finds the component's external-matrix
// record (field 1 its working dimension, field 2 7000 + its number), checks
// the room below avail and the scratch at the bottom of W, and calls zkvown.
// kFormed, kv::kInsufficientWorkspace, or fault::kOwnFailed (no record, or a matrix that cannot be
// inverted).
int32_t form_own(VsfArgs& a, Component& comp, Blocks& blocks);

}  // namespace covmodels
