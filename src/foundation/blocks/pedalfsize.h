// Number of identities of the pedigree: set by the pedigree code, read by
// the identifier table.
#pragma once

#include <cstdint>

namespace pedalfsize {

inline int32_t numids = 0;

}  // namespace pedalfsize
