// Fuzz target of a job's set-up (jobsetup_drive.h): each input is a job
// file, run in the process to the end of its set-up.  Built with clang and
// -DKAVREL_FUZZ=ON; scripts/fuzz.sh builds and runs it.
//
// Each fuzzing process works in a folder of its own, holding a copy of the
// data files of the folder it was started in (scripts/fuzz.sh puts those of
// the job tests there), so that the seed jobs find their data.  A !CALL
// line runs nothing: the fuzzer's text must never reach a shell (the link
// sends system() through __wrap_system; the fuzzer's own commands, which
// start its processes, still run).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "jobsetup_drive.h"

extern "C" int __real_system(const char* command);

namespace {

bool running = false;  // a job is being run

}  // namespace

extern "C" int __wrap_system(const char* command) { return running ? 0 : __real_system(command); }

namespace {

namespace fs = std::filesystem;

// Moves to a new folder below the present one, with a copy of its files.
// Done at the first input, not at start-up: the process that only starts
// the fuzzing processes must stay where its relative paths lead.
bool own_folder() {
  std::string dir = "jobsetup_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(".", ec))
    if (e.is_regular_file(ec)) fs::copy_file(e.path(), fs::path(dir) / e.path().filename(), ec);
  if (::chdir(dir.c_str()) != 0) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  [[maybe_unused]] static const bool moved = own_folder();
  running = true;
  drivertest::run_job_text(std::string_view(reinterpret_cast<const char*>(data), size));
  running = false;
  return 0;
}
