// Program entry: runs the main program and turns a stop into the exit status.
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
  return code;
}
