// Modified Bessel functions I and K of real order, as sequences of orders.
//
// Each routine fills the orders alpha, alpha + 1, ..., alpha + n - 1 for one
// argument x.  ribesl and rkbesl report bad arguments and lost orders through
// ncalc only; dbesks, dbskes and d9knus store "Matern:" warnings and go on.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// In: x >= 0, 0 <= alpha < 1, nb >= 1, ize 1 (plain) or 2 (times exp(-x)).
// Out: b(1..nb) = I(alpha + k - 1, x); ncalc = nb, or the number of leading
// orders still accurate when the higher ones underflow.  Arguments out of
// range (ize = 1 allows x <= 88, ize = 2 x <= 10000) leave b untouched and
// set ncalc = min(nb, 0) - 1.
void ribesl(double x, double alpha, int32_t nb, int32_t ize, kv::RealView b, int32_t& ncalc);

// In: x > 0, 0 <= alpha < 1, nb >= 1, ize 1 (plain, x <= 705.342) or 2
// (times exp(x)).  Out: bk(1..nb) = K(alpha + k - 1, x); ncalc = nb, or the
// number of orders computed before the next would overflow (the rest are left
// untouched).  Arguments out of range leave bk untouched and set
// ncalc = min(nb, 0) - 2.
void rkbesl(double x, double alpha, int32_t nb, int32_t ize, kv::RealView bk, int32_t& ncalc);

// In: -1 < xnu < 1, x > 0, nin >= 1.  Out: bk(1..nin) = K(xnu + i - 1, x),
// plain when ize = 1, times exp(x) otherwise.
void dbesks(double xnu, double x, int32_t nin, kv::RealView bk, int32_t ize);
// The same sequence, always times exp(x).
void dbskes(double xnu, double x, int32_t nin, kv::RealView bk);

// In: 0 <= xnu < 1, x > 0.  Out: bknu = exp(x) K(xnu, x) and
// bknu1 = exp(x) K(xnu + 1, x); iswtch = 1 (and bknu1 = +infinity) when
// K(xnu + 1, x) overflows, else 0.
void d9knus(double xnu, double x, double& bknu, double& bknu1, int32_t& iswtch);
