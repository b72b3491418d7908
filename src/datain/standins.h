// Hand-over point of the field definitions to a reader that this build does
// not hold yet.  It fails the definitions with workch::errtxt saying what
// is missing, so that a job needing them ends with that message.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// The transformation qualifier starting at pos of alphacommon::line for
// record column `column`: 0 when read (pos moved past it), 1 on failure.
int32_t read_transformation(int32_t& pos, int32_t column, kv::RealView x, int32_t& nan);

