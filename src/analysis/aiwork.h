// The analysis driver: runs the analysis of one job.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/views.h"

// The arguments of aisetup.  Returns 1 when the analysis failed with the
// error text set; sets workin::nfault above 0 for a fault the job driver
// reports through seterrtxt; raises facode::memory when the job needs a
// larger workspace.
int32_t aiwork(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, kv::RealView xk,
               kv::IntView xik, kv::IntView uk, int64_t nk, std::span<char> labels, int32_t one);

namespace kv::standin {
// Until the analysis driver is built: what it reports.  In the program the
// job fails saying that no model can be fitted; tests set another outcome.
inline constexpr int32_t kNoAnalysis = -1;
inline int32_t work_status = kNoAnalysis;  // otherwise the status returned
inline int32_t work_nfault = 0;  // left in workin::nfault
inline int32_t work_memory = 0;  // above 0: the workspace megabytes the job asks for
}  // namespace kv::standin
