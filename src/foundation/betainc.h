// Incomplete beta function and its helpers.
//
// g01eef gives the tails and the density of the beta distribution; the
// others compute, without cancellation, the log density for large
// parameters, ln(1 + a) through Carlson's R_C, and an inner product.  Status
// arguments follow gammainc.h.
#pragma once

#include <cstdint>

// pi.
double x01aaf();
// Smallest positive normal double.
double x02akf();
// Largest finite double.
double x02alf();

// p = I_x(a, b), q = 1 - p and pdf = x^(a-1) (1-x)^(b-1) / B(a, b), the
// series summed to relative accuracy tol (at least 10 x02ajf()).  Errors:
// 1 x outside [0, 1], 2 a or b not positive or above 1e6 (outputs not
// written), 3 accuracy not reached (results still given), 4 the density
// part underflows (p, q the limits, pdf 0).  ifail is 1 on return.
void g01eef(double x, double a, double b, double tol, double& p, double& q, double& pdf,
            int32_t& ifail);
// r = ln(x^(a-1) (1-x)^(b-1) / B(a, b)) for a > 10 and b > 10.
void g01bjw(double x, double a, double b, double& r);
// ln Gamma(z + 1) - z ln z + z (0 for z = 0).
double g01bjv(double z);
// ln(1 + a) for a >= 0, accurate for small a.
double g01bju(double a);
// Carlson's R_C(x, y); for y < 0 its Cauchy principal value.  Errors: 1 x < 0,
// 2 y = 0 (value 0).  ifail is 1 on return.
double s21baf(double x, double y, int32_t& ifail);
// d1 = c1 + sum over i = 1..n of a(1 + (i-1) istepa) * b(1 + (i-1) istepb),
// d2 = 0.  With sw the sum c1 + c2 + products is kept in double length and
// returned as d1 + d2.  Errors: 2 an array too short for n and its step,
// else 1 a step below 1.  ifail is 0 on success.
void x03aaf(const double* a, int32_t isizea, const double* b, int32_t isizeb, int32_t n,
            int32_t istepa, int32_t istepb, double c1, double c2, double& d1, double& d2,
            bool sw, int32_t& ifail);
