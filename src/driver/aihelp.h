// The syntax summary: how to call the program and how a job file is laid out.
#pragma once

#include <cstdint>

// Writes the syntax summary to stream `unit`.  On the screen the run then
// ends with status 0; on any other stream it returns.
void aihelp(int32_t unit);
