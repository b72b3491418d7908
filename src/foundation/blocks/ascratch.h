// Where the job's data records are kept: the scratch-file stream.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace ascratch {

// Set to 21 by the job driver's option decoding (driver/options.cpp); the set-up (setup/datafile.cpp)
// sets -1 for !NOSCRATCH 1 and 0 when the file cannot be opened.
KV_JOB_STATE(ludata, int32_t);  // stream of the records' scratch file; 0 or below: the records stay in the workspace

}  // namespace ascratch
