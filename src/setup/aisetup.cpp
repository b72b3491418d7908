// Stand-in until the job set-up is built: passes over the rest of the job
// (so that the job driver finds the next !JOB) and leaves the fault code a
// test asked for.
#include "setup/aisetup.h"

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "jobparse/gtline.h"

void aisetup(kv::RealView, kv::IntView, kv::RealView, int64_t, kv::RealView, kv::IntView,
             kv::IntView, int64_t, std::span<char>, int32_t) {
  // The lines are consumed unread: blank each, so none is reported as holding
  // an unrecognised qualifier.
  do {
    alphacommon::line.clear();
    facode::actuallineln = 0;
  } while (gtline(workin::infile) == 0);
  workin::ifault = kv::standin::setup_fault;
}
