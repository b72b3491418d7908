#pragma once

#include <cstdint>

#include "foundation/views.h"

// Sets x(1) to x(n) to 0.0 when n is positive; nothing otherwise.
void zkvzro(kv::RealView x, int32_t n);
