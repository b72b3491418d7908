// The absorption of the prediction rows as the final REML iteration calls
// it (itrhooks::zkvpra): the factor the pass hands over, the prediction
// design pool and the prediction area of the analysis driver.
#pragma once

#include <cstdint>
#include <vector>

#include "reml/iteration.h"

namespace kv::analysis {

// zkvpra over the cycle's prediction area; afterwards the variance profile
// in the residual scale, and the statements whose predictions lost
// contributions set to status -4.  Returns the absorption's status.
int32_t wired_zkvpra(ItrArgs& a);

// Sets the statements (workin::nptabl, field 15 their last prediction) that
// hold a prediction of `lost` (ascending) to status -4 with a Warning each:
// their tables would print values missing part of their terms.
void abandon_lost_statements(const std::vector<int32_t>& lost);

}  // namespace kv::analysis
