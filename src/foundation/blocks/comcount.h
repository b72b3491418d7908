// Counters and a text line of the REML iteration.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace comcount {

KV_JOB_STATE(lcount, kv::Fixed1<int32_t, 5>);  // iteration counters and prediction-row absorption counts
KV_JOB_STATE(emstring, kv::Text<80>);

}  // namespace comcount
