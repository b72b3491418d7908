// The user's stop files (ABORTKVR.NOW, FINALKVR.NOW): made in the working
// folder while a job runs, they stop it.  One that was there before the
// run started stops it as well, but never without a word: left over from
// an earlier run, it would otherwise end a new run after its first
// iteration as if the user had asked for it.
#pragma once

#include <filesystem>

namespace kv::stopfiles {

// True when the stop file is there; it is then removed.  A file older than
// the run is named in a Notice on the screen and in the listing.
bool take(const std::filesystem::path& path);

}  // namespace kv::stopfiles
