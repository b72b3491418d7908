// Hand-over points of the field definitions to readers that this build does
// not hold yet.  Each fails the definitions with workch::errtxt saying what
// is missing, so that a job needing them ends with that message.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// The transformation qualifier starting at pos of alphacommon::line for
// record column `column`: 0 when read (pos moved past it), 1 on failure.
int32_t read_transformation(int32_t& pos, int32_t column, kv::RealView x, int32_t& nan);

// The !MERGE directive in alphacommon::line: 0 when the merged file was
// written, 1 on failure.
int32_t merge_new();

// The GTDATA directive in alphacommon::line: 0 when the data file was
// rotated, 1 on failure.
int32_t udata_transform(kv::RealView x);
