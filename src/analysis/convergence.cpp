// The convergence rule (see convergence.h).  Rules in their order: repeated
// LogL falls are a failure; a quiet step returns to the full step; a single
// variance parameter of a normal model is done after one pass; a steady
// LogL at a full step decides by the change indicator; otherwise the sum of
// the restrained count and the LogL must be steady.
#include "analysis/convergence.h"

#include <algorithm>
#include <cmath>

namespace kv::analysis {

ConvergenceOut convergence_rule(const ConvergenceIn& in, double& s_prev) {
  ConvergenceOut out;
  out.change = in.change;
  out.stepsz = in.stepsz;
  const double L = in.loglik;
  const double V = in.step;

  // Rule 1: the update had to be reduced too often.
  if (in.reductions > std::min(in.it + 2, 10)) {
    out.outcome = Convergence::failure;
    return out;
  }
  // Rule 2.
  if (in.change / 10 + in.nadj <= 1 && !in.heterogeneous && !in.calc) out.stepsz = 1.0;

  // Rule 6: the restrained count and the LogL steady, little change, near a full step.
  auto rule6 = [&] {
    const double s = in.nadj + L;
    const bool done = std::abs(s - s_prev) < 0.001 && out.change < 2 && std::abs(V - 1000.0) < 501.0;
    s_prev = s;
    out.outcome = done ? Convergence::converged : Convergence::not_converged;
    return out;
  };
  // Rule 3.
  if (in.code11) return rule6();
  // Rule 4.
  if (in.nwv == 1 && in.normal_identity && !in.heterogeneous && !in.calc) {
    out.outcome = Convergence::converged;
    return out;
  }
  // Rule 5.
  const double d = std::abs(in.pll - L);
  if (d < 0.005 && out.stepsz > 0.9) out.change /= 2;
  if (d < 0.002 * in.it && (V - 1000.0) * (V - 1000.0) < 1000.0) {
    if (out.change >= 3) {
      s_prev = in.nadj + L;
      out.outcome = Convergence::not_converged;
      return out;
    }
    if (in.nadj == 0) {
      out.outcome = Convergence::converged;
      return out;
    }
  }
  return rule6();
}

}  // namespace kv::analysis
