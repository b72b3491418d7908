// Replays, in the normal test run, every input of the add-mode harness: its
// seeds (fixtures/xls_add/) and the inputs it once failed on
// (fixtures/fuzz/xls_add/).  Each must end cleanly: a refusal that leaves
// the workbook as it was, or a workbook that holds the new sheet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/xls_add_drive.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;

TEST(XlsAddFuzzInputs, EveryKeptInputEndsCleanly) {
  int replayed = 0;
  for (const char* sub : {"xls_add", "fuzz/xls_add"}) {
    const fs::path folder = fs::path(DATAFILES_FIXTURES) / sub;
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      EXPECT_NO_THROW(fuzz::drive_xls_add(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace kavrel::datafiles
