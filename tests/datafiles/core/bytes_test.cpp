// Reading input files (whole-file reads, the byte cursor) and writing
// result files (AtomicOutput, PrivateTempDir).
#include "datafiles/core/bytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/files.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(ByteReader, TypedReadsInBothOrdersGiveTheValuesOfHandWrittenBytes) {
  // Each value written by hand, little-endian then big-endian.
  const auto le = bytes_of({0xFE,                                            // u8 254
                            0xFE, 0xFF,                                      // i16 -2
                            0x02, 0x01,                                      // u16 258
                            0xFE, 0xFF, 0xFF, 0xFF,                          // i32 -2
                            0x02, 0x01, 0x00, 0x80,                          // u32 2147483906
                            0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // i64 -2
                            0x00, 0x00, 0xC0, 0x3F,                          // f32 1.5
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0}); // f64 -2.25
  const auto be = bytes_of({0xFE,
                            0xFF, 0xFE,
                            0x01, 0x02,
                            0xFF, 0xFF, 0xFF, 0xFE,
                            0x80, 0x00, 0x01, 0x02,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                            0x3F, 0xC0, 0x00, 0x00,
                            0xC0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  for (const auto& [bytes, order] : {std::pair{le, std::endian::little}, std::pair{be, std::endian::big}}) {
    ByteReader r(bytes, order, "values.bin");
    EXPECT_EQ(r.u8(), 254);
    EXPECT_EQ(r.i16(), -2);
    EXPECT_EQ(r.u16(), 258);
    EXPECT_EQ(r.i32(), -2);
    EXPECT_EQ(r.u32(), 2147483906u);
    EXPECT_EQ(r.i64(), -2);
    EXPECT_EQ(r.f32(), 1.5f);
    EXPECT_EQ(r.f64(), -2.25);
    EXPECT_EQ(r.remaining(), 0u);
  }
  // An order given to one read overrides the reader's own.
  ByteReader mixed(le, std::endian::big);
  mixed.seek(1);
  EXPECT_EQ(mixed.i16(std::endian::little), -2);
  EXPECT_EQ(mixed.u16(), 0x0201);
}

TEST(ByteReader, ReadsAndSeeksPastTheEndRaiseTheFormatError) {
  const std::vector<std::byte> ten(10);
  struct Case {
    const char* item;
    std::size_t size;
    void (*read)(ByteReader&);
  };
  const Case cases[] = {
      {"8-bit integer", 1, [](ByteReader& r) { r.u8(); }},
      {"16-bit integer", 2, [](ByteReader& r) { r.i16(); }},
      {"16-bit unsigned integer", 2, [](ByteReader& r) { r.u16(); }},
      {"32-bit integer", 4, [](ByteReader& r) { r.i32(); }},
      {"32-bit unsigned integer", 4, [](ByteReader& r) { r.u32(); }},
      {"64-bit integer", 8, [](ByteReader& r) { r.i64(); }},
      {"single-precision real", 4, [](ByteReader& r) { r.f32(); }},
      {"double-precision real", 8, [](ByteReader& r) { r.f64(); }},
  };
  for (const Case& c : cases) {
    ByteReader r(ten, std::endian::little, "short.bin");
    // At the last offset that fits the read succeeds; one byte later it
    // fails, naming the file, the item and the offset, and stays put.
    r.seek(10 - c.size);
    EXPECT_NO_THROW(c.read(r)) << c.item;
    r.seek(10 - c.size + 1);
    try {
      c.read(r);
      ADD_FAILURE() << c.item << " read past the end";
    } catch (const FormatError& e) {
      EXPECT_EQ(std::string(e.what()), "short.bin: " + std::string(c.item) + " at offset " +
                                           std::to_string(11 - c.size) + " runs past the end (10 bytes)");
      EXPECT_FALSE(e.reported());
    }
    EXPECT_EQ(r.tell(), 11 - c.size);
  }
  ByteReader r(ten);
  EXPECT_NO_THROW(r.seek(10));  // the end itself
  EXPECT_THROW(r.seek(11), FormatError);
  EXPECT_THROW(r.seek(~0ull), FormatError);
  EXPECT_EQ(r.tell(), 10u);
  ByteReader empty(std::span<const std::byte>{});
  EXPECT_THROW(empty.u8(), FormatError);
}

// A fresh folder for one test, removed after.
class Folder : public ::testing::Test {
 protected:
  PrivateTempDir dir_;
  fs::path path(const char* name) const { return dir_.path() / name; }
  static void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(Folder, WholeFileReadsStopAtTheCap) {
  write_file(path("data.bin"), "0123456789");
  const auto bytes = read_whole_file(path("data.bin"), 10);
  ASSERT_EQ(bytes.size(), 10u);
  EXPECT_EQ(static_cast<char>(bytes[9]), '9');
  try {
    (void)read_whole_file(path("data.bin"), 9);
    FAIL() << "a file above the cap was read";
  } catch (const FormatError& e) {
    EXPECT_EQ(std::string(e.what()),
              path("data.bin").string() + ": holds 10 bytes, more than the 9 bytes a data file may have");
  }
  EXPECT_THROW((void)read_whole_file(path("absent.bin"), 100), FormatError);
  EXPECT_THROW((void)read_whole_file(dir_.path(), 100), FormatError);
}

TEST_F(Folder, CompletedOutputReplacesTheTarget) {
  write_file(path("out.csv"), "old contents");
  {
    AtomicOutput out(path("out.csv"));
    out.write("new ");
    out.write("contents\n");
    EXPECT_EQ(read_file(path("out.csv")), "old contents");  // untouched until the commit
    out.commit();
  }
  EXPECT_EQ(read_file(path("out.csv")), "new contents\n");
  EXPECT_EQ(entries(), std::vector<fs::path>{"out.csv"});
  // A result file gets ordinary permissions, not the temporary file's 0600.
  struct stat info {};
  ASSERT_EQ(::stat(path("out.csv").c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Folder, FailedOutputLeavesTheOldTargetAndNoTemporaryFile) {
  const std::string old("old\0contents\xff", 13);
  write_file(path("out.dms"), old);
  // A writer that stops part-way (its exception leaves the scope).
  try {
    AtomicOutput out(path("out.dms"));
    out.write("half a sheet");
    throw FormatError("the sheet could not be finished");
  } catch (const FormatError&) {
  }
  EXPECT_EQ(read_file(path("out.dms")), old);
  EXPECT_EQ(entries(), std::vector<fs::path>{"out.dms"});

  // A rename that cannot happen: the target is a folder with contents.
  fs::create_directory(path("taken"));
  write_file(path("taken/x"), "x");
  {
    AtomicOutput out(path("taken"));
    out.write("text");
    EXPECT_THROW(out.commit(), OutputError);
  }
  EXPECT_EQ(read_file(path("taken/x")), "x");
  EXPECT_EQ(entries().size(), 2u);

  // A folder that does not exist: nothing can be made.
  EXPECT_THROW(AtomicOutput(path("absent/out.csv")), OutputError);
}

TEST(PrivateTempDir, IsPrivateUnderTheFirstFolderSetAndGoesAway) {
  PrivateTempDir base;
  fs::path made;
  {
    ScopedEnv kavreltemp("KAVRELTEMP", std::nullopt);
    ScopedEnv tmp("TMP", "");
    ScopedEnv temp("TEMP", base.path().string());
    PrivateTempDir dir;
    made = dir.path();
    EXPECT_EQ(made.parent_path(), base.path());
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ofstream(made / "scratch.txt") << "x";
    fs::create_directory(made / "inner");
  }
  EXPECT_FALSE(fs::exists(made));
  {
    ScopedEnv kavreltemp("KAVRELTEMP", (base.path() / "absent").string());
    EXPECT_THROW(PrivateTempDir(), OutputError);
  }
}

}  // namespace
}  // namespace kavrel::datafiles
