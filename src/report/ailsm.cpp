// The .pin processor's entry for the main program and the job driver:
// functions of the variance components of an earlier run (see
// report/ziradore/processor.h for what it reads and leaves).
#include "report/ailsm.h"

#include "report/ziradore/processor.h"

void ailsm(kv::RealView, kv::RealView, int64_t n, int32_t maxgam, int32_t maxfac) {
  // The processor keeps its own storage; the work areas' length sizes how
  // many components it may hold.
  ziradore::process(n, maxgam, maxfac);
}
