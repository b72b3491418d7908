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

// Handle k of a correlation parameter: the derivative's Toeplitz first row
// at deriv_pos, and on the inverse side the sandwich of kind inv_kind at
// sand_pos; the parameter's type becomes a correlation (3).
void set_correlation_handle(VsfArgs& a, const Component& comp, int32_t k, int64_t inv_kind,
                            int64_t deriv_pos, int64_t sand_pos);

// The blocks and scratch of a model that inverts its expanded V and keeps
// bands of half-bandwidth 3 (AR3, SAR with two parameters), for nd <= 3
// correlation parameters.  Blocks: V's first row t at pt, the band of V^-1
// at pinv, and for each parameter its derivative's first row d[m] at pd[m]
// and its band sandwich at ps[m].  Scratch at the bottom of W: V^-1 (q*q for
// the inversion), the packed derivative dv and sandwich sp, and the product
// work matrix wk.
struct Band3Layout {
  int64_t band = 0;  // words of one band
  int64_t pt = 0, pinv = 0;
  int64_t pd[3] = {}, ps[3] = {};
  kv::RealView t, d[3];
  kv::RealView vinv, dv, sp, wk;
};
// 0, or kv::kInsufficientWorkspace when W cannot hold them.
int32_t take_band3_layout(VsfArgs& a, Blocks& blocks, int32_t q, int nd, Band3Layout& lay);

// Packed symmetric Toeplitz matrix of the first row t(1..q), t(1) lag 0.
void expand_toeplitz(kv::RealView t, int32_t q, kv::RealView packed);

// Lags 1 and 2 of the AR3 correlation row for phi = (f1, f2, f3) in closed
// form (lag 0 is 1), with their derivatives by phi(l): d t2 / d phi(l) =
// dn2[l] / L, likewise t3.  The numerators are kept apart so that a caller
// taking the chain rule divides by L last.
struct Ar3Start {
  double L, t2, t3;
  double dn2[3], dn3[3];
};
Ar3Start ar3_start(double f1, double f2, double f3);

}  // namespace covmodels

// C := the packed inverse of the symmetric tridiagonal Toeplitz matrix of
// order n with diagonal a and off-diagonals b (no pivoting; b != 0 for
// n >= 3).  c holds n(n+1)/2 values.
void zkvvma(double a, double b, kv::RealView c, int32_t n);
