// What the job's qualifiers asked, noted beside the settings they fill: the
// readers that act on a request later need to know how it was made (by a
// written qualifier or by a default), not only its value.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace qualnotes {

// The quoted text of !SELECT / !EXCLUDE (workch::selectstrg) came with
// !EXCLUDE: the records that hold it are left out (jobparse/qualdata.cpp;
// read by the data reader and the set-up's filter notice).
KV_JOB_STATE(exctext, bool);

// The iteration limit (workin::maxit) is the set-up's default, not a written
// !MAXIT (foundation/iterlimit.h).
KV_JOB_STATE(maxitdefault, bool);

// Megabytes the job's !WORKSPACE asked for on the data-file line or a
// qualifier line, 0 for none (jobparse/wsrequest.cpp).
KV_JOB_STATE(memory_asked, int32_t);

// The job's fit finished and its files stand while it asks for more
// workspace only because its !WORKSPACE said so: a re-run that cannot have
// it keeps them (job driver).
KV_JOB_STATE(memory_after_fit, bool);

}  // namespace qualnotes
