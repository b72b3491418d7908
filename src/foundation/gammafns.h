// Gamma and digamma functions, Chebyshev series and machine constants.
//
// Used by the Matern and Bessel-type covariance models, the Bessel routines
// and the GLM code.  Range problems are stored as "Matern:" messages and the
// computation goes on; nothing here stops the run.  The first calls of dgamma,
// d9lgmc and psi fix their term counts and limits for the rest of the run.
#pragma once

#include <cstdint>

// Gamma(x); zkvgam is the name the covariance models call it by.
double dgamma(double x);
double zkvgam(double x);
// Out: the interval outside which Gamma underflows (below xmin) or
// overflows (above xmax).
void dgamlm(double& xmin, double& xmax);
// ln Gamma(x) - ((x - 0.5) ln x - x + ln sqrt(2 pi)), for x >= 10.
double d9lgmc(double x);

// The digamma function d ln Gamma(x) / dx.
double psi(double x);
// The digamma function for the GLM code: 0 at its poles, no messages.
double zkcpsi(double x);
// psi(y) for y near its zero 1.4616321449683623.
double zkcps0(double y);

// Sum of the first n terms of the Chebyshev series cs[0..n-1] at x in
// [-1, 1]: cs[0]/2 + cs[1] T1(x) + ...  dcsevl and csevl report a bad n or x;
// zkcsev tests nothing.
double dcsevl(double x, const double* cs, int32_t n);
double csevl(double x, const double* cs, int32_t n);
double zkcsev(double x, const double* cs, int32_t n);

// Number of terms of the series os[0..nos-1] needed for accuracy eta.
int32_t initds(const double* os, int32_t nos, float eta);
int32_t inits(const double* os, int32_t nos, double eta);

// Machine constants, i = 1..5: smallest magnitude, largest magnitude, half
// the machine epsilon, the machine epsilon, log10 of 2.  r1mach answers
// 2e-300 for each of them.
double d1mach(int32_t i);
double r1mach(int32_t i);
