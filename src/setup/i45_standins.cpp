// The stand-in of i45_standins.h: it writes that the feature is not in this
// build to the screen and the listing and asks the set-up to stop.
#include "setup/i45_standins.h"

#include <string>

#include "foundation/blocks/workch.h"
#include "foundation/units.h"

namespace kv::setup::i45standins {
namespace {

int32_t not_available(const std::string& what) {
  const std::string text = " " + what + " is not available in this build";
  kv::units::write_line(kv::units::kScreen, text);
  kv::units::write_line(kv::units::kListing, text);
  workch::errtxt = text;
  return -1;
}

}  // namespace

int32_t fillgrid_not_built(kv::IntView, int32_t, int32_t) {
  return not_available("Filling out the spatial grid (\"mv\" with row and column factors)");
}

}  // namespace kv::setup::i45standins
