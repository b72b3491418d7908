// The data-file library's temporary folders, from the environment.
//
// Read afresh at each call: nothing needs to run before, nothing is kept.
#pragma once

#include <string>

namespace kavrel::datafiles {

// The folder for the load's temporary output: KAVRELTEMP, or "/tmp" when it
// is unset or empty.
std::string GetTempPath();

// The folder of the warnings file and of the default output name: TMP, else
// TEMP (an empty variable counts as unset), else the empty text (the working
// folder).  A folder that does not end in '/' gets one.
std::string zks_get_temp_path();

}  // namespace kavrel::datafiles
