// Stand-in until the .pin processor is built (issue 69): it says that the
// processor is not in this build and ends the run with a failure, so that a
// .pin run never looks like a success that evaluated nothing.
#include "report/ailsm.h"

#include "foundation/runstop.h"
#include "foundation/units.h"

void ailsm(kv::RealView, kv::RealView, int64_t, int32_t, int32_t) {
  kv::units::write_line(kv::units::kScreen,
                        " Error: the .pin file processor is not in this build; nothing was evaluated.");
  stopnow(1);
}
