// The record store before the data input provides it: no records.
#include "driver/rstore_standin.h"

#include <string>

#include "foundation/ffmt.h"
#include "foundation/runstop.h"
#include "foundation/units.h"

namespace kv::standin {

void no_record_store(kv::RealView /*store*/, kv::IntView /*istore*/, kv::RealView /*buffer*/, int32_t record) {
  const std::string msg = " Record store not available: record" + kv::ffmt::I0(record < 0 ? -record : record);
  kv::units::write_line(kv::units::kScreen, msg);
  kv::units::write_line(kv::units::kListing, msg);
  stopnow();
}

}  // namespace kv::standin
