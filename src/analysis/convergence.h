// The convergence rule of the REML iterations: after a completed pass,
// whether the estimation has failed, the LogL has converged, or another
// pass is needed.  A pure function of the pass's figures; the analysis cycle
// acts on its outcome (the final iteration, the stop files).
#pragma once

#include <cstdint>

namespace kv::analysis {

struct ConvergenceIn {
  int32_t it = 1;          // iteration number
  double loglik = 0.0;     // L, on the cycle's base
  double pll = 0.0;        // LogL of the previous pass, same base
  int32_t change = 0;      // nch: parameter change indicator
  int32_t step = 1000;     // V: step size used, in thousandths
  int32_t nadj = 0;        // parameters restrained to their boundary
  int32_t nwv = 0;         // working variables (variance parameters estimated)
  double stepsz = 1.0;     // current step size of the update
  double reductions = 0.0; // optvec(11): updates reduced because the LogL fell
  bool code11 = false;     // a parameter with constraint code 11
  bool normal_identity = true;  // normal distribution, identity link
  bool heterogeneous = false;   // heterogeneous residual sections
  bool calc = false;            // !CALC values
};

enum class Convergence { failure, converged, not_converged };

struct ConvergenceOut {
  Convergence outcome = Convergence::not_converged;
  int32_t change = 0;   // nch, halved by rule 5 when the LogL is steady at a full step
  double stepsz = 1.0;  // back to 1 by rule 2
};

// s_prev: the sum nadj + L remembered from the last pass that reached the
// last rule (in/out; 1e-22 before the first pass).
ConvergenceOut convergence_rule(const ConvergenceIn& in, double& s_prev);

}  // namespace kv::analysis
