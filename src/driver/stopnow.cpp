#include "driver/stopnow.h"

#include "foundation/runstop.h"

// main catches the stop, closes the streams and returns the status.
void stopnow(int exit_code) { throw kv::RunStop{exit_code}; }
