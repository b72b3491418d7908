// The ZIRADORE processor: functions of the variance components of an earlier
// fit, read from its results listing (.kvr, or the table copy of a
// multi-cycle .vvp) and its .vvp matrix, evaluated for the statements of a
// .pin file and written to the .pvc file, the screen and the XML report.
//
// Reads alphacommon::ylabel (the .pin name), binfle (options), mline(1:80)
// (trait names), dtetme, cyclestr, posi, facode::ncycle and aixml::xmlout.
// Sets workin::brief, facode::debug, alphacommon::ylabel (the output base
// name), alphacommon::line and mline(101:160).  Stops the run (usage text,
// non-zero status) when a file it needs cannot be opened or read.
#pragma once

#include <cstdint>

namespace ziradore {

// len: the length of each of the caller's two work areas, which sizes the
// most components a run may hold; gammas and factors: the parameter and
// factor limits the caller was built with.
void process(int64_t len, int32_t gammas, int32_t factors);

// The most components for work areas of len words.
int32_t capacity(int64_t len);

}  // namespace ziradore
