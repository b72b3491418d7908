// Offsets into the workspace of the job's main arrays; set afresh for each job.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace istar8 {

KV_JOB_STATE(kfbase, int64_t);  // set by the job set-up, read by the analysis driver
KV_JOB_STATE(lhat, int64_t);  // fitted values, one per data record
KV_JOB_STATE(lres, int64_t);  // residuals, one per data record
KV_JOB_STATE(lsoln, int64_t);  // solutions of the mixed-model equations
KV_JOB_STATE(lpev, int64_t);  // prediction-error variances of the solutions
KV_JOB_STATE(lai, int64_t);  // the average-information matrix
KV_JOB_STATE(kplusn, int64_t);  // start of the integer level labels (equal to reord::libfll)
KV_JOB_STATE(kplusf, int64_t);  // start of the area after the integer level labels
KV_JOB_STATE(kplusw, int64_t);  // trait weights area of the added rows, below kplusf

}  // namespace istar8
