// Large arrays of fixed size shared by several subsystems.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace smllcm {

KV_JOB_STATE(gcvlabequivsummry, kv::Fixed1<double, 200000>);  // data summary per field and level
KV_JOB_STATE(dvec, kv::Fixed1<double, 50001>);  // a general real vector
KV_JOB_STATE(rlevel, kv::Fixed1<int32_t, 50000>);  // level codes
KV_JOB_STATE(noeff, kv::Fixed1<int32_t, kv::kMaxFactors>);  // effects (equations) per model term
KV_JOB_STATE(yssqu, kv::Fixed1<double, kv::kMaxFactors>);  // sums of squares of the responses
KV_JOB_STATE(equalgam, kv::Fixed1<int32_t, kv::kMaxGammas>);  // the equated-parameter list

}  // namespace smllcm
