// The option optslot::kWeights (the weights the iteration reads) pointed back at the
// set-up's residual-weights record, after a step has set new weights.
//
// Needs the set-up's record 1 (kvr_constants::lcainv), whose position
// counts from the whole workspace; leaves workdp::aiopt(kWeights) at the
// same words counted from the analysis' own part (xk), as the iteration
// reads them.
#pragma once

#include "analysis/cycle_links.h"

namespace kv::analysis {

void point_weights_slot_at_record(const CycleArgs& c);

}  // namespace kv::analysis
