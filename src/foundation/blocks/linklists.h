// The equation pool and the sizes of the run's two large allocations.
#pragma once

#include <cstdint>

#include "foundation/blocks/tylinklist.h"
#include "foundation/views.h"

namespace linklists {

// Kept from job to job, never reset: the pool and the sizes of the run's
// allocation.
inline kv::Grow1<tylinklist> cnv;  // the equation pool
inline int64_t lencnv = 0;         // nodes allocated in cnv (raised when the pool grows)
inline int64_t maxcnv = 0;         // nodes planned from the workspace size: 8000 per megabyte
inline int64_t lendp = 0;          // words obtained for aiworkspace::x
inline int64_t maxdp = 0;          // words first requested; below 1 before the first allocation
inline int64_t mbyte = 0;          // megabytes of the present allocation

}  // namespace linklists
