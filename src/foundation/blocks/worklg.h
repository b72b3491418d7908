// Logical switches of the running job.  A logical becomes -1/0 only where it
// is written to a file or exchanged as a number.
#pragma once

#include "foundation/blocks/start.h"

namespace worklg {

// From the option letters (driver/options.cpp, aicmdl.cpp), changed by the data-line qualifiers (jobparse/).
KV_JOB_STATE(restrt, bool);  // continue from a parameter file (option C, F; !CONTINUE, !TSV, !MSV)
// The parameter file is a .tsv (C2, F2, !TSV, !FIN 2); the final directives (setup/directives.cpp)
// set or clear it by the file found.
KV_JOB_STATE(usetsv, bool);
KV_JOB_STATE(usetrsv, bool);  // the parameter file is a .msv (C3, F3, !MSV, !FIN 3); set or cleared as usetsv is
KV_JOB_STATE(final, bool);  // run one final iteration (option F, !FIN); the analysis cycle sets it at maxit
KV_JOB_STATE(testmode, bool);  // test mode (option T, !TESTMODE)
KV_JOB_STATE(debug2, bool);  // second debug level (option E): extra lines on the debug stream
// Residual diagnostics and graphics after the fit (option letters G, H, I, N); cleared by !NOD on the data
// line or the variance header line (setup/header.cpp).
KV_JOB_STATE(resan, bool);

// From the data-line qualifiers alone.
KV_JOB_STATE(spatial, bool);  // !SPATIAL: the residual checks list the grid variogram and covariance matrices
KV_JOB_STATE(twoway, bool);  // !TWOWAY: the grid variogram gets signed column classes
// The set-up reorders the model terms (setup/equations.cpp): set unless !NOR, cleared when the design
// is written to a file; the marker reader (pedigree/markers.cpp) borrows it while it reads and clears it.
KV_JOB_STATE(foflag, bool);

// Set by the set-up.
// Binomial responses are given with their totals: false from the job driver, set by the equations step
// (setup/equations.cpp) from the data, changed by the GLM passes of the analysis cycle.
KV_JOB_STATE(btotal, bool);
// No residual line, and the variance header gives row and column factors: the set-up forms the residual
// sections itself (setup/header.cpp, setup/rstructures.cpp).
KV_JOB_STATE(autoar, bool);

// Set by the job-line reader (jobparse/gtline.cpp), cleared by the job driver at each cycle start.
KV_JOB_STATE(stopsign, bool);  // a !STOP (or the end of the job file) was read: deliver "!STOP" from now on

// Kept from job to job: a later .pvs file of the run continues under the cycle's position rule.
inline bool pvsapp = false;    // a .pvs file was written: set by the prediction set-up, cleared when a job file starts

}  // namespace worklg
