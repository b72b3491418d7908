// zkvupd: the variance-parameter update that ends one REML iteration.  The
// Newton step "AI times step = score" over the free parameters, taken in
// passes: equated parameters folded into the parameter they are equated to,
// singular and collinear AI positions held, each new value screened by the
// step rules (steprules.h), a limited step holding its parameter while the
// others are solved again, the AI matrix inflated and the step size cut
// when it is ill-conditioned, oscillating parameters centred (stepcontrol.h).
//
// Before: the iteration has formed the AI matrix (packed lower triangle over
// the working-variable columns) and the complete score vector.  After: the
// new parameters, their codes, the step size, the generalised inverse of
// the AI matrix over the free parameters, the change figure and the adjusted
// count; the previous-iteration vector holds the values the update started
// from.  Reads and writes zkvupd_saved (stepcontrol.h) and nothing else
// global; messages go to the message store.
//
// US blocks that a step leaves without a positive-definite form go to the
// EM update (emupdate.h); VCM-modelled parameters are moved to their model's
// own parameters before the first solve and back at the finish (vcm.h).
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/views.h"
#include "update/stepcontrol.h"

// Arguments of one update, grouped; the numbers are the positions of the
// routine's argument list.
struct UpdArgs {
  // Parameters (1, 2, 41 to 44).
  kv::RealView gammas;  // in/out
  int32_t ngamma = 0;
  kv::RealView prvgam;  // in/out: previous iteration; the entry values on return
  kv::IntView tgamma;   // type codes
  kv::IntView rgmstr;   // in/out: constraint codes
  kv::IntView geq;      // equating codes (empty: none equated)
  kv::RealView gmcon;   // constraint matrix, leading dimension ngamma (column 1: coefficients)
  int32_t ngmcon = 0;   // constraint columns before the VCM block
  kv::RealView bound;   // lower bounds of type-8 parameters (may be empty)
  // AI positions (3, 4): the position of each parameter and the parameter
  // of each position (0: none).
  kv::IntView posof, parof;
  int32_t m = 0;
  // Matrices and vectors over the positions (5 to 12).
  kv::RealView ai;         // in: AI (mm); out: its generalised inverse over the free parameters
  kv::RealView aicopy;     // out: the AI matrix as received (mm)
  kv::RealView aisave;     // out when option 62 is positive: the folded AI matrix (mm)
  kv::RealView wai;        // work: mm + m
  kv::RealView rai;        // work: mm, the matrix each pass starts from
  kv::RealView wscore;     // out: the realised change of each position's parameter
  kv::RealView score;      // in; out: folded and corrected for held steps
  kv::RealView scoresave;  // out when option 62 is positive: 2 ngamma
  // Structures (13 to 15, 20, 26, 27, 32, 33).
  int32_t nstruc = 0;
  kv::IntView struc;
  int32_t lstruc = 16;
  kv::RealView ststat;  // out: a statistic per structure (nstruc)
  kv::RealView uswork;  // work: a US block and its inversion work
  kv::RealView usscore; // work: the score of a US block
  int32_t nfactp = 0;
  kv::IntView tyfact;
  // What the EM update of US blocks reads (21 to 25, 28 to 31, 40): the
  // residual sections, the equations of each term, the solutions by
  // equation and Ci by equation pair (lower triangle: ci(e, f), f <= e; an
  // empty function reads as 0).
  int32_t nsect = 0;
  kv::IntView sections;
  int32_t nspat = 1;
  kv::IntView rlevel;
  kv::RealView sol;
  std::function<double(int32_t, int32_t)> ci;
  double sigma2 = 1.0;
  // The iteration's option table (80 slots; 10, 33, 36 to 39 and 62 are read
  // or written) and the change of LogL since the previous iteration (16 to 19, 51).
  kv::IntView opt;
  double dloglik = 0.0;
  // Work vectors (36 to 39).
  kv::RealView current;  // ngamma
  kv::RealView entry;    // ngamma
  kv::RealView tol;      // at least 2m
  kv::IntView pivots;    // pivot codes of the US test (order of the largest US block)
  // Settings and results (34, 35, 49, 50, 52 to 58).
  double counted = 0.0;     // out: counted parameters less count_offset
  int32_t count_offset = 0;
  int32_t slow = 0;         // slow-update count
  double stepsz = 1.0;      // in/out
  int32_t change = 0;       // out: the change figure
  int32_t excluded = 0;     // a parameter never updated (the profiled scale), or 0
  double excluded_step = 0.0;  // out: the change of the excluded parameter that goes with the realised changes
  int32_t adjusted = 0;     // out
  int32_t nit = 1;
  int32_t ifault = 0;       // in/out: one lower per singular position; a status on failure
  bool debug = false;
  int32_t unit = 19;
};

void zkvupd(UpdArgs& a);

