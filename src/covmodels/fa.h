// Factor-analytic components: FA (code 10), held in correlation form
// C = L L' + Psi with unit diagonal and the component's variances applied
// as a scaling, and FACV (code 13), held in covariance form G = L L' + Psi.
// The parameters are the k loading columns (lambda_1(1..n), lambda_2(1..n),
// ...) followed by the n variances (FA) or specific variances (FACV).
//
// Blocks from the top of W, counting down: FA the standard deviations, their
// reciprocals, the loadings and variances (room R), C, C^-1; FACV the
// loadings and specific variances (room R), G, G^-1.  R is the larger of
// K = n(n+1)/2 (K + 1 for FACV) and n(k+1), so the n(k+1) values always fit
// between the matrix and the next block.  The derivative rows read them
// right after the packed matrix (positive position) or after the inverse and
// the matrix (negative position).
#pragma once

#include <cstdint>

#include "covmodels/vsfmodel.h"
#include "foundation/records.h"
#include "foundation/views.h"

namespace covmodels {

// Cases 10 and 13 of the structure formation (zkvvfa).  Statuses: 1010 an
// order below 2, starting values that fit no form (a covariance count other
// than K or a diagonal value of 0 or below, fewer parameters than the
// variances) or an FA variance below 1e-8; 1100 + s a matrix whose inversion
// leaves s rows without a pivot; 6 no room.  A component of dimension 1
// becomes an identity with its variance (kReprocess).
int32_t form_fa(VsfArgs& a, Component& comp, Blocks& blocks);

// Row r of the derivative of a loading: kinds 10000 + k (FA), 13000 + k
// (FACV) and 17500 + k (third form), k - 1 = n(f-1) + (i-1) for trait i on
// factor f.  A positive position gives dV/dlambda from the loadings stored
// after the matrix there; a negative one the row of M dV/dlambda M, M the
// inverse stored there.  Appends to rowval/rowcol; returns 0 or 119 (a
// third-form handle outside its range, or no stored values).
int32_t loading_row(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r,
                    int32_t n, kv::HandleTriple triple, kv::RealView start);

}  // namespace covmodels
