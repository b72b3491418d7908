// The convergence rule on a table of cases: one row per rule and per edge
// that decides between two outcomes.
#include <gtest/gtest.h>

#include "analysis/convergence.h"

namespace {

using kv::analysis::Convergence;
using kv::analysis::ConvergenceIn;
using kv::analysis::convergence_rule;

struct Case {
  const char* what;
  ConvergenceIn in;
  double s_prev;
  Convergence outcome;
  int32_t change;        // nch after the rule
  double stepsz;         // step after the rule
  double s_prev_after;   // the remembered sum afterwards
};

ConvergenceIn in(int32_t it, double L, double pll, int32_t nch, int32_t V, int32_t nadj, int32_t nwv,
                 double stepsz = 1.0, double red = 0.0) {
  ConvergenceIn c;
  c.it = it;
  c.loglik = L;
  c.pll = pll;
  c.change = nch;
  c.step = V;
  c.nadj = nadj;
  c.nwv = nwv;
  c.stepsz = stepsz;
  c.reductions = red;
  return c;
}

TEST(ConvergenceRule, TableOfCases) {
  const double s0 = 1e-22;
  ConvergenceIn code11 = in(3, -50.0, -40.0, 0, 1000, 0, 1);
  code11.code11 = true;
  ConvergenceIn glm_one = in(3, -50.0, -50.0, 0, 1000, 0, 1);
  glm_one.normal_identity = false;
  ConvergenceIn calc = in(4, -50.0, -60.0, 0, 1000, 0, 3, 0.4);
  calc.calc = true;
  const Case cases[] = {
      // Rule 1: more reductions than min(it + 2, 10).
      {"five reductions at iteration 2 fail", in(2, -50, -60, 0, 1000, 0, 3, 1.0, 5), s0, Convergence::failure,
       0, 1.0, s0},
      {"four reductions at iteration 2 do not", in(2, -50, -60, 0, 1000, 0, 3, 1.0, 4), s0,
       Convergence::not_converged, 0, 1.0, -50.0},
      {"eleven reductions fail late", in(20, -50, -50, 0, 1000, 0, 3, 1.0, 11), s0, Convergence::failure, 0,
       1.0, s0},
      // Rule 2: back to the full step only when little changes.
      {"a quiet pass returns to the full step", in(4, -50, -60, 5, 1000, 1, 3, 0.4), s0,
       Convergence::not_converged, 5, 1.0, -49.0},
      {"a large change keeps the reduced step", in(4, -50, -60, 25, 1000, 0, 3, 0.4), s0,
       Convergence::not_converged, 25, 0.4, -50.0},
      {"!CALC values keep the reduced step", calc, s0, Convergence::not_converged, 0, 0.4, -50.0},
      // Rule 4: one variance parameter of a normal model.
      {"one parameter converges at once", in(1, -50, -1e62, 40, 300, 0, 1), s0, Convergence::converged, 40,
       1.0, s0},
      {"one parameter of a GLM goes on to rule 5", glm_one, s0, Convergence::converged, 0, 1.0, s0},
      // Rule 3: a code-11 parameter skips rules 4 and 5.
      {"code 11 goes straight to rule 6", code11, s0, Convergence::not_converged, 0, 1.0, -50.0},
      // Rule 5: a steady LogL at the full step.
      {"change 2 converges under rule 5", in(5, -50.0, -50.008, 2, 1000, 0, 3), s0, Convergence::converged, 2,
       1.0, s0},
      {"change 3 does not", in(5, -50.0, -50.008, 3, 1000, 0, 3), s0, Convergence::not_converged, 3, 1.0,
       -50.0},
      {"a tiny difference halves the change", in(5, -50.0, -50.001, 3, 1000, 0, 3), s0,
       Convergence::converged, 1, 1.0, s0},
      {"a step of 960 is not the full step", in(5, -50.0, -50.008, 2, 960, 0, 3), s0,
       Convergence::not_converged, 2, 1.0, -50.0},
      {"a restrained parameter goes on to rule 6", in(5, -50.0, -50.008, 1, 1000, 1, 3), s0,
       Convergence::not_converged, 1, 1.0, -49.0},
      {"and converges there when the sum is steady", in(5, -50.0, -50.008, 1, 1000, 1, 3), -49.0,
       Convergence::converged, 1, 1.0, -49.0},
      // Rule 6: the restrained count plus the LogL steady.
      {"a steady sum converges", in(3, -50.0, -52.0, 1, 1000, 1, 3), -49.0005, Convergence::converged, 1,
       1.0, -49.0},
      {"a steady sum with change 2 does not", in(3, -50.0, -52.0, 2, 1000, 1, 3), -49.0005,
       Convergence::not_converged, 2, 1.0, -49.0},
      {"a steady sum at half a step does not", in(3, -50.0, -52.0, 1, 400, 1, 3), -49.0005,
       Convergence::not_converged, 1, 1.0, -49.0},
      {"a step of 500 is near enough", in(3, -50.0, -52.0, 1, 500, 1, 3), -49.0005, Convergence::converged, 1,
       1.0, -49.0},
  };
  for (const Case& c : cases) {
    double s = c.s_prev;
    const auto out = convergence_rule(c.in, s);
    EXPECT_EQ(out.outcome, c.outcome) << c.what;
    EXPECT_EQ(out.change, c.change) << c.what;
    EXPECT_DOUBLE_EQ(out.stepsz, c.stepsz) << c.what;
    EXPECT_NEAR(s, c.s_prev_after, 1e-12) << c.what;
  }
}

}  // namespace
