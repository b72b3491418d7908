// The readers of !MERGE and of GTDATA are not
// in this build: each says so in workch::errtxt and fails, so that no job
// runs on without the values they would compute.
#include "datain/standins.h"

#include "foundation/blocks/workch.h"

int32_t merge_new() {
  workch::errtxt = "The !MERGE directive is not available in this build";
  return 1;
}

int32_t udata_transform(kv::RealView /*x*/) {
  workch::errtxt = "The GTDATA directive is not available in this build";
  return 1;
}
