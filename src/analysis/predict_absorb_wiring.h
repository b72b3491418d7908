// The absorption of the prediction rows as the final REML iteration calls
// it (itrhooks::zkvpra): the factor the pass hands over, the prediction
// design pool and the prediction area of the analysis driver.
#pragma once

#include <cstdint>

#include "reml/iteration.h"

namespace kv::analysis {

// zkvpra over the cycle's prediction area; afterwards the variance profile
// in the residual scale, and the statements whose predictions lost
// contributions set to status -4.  Returns the absorption's status.
int32_t wired_zkvpra(ItrArgs& a);

}  // namespace kv::analysis
