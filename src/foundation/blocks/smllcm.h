// Large arrays of fixed size shared by several subsystems.
#pragma once

#include <cstdint>

#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace smllcm {

inline kv::Fixed1<double, 200000> gcvlabequivsummry;   // data summary per field and level
inline kv::Fixed1<double, 50001> dvec;                 // a general real vector
inline kv::Fixed1<int32_t, 50000> rlevel;              // level codes
inline kv::Fixed1<int32_t, kv::kMaxFactors> noeff;     // effects (equations) per model term
inline kv::Fixed1<double, kv::kMaxFactors> yssqu;      // sums of squares of the responses
inline kv::Fixed1<int32_t, kv::kMaxGammas> equalgam;   // the equated-parameter list

}  // namespace smllcm
