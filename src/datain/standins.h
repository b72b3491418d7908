// Hand-over points of the field definitions to readers that this build does
// not hold yet.  Each fails the definitions with workch::errtxt saying what
// is missing, so that a job needing them ends with that message.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// The !MERGE directive in alphacommon::line: 0 when the merged file was
// written, 1 on failure.
int32_t merge_new();

// The GTDATA directive in alphacommon::line: 0 when the data file was
// rotated, 1 on failure.
int32_t udata_transform(kv::RealView x);
