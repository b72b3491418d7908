// Offsets into the workspace of the job's main arrays; set afresh for each job.
#pragma once

#include <cstdint>

namespace istar8 {

inline int64_t kfbase = 0;  // set by the job set-up, read by the analysis driver
inline int64_t lhat = 0;    // fitted values, one per data record
inline int64_t lres = 0;    // residuals, one per data record
inline int64_t lsoln = 0;   // solutions of the mixed-model equations
inline int64_t lpev = 0;    // prediction-error variances of the solutions
inline int64_t lai = 0;     // the average-information matrix
inline int64_t kplusn = 0;  // start of the integer level labels (equal to reord::libfll)
inline int64_t kplusf = 0;  // start of the area after the integer level labels
inline int64_t kplusw = 0;  // trait weights area of the added rows, below kplusf

}  // namespace istar8
