// Applying the transformations of the field definitions to a data record,
// turning coded calendar dates into day numbers, and noting transformations
// that overwrite columns read from the data.
//
// The list is facode::trcode / facode::trcol / facode::trval (facode::ntrval
// entries) with its longer operands in the value list (the workspace); the
// field definitions build both once per job (transform_read.cpp).
#pragma once

#include <cstdint>

#include "foundation/views.h"

// Applies the whole list, in order, to record x(1..reord::lbin) in place.
// Derived columns (after workin::lread) start each record missing.
//  in   r: the record number (from 1); m: the missing value; values: the
//       value list (the workspace)
//  out  status: 1 keep the record, 0 drop it, -1 an invalid date or code
//  in/out count: results made missing by a division by 0 or a power
void aidtrn(kv::RealView x, int32_t r, int32_t& status, double m, int32_t& count, kv::RealView values);

// The coded date d (format 1 day-month-year, 2 year-month-day, 3 year and day
// of the year) replaced by its day number (1 January 1900 is day 1).
// Returns 0, or 1 for an invalid date (d unchanged, the screen told).
int32_t julian(double& d, double format);

// A notice on the listing for each assignment to a column read from the data.
void checktrn();
