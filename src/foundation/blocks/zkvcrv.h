// Normal-variate state per random stream (variates come in pairs).
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace zkvcrv {

// Kept from job to job, never reset: it goes with the streams, and the
// driver clears the held variates at every cycle start.
inline kv::Fixed1<int32_t, 10> state;  // 2: no variate held; 0: the second of a pair is held
inline kv::Fixed1<double, 10> hold;    // the held variate

}  // namespace zkvcrv
