// Working values of the present record during GLMM fitting; written and read
// only by the GLMM code of the analysis.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace glmmcm {

KV_JOB_STATE(mu, double);  // fitted mean
KV_JOB_STATE(dmudy, double);  // derivative of the mean
KV_JOB_STATE(wt, double);  // working weight
KV_JOB_STATE(yobs, double);  // observed response
KV_JOB_STATE(ybmin, double);
KV_JOB_STATE(prevybar, double);
KV_JOB_STATE(smin, double);
KV_JOB_STATE(smax, double);
KV_JOB_STATE(nmin, int32_t);
KV_JOB_STATE(nmax, int32_t);
KV_JOB_STATE(ir, int32_t);
KV_JOB_STATE(passes, int32_t);  // GLM record passes of the present analysis cycle

}  // namespace glmmcm
