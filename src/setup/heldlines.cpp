// The pending-line mark of the job line and the hold file of set-aside lines.
#include "setup/heldlines.h"

#include "foundation/blocks/alphacommon.h"
#include "foundation/units.h"

namespace kv::setup::held {

namespace units = kv::units;

void mark_pending() { alphacommon::line[kPendingPos] = 'Z'; }
bool pending() { return alphacommon::line[kPendingPos] == 'Z'; }
void clear_pending() { alphacommon::line[kPendingPos] = ' '; }

bool hold_open() { return units::is_open(units::kShort); }

void set_aside(std::string_view text) { units::write_line(units::kShort, text); }

bool begin_replay() {
  if (!hold_open()) return false;
  units::flush(units::kShort);
  units::rewind(units::kShort);
  return true;
}

}  // namespace kv::setup::held
