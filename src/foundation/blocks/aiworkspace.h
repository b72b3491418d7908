// The one workspace of eight-byte reals: every large array of the analysis is
// a slice of it at an offset kept in istar8, workdp or workin.  Allocated and
// released through foundation/workspace.h, never directly.
#pragma once

#include <cstdint>

namespace aiworkspace {

// Kept from job to job, never reset: the run's allocation, which a job only
// asks to enlarge.
inline double* x = nullptr;  // lenx words, 64-byte aligned, not zero-filled
inline int64_t lenx = 0;     // number of words allocated

}  // namespace aiworkspace
