#pragma once

#include <cstdint>

namespace ascratch {

// Stream of the direct-access scratch file holding the data records; 0 while
// the records stay in the workspace.
inline int32_t ludata = 0;

}  // namespace ascratch
