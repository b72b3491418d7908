// Imputation passes (!IMPUTE, !RBGIBBS): every model term belongs to a
// submodel, and each REML iteration fits the submodels one after another,
// each to the responses adjusted for the current effects (solution plus
// drawn deviation) of the others.  After a burn-in the solutions, their
// squares, their conditional variances and the listed variance parameters
// are summed; at the end their averages replace the solutions, the
// prediction-error values and the parameters, and the parameter record of
// every iteration (.aiv) is read back into a convergence monitor (.res).
//
//   zkvimpy      before the REML iteration of a submodel step: adjusted
//                responses, the constraint codes the imputation began with
//   zkvimpaccum  after it (from iteration 2): current effects, sums, clears
//   zkvimps      after the last submodel of an iteration: .aiv and .bui
//                records, parameter sums, the pull-back (!IMR), the count R
//   zkvimpt      after the iterations when R >= 2: summary and averages
//   zkvimplt     then: the convergence monitor
//
// Needs: the design rows and the saved responses; the solutions, drawn
// deviations and prediction-error values of the REML iteration.
// Leaves: see each routine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/views.h"

namespace kv::impute {

// The accumulation block: B0 current effects, B1 sums of solutions, B2
// sums of squares, B3 sums of sigma^2 PEV; n values each (equation e at e).
// The parameter block: P1 sums, P2 sums of squares, P3 the values listed
// in the present iteration; G values each.
struct Blocks {
  std::vector<double> B0, B1, B2, B3, P1, P2, P3;
  void size(int32_t n, int32_t G);
  kv::RealView b(std::vector<double>& v) { return kv::RealView(v.data(), int64_t(v.size()), "imputation block"); }
};

// The first equation less 1 and the last equation of each submodel
// (first 0: a submodel without terms).
struct SubmodelTable {
  std::vector<int32_t> f, l;  // index s - 1
  bool has_terms(int32_t s) const { return s >= 1 && s <= int32_t(f.size()) && f[size_t(s - 1)] > 0; }
};

struct ImpyCall {
  int32_t s = 0;                 // current submodel
  const SubmodelTable* table = nullptr;
  int32_t n = 0;                 // equations
  int32_t nrow = 0;              // design rows
  kv::RealView ysave;            // the response of each design row before the first iteration
  kv::RealView coef;             // design-row coefficients (response slots rewritten)
  kv::IntView eqn;
  kv::IntView key;               // row r's cells follow position key(r)
  kv::RealView b0;               // current effects (in/out)
  std::vector<std::vector<int32_t>>* copies = nullptr;  // one copy of the codes per submodel
  bool* copies_filled = nullptr; // false until the first step of the analysis
  kv::IntView rgmstr;            // constraint codes (in/out)
};
void zkvimpy(ImpyCall& c);

// Equations first..last of the step: B0 := S + deviation; the sums when
// `summing`; the solutions cleared.  S holds 2n values (deviations at n + e).
void zkvimpaccum(int32_t first, int32_t last, Blocks& b, kv::RealView S, kv::RealView pev, int32_t n,
                 double sigma2, bool summing);

struct ImpsCall {
  int32_t nit = 0, n = 0, impute = 0, imregress = 0, G = 0;
  kv::RealView S, pev, prvgam, gammas;
  Blocks* blocks = nullptr;
  int32_t* R = nullptr;
  double sigma2 = 1.0;
  std::string base;              // the job's base name
};
void zkvimps(ImpsCall& c);

struct ImptCall {
  kv::RealView S, pev;           // in/out
  Blocks* blocks = nullptr;
  double* sigma2 = nullptr;      // in/out
  int32_t n = 0, R = 0, G = 0;
  kv::RealView gammas;           // in/out
};
void zkvimpt(ImptCall& c);

// The monitor; `nwv` + 1 values per iteration is what a record normally
// lists, longer records are kept whole.
void zkvimplt(int32_t nwv, int32_t maxit, const std::string& base);

// The single-precision threshold below which a parameter is not listed.
inline constexpr double kListed = 1e-20f;

}  // namespace kv::impute
