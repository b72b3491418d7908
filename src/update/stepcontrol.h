// Step-size control and conditioning of the AI matrix in the variance-
// parameter update: the step size and XFA loading inflation at entry from
// the change of the log-likelihood, the XFA loading schedule, the screen of
// the AI positions for singular, collinear and little-information rows, the
// raise of the inflation after limited steps, the guards before a restart,
// the centring of oscillating parameters and the step size handed to the
// next iteration.
//
// Before: the update has its arguments (zkvupd.h).  After: the step size,
// the inflation factor and the saved values as each step leaves them.  The
// values the update keeps from one call to the next live in one visible
// struct, zkvupd_saved, which tests reset.
#pragma once

#include <cstdint>

#include "foundation/modelcodes.h"
#include "foundation/views.h"

// What the update keeps between calls.  All 0 when the program starts.
struct UpdSaved {
  double prevstepsz = 0.0;  // the step size of the previous update
  double prevmaxif = 0.0;   // the XFA inflation factor used by the previous update
  int32_t condtn = 0;       // AI positions found with little information since iteration 1
};
inline UpdSaved zkvupd_saved;

namespace stepctl {

// Single-precision constants widened to double.
inline constexpr double kIf1002 = static_cast<double>(1.002f);
inline constexpr double kHundredth = static_cast<double>(0.01f);
inline constexpr double kShrink = static_cast<double>(0.6f);
inline constexpr double kXfaShrink = static_cast<double>(0.3f);
inline constexpr double kIfScale = static_cast<double>(100.1f);
inline constexpr double kUp = static_cast<double>(1.01f);
inline constexpr double kDown = static_cast<double>(0.99f);
inline constexpr double kFull = static_cast<double>(0.7f);
inline constexpr double kAlmostFull = static_cast<double>(0.51f);
inline constexpr double kTenth = static_cast<double>(0.1f);
// After a fall of LogL the entry schedule shrinks the step by 0.6 in double
// precision, not by kShrink's single-precision 0.6: the two differ in the
// eighth digit and the schedule has always used this one.
inline constexpr double kFallShrink = 0.6;

// A parameter the update moves: positive, zero-bound or unconstrained (codes
// above those are fixed, constrained, singular, at a boundary or held).
inline constexpr bool is_free(int32_t code) { return code <= pcode::kUnconstrained; }

// Entry schedule.  nit the iteration, d the change of LogL; s (step size)
// and ifpct (XFA loading inflation in percent, -1 off) in/out; returns the
// inflation factor F of the call.
double entry_schedule(int32_t nit, double d, double& s, int32_t& ifpct, UpdSaved& st);

// The XFA loading schedule at the start of a pass: the iteration from which
// all loadings are updated moves one on while LogL still rises by more than 1.
void loading_schedule(int32_t nit, double d, int32_t& loading_iter);
// That iteration as the finish compares it (0 counts as 1).
inline int32_t loading_iteration(int32_t loading_iter) { return loading_iter == 0 ? 1 : loading_iter; }

// Screen of the AI positions, k = 1..m, on the working AI (packed, order m).
struct ScreenArgs {
  kv::RealView ai;      // in/out: diagonals of a negative-definite pair inflated by F
  int32_t m = 0;
  kv::IntView parof;    // parameter of each position (0: none)
  kv::IntView codes;    // in/out: constraint codes
  kv::IntView types;
  kv::RealView score;   // the score as the update received it
  double f = 1.0;       // the inflation factor
  int32_t ifault = 0;   // in/out: one lower per collinear position
  int32_t unit = 19;
  bool debug = false;
  // The largest variance parameter: the floor below which a diagonal is
  // singular, 1e-18 for a response of variance near 1, follows it up for
  // the positions of variances and covariances (their AI elements go as
  // the inverse square of the response's scale).
  double variance_scale = 1.0;
};
void screen(ScreenArgs& a, UpdSaved& st);

// After a first pass with limited steps, in iteration 1: a loading that
// moved by more than 5 s relative to its size raises the inflation.
void first_iteration_raise(double r, double& s, int32_t& ifpct, double& f);

// The inflation test of one XFA structure in the structure scan.  a: sum of
// the absolute steps of the structure's loadings, b: sum of their
// absolute values; k the number of tests; r the largest relative loading
// change; ref the reference factor.  Returns the number of raises (each
// counts as an adjusted structure).
int32_t xfa_inflation(int32_t k, double a, double b, double r, double ref, int32_t& ifpct,
                      double& f, int32_t unit);
// The number of tests K and the first loading of an XFA structure of
// order dsize with np parameters from `first`: K is the smallest t >= 1
// with t (D - t) >= np - D + t; the D - K loadings start at first + D - K.
void xfa_loadings(int32_t dsize, int32_t np, int32_t first, int32_t& k, int32_t& firstload,
                  int32_t& count);

// Guards before a restart.  em: an EM update was made in the pass.
void guards(double r, int32_t ifpct, double& f, double& s, bool em, int32_t limited, double d);

// Centring of parameters that oscillate with growing amplitude.
struct CentreArgs {
  int32_t m = 0;
  kv::IntView parof;
  kv::RealView gammas;   // in/out: the values after the passes
  kv::RealView current;  // values at the start of the update
  kv::RealView prvgam;   // previous iteration
  kv::IntView types, codes, equate;  // equate may be empty (none equated)
  bool any_us = false;   // a US structure in the table
  int32_t nit = 1;
  int32_t adjusted = 0;
  int32_t unit = 19;
};
// Returns true when the update is to restart at step size 0.5; s in/out.
bool centre(const CentreArgs& a, double& s, const UpdSaved& st);

// The step size for the next iteration.
double next_step_size(double s, int32_t slow, int32_t adjusted, int32_t change);

}  // namespace stepctl
