// The checked append of structure entries and the stand-in for the crossing
// of a relationship matrix with another factor; see i48_standins.h.  Reads
// workin::kstruc, workin::ksect and workin::lstruc; writes next_struct and
// workch::errtxt.
#include "setup/i48_standins.h"

#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/records.h"
#include "foundation/units.h"

namespace kv::setup {

int32_t struct_capacity() {
  const int64_t ld = workin::lstruc > 0 ? workin::lstruc : kv::StructEntry::kWords;
  const int64_t words = int64_t{workin::ksect} - workin::kstruc;
  return words > 0 ? static_cast<int32_t>(words / ld) : 0;
}

int32_t check_struct_room(int32_t count) {
  if (count < 0 || next_struct < 1 || int64_t{next_struct} + count - 1 > struct_capacity()) {
    workch::errtxt = "Overflow structure table";
    return 1;
  }
  return 0;
}

int32_t append_struct_entries(int32_t count, int32_t& first) {
  first = 0;
  if (check_struct_room(count) != 0) return 1;
  first = next_struct;
  next_struct += count;
  return 0;
}

int32_t cross_relationship_standin(Args&, int32_t position, int32_t) {
  const int32_t t = position >= 1 && position <= workin::nfactp ? workin::neword(position) : 0;
  const std::string name = t >= 1 ? std::string(alphacommon::factor(t).trimmed()) : std::string();
  const std::string text =
      "Crossing a relationship matrix with another factor (" + name + ") is not available in this build";
  units::write_line(units::kListing, " " + text);
  workch::errtxt = text;
  return 1;
}

}  // namespace kv::setup
