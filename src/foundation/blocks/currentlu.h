#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace currentlu {

// Stream job lines are being read from: 25 the job file, the include stream,
// or the marker file's stream while marker data are read.
KV_JOB_STATE(clu, int32_t);

}  // namespace currentlu
