// Small run-time routines: changing the working folder to that of an open
// file, and the two queries about a file viewer and system paths, which this
// program answers without asking the system.
#pragma once

#include <cstdint>

// Makes the folder of the file open on `stream` (its name up to the last
// "/") the working folder; nothing changes when the name holds no "/", the
// stream is not open or the folder cannot be entered.
void setwd(int32_t stream);

// No file viewer is started and no path is treated as a system path: both
// answer -1.
int32_t qrnutil_StartFileViewer();
int32_t qrnutil_IsSystemPath();
