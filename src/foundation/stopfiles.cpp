// The user's stop files: only a file made while the run goes on stops it.
#include "foundation/stopfiles.h"

#include <set>
#include <string>

#include "foundation/units.h"

namespace kv::stopfiles {
namespace {

namespace fs = std::filesystem;

// The start of the run, on the clock of the file times.
const fs::file_time_type run_start = fs::file_time_type::clock::now();

void tell(const std::string (&lines)[2]) {
  for (const std::string& l : lines) {
    units::write_line(units::kScreen, l);
    units::write_line(units::kListing, l);
  }
}

std::string kind_of(fs::file_type t) {
  switch (t) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::fifo: return "a named pipe";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    default: return "not a regular file";
  }
}

}  // namespace

bool take(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return false;
  if (!fs::is_regular_file(st)) {
    // Not something a user makes to stop a run: it is left alone, once said.
    static std::set<std::string> told;
    if (told.insert(path.string()).second)
      tell({" Warning: " + path.string() + " is " + kind_of(st.type()) + ", not a stop file: it does not stop",
            "          the run and is left as it is."});
    return false;
  }
  const fs::file_time_type made = fs::last_write_time(path, ec);
  const bool stale = !ec && made < run_start;
  fs::remove(path, ec);
  if (stale) {
    // Left by an earlier run or session: it was not meant for this run,
    // which would otherwise stop at once and report its starting values.
    tell({" Notice: " + path.string() + " was in the folder before this run started; it is removed and",
          "         does not stop the run.  Make the stop file while the run goes on to stop it."});
    return false;
  }
  return true;
}

}  // namespace kv::stopfiles
