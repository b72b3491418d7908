// The job set-up: reads the job from the data-file line to the final
// directives and fills the model, data and structure tables.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/views.h"

// x, xi, u, n: the workspace as reals, as 32-bit integers, its upper half
// (from word n/2 + 1) and its length.  xk, xik, uk, nk: the workspace above
// the bottom blocks (from word K + 1, 32-bit word 2K + 1, and U's 32-bit
// word K + 1, K = workdp::kyxz) and its length n - K.  labels: the table of
// alphanumeric level labels.  Leaves workin::ifault: above 1 an error code,
// below 0 a job that ends without analysis, 0 or 1 to go on.
void aisetup(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, kv::RealView xk,
             kv::IntView xik, kv::IntView uk, int64_t nk, std::span<char> labels, int32_t one);

namespace kv::standin {
// Until the set-up is built: the fault code it leaves (tests set it).
inline int32_t setup_fault = 0;
}  // namespace kv::standin
