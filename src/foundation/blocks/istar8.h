// Offsets into the workspace of the job's main arrays, all set by the job's
// set-up.  An offset p names the area whose first word is p + 1 (lpev and
// lsoln also own word p, the response row's); kfbase and the kplus* offsets
// count 32-bit words, the others eight-byte words.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace istar8 {

// The added-row areas, placed by the model-term hand-over (setup/modelterms.cpp).
KV_JOB_STATE(kplusn, int64_t);  // word kplusn + k: record column of the response of added row k
KV_JOB_STATE(kplusf, int64_t);  // word kplusf + k: field (factor) number of that response
KV_JOB_STATE(kplusw, int64_t);  // ntrt words below kplusf, zeroed there; reord::libfll goes below them

// The packed design, written by the design step (setup/design.cpp).
KV_JOB_STATE(kfbase, int64_t);  // column numbers of the design cells, word kfbase + j for cell j, closed by 0

// The analysis areas, laid out at the top of the workspace by the set-up (setup/aisetup.cpp).
KV_JOB_STATE(lai, int64_t);  // the AI matrix, ngamma (ngamma + 3) / 2 words; provisional from setup/design.cpp
KV_JOB_STATE(lpev, int64_t);  // prediction-error variances, word lpev + j for equation j
// Residuals, 3 words per record; while the data are read, the count of
// records whose identifier is missing from the pedigree (setup/datarecords.cpp).
KV_JOB_STATE(lres, int64_t);
KV_JOB_STATE(lhat, int64_t);  // leverages (hat values), one word per record
// Solutions, word lsoln + j for equation j, in 3 neq words (4 with
// imputation); the job reader (driver/jobread.cpp) sets it to workdp::kyxz
// while it reads marker data.
KV_JOB_STATE(lsoln, int64_t);

}  // namespace istar8
