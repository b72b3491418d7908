// Time-series correlation models of one structure component: AR1, AR2, AR3
// (model code 1), MA1, MA2 (code 2) and ARMA(1,1) (code 3), in the
// correlation form (word 6 = 1) or the covariance form of the process with
// unit innovation variance.
//
// Each model leaves in blocks taken from the top of W: V as a Toeplitz first
// row, its inverse (a band, or packed), and for every correlation parameter
// the derivative's first row and the sandwich V^-1 dV V^-1 (band or packed);
// the handles, traces, type codes and log|V|.  The driver has taken the
// component's variances before and applies them after.
#pragma once

#include <cstdint>

#include "covmodels/vsfmodel.h"
#include "foundation/views.h"

namespace covmodels {

// Code 1: AR1 (q = 1 becomes an identity), AR2 (q >= 3), AR3 (q >= 4); any
// other order or dimension falls back to AR1 with the first parameter.
int32_t form_ar(VsfArgs& a, Component& comp, Blocks& blocks);

// Codes 2 and 3: MA1 (code 2, one parameter), MA2 and ARMA(1,1) (two
// parameters, q >= 3); anything else falls back to AR1.
int32_t form_ma(VsfArgs& a, Component& comp, Blocks& blocks);

// The band of half-bandwidth 3 of the packed symmetric matrix of order q,
// as band storage: diagonal (q), then the first (q-1), second (q-2) and
// third (q-3) off-diagonals.  The zkvvp7 step of the AR3 model.
void band3_from_packed(kv::RealView packed, int32_t q, kv::RealView band);

}  // namespace covmodels

// C := the packed inverse of the symmetric tridiagonal Toeplitz matrix of
// order n with diagonal a and off-diagonals b (no pivoting; b != 0 for
// n >= 3).  c holds n(n+1)/2 values.
void zkvvma(double a, double b, kv::RealView c, int32_t n);
