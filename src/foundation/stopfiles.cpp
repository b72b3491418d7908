// The user's stop files: a file from before the run is reported.
#include "foundation/stopfiles.h"

#include <string>

#include "foundation/units.h"

namespace kv::stopfiles {
namespace {

namespace fs = std::filesystem;

// The start of the run, on the clock of the file times.
const fs::file_time_type run_start = fs::file_time_type::clock::now();

}  // namespace

bool take(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  const fs::file_time_type made = fs::last_write_time(path, ec);
  if (!ec && made < run_start) {
    const std::string lines[] = {
        " Notice: " + path.string() + " was in the folder before this run started; it stops the run",
        "         as if made now, and is removed.  A stop file left by an earlier run would do the same."};
    for (const std::string& l : lines) {
      units::write_line(units::kScreen, l);
      units::write_line(units::kListing, l);
    }
  }
  fs::remove(path, ec);
  return true;
}

}  // namespace kv::stopfiles
