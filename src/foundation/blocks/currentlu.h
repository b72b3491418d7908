#pragma once

#include <cstdint>

namespace currentlu {

// Stream job lines are being read from: 25 the job file, the include stream,
// or the marker file's stream while marker data are read.
inline int32_t clu = 0;

}  // namespace currentlu
