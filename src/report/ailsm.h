// The processor of .pin files: functions of the variance components of an
// earlier run.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// w1, w2: two work areas of n words; maxgam, maxfac: the parameter and
// factor limits (2500 and 7500).  Evaluates the .pin file named by
// alphacommon::ylabel.
void ailsm(kv::RealView w1, kv::RealView w2, int64_t n, int32_t maxgam, int32_t maxfac);
