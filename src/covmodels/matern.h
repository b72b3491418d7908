// Matern correlation of the points of one section of a distance-based
// component, with its derivatives with respect to the range, the smoothness
// and the anisotropy ratio and angle; and the Bessel helpers it needs.
//
// The distance-based model (distance.h) prepares the five parameters and
// calls zkvmat once per section; zkvmat fills the section's packed block of
// R and of the derivative blocks.  The modified Bessel sequences come from
// rkbesl and ribesl, the gamma and digamma functions from gammafns.h.
#pragma once

#include <cstdint>

#include "foundation/faultcodes.h"
#include "foundation/views.h"

// Status of a Matern formation that could not be completed.
inline constexpr int32_t kMaternFailed = fault::kFaFailed;

// K_nu(x), with K_{nu-1}(x) in prev.  work holds at least min(|nu|, 1000) + 1
// values (the sequence K_{a0 + k}, a0 the fractional part of |nu|, is left
// there).  |x| > 700 gives 0 (prev 0); |x| <= 1e-12 gives 1e300 (prev 0).
// incomplete is set (and a Warning stored) when the Bessel routine could
// not compute every order needed; it is never cleared here.
double zkvbek(double x, double nu, double& prev, kv::RealView work, int32_t ize,
              bool& incomplete);

// I_nu(x); for a negative non-integer nu the K term of I_{-|nu|} is added.
// incomplete as for zkvbek.
double zkvbei(double x, double nu, int32_t ize, bool& incomplete);

// sum_{k=0..K} x^k/k! psi(nu+k)/Gamma(nu+k), K = min(100, nint(2x + 20));
// at a pole of psi/Gamma the mean of the two sides is taken.
double zkvnus(double x, double nu);

// The Matern block of one section of n points.
//  in      xy: the points, dims (1 or 2) values each
//  in/out  r: the section's packed block of R from r(1), and the derivative
//          block of parameter k from r(k*t + 1) (t the total packed size)
//  in      q: number of parameters; codes(1..q): their constraint codes (a
//          derivative is formed for a code below 4 or equal to 5, and only
//          for parameters 1 to 4)
//  in      phi, nu, delta, alpha, lambda: range, smoothness, anisotropy
//          ratio and angle, metric power; ize: 1 (unscaled Bessel values)
// Returns 0, or kMaternFailed when an Error was stored while the block was
// being formed or a Bessel value could not be computed.
int32_t zkvmat(kv::RealView xy, int32_t dims, int32_t n, kv::RealView r, int64_t t, int32_t q,
               kv::IntView codes, double phi, double nu, double delta, double alpha,
               double lambda, int32_t ize);
