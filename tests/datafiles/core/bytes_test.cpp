// Reading input files (whole-file reads, the byte cursor, count checks) and writing
// result files (AtomicOutput, PrivateTempDir).
#include "datafiles/core/bytes.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;
using testing::CapturedMessages;
using testing::ScopedEnv;

// Checks how input bytes become values and how result files reach the disk. The reader tests build
// a byte vector, put a ByteReader cursor over it and compare values, offsets and error texts,
// including counts that must be refused before memory is requested. The file tests work in a
// temporary folder of their own and look at what is on disk before and after a commit, a failure
// or a destructor. The environment tests set variables for one scope, which restores them at its
// end.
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
  // The same eight values in the same sequence, with the bytes inside each field turned round, so
  // one list of expectations serves both vectors.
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
    // The fields take 1+2+2+4+4+8+4+8 = 33 bytes, so nothing left over means that each read moved
    // the cursor by exactly its own width.
    EXPECT_EQ(r.remaining(), 0u);
  }
  // An order given to one read overrides the reader's own.
  ByteReader mixed(le, std::endian::big);
  // Offset 1 passes over the 8-bit value. FE FF read as little-endian is -2; the next read has no
  // order of its own and takes 02 01 as big-endian, 0x0201.
  mixed.seek(1);
  EXPECT_EQ(mixed.i16(std::endian::little), -2);
  EXPECT_EQ(mixed.u16(), 0x0201);
}

TEST(ByteReader, ReadsAndSeeksPastTheEndRaiseTheFormatError) {
  // The contents are irrelevant here, as only offsets against the length of 10 decide whether a
  // read succeeds.
  const std::vector<std::byte> ten(10);
  // One kind of read: the wording its error message uses for the item, the bytes it takes, and a
  // call that performs it. The size must match what the call consumes, because both seek offsets
  // are worked out from it.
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
      {"8-bit signed integer", 1, [](ByteReader& r) { r.i8(); }},
      {"text of 3 bytes", 3, [](ByteReader& r) { r.text(3); }},
      {"block of 4 bytes", 4, [](ByteReader& r) { r.bytes(4); }},
      {"skip of 5 bytes", 5, [](ByteReader& r) { r.skip(5); }},
  };
  for (const Case& c : cases) {
    ByteReader r(ten, std::endian::little, "short.bin");
    // At the last offset that fits the read succeeds; one byte later it
    // fails, naming the file, the item and the offset, and stays put.
    r.seek(10 - c.size);
    EXPECT_NO_THROW(c.read(r)) << c.item;
    // A 4-byte item fits at offset 6, where it ends at 10. Here it starts at 7 and would need an
    // eleventh byte.
    r.seek(10 - c.size + 1);
    try {
      c.read(r);
      // A non-fatal failure, so the remaining items are still tried.
      ADD_FAILURE() << c.item << " read past the end";
    } catch (const FormatError& e) {
      EXPECT_EQ(std::string(e.what()), "short.bin: " + std::string(c.item) + " at offset " +
                                           std::to_string(11 - c.size) + " runs past the end (10 bytes)");
      EXPECT_FALSE(e.reported());
    }
    EXPECT_EQ(r.tell(), 11 - c.size);
  }
  ByteReader r(ten, std::endian::little, "short.bin");
  EXPECT_NO_THROW(r.seek(10));  // the end itself
  try {
    r.seek(11);
    ADD_FAILURE() << "a seek past the end";
  } catch (const FormatError& e) {
    EXPECT_EQ(std::string(e.what()), "short.bin: seek to offset 11 lies past the end (10 bytes)");
  }
  // The largest 64-bit offset must be refused as well; arithmetic that added to it would wrap
  // round to a small number.
  EXPECT_THROW(r.seek(~0ull), FormatError);
  // Neither refused seek moved the cursor from the end, where the successful one had put it.
  EXPECT_EQ(r.tell(), 10u);
  // With no bytes at all, offset 0 is already the end and even a one-byte read fails.
  ByteReader empty(std::span<const std::byte>{});
  EXPECT_THROW(empty.u8(), FormatError);
}

