// Stand-in until the .pin processor is built: evaluates nothing, says so
// and ends the run with a failure status, so that no script takes the run
// for a processed .pin file.
#include "report/ailsm.h"

#include "foundation/runstop.h"
#include "foundation/units.h"

void ailsm(kv::RealView, kv::RealView, int64_t, int32_t, int32_t) {
  kv::units::write_line(kv::units::kScreen,
                        " Processing a .pin file (functions of variance components) is not "
                        "available in this build");
  kv::units::flush(kv::units::kScreen);
  throw kv::RunStop{1};
}
