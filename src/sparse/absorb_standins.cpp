// Stand-ins for the coefficient-matrix exports, which are not available in
// this build: they write nothing, store an Error saying so and return
// kXxaiNotBuilt, so that the run asked for an export fails.
#include <string>

#include "foundation/messages.h"
#include "sparse/absorb_phases.h"

namespace {

int32_t not_built(const char* what) {
  zkverror(std::string(what) + " is not available in this build", 3);
  return kXxaiNotBuilt;
}

}  // namespace

int32_t cwrite(kv::RealView, kv::RealView, kv::PairView, int32_t, int32_t, int64_t, int32_t,
               int32_t mode) {
  return mode != 0 ? not_built("Coefficient-matrix export") : 0;
}

int32_t cpwrite(kv::RealView, kv::RealView, kv::PairView, int32_t, int32_t, int64_t, RowStarts,
                int64_t, int32_t, int32_t) {
  return not_built("Coefficient-matrix export");
}

int32_t ceowrite(kv::PairView, int32_t) { return not_built("Equation-order export"); }

int32_t cawrite(kv::RealView, kv::RealView, kv::PairView, int32_t, int32_t, kv::Int64View, int32_t) {
  return not_built("Coefficient-matrix export");
}
