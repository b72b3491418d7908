// Counters and a text line of the REML iteration.
#pragma once

#include <cstdint>

#include "foundation/text.h"
#include "foundation/views.h"

namespace comcount {

inline kv::Fixed1<int32_t, 5> lcount;  // iteration counters and prediction-row absorption counts
inline kv::Text<80> emstring;

}  // namespace comcount
