// Stand-in until the analysis driver is built: fits nothing.  A job that
// reaches it fails with a text saying so, unless a test asked for another
// outcome.
#include "analysis/aiwork.h"

#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"

int32_t aiwork(kv::RealView, kv::IntView, kv::RealView, int64_t, kv::RealView, kv::IntView,
               kv::IntView, int64_t, std::span<char>, int32_t) {
  workin::nfault = kv::standin::work_nfault;
  if (kv::standin::work_memory > 0) facode::memory = kv::standin::work_memory;
  // The conclusion printed after "Finished:"; the run cannot be right.
  if (kv::standin::work_status == kv::standin::kNoAnalysis) {
    workch::errtxt = "No analysis: model fitting is not in this build";
    return 1;
  }
  return kv::standin::work_status;
}
