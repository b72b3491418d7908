// The history of the variance parameters over the REML iterations of one
// analysis cycle, written as a convergence sequence to the .res file
// (stream 11); the damping of parameters that oscillate; and the pull-back
// of a rejected iteration towards the last accepted one.
//
// The analysis driver calls keepgm in record mode after every iteration,
// in regress mode when it rejects one (and then repeats it under the same
// number), and in print mode when the iterations end.  The history lives in
// the workspace around workin::gmkeep: a table of seven columns per
// parameter (column 1 the first recorded iteration, columns 2 to 6 a ring
// of the five most recent), a LogL per column and a table of 28 integers
// (iteration numbers, change figures, adjusted counts, step sizes in
// thousandths, seven each).  The cursor (workin::locgm) and the wrap mark
// (workin::wrapgm) start at 0 with each job.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace keepgm_mode {
inline constexpr int32_t kRecord = 0;
inline constexpr int32_t kPrint = 1;    // any positive mode
inline constexpr int32_t kRegress = -1; // any negative mode
}  // namespace keepgm_mode

struct KeepgmArgs {
  kv::RealView hist;     // in/out: 7 n reals, column k of parameter i at 7(i-1) + k
  kv::RealView prvgam;   // in: the values the iteration used
  kv::RealView gammas;   // in/out: the updated values
  int32_t n = 0;         // parameters
  int32_t* cursor = nullptr;  // in/out: last written column (regress: the accepted one)
  int32_t* wrap = nullptr;    // in/out: 0 until the ring wraps, then 6
  kv::IntView types;     // in: type codes
  int32_t nit = 0;       // in: iteration number
  int32_t* count = nullptr;   // in/out: record-mode calls of this cycle
  double loglik = 0.0;   // in
  int32_t change = 0;    // in: the iteration's change figure
  int32_t step = 0;      // in: step size in thousandths
  int32_t nadj = 0;      // in: adjusted count
  bool block = true;     // in: write the blocks of records
  kv::RealView logl;     // in/out: 7 reals
  kv::IntView itab;      // in/out: 28 integers
  int32_t oscillate = 0; // in: workin::oscillate
  kv::IntView rgmstr;    // in: constraint codes
  int32_t mode = keepgm_mode::kRecord;
  int32_t unit = 6;      // in: stream of the regress-mode lines
};

// Returns 0, in regress mode the mean relative difference of the pulled
// parameters.
double keepgm(KeepgmArgs& a);

// workdp::stepsz times factor (a single-precision constant).
void resetstep(float factor);

// The three areas of the history in the workspace around gmkeep for n
// parameters (the iteration table as 32-bit integers over 14 words).
struct KeepgmAreas {
  kv::RealView hist, logl;
  kv::IntView itab;
};
KeepgmAreas keepgm_areas(kv::RealView x, int64_t gmkeep, int32_t n);
