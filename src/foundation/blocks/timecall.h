// The step timer's clocks.  Written and read only by zkvtme.
#pragma once

namespace timecall {

// Kept from job to job, never reset: the step timer restarts its own clocks.
inline float now_time = 0;    // processor seconds at this call
inline float last_time = 0;   // processor seconds at the last line written (or the start)
inline float start_time = 0;  // processor seconds at the start of the job
inline double wctime = 0;     // wall-clock seconds at this call
inline double wclast = 0;     // wall-clock seconds at the last line written (or the start)
inline double wcstart = 0;    // wall-clock seconds at the start of the job
inline bool headout = false;  // the heading line is still to be written
}  // namespace timecall
