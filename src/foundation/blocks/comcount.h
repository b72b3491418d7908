// Counters of the absorption of prediction rows, and a text of the REML
// iteration that nothing uses.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace comcount {

// Zeroed at each prediction by the prediction-row absorption (predict/absorb.cpp,
// analysis/predict_absorb_wiring.cpp); nothing counts into them or reads them.
KV_JOB_STATE(lcount, kv::Fixed1<int32_t, 5>);  // five absorption counters

// Unused: nothing writes or reads it.
KV_JOB_STATE(emstring, kv::Text<80>);

}  // namespace comcount
