// The quadrature set-up belongs to the analysis driver, which sits above
// the set-up, so the set-up reaches it through this pointer, which the job
// driver may point at the real routine.  Until then it points at a
// stand-in that says this build lacks it and fails, so that a job needing
// quadrature stops.
#pragma once

#include <cstdint>

#include "setup/steps.h"

namespace kv::setup::links {

// The quadrature tables and the random-coefficient values of the first
// workin::actrow records (quinit).  Returns 0, or 1 on failure.
using QuadratureFn = int32_t (*)(Args& a);
int32_t quinit_standin(Args& a);
inline QuadratureFn quinit = &quinit_standin;

}  // namespace kv::setup::links
