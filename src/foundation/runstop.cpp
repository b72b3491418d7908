// The one early end of the run: flushes the screen and throws kv::RunStop.
#include "foundation/runstop.h"

#include "foundation/units.h"

// main catches the stop, closes the streams and returns the status; nothing
// is deleted there, so a crash flag of an unfinished cycle stays behind.
void stopnow(int exit_code) {
  kv::units::flush(kv::units::kScreen);
  throw kv::RunStop{exit_code};
}
