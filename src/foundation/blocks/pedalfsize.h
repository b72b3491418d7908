// Number of identities of the last pedigree read.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace pedalfsize {

// Set by the pedigree readers (pedigree/aipedm.cpp, pedigree/aidped.cpp).
KV_JOB_STATE(numids, int32_t);  // identities coded; aipstr names a higher one "Extra_..."

}  // namespace pedalfsize
