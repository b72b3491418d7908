// The data-file line and the qualifier lines after it, up to the linear
// model: every option of the analysis written as a qualifier.
//
// The job set-up calls aidlqual first of all its steps, with the data-file
// line in alphacommon::line and the workspace mark workdp::kyxz set by the
// job driver.  It reads the settings into the blocks (workin, workdp,
// worklg, workch, facode, istar8), the qualifier lists into the workspace
// after the mark, the extra qualifiers of the environment variable
// KAVREL_QUAL, and the lines that follow through the job-line reader; it
// sets TABULATE statements met on the way aside on stream 8 and leaves the
// linear-model line in alphacommon::line (a made-up one when the job file
// ends first).
#pragma once

#include <cstdint>

#include "foundation/views.h"

// x: the workspace as reals (words 1..lenx); ix: the same memory as 32-bit
// integers (elements 1..2 lenx); lenx: its length in words.
// Returns 0, or 1 when a qualifier could not be read (workch::errtxt then
// holds the text of the error report, where the qualifier set one).
int32_t aidlqual(kv::RealView x, kv::IntView ix, int64_t lenx);
