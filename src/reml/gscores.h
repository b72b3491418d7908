// zkvscg: the REML scores of the variance parameters of the G structures
// (the variance models of the random terms), added to the score vector
// from the sparse inverse Ci of the coefficient matrix.
//
// Before: the structure step (handles, trace vector T), the sparse inverse
// (Ci and its diagonal by equation), the score vector cleared by the
// iteration.  After: every parameter of a visited term has its trace part
//   1/2 tr(Sigma^-1 S Sigma^-1 dSigma) - (q/2) tr(Sigma^-1 dSigma)
// added to its score position; XFA components with zero specific
// variances have changed S and Ci as they are scored.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"
#include "reml/contract.h"
#include "reml/scorekern.h"

struct ScgArgs {
  // Inputs.
  kv::IntView wvnum;  // score position of each parameter (0: none)
  int32_t nfactp = 0;
  kv::IntView rlevel;  // equations per term
  kv::IntView submds;  // sub-model per term
  int32_t submod = 0;
  kv::RealView gammas;
  kv::IntView tyfact;  // term codes
  CiStore* ci = nullptr;  // changed in place by the XFA adjustment
  kv::PairView order;     // equation order map (XFA: an entry 0 is not in the system)
  const ScoreRows* src = nullptr;
  kv::RealView trace;  // T per parameter record
  // Work areas; their sizes are their capacities.
  kv::RealView sarea;  // S
  kv::RealView marea;  // M
  // In/out.
  kv::RealView score;
  bool debug = false;
  int32_t status = 0;
  int32_t unit = 0;
};

// The pass.  Failure shows in a.status: term + 3000, 3100 + dimension,
// 3123..3125 (see contract.h); scores added before a failure stay.
void zkvscg(ScgArgs& a);

namespace zkvscg_detail {

// The largest number of components of a product term.
inline constexpr int32_t kMaxProduct = 5;

// zkvsca: for the one-parameter component at position `pos` of the
// product k .. k+c-1 over the term's equations ieq+2 .. ieq+1+n,
//   a = 1/2 tr(R Ci) over the term's block, R the Kronecker product of the
// component's sandwich and the other components' inverses.  Returns 0, or
// 1 with status 3125 when a row read failed.
int32_t zkvsca(const ScgArgs& g, int32_t k, int32_t c, int32_t pos, int32_t ieq, int32_t n,
               double& a, int32_t& status);

// zkvscb: S of the component at position `pos` of the product, the other
// components' inverses contracted with the term's block of Ci.  Returns
// 0, or 1 with status term + 3000 (S larger than its area) or 3100 + its
// dimension (a row read failed).
struct ProductBlock {
  int32_t term = 0;  // the model term (named in the status)
  int32_t k = 0;     // the product's first component
  int32_t c = 0;     // components in the product
  int32_t pos = 0;   // the component whose S is formed, from 1
  int32_t ieq = 0;   // the term's equations are ieq+2 .. ieq+1+n
  int32_t n = 0;     // equations of the term
};
int32_t zkvscb(const ScgArgs& g, const ProductBlock& b, kv::RealView s, int32_t& status);

}  // namespace zkvscg_detail
