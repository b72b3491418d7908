// The end of a run.  Where the program must stop, the routine throws
// kv::RunStop with the exit status; only main catches it, so that every
// stream is closed and every routine can be driven from a test.
#pragma once

namespace kv {

struct RunStop {
  int exit_code = 0;
};

}  // namespace kv

// Ends the run where no cycle can go on.  It adds no text (the caller has
// written its own message).  The status tells scripts what happened: 0 for a
// normal end and the help text, non-zero after a failure.
[[noreturn]] void stopnow(int exit_code = 1);
