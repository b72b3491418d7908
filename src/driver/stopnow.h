// The stop routine: ends the run where no cycle can go on.  It adds no text
// (the caller has written its own message).  The status tells scripts what
// happened: 0 for a normal end and the help text, non-zero after a failure.
#pragma once

[[noreturn]] void stopnow(int exit_code = 1);
