// Replays, in the normal test run, every input that once stopped the fuzz
// target of the job-line reader (kept in tests/jobparse/fixtures/fuzz/):
// each is read as the job driver reads a job and must end by itself, within
// the harness's budget of lines and loop steps (AddressSanitizer and
// UndefinedBehaviorSanitizer watch the checked build).
//
// A program of its own: the link sends each step of a !FOR loop through
// the harness's budget and system() through a stand-in, as the fuzz target
// does, which the other job-reader tests must not have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "jobreader_drive.h"

// A job's !CALL line never reaches a shell here.
extern "C" int __wrap_system(const char*) { return 0; }

namespace {

namespace fs = std::filesystem;

const fs::path kKept = fs::path(KAVREL_SOURCE_DIR) / "tests/jobparse/fixtures/fuzz";

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder as the working folder while it lives.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string dir = (fs::temp_directory_path() / "jobreader_replay_XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
    back_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::current_path(back_, ec);
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_, back_;
};

TEST(JobReaderFuzzInputs, EachKeptInputEndsByItselfAndQuickly) {
  ASSERT_TRUE(fs::is_directory(kKept)) << kKept;
  int replayed = 0;
  for (const auto& entry : fs::directory_iterator(kKept)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
    const std::string text = contents(entry.path());
    ScratchFolder here;
    const auto start = std::chrono::steady_clock::now();
    int lines = -2;
    EXPECT_NO_THROW(lines = drivertest::read_job_text(text)) << entry.path();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(lines, 0) << entry.path();
    // The fuzz target's own time limit is 10 s an input.
    EXPECT_LT(seconds, 10.0) << entry.path();
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "no kept inputs under " << kKept;
}

}  // namespace
