// Number of identities of the pedigree: set by the pedigree code, read by
// the identifier table.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace pedalfsize {

KV_JOB_STATE(numids, int32_t);

}  // namespace pedalfsize
