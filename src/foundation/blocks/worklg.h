// Logical switches of the running job.  A logical becomes -1/0 only where it
// is written to a file or exchanged as a number.
#pragma once

namespace worklg {

inline bool restrt = false;    // continue from the .rsv parameter file (option C, !CONTINUE ...)
inline bool usetsv = false;    // continue from the .tsv file (C2, F2)
inline bool usetrsv = false;   // continue from the .msv file (C3, F3)
inline bool final = false;     // run one final iteration (option F, !FIN)
inline bool testmode = false;  // test mode (option T, !TESTMODE)
inline bool debug2 = false;    // second debug level (option E)
inline bool resan = false;     // residual diagnostics and graphics after the fit
inline bool spatial = false;   // !SPATIAL
inline bool twoway = false;    // !TWOWAY
inline bool foflag = false;    // marker reader, !NOR, job set-up
inline bool btotal = false;    // job driver and job set-up
inline bool pvsapp = false;    // job driver and prediction set-up
inline bool stopsign = false;  // job driver and job-line reader
inline bool autoar = false;    // job set-up

}  // namespace worklg
