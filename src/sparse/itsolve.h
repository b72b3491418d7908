// Iterative solution of the mixed-model equations for the current
// parameters, instead of ordering and absorption: a backward Gauss-Seidel
// sweep (with an optional relaxation excess) or conjugate gradients with a
// diagonal preconditioner.  Besides the solutions it returns y'Py, sigma^2,
// the residual degrees of freedom, the per-term sums of b_j x_j and the
// retained equations per term, so that the iteration can finish its pass
// without a factorisation.
//
// Before: the equation area assembled as the absorption expects it (dense
// triangle, then the linked sparse rows).  The equations are only read.
// After: the outputs below; the equation records of dropped dense equations
// carry group code 0; the solver's option comes back as its method alone.
#pragma once

#include <cstdint>

#include "foundation/faultcodes.h"
#include "foundation/views.h"
#include "mme/eqarea.h"

// The name of the stop file polled after every Gauss-Seidel cycle.
inline constexpr const char* kSlvStopFile = "ABORTKVR.NOW";

// The arguments of zkvslv, and the status.  The equations (read) are the
// equation area, the base: the dense triangle, the node values and pairs,
// the sizes (the node capacity is not used).
struct SlvArgs : EqAreaView {
  // Terms.
  int32_t nt = 0;           // 7: number of terms
  kv::IntView rlevel;       // 8: equations per term (NT)
  kv::PairView eqrec;       // 9: in/out: field 1 the group code of each equation (NEQ)
  kv::RealView yssqu;       // 10: out: per-term sums of b_j x_j (NT)
  kv::IntView noeff;        // 11: out: retained equations per term (NT)
  // Vectors of NEQ reals.
  kv::RealView x;  // 12: out: the solutions
  kv::RealView a;  // 13: work: gather vector, K p in conjugate gradients
  kv::RealView p;  // 14: work: previous changes, search direction; element 1 out: y'Py
  kv::RealView w;  // 15: work, LenWK reals; its first NEQ are S
  kv::RealView m;  // 16: work: the preconditioner (inverse diagonal)
  int32_t lenwk = 0;     // 17: length of w, at least NEQ
  double sigma2 = 0.0;   // 18: out: y'Py / df
  int32_t option = 0;    // 19: in: optslot::kItrMode (optslot::solver); out: its method
  int32_t df = 0;        // 20: in/out: residual degrees of freedom
  kv::IntView tyfact;    // 21: term type codes (0 for a fixed term)
  kv::IntView submds;    // 22: term sub-model codes
  int32_t submod = 0;    // 23: current sub-model
  bool diag = false;     // 24: diagnostic switch
  int32_t unit = 0;      // 25: diagnostic unit
  // Besides the usual codes: 0, or fault::kSlvNoDf, kSlvBreakdown or
  // kSlvNotANumber, each after an Error; the solutions are then not usable.
  int32_t status = 0;
};

void zkvslv(SlvArgs& s);
