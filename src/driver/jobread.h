// Reading one cycle's job in its fixed order and handing it to the set-up
// and the analysis.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// After the job driver's cycle start: fields, pedigree, relationship and
// marker lines, the data-file line, then aisetup and aiwork.  Returns 0 for
// a normal end of the cycle, 1 for the error exit (workin::ifault and
// workch::errtxt tell what failed).
int32_t read_and_run_job(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n);

// Gives back the table of alphanumeric level labels (end of a cycle that
// does not hold its data).
void release_label_table();
