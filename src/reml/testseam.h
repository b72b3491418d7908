// The points of the REML iteration where tests may step in.  Production
// code never sets them; only the .cpp that calls a seam and the tests
// include this header.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace testseam {

// Called, when set, with the KA copy (order n) as soon as the iteration has
// taken it (tests compare it with dense algebra before the derivatives
// change it).
using KaCopiedFn = void (*)(kv::RealView ka, int32_t n);
inline KaCopiedFn ka_copied = nullptr;

}  // namespace testseam
