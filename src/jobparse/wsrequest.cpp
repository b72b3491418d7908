// The one rule for !WORKSPACE values, and the recording of a job's request.
#include "jobparse/wsrequest.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/qualnotes.h"
#include "foundation/blocks/linklists.h"
#include "foundation/ffmt.h"
#include "foundation/units.h"

namespace kv {

int32_t workspace_request_mb(double v) {
  // The floor comes before the scaling, so 0.2 becomes 0.5 and then 512 megabytes.
  v = std::max(v, 0.5);
  if (v < 500.0) v *= 1024.0;
  // Capped while still a double, because casting a value beyond the int32_t range is undefined.
  v = std::min(v, 2147483647.0);
  return static_cast<int32_t>(v);
}

// Unlike workspace_request_mb this sets no lower bound: 0 stays 0, and 0.25 gives 256.
int32_t data_line_workspace_mb(double v) {
  if (v < kDataLineGigabyteLimit) v *= 1024.0;
  v = std::min(v, 2147483647.0);
  return static_cast<int32_t>(v);
}

bool record_workspace_request(int32_t mb) {
  const int64_t present = linklists::mbyte;
  // An equal or smaller request changes nothing and prints no second notice: after 8192 is
  // recorded, 6000 returns false.
  if (mb <= present || mb <= facode::memory) return false;
  facode::memory = mb;
  qualnotes::memory_asked = mb;
  units::write_line(units::kListing, " Notice: WORKSPACE of " + ffmt::I0(mb) +
                                         " Mbyte requested; " + ffmt::I0(present) +
                                         " Mbyte are allocated.");
  return true;
}

}  // namespace kv
