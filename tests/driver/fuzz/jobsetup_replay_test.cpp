// The drive of the set-up's fuzz target (jobsetup_drive.h), in the normal
// test run: a valid job reaches the analysis, so that the fuzzer works on
// the whole set-up and not on a run that stops at its start; a damaged one
// ends by itself; every input the fuzzer kept (tests/driver/fixtures/fuzz/)
// ends by itself and quickly (AddressSanitizer and UndefinedBehaviorSanitizer
// watch the checked build).
//
// A program of its own: system() goes to a stand-in, as in the fuzz target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "jobsetup_drive.h"

// A job's !CALL line never reaches a shell here.
extern "C" int __wrap_system(const char*) { return 0; }

namespace {

namespace fs = std::filesystem;

const fs::path kSource(KAVREL_SOURCE_DIR);

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder holding the data files of the job tests, as the fuzz
// target's folder does, as the working folder while it lives.
class DataFolder {
 public:
  DataFolder() {
    std::string dir = (fs::temp_directory_path() / "jobsetup_replay_XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
    for (const auto& e : fs::recursive_directory_iterator(kSource / "tests/jobs")) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && ext != ".kv" && ext != ".cpp" && ext != ".h" && e.file_size() < (4u << 20))
        fs::copy_file(e.path(), dir_ / e.path().filename(), fs::copy_options::overwrite_existing);
    }
    fs::copy_file(kSource / "examples/rail.dat", dir_ / "rail.dat", fs::copy_options::overwrite_existing);
    back_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~DataFolder() {
    std::error_code ec;
    fs::current_path(back_, ec);
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_, back_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(JobSetupFuzzDrive, AValidJobReachesTheAnalysisAndADamagedOneEnds) {
  DataFolder here;
  const std::string rail = contents(kSource / "examples/rail.kv");
  drivertest::analyses = 0;
  ASSERT_TRUE(drivertest::run_job_text(rail));
  EXPECT_EQ(drivertest::analyses, 1);
  // The same job again: nothing of the first run is left to change it.
  ASSERT_TRUE(drivertest::run_job_text(rail));
  EXPECT_EQ(drivertest::analyses, 2);
  // A structure line the set-up refuses ends the cycle before the analysis.
  std::string damaged = rail;
  damaged.replace(damaged.find("residual units"), 14, "residual ar1(nowhere)");
  ASSERT_TRUE(drivertest::run_job_text(damaged));
  EXPECT_EQ(drivertest::analyses, 2);
  ASSERT_TRUE(drivertest::run_job_text(rail));
  EXPECT_EQ(drivertest::analyses, 3);
  // A text beyond the bound is not run.
  EXPECT_FALSE(drivertest::run_job_text(std::string(drivertest::kMaxJob + 1, 'x')));
}

TEST(JobSetupFuzzDrive, EachKeptInputEndsByItselfAndQuickly) {
  const fs::path kept = kSource / "tests/driver/fixtures/fuzz";
  ASSERT_TRUE(fs::is_directory(kept)) << kept;
  for (const auto& entry : fs::directory_iterator(kept)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
    DataFolder here;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(drivertest::run_job_text(contents(entry.path()))) << entry.path();
    // The fuzz target's own time limit is 10 s an input.
    EXPECT_LT(seconds_since(start), 10.0) << entry.path();
  }
}

}  // namespace
