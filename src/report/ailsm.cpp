// Stand-in until the .pin processor is built: evaluates nothing.
#include "report/ailsm.h"

void ailsm(kv::RealView, kv::RealView, int64_t, int32_t, int32_t) {}
