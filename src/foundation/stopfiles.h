// The user's stop files (ABORTKVR.NOW, FINALKVR.NOW): made in the working
// folder while a job runs, they stop it.  One that was there before the
// run started is left from an earlier run or session: it is removed with a
// Notice and does not stop the run, which would otherwise end at once and
// report its starting values as results.  A folder, a pipe or a device of
// that name is no stop file: a Warning says so once, and it is left alone.
#pragma once

#include <filesystem>

namespace kv::stopfiles {

// True when a stop file made during the run is there; it is then removed.
bool take(const std::filesystem::path& path);

}  // namespace kv::stopfiles