// The value's bytes in this machine's order and reversed: the file as a
// writer of either byte order leaves it.
template <class T>
std::pair<std::vector<std::byte>, std::vector<std::byte>> both_orders(T value) {
  // The cast takes the object's bytes as they lie in memory, and needs an array of exactly the
  // type's size.
  const auto raw = std::bit_cast<std::array<std::byte, sizeof(T)>>(value);
  std::vector<std::byte> native(raw.begin(), raw.end());
  std::vector<std::byte> other(raw.rbegin(), raw.rend());
  // The caller relies on the little-endian bytes coming first, so on a big-endian machine the two
  // vectors change places.
  if (std::endian::native == std::endian::little) return {native, other};
  return {other, native};
}

TEST(ByteReader, BothByteOrdersReadWhatBitCastWrote) {
  // The bytes of the value differ from one another, so a wrong order shows: -12345 is 0xCFC7, and
  // swapped it would be 0xC7CF.
  const std::int16_t i16 = -12345;
  const std::int32_t i32 = -123456789;
  const std::int64_t i64 = -1234567890123456789;
  const float f32 = -1.25e-3f;
  const double f64 = 6.02214076e23;
  std::vector<std::byte> little, big;
  // Adds one value to both buffers. The calls below must keep the sequence of the reads in the
  // loop, since the buffers hold no marks between fields.
  auto append = [&](auto value) {
    const auto [le, be] = both_orders(value);
    little.insert(little.end(), le.begin(), le.end());
    big.insert(big.end(), be.begin(), be.end());
  };
  append(i16);
  append(i32);
  append(i64);
  append(f32);
  append(f64);
  for (const auto& [bytes, order] : {std::pair{little, std::endian::little}, std::pair{big, std::endian::big}}) {
    ByteReader r(bytes, order, "orders.bin");
    EXPECT_EQ(r.i16(), i16);
    EXPECT_EQ(r.i32(), i32);
    EXPECT_EQ(r.i64(), i64);
    // Reals are compared by their bit patterns, which is stricter than ==, for which 0.0 and -0.0
    // are equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.f32()), std::bit_cast<std::uint32_t>(f32));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.f64()), std::bit_cast<std::uint64_t>(f64));
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(ByteReader, TextFieldsEndAtTheirFirstNul) {
  const auto bytes = bytes_of({'A', 'B', 0, 'C', 'D', 'x', 'y', 0xFF});
  ByteReader r(bytes);
  EXPECT_EQ(r.text(5), "AB");  // the padding is skipped with it
  EXPECT_EQ(r.tell(), 5u);
  // With no NUL among the three bytes the whole width is the text, and 0xFF comes through
  // unchanged.
  EXPECT_EQ(r.text(3), "xy\xFF");
  // The cursor now stands at the end, offset 8, where a text of no bytes can still be read.
  EXPECT_EQ(r.text(0), "");
  r.seek(1);
  r.skip(2);
  // Offset 1 plus a skip of 2 gives offset 3, the byte after the NUL, so skipping pays no heed to
  // text ends.
  EXPECT_EQ(r.i8(), 'C');
  r.seek(7);
  EXPECT_EQ(r.i8(), -1);
  const auto block = ByteReader(bytes).bytes(3);
  EXPECT_EQ(block.size(), 3u);
  // The block is a view into the caller's bytes and not a copy. It outlives the temporary reader
  // but must not outlive the vector.
  EXPECT_EQ(block.data(), bytes.data());
}

// A count read from a file is checked against the bytes that remain after the cursor, and then
// against the library's limit for one request. Success gives the size in bytes, and failure throws
// a different type for each of the two limits.
TEST(ByteReader, CountsAreCheckedBeforeAnythingIsAllocated) {
  const std::vector<std::byte> hundred(100);
  ByteReader r(hundred, std::endian::little, "counts.bin");
  r.seek(4);
  // From offset 4 there are 96 bytes left, which is 12 elements of 8.
  EXPECT_EQ(r.check_count(12, 8, "cells"), 96u);  // exactly the rest
  EXPECT_EQ(r.check_count(0, 8, "cells"), 0u);
  struct Refused {
    std::uint64_t count, size;
    const char* message;
  };
  // 13 elements need 104 bytes, just over the 96 left. 2^62 elements of 8 need 2^65 bytes, which
  // wraps to 0 in 64 bits and would seem to fit if the product were compared.
  for (const Refused& c : {
           Refused{13, 8, "counts.bin: cells: 13 elements of 8 bytes at offset 4 run past the end (100 bytes)"},
           Refused{std::uint64_t{1} << 31, 8,
                   "counts.bin: cells: 2147483648 elements of 8 bytes at offset 4 run past the end (100 bytes)"},
           // count x size wraps around 2^64
           Refused{std::uint64_t{1} << 62, 8,
                   "counts.bin: cells: 4611686018427387904 elements of 8 bytes at offset 4 run past the end "
                   "(100 bytes)"},
       }) {
    try {
      r.check_count(c.count, c.size, "cells");
      ADD_FAILURE() << c.count << " elements were let through";
    } catch (const FormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Checking a count, accepted or refused, leaves the cursor in place for the reads that follow.
  EXPECT_EQ(r.tell(), 4u);

  // Within the bytes but above the library's single allocation: the refusal
  // of mymalloc.  The bytes are an untouched mapping, never read.
  const std::size_t size = kMaxRequest + 64;
  // Without reserved swap and without access to its pages, the mapping costs address space and
  // hardly any memory, however large the limit is.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  {
    // The reader and the message capture end with this block, before the mapping under the reader
    // is released.
    ByteReader large({static_cast<const std::byte*>(map), size}, std::endian::little, "large.bin");
    CapturedMessages messages;
    EXPECT_EQ(large.check_count(kMaxRequest / 8, 8, "cells"), kMaxRequest);
    try {
      // One more element needs 8 bytes beyond the limit. The mapping has 64 to spare, so the end
      // of the data cannot be the reason for the refusal.
      large.check_count(kMaxRequest / 8 + 1, 8, "cells");
      ADD_FAILURE() << "a request above the limit was let through";
    } catch (const AllocationError& e) {
      EXPECT_EQ(e.reason(), AllocationError::Reason::too_large);
    }
    // The text holds this one message, so the accepted request before it wrote nothing.
    EXPECT_EQ(messages.text(), "Error: Data too large for this version of Kavrel!\n");
  }
  ::munmap(map, size);
}

// A fresh folder for one test, removed after.
class Folder : public ::testing::Test {
 protected:
  // The test framework builds a new fixture object for each test, so no test sees files left by
  // another.
  PrivateTempDir dir_;
  fs::path path(const char* name) const { return dir_.path() / name; }
  static void write_file(const fs::path& p, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the next line runs. An existing file is emptied first.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names without their folder, in whatever order the system lists them. A test can compare the
  // list itself when it expects one entry, and otherwise should compare its size.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    return out;
  }
};

// The cap is inclusive: 10 bytes pass under a cap of 10 and fail under 9. Too large, absent and
// not a regular file all give the same exception type.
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

  // The load's own limit.
  LibraryState state;
  LoadContext ctx(state);
  ctx.file_size_limit = 10;
  // This overload takes its cap from the load context instead of an argument, and one byte more is
  // refused below.
  EXPECT_EQ(read_whole_file(path("data.bin"), ctx).size(), 10u);
  write_file(path("data.bin"), "0123456789A");
  try {
    (void)read_whole_file(path("data.bin"), ctx);
    FAIL() << "a file above the load's limit was read";
  } catch (const FormatError& e) {
    EXPECT_EQ(std::string(e.what()),
              path("data.bin").string() + ": holds 11 bytes, more than the 10 bytes a data file may have");
  }
  // A folder exists but cannot be read as a file, and fails as an absent file does.
  EXPECT_THROW((void)read_whole_file(dir_.path(), 100), FormatError);
}

TEST_F(Folder, CompletedOutputReplacesTheTarget) {
  write_file(path("out.csv"), "old contents");
  {
    AtomicOutput out(path("out.csv"));
    out.write("new ");
    out.write("contents\n");
    // The text written so far is kept apart from the target, so a reader of the target sees the
    // old file or the new one, not a mixture.
    EXPECT_EQ(read_file(path("out.csv")), "old contents");  // untouched until the commit
    out.commit();
  }
  EXPECT_EQ(read_file(path("out.csv")), "new contents\n");
  // The temporary file is gone after the commit, leaving the target alone in the folder.
  EXPECT_EQ(entries(), std::vector<fs::path>{"out.csv"});
  // A result file gets ordinary permissions, not the temporary file's 0600.
  struct stat info {};
  ASSERT_EQ(::stat(path("out.csv").c_str(), &info), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected permissions are 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Folder, FailedOutputLeavesTheOldTargetAndNoTemporaryFile) {
  // The length is given because the text holds a NUL, at which a plain literal would end: 3 + 1 +
  // 8 + 1 = 13 bytes.
  const std::string old("old\0contents\xff", 13);
  write_file(path("out.dms"), old);
  // A writer that stops part-way (its exception leaves the scope).
  try {
    AtomicOutput out(path("out.dms"));
    out.write("half a sheet");
    // Leaves the scope without a commit, so the output's destructor has to discard the
    // half-written text.
    throw FormatError("the sheet could not be finished");
  } catch (const FormatError&) {
  }
  EXPECT_EQ(read_file(path("out.dms")), old);
  EXPECT_EQ(entries(), std::vector<fs::path>{"out.dms"});

  // A rename that cannot happen: the target is a folder with contents.
  fs::create_directory(path("taken"));
  // This file lets the test see that the folder and its contents survive the failed commit.
  write_file(path("taken/x"), "x");
  {
    AtomicOutput out(path("taken"));
    out.write("text");
    // Opening and writing succeed, because the target matters only once the finished text has to
    // take its place.
    EXPECT_THROW(out.commit(), OutputError);
  }
  EXPECT_EQ(read_file(path("taken/x")), "x");
  // Just out.dms and the folder remain, so a failed commit clears its temporary file too.
  EXPECT_EQ(entries().size(), 2u);

  // A folder that does not exist: nothing can be made.
  EXPECT_THROW(AtomicOutput(path("absent/out.csv")), OutputError);
}

TEST(PrivateTempDir, IsPrivateUnderTheFirstFolderSetAndGoesAway) {
  PrivateTempDir base;
  fs::path made;
  {
    // One variable is unset and one is empty; both are passed over and the third decides where the
    // folder goes. The previous values return when the block ends.
    ScopedEnv kavreltemp("KAVRELTEMP", std::nullopt);
    ScopedEnv tmp("TMP", "");
    ScopedEnv temp("TEMP", base.path().string());
    PrivateTempDir dir;
    // The path is copied out so that it can be checked after the object is gone.
    made = dir.path();
    EXPECT_EQ(made.parent_path(), base.path());
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the owner may list, enter or change the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ofstream(made / "scratch.txt") << "x";
    // A file and a subfolder make the removal recursive, since a plain directory removal fails on
    // a folder with contents.
    fs::create_directory(made / "inner");
  }
  EXPECT_FALSE(fs::exists(made));
  {
    ScopedEnv kavreltemp("KAVRELTEMP", (base.path() / "absent").string());
    // A variable that names an absent folder is an error; the folder is not created.
    EXPECT_THROW(PrivateTempDir(), OutputError);
  }
}

}  // namespace
}  // namespace kavrel::datafiles
