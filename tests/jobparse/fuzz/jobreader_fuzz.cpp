// Fuzz target of the job-line reader and the job-file directives: each
// input is a job file, read as the job driver reads one.  Built with clang
// and -DKAVREL_FUZZ=ON; scripts/fuzz.sh builds and runs it.
//
// Each fuzzing process works in a folder of its own, so that processes
// running side by side never share the job file they write.  A !CALL line
// runs nothing here: the fuzzer's text must never reach a shell (the link
// sends system() through __wrap_system; the fuzzer's own commands, which
// start its processes, still run).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jobreader_drive.h"

extern "C" int __real_system(const char* command);

namespace {

bool reading = false;  // a job text is being read

}  // namespace

extern "C" int __wrap_system(const char* command) { return reading ? 0 : __real_system(command); }

namespace {

// Moves to a new folder below the present one.  Done at the first input,
// not at start-up: the process that only starts the fuzzing processes
// must stay where its relative paths lead.
bool own_folder() {
  std::string dir = "jobreader_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr || ::chdir(dir.c_str()) != 0) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  [[maybe_unused]] static const bool moved = own_folder();
  reading = true;
  drivertest::read_job_text(std::string_view(reinterpret_cast<const char*>(data), size));
  reading = false;
  return 0;
}
