#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace ascratch {

// Stream of the direct-access scratch file holding the data records; 0 while
// the records stay in the workspace.
KV_JOB_STATE(ludata, int32_t);

}  // namespace ascratch
