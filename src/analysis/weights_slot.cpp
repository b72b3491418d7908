// The option optslot::kWeights back at the residual-weights record (see weights_slot.h).
#include "analysis/weights_slot.h"

#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workdp.h"
#include "foundation/optslots.h"
#include "foundation/records.h"

namespace kv::analysis {

void point_weights_slot_at_record(const CycleArgs& c) {
  const kv::ExtRecord w(kvr_constants::lcainv, 1);
  if (w.size() <= 0 || w.first() <= 0) return;
  // The analysis' part starts this many reals into the whole workspace.
  const int64_t base = c.x.size() > 0 && c.xk.size() > 0 ? c.xk.data() - c.x.data() : 0;
  workdp::aiopt(optslot::kWeights) = w.first() - base;
}

}  // namespace kv::analysis
