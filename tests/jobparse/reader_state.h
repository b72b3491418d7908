// The job-line reader's state as the job driver leaves it at a cycle's start,
// shared by the tests that feed lines through gtline.
#pragma once

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"

namespace drivertest {

// Clears the reader's state, the message store and the cycle strings, and
// collects the screen and the listing in memory.
inline void reset_reader_state() {
  gtline_reset();
  facode::reread = false;
  worklg::stopsign = false;
  facode::slashslash = false;
  facode::incomplete = false;
  facode::numastrg = 0;
  facode::lcount = 0;
  facode::part = 0;
  facode::dopart = 0;
  facode::actuallineln = 0;
  facode::openlu = 0;
  facode::icycle = 0;
  workin::extendp = 0;
  alphacommon::line.clear();
  for (auto* t : {&alphacommon::cyclestr, &alphacommon::cyclestrj, &alphacommon::cyclestrk,
                  &alphacommon::cyclestrl})
    t->clear();
  zkverror("", 0);
  kv::units::attach_memory(kv::units::kScreen);
  kv::units::attach_memory(kv::units::kListing);
}

}  // namespace drivertest
