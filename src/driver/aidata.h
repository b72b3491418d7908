// The job driver: runs one job file, every cycle of a !CYCLE list and every
// !JOB of it.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// x, xi: the workspace as reals and as 32-bit integers; u: the workspace from
// word n/2 + 1 on; n: its length (aiworkspace::lenx).  Ends the run itself
// after the last job (status 0, or 1 when a cycle failed); returns only when
// a job asked for a larger workspace and the main program is to allocate it
// and run the job file again.
void aidata(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n);

namespace kv::driver {
// Set when the set-up of the cycle under way ended through its error exit,
// which reports the failure itself: the driver then ends the cycle as a
// failed one, and the run with a non-zero status.  Cleared at each cycle
// start.
inline bool cycle_failed = false;
}  // namespace kv::driver
