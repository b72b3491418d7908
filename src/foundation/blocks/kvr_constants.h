// Descriptors of the external matrices (inverse relationship matrices from a
// pedigree, GIV or GRM file, and the special structures of the set-up): five
// 64-bit fields per matrix, counted by workin::nainv.  The whole table is
// 4000 bytes, cleared at a cycle start unless the cycle holds the data of the
// cycle before (driver/aidata.cpp).
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/views.h"

namespace kvr_constants {

// Written as relationship files are read (pedigree/, driver/jobread.cpp) and by the set-up (setup/).
// lcainv(f, k): field f of matrix k (1 size, 2 kind, 3 position of the values, 4 and 5 by kind), read
// through kv::ExtRecord; the set-up records its own kinds (weights, thresholds, nested, distance, OWN).
KV_JOB_STATE(lcainv, kv::Fixed2<int64_t, 5, 100>);

}  // namespace kvr_constants
