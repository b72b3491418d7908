// Stand-ins for the coefficient-matrix exports, which are not available in
// this build (see absorb_phases.h): they write nothing and say so.
#include <string_view>

#include "foundation/messages.h"
#include "sparse/absorb_phases.h"

void cwrite(kv::RealView, kv::RealView, kv::PairView, int32_t, int32_t, int64_t, int32_t,
            int32_t mode) {
  if (mode != 0) zkverror("Coefficient-matrix export is not available in this build", 2);
}

void cpwrite(kv::RealView, kv::RealView, kv::PairView, int32_t, int32_t, int64_t, RowStarts,
             int64_t, int32_t, int32_t) {
  zkverror("Coefficient-matrix export is not available in this build", 2);
}

void ceowrite(kv::PairView, int32_t) {
  zkverror("Equation-order export is not available in this build", 2);
}

void cawrite(kv::RealView, kv::RealView, kv::PairView, int32_t, int32_t, kv::Int64View, int32_t) {
  zkverror("Coefficient-matrix export is not available in this build", 2);
}
