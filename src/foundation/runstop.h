// The end of a run.  Where the program must stop, the routine throws
// kv::RunStop with the exit status; only main catches it, so that every
// stream is closed and every routine can be driven from a test.
#pragma once

namespace kv {

struct RunStop {
  int exit_code = 0;
};

}  // namespace kv
