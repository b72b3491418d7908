// Where the job's data records are kept: the scratch-file stream.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace ascratch {

// Set by the job driver (driver/options.cpp) and the set-up (setup/datafile.cpp).
// Stream of the records' scratch file: 21; -1 with !NOSCRATCH 1, 0 when it cannot be opened; at or
// below 0 the records stay in the workspace.
KV_JOB_STATE(ludata, int32_t);

}  // namespace ascratch
