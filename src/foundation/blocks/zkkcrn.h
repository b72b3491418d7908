// State of the ten uniform random-number streams.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace zkkcrn {

// Kept from job to job, never reset: streams are seeded once in the run and
// a later job draws on where the earlier one stopped.
inline kv::Fixed1<int32_t, 30> nrands;  // stream s: state at 3s-2, 3s-1, 3s
inline kv::Fixed1<int32_t, 10> randic;  // 1 once stream s is seeded; never reset during the run
inline int32_t tseed = 0;               // the seed streams are seeded from
inline int32_t irseq = 0;               // the stream of the normal variates

}  // namespace zkkcrn
