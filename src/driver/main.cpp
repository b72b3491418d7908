// Program entry: runs the main program and turns a stop into the exit status.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/kavrel.h"
#include "foundation/runstop.h"
#include "foundation/units.h"

int main(int argc, char** argv) {
  kavrel::set_arguments(std::vector<std::string>(argv + 1, argv + argc));
  int code = 0;
  try {
    kavrel::kavrel();
  } catch (const kv::RunStop& stop) {
    code = stop.exit_code;
  }
  // Every stream is flushed and closed; the result files of a failed run are
  // not made to look whole.
  kv::units::close_all(code == 0);
  // A result file that could not be written whole (a full disk, a size
  // limit) has been removed: the run failed, whatever else it did.
  // Lines written to a stream that was not open are lost the same way.
  for (const auto& f : kv::units::take_write_faults()) {
    const bool not_open = f.err == EBADF && f.path.starts_with("stream ") && f.path.ends_with(" (not open)");
    const std::string msg = not_open
                                ? " * ERROR * Lines written to " + f.path.substr(0, f.path.size() - 11) +
                                      ", which was not open, were lost."
                                : " * ERROR * Failed to write " + f.path + ": " + kv::units::open_reason(f.err) +
                                      "; the file was removed.";
    std::fputs((msg + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::fputs((msg + "\n").c_str(), stderr);
    if (code == 0) code = 1;
  }
  return code;
}
