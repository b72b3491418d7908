// The reader of transformation qualifiers is not in this build: it says so
// in workch::errtxt and fails, so that no job runs on without the values it
// would compute.
#include "datain/standins.h"

#include "foundation/blocks/workch.h"

int32_t read_transformation(int32_t& /*pos*/, int32_t /*column*/, kv::RealView /*x*/, int32_t& /*nan*/) {
  workch::errtxt = "Transformations are not available in this build";
  return 1;
}

