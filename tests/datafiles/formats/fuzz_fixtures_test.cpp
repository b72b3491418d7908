// Replays, in the normal test run, every input of the fuzzing harnesses: the
// seeds in fixtures/<harness>/ and the inputs that once crashed a reader,
// kept in fixtures/fuzz/<harness>/.  Each must end cleanly: the reader's
// own failure, never a crash or another exception (AddressSanitizer and
// UndefinedBehaviorSanitizer watch the checked build).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/bytereader_drive.h"
#include "fuzz/cfb_drive.h"
#include "fuzz/csv_drive.h"
#include "fuzz/dms_drive.h"
#include "fuzz/dmw_drive.h"
#include "fuzz/filetype_drive.h"
#include "fuzz/loadoptions_drive.h"
#include "fuzz/mif_drive.h"
#include "fuzz/mstat_drive.h"
#include "fuzz/paradox_drive.h"
#include "fuzz/systat_drive.h"
#include "fuzz/mtw_drive.h"
#include "fuzz/sidefile_drive.h"
#include "fuzz/sta5_drive.h"
#include "fuzz/sta6_drive.h"
#include "fuzz/wav_drive.h"
#include "fuzz/wk1_drive.h"
#include "fuzz/instat_drive.h"
#include "fuzz/dta_drive.h"
#include "fuzz/xls_drive.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;

using Drive = void (*)(const std::uint8_t*, std::size_t);

// The harnesses and the routine each drives; a reader's harness adds itself
// here as it adds tests/datafiles/fuzz/<harness>_fuzz.cpp.
const std::map<std::string, Drive>& harnesses() {
  static const std::map<std::string, Drive> table = {
      {"bytereader", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_byte_reader(d, n); }},
      {"csv", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_csv_reader(d, n); }},
      {"filetype", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_file_type(d, n); }},
      {"sidefile", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_side_file(d, n); }},
      {"loadoptions", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_load_options(d, n); }},
      {"mif", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_mif_reader(d, n); }},
      {"mstat", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_mstat_reader(d, n); }},
      {"systat", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_systat_reader(d, n); }},
      {"paradox", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_paradox_reader(d, n); }},
      {"dms", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_dms_reader(d, n); }},
      {"dmw", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_dmw_reader(d, n); }},
      {"cfb", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_cfb(d, n); }},
      {"mtw", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_mtw(d, n); }},
      {"sta5", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_sta5(d, n); }},
      {"sta6", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_sta6(d, n); }},
      {"wav", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_wav_reader(d, n); }},
      {"wk1", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_wk1_reader(d, n); }},
      {"instat", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_instat_reader(d, n); }},
      {"dta", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_dta_reader(d, n); }},
      {"xls", [](const std::uint8_t* d, std::size_t n) { fuzz::drive_xls(d, n); }},
  };
  return table;
}

std::vector<std::uint8_t> contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const fs::path kFixtures = DATAFILES_FIXTURES;

TEST(FuzzFixtures, EveryHarnessInputEndsCleanly) {
  int replayed = 0;
  for (const auto& [name, drive] : harnesses()) {
    for (const fs::path& folder : {kFixtures / name, kFixtures / "fuzz" / name}) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
        const auto bytes = contents(entry.path());
        EXPECT_NO_THROW(drive(bytes.data(), bytes.size())) << entry.path();
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, 0) << "no seeds found under " << kFixtures;
}

TEST(FuzzFixtures, EveryFolderOfFoundInputsHasItsHarness) {
  // A crash kept for a harness this test does not know would never be replayed.
  if (!fs::exists(kFixtures / "fuzz")) return;
  // The Excel writer's inputs are replayed with the writer's tests
  // (xls_write/xls_add_fuzz_test.cpp), which link the writer.
  const std::string replayed_elsewhere = "xls_add";
  for (const auto& entry : fs::directory_iterator(kFixtures / "fuzz")) {
    if (!entry.is_directory() || entry.path().filename() == replayed_elsewhere) continue;
    EXPECT_TRUE(harnesses().count(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace
}  // namespace kavrel::datafiles
