// The version object and its getters, the build-date routines and the small
// run-time routines, against values written out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "foundation/runtime.h"
#include "foundation/units.h"
#include "foundation/version.h"

namespace {

namespace fs = std::filesystem;

TEST(VersionObject, FieldsBuffersAndReleaseKinds) {
  // The date is laid out like __DATE__: a three-letter month, a day padded with a blank, and a
  // four-digit year. The constructor has to derive day 7, mm 3, year 2025 and yy 2025 % 100 = 25
  // from it.
  const Version_Core v(3, 1, 2, 45, 1, "XY", "Mar  7 2025");
  BUILDINFO b;
  EXPECT_EQ(v.get(nullptr), 0);
  ASSERT_EQ(v.get(&b), 1);
  EXPECT_EQ(b.major, 3);
  EXPECT_EQ(b.minor, 1);
  EXPECT_EQ(b.patch, 2);
  EXPECT_EQ(b.build, 45);
  EXPECT_EQ(b.day, 7);
  EXPECT_EQ(b.mm, 3);
  EXPECT_EQ(b.year, 2025);
  EXPECT_EQ(b.yy, 25);
  EXPECT_EQ(b.release, 1);
  EXPECT_STREQ(b.tag, "XY");
  EXPECT_STREQ(b.month, "Mar");
  EXPECT_TRUE(v.isBeta());
  EXPECT_FALSE(v.isAlpha());
  EXPECT_FALSE(v.isProduction());
  EXPECT_EQ(v.gnu_dev_major(), 3);
  EXPECT_EQ(v.gnu_dev_minor(), 1);
  // The z's fill the buffers so that a missing terminator shows: three letters copied without one
  // would compare as "Marzzzz".
  char month[8] = "zzzzzzz", tag[8] = "zzzzzzz";
  v.month(month);
  v.tagstr(tag);
  EXPECT_STREQ(month, "Mar");
  EXPECT_STREQ(tag, "XY");
  v.month(nullptr);  // nothing written, no fault
  v.tagstr(nullptr);
  // These are the ends of the ranges: the last month must give 12, and the year 2000 must give a
  // two-digit year of 0.
  EXPECT_EQ(Version_Core(1, 0, 0, 0, 0, "AB", "Dec 31 1999").mm(), 12);
  EXPECT_EQ(Version_Core(1, 0, 0, 0, 2, "AB", "Jan  1 2000").yy(), 0);
  EXPECT_EQ(v.getInterface(), &v);
}

// Every getter reads the program's one object; the build text and the
// version number are made from the same fields.
TEST(VersionObject, GettersAgreeWithTheObject) {
  BUILDINFO b;
  ASSERT_EQ(getversioninfo(&b), 1);
  EXPECT_EQ(getversioninfo(nullptr), 0);
  int32_t number = 0;
  getversion(number);
  // Patch and build take no part in the number: version 3.1 gives 310 whatever its patch.
  EXPECT_EQ(number, 100 * b.major + 10 * b.minor);
  EXPECT_EQ(qrnversion_major(), b.major);
  EXPECT_EQ(qrnversion_minor(), b.minor);
  EXPECT_EQ(qrnversion_patch(), b.patch);
  EXPECT_EQ(qrnversion_build(), b.build);
  EXPECT_EQ(qrnversion_year(), b.year);
  EXPECT_EQ(qrnversion_yy(), b.year % 100);
  EXPECT_EQ(qrnversion_mm(), b.mm);
  EXPECT_EQ(qrnversion_day(), b.day);
  EXPECT_EQ(qrnversion_release(), b.release);
  // Two digits and the terminator just fit. The build text pads the day with a zero, so day 7
  // appears as "07".
  char d[3];
  std::snprintf(d, sizeof d, "%02d", b.day);
  EXPECT_EQ(buildate(), std::string(b.tag) + " [" + d + " " + b.month + " " +
                            std::to_string(b.year) + "]");
  // Despite the name, the year leads: March 2025 gives 100 * 25 + 3 = 2503.
  EXPECT_EQ(buildmmyy(), 100 * b.yy + b.mm);
  EXPECT_EQ(buildnum(), buildmmyy());
  EXPECT_EQ(cmpldate().substr(0, 3), std::string(b.month));

  kv::Text<2> tag;
  kv::Text<3> month;
  qrnversion::qrnversion_tagstr(tag);
  qrnversion::qrnversion_month(month);
  EXPECT_EQ(tag.trimmed(), b.tag);
  EXPECT_EQ(month.trimmed(), b.month);
  int32_t f[9] = {};
  qrnversion::qrn_getversioninfo(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], tag, month);
  EXPECT_EQ(f[0], b.major);
  EXPECT_EQ(f[4], b.day);
  EXPECT_EQ(f[5], b.mm);
  EXPECT_EQ(f[8], b.release);
  EXPECT_EQ(qrnversion::qrnversion_yy(), b.yy);
}

TEST(RunTime, WorkingFolderFollowsAnOpenFile) {
  const fs::path start = fs::current_path();
  // The process id keeps test processes running at the same time out of each other's folders.
  const fs::path base = fs::temp_directory_path() / ("kv-setwd-" + std::to_string(::getpid()));
  fs::create_directories(base / "sub");
  const std::string file = (base / "sub" / "f.txt").string();
  ASSERT_EQ(kv::units::open(40, file), 0);
  setwd(40);
  // The working folder is reported with symbolic links resolved, so the expected path must be made
  // canonical too, or a linked temporary folder would fail the comparison.
  EXPECT_EQ(fs::current_path(), fs::canonical(base / "sub"));
  kv::units::close(40, true);
  // A name without a folder, and a stream not open, change nothing.
  ASSERT_EQ(kv::units::open(40, "g.txt"), 0);
  setwd(40);
  kv::units::close(40, true);
  setwd(41);
  EXPECT_EQ(fs::current_path(), fs::canonical(base / "sub"));
  // Leave the folder before deleting it, so that later tests in this process do not start in a
  // directory that no longer exists.
  fs::current_path(start);
  fs::remove_all(base);
  EXPECT_EQ(qrnutil_StartFileViewer(), -1);
  EXPECT_EQ(qrnutil_IsSystemPath(), -1);
}

}  // namespace
