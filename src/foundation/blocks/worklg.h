// Logical switches of the running job.  A logical becomes -1/0 only where it
// is written to a file or exchanged as a number.
#pragma once

#include "foundation/blocks/start.h"

namespace worklg {

KV_JOB_STATE(restrt, bool);  // continue from the .rsv parameter file (option C, !CONTINUE ...)
KV_JOB_STATE(usetsv, bool);  // continue from the .tsv file (C2, F2)
KV_JOB_STATE(usetrsv, bool);  // continue from the .msv file (C3, F3)
KV_JOB_STATE(final, bool);  // run one final iteration (option F, !FIN)
KV_JOB_STATE(testmode, bool);  // test mode (option T, !TESTMODE)
KV_JOB_STATE(debug2, bool);  // second debug level (option E)
KV_JOB_STATE(resan, bool);  // residual diagnostics and graphics after the fit
KV_JOB_STATE(spatial, bool);  // !SPATIAL
KV_JOB_STATE(twoway, bool);  // !TWOWAY
KV_JOB_STATE(foflag, bool);  // marker reader, !NOR, job set-up
KV_JOB_STATE(btotal, bool);  // job driver and job set-up
// Kept from job to job: a later .pvs file of the run continues under the cycle's position rule.
inline bool pvsapp = false;    // job driver and prediction set-up
KV_JOB_STATE(stopsign, bool);  // job driver and job-line reader
KV_JOB_STATE(autoar, bool);  // job set-up

}  // namespace worklg
