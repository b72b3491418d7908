// The stop routine and the syntax summary.
//
// stopnow ends the run where no cycle can go on.  It adds no text (the caller
// has written its own message).  The status tells scripts what happened: 0
// for a normal end and the help text, non-zero after a failure.
#pragma once

#include <cstdint>

[[noreturn]] void stopnow(int exit_code = 1);

// Writes the syntax summary (how to call the program, how a job file is laid
// out) to stream `unit`.  On the screen (6) the run then ends with status 0;
// on any other stream it returns.
void aihelp(int32_t unit);
