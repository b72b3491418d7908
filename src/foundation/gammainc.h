// Incomplete gamma, gamma, log-gamma and complementary error functions.
//
// The numerical core under the chi-square, F and beta probabilities.  All
// reals are IEEE doubles; nothing keeps state or writes anything.  Routines
// with a status argument classify a bad call by an error number and end
// through p01abf (see probability.h), storing what it returns in ifail.
#pragma once

#include <cstdint>

// Relative machine precision, 2**-53.
double x02ajf();
// Smallest positive normal double, 2**-1022.
double x02amf();

// P(a,x) and Q(a,x) = 1 - P(a,x), the regularised incomplete gamma functions,
// to relative accuracy tol (raised to the machine precision when smaller,
// ignored above 1).  Errors: 1 a <= 0, 2 x < 0, 3 no convergence in 600
// terms; p = q = 0 on each.  ifail is 1 on return.
void s14baf(double a, double x, double tol, double& p, double& q, int32_t& ifail);
// Uniform asymptotic expansion for a >= 20 and 0.7a <= x <= 1.4a: P when
// upper is true (a > x), else Q.  lnsafe is ln(x02amf()).
double s14baz(double a, double x, bool upper, double tol, double lnsafe);
// mu - ln(1 + mu) on -0.3 <= mu <= 0.4, free of cancellation.
double s14bax(double mu);
// The correction series of s14baz at eta for shape a.
double s14bay(double eta, double a, double tol);

// Gamma(x).  Errors: 1 x > 34 (8.7e36), 2 x < -34 (0), 3 |x| < 5.9e-39
// (1.6949152542372881e38 with the sign of x), 4 a negative integer (8.7e36).
// ifail is 0 on success.
double s14aaf(double x, int32_t& ifail);
// ln Gamma(x) for x > 0.  Errors: 1 x <= 0 (0), 2 x > 2.05e36 (1.69e38).
// ifail is 0 on success.
double s14abf(double x, int32_t& ifail);
// erfc(x) = 1 - erf(x); ifail is set to 0.
double s15adf(double x, int32_t& ifail);
