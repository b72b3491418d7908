// Stand-in until the analysis driver is built: fits nothing and reports what
// a test asked for.
#include "analysis/aiwork.h"

#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"

int32_t aiwork(kv::RealView, kv::IntView, kv::RealView, int64_t, kv::RealView, kv::IntView,
               kv::IntView, int64_t, std::span<char>, int32_t) {
  workin::nfault = kv::standin::work_nfault;
  if (kv::standin::work_memory > 0) facode::memory = kv::standin::work_memory;
  // The conclusion printed after "Finished:".
  if (kv::standin::work_status == 0 && kv::standin::work_nfault == 0)
    workch::errtxt = "No analysis: this build does not fit models yet";
  return kv::standin::work_status;
}
