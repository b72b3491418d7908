// Values the GLM passes of the analysis cycle keep between passes, and a
// copy of what the latest pass ended with.  Written only by the GLM wiring
// of the analysis (analysis/glm_wiring.cpp, aiquad_wiring.cpp, cycle_loop.cpp).
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace glmmcm {

// Carried from one GLM pass to the next (aiglmm and aiquad wiring).
KV_JOB_STATE(ybmin, double);  // floor of a Poisson mean: mean response / records, set by the first pass
KV_JOB_STATE(passes, int32_t);  // GLM passes of the cycle so far; 0 before the first; zeroed at iteration 1

// Copied after every GLM pass by keep_pass_values (glm_wiring.cpp); nothing reads them.
KV_JOB_STATE(mu, double);  // fitted mean of the last observation the pass evaluated
KV_JOB_STATE(dmudy, double);  // d mu / d eta of it
KV_JOB_STATE(wt, double);  // its prior weight
KV_JOB_STATE(yobs, double);  // its observed response (as the kernel may have replaced it)
KV_JOB_STATE(smin, double);  // sum of the pass's linear predictors that fell below their bound
KV_JOB_STATE(smax, double);  // sum of those that rose above it
KV_JOB_STATE(nmin, int32_t);  // number of linear predictors below the bound
KV_JOB_STATE(nmax, int32_t);  // number above it

// Unused: nothing writes or reads them.
KV_JOB_STATE(prevybar, double);  // unused
KV_JOB_STATE(ir, int32_t);  // unused

}  // namespace glmmcm
