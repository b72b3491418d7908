// Denominator degrees of freedom of the Wald F tests (zkvkwd): for each
// dense term the variance matrix of its estimates is differentiated with
// respect to each estimated variance parameter, the derivatives are weighted
// by the variance matrix of the parameter estimates, and the first two
// moments of the Wald statistic are matched to a scaled F distribution,
// giving the adjustment factor lambda and the denominator df.
//
// Before: zkvaovcalc (wald.h) has formed F-inc, F-con and the marginality
// pattern, and the DDF area holds either the derivatives dC/dgamma of the
// dense coefficient block (the algebraic method, 6) or the dense inverses of
// the iteration rerun at perturbed parameters (the numerical method, 1).
// After: the lambda/DenDF pairs, the DenDF columns of the F table, a DenDF
// table in the .aov file and, when the mean is fitted first, the
// coefficient-of-determination line in the listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/views.h"

namespace kv::wald {

// The relative step of the numerical derivatives.
inline constexpr double kStep = 1.0001 - 1.0;
// The step at parameter value g: relative, and absolute at 0 (a zero
// covariance still has a derivative).
inline double parameter_step(double g) { return g != 0.0 ? g * kStep : kStep; }

struct KenwardArgs {
  // in: the dense block D (packed, order n, length L); column 1 is ignored
  kv::RealView d;
  int32_t n = 1;
  int64_t L = 1;
  // in: the slots, L values each.  Numerical method: slot j (1..nslots-1)
  // the dense inverse with parameter nfactd + j perturbed, slot nslots the
  // base point.  Algebraic method: slot r the matrix X'V^-1 (dV/dgamma)
  // V^-1 X of the parameter in AI row r (its working variable).
  kv::RealView slots;
  int32_t nslots = 0;     // slots held
  int32_t nparams = 0;    // the parameters nfactd + 1 .. nfactd + nparams that may take part
  kv::RealView gam;       // the variance parameters (facode::gammas)
  // in/out: the F table (nfactp x 4 by columns)
  kv::RealView ftable;
  int32_t method = 6;     // 6 algebraic, 1 numerical
  int32_t mode = 2;       // 2 incremental, 1 conditional
  kv::IntView numdf, size;  // per dense term
  int32_t nedf = 0, nfactp = 0, nfactd = 0, neqdf = 0;
  // in: the variance matrix of the estimated parameters (packed, order nwv)
  // and the row of each parameter in it (0: not estimated)
  kv::RealView vmat;
  kv::IntView airow;
  int32_t nwv = 0;
  double sigma2 = 1.0;
  std::vector<std::string> names;  // per dense term (element t)
  int32_t unit = 8;       // the .aov stream
  int32_t log = 6;        // the screen-log stream (workin::dvmdlu)
  int32_t thrlevels = 0;
  int32_t scale = 0;      // slot of the scale parameter; 0: none
  const std::vector<int32_t>* pattern = nullptr;  // marginality pattern (g x g by columns)
  int32_t g = 1;
  // out: lambda, DenDF per dense term (the DDF result block)
  kv::RealView result;
  int32_t kenwrd = 0;     // in/out: 0 when the denominator df cannot be formed
};

void zkvkwd(KenwardArgs& a);

// The moment matching of one tested block: A1 and A2 the weighted sums of
// the products of traces and of the traces of products, ell its numerator
// df, dflt the DenDF kept on a rounding exit.
struct Match {
  double lambda = 1.0;
  double dendf = 0.0;
  bool rounding = false;     // a rounding exit: lambda 1
  bool capped_case = false;  // the case whose DenDF is capped at the error df
};
Match kr_moments(double A1, double A2, int32_t ell, double dflt);

// out (packed, order n2) := the diagonal block of rows and columns
// n1+1..n1+n2 of the packed matrix p.
void kenext(kv::RealView p, int32_t n1, int32_t n2, kv::RealView out);

// Rows n1+1..n1+n2 of phi x phi into the packed out (order n1+n2, those rows
// cleared first); phi and x packed of order n.
void incrki(kv::RealView out, kv::RealView x, kv::RealView phi, int32_t n1, int32_t n, int32_t n2);

// In each of b+1 blocks of length L (packed, order n): element (1,1) and
// every row and column i whose prediction-error value pev(i) is exactly 0
// are set to 0.
void zkvkzr(kv::RealView pev, kv::RealView blocks, int64_t L, int32_t b, int32_t n);

// The Kenward-adjusted matrix of the dense solutions (test mode, algebraic
// derivatives), in the scale of D:
//   D2 = Phi + 2 Phi [sum_ij W_ij (M_ij - S_i Phi S_j)] Phi
// with Phi = D (column 1 cleared), S_i = X'V^-1 (dV/dgamma_i) V^-1 X the
// matrix of parameter i, sum_ij W_ij M_ij = matrix 0 of the derivative area
// (X'V^-1 V_i V^-1 V_j V^-1 X weighted by the parameter variance matrix) and
// W that matrix.  The profiled scale's matrix is C / sigma^2 (V_s = V /
// sigma^2), so its products are closed forms: Phi S_s Phi = Phi / sigma^2.
// Rows and columns whose diagonal element of Phi is not above 1e-12 keep
// Phi.  Second derivatives of V are not used (exact for a model linear in
// its variance parameters).
struct KpaArgs {
  kv::RealView d;       // in: D (packed, order n, length L); column 1 is ignored
  int32_t n = 1;
  int64_t L = 1;
  // in: the derivative area: matrix 0, then the matrix of AI row r (1..nslots)
  kv::RealView area;
  int32_t nslots = 0;
  int32_t nparams = 0, nfactd = 0;  // parameters nfactd + 1 .. nfactd + nparams
  kv::IntView airow;    // per parameter: its row in vmat (0: not estimated)
  kv::RealView vmat;    // the parameter variance matrix W (packed, order nwv)
  int32_t nwv = 0;
  double sigma2 = 1.0;
  int32_t scale = 0;    // the profiled scale (1..nparams); 0: none
  kv::RealView d2;      // out: L values; column 1 copied from D
};
// 0 when D2 was formed; 1 when it cannot be (nothing to list, more than 100
// parameters, a zero scale, no memory), D2 then untouched.
int32_t zkvkpa(const KpaArgs& a);

}  // namespace kv::wald
