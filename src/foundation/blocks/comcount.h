// Counters of the absorption of prediction rows, and a text of the REML
// iteration that nothing uses.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace comcount {

// Zeroed by the prediction-row absorption (predict/absorb.cpp, analysis/predict_absorb_wiring.cpp).
KV_JOB_STATE(lcount, kv::Fixed1<int32_t, 5>);  // five counters, zeroed at each prediction; nothing else uses them

// Unused: nothing writes or reads it.
KV_JOB_STATE(emstring, kv::Text<80>);

}  // namespace comcount
