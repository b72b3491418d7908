// The temporary folders read from the environment.
#include "datafiles/core/temppath.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capture.h"

namespace kavrel::datafiles {
namespace {

using testing::ScopedEnv;

TEST(TempPath, WarningsFolderFromTmpOrTemp) {
  struct Case {
    std::optional<std::string> tmp, temp;
    std::string expected;
  };
  // A closing slash is added only where there is none, so "/x" and "/x/" give the same folder. An
  // empty variable counts as unset, which lets TEMP take over from an empty TMP.
  const Case cases[] = {
      {std::nullopt, "/data/scratch", "/data/scratch/"},
      {std::nullopt, std::nullopt, ""},
      {"/x/", std::nullopt, "/x/"},
      {"/x", "/data/scratch", "/x/"},      // TMP comes first
      {"", "/data/scratch", "/data/scratch/"},
      {"", "", ""},
      {"relative", std::nullopt, "relative/"},
  };
  for (const Case& c : cases) {
    // Both variables are fixed for every case, so that the machine's own TMP or TEMP cannot decide
    // the result.
    ScopedEnv tmp("TMP", c.tmp);
    ScopedEnv temp("TEMP", c.temp);
    EXPECT_EQ(zks_get_temp_path(), c.expected) << c.tmp.value_or("(unset)") << " " << c.temp.value_or("(unset)");
  }
}

// Unset and empty both fall back to /tmp. No closing slash is added here, unlike in
// zks_get_temp_path.
TEST(TempPath, OutputFolderFromKavreltemp) {
  {
    ScopedEnv unset("KAVRELTEMP", std::nullopt);
    EXPECT_EQ(GetTempPath(), "/tmp");
  }
  {
    ScopedEnv empty("KAVRELTEMP", "");
    EXPECT_EQ(GetTempPath(), "/tmp");
  }
  {
    ScopedEnv set("KAVRELTEMP", "/var/kavrel");
    EXPECT_EQ(GetTempPath(), "/var/kavrel");
  }
}

}  // namespace
}  // namespace kavrel::datafiles
