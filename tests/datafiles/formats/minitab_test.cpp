// Minitab worksheets written byte by byte: releases 10 and 11 (singles and
// doubles, packed names and texts, factor marks, default names, padding of
// short columns, missing and capped values), the release-12 stream (long
// texts, the column-record limit, titles, sector sizes of its container),
// and damaged files, which fail with a message naming the file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfb_builder.h"
#include "seeds.h"
#include "core/capture.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/formats/cfb.h"
#include "datafiles/formats/minitab.h"

namespace kavrel::datafiles {
namespace {

using namespace testing;
using Bytes = std::vector<std::byte>;

// ---- Releases 10 and 11 -------------------------------------------------------------

Bytes old_header(char release_byte) {
  // The first 80 bytes are text. The tests put '0' in byte 79 for release 10 and '1' for release
  // 11, and the column records follow directly after it.
  Bytes b = bytes_of("WORKSHEET");
  b.resize(80, std::byte{' '});
  b[79] = static_cast<std::byte>(release_byte);
  return b;
}

// Appends one column record: four 32-bit integers, an 8-byte name padded with blanks or cut to
// fit, then the raw values. Callers choose the order, and column numbers need be neither
// consecutive nor ascending.
void old_column(Bytes& b, std::int32_t number, std::int32_t kind, const Bytes& name8, const Bytes& data) {
  append_i32(b, 3);
  append_i32(b, number);
  // The size is counted in 4-byte units, not values: five singles give 5, but four doubles take 32
  // bytes and give 8, so a release 11 reader has to halve it.
  append_i32(b, static_cast<std::int32_t>(data.size() / 4));
  append_i32(b, kind);
  Bytes n = name8;
  n.resize(8, std::byte{' '});
  b.insert(b.end(), n.begin(), n.end());
  b.insert(b.end(), data.begin(), data.end());
}

Bytes singles(std::initializer_list<float> v) {
  Bytes out;
  for (float f : v) append_f32(out, f);
  return out;
}
Bytes doubles(std::initializer_list<double> v) {
  Bytes out;
  for (double d : v) append_f64(out, d);
  return out;
}

// The double a single widens to, for four characters stored as a single.
Bytes packed_unit(const char* four) {
  // The four characters are taken as the bit pattern of a float, and widening that to double is
  // exact for ordinary values. Four characters thus fill eight bytes, and narrowing the double
  // recovers them.
  float f;
  std::memcpy(&f, four, 4);
  Bytes out;
  append_f64(out, static_cast<double>(f));
  return out;
}

// The caller owns the load so that it can inspect the captured messages afterwards. The name is
// passed to both the guard and the reader, because the expected errors quote it.
ReadResult read(const Bytes& b, CapturedLoad& load, const char* name = "w.mtw") {
  return guarded_read(name, load.ctx, [&] { return read_mtw_into_sheet(b, name, load.ctx); });
}

// File columns start at index 1: a sheet with ncolumns of 3 is checked at 1, 2 and 3, so slot 0
// holds no column from the file. The index is not range-checked, so assert the status first.
const column& col(const ReadResult& r, int k) { return *r.sheet->columns[static_cast<std::size_t>(k)]; }

TEST(Minitab, Release10ReadsSinglesPacksNamesAndPadsShortColumns) {
  Bytes b = old_header('0');
  Bytes packed_name;
  // Release 10 packs four characters into one integer as pairs of decimal digits, each 32 below
  // the character code: 33 34 35 36 plus 32 gives 65 66 67 68, "ABCD". The zero that follows
  // unpacks to four blanks, which the column name drops.
  append_u32(packed_name, 33343536);
  append_u32(packed_name, 0);
  old_column(b, 1, 0, packed_name, singles({1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
  // This is the longest column, so its eight values set the row count and the other two are padded
  // with missing values. The blank name becomes "C7" from the record's number, although the column
  // is second in the sheet. 1.23456e30 is the missing-value code.
  old_column(b, 7, 0, bytes_of("        "), singles({1, 2, 1.23456e30f, 4, 5, 6, 7, 8}));
  // The trailing exclamation mark makes the column a factor and is removed from its name. The two
  // distinct values, 1 and 2, give two levels.
  old_column(b, 3, 0, bytes_of("Block!"), singles({2, 1, 2}));
  keep_seed("mtw", "release10.bin", b, 0);
  CapturedLoad load;
  const ReadResult r = read(b, load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  const sheet& s = *r.sheet;
  EXPECT_EQ(s.nrows, 8);
  ASSERT_EQ(s.ncolumns, 3);
  EXPECT_EQ(col(r, 1).column_name, "ABCD");
  EXPECT_EQ(col(r, 1).cells, (std::vector<double>{1.5, 2.5, 3.5, 4.5, 5.5, zks_missing, zks_missing, zks_missing}));
  EXPECT_EQ(col(r, 2).column_name, "C7");
  EXPECT_EQ(col(r, 2).cells[2], zks_missing);
  EXPECT_EQ(col(r, 2).cells[7], 8.0);
  EXPECT_EQ(col(r, 3).column_name, "Block");
  EXPECT_EQ(col(r, 3).column_type, kFactorColumn);
  EXPECT_EQ(col(r, 3).nlevels, 2);
}

TEST(Minitab, Release11ReadsDoublesWithHalvedCountsAndPackedTexts) {
  Bytes b = old_header('1');
  // Of the four doubles, the second is the missing code and must match after being read at double
  // precision, and the third lies above the cap, so it comes back as 9.99999e307.
  old_column(b, 1, 0, bytes_of("X"), doubles({1.25, 1.23456e30, 9.999999e307, -2}));
  Bytes texts = packed_unit("Wxyz");
  const Bytes abcd = packed_unit("abcd");
  texts.insert(texts.end(), abcd.begin(), abcd.end());
  append(texts, "plain text here!");  // 16 bytes that do not look packed
  // Negative kind marks a text column. The 32 bytes hold two texts of 16 bytes each: the first is
  // two packed units that shrink to 8 characters, the second is kept whole. Rows three and four
  // get empty texts.
  old_column(b, 2, -8, bytes_of("Label"), texts);
  keep_seed("mtw", "release11.bin", b, 0);
  CapturedLoad load;
  const ReadResult r = read(b, load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(r.sheet->nrows, 4);
  EXPECT_EQ(col(r, 1).cells, (std::vector<double>{1.25, zks_missing, 9.99999e307, -2}));
  const column& t = col(r, 2);
  ASSERT_EQ(t.column_type, kTextColumn);
  EXPECT_EQ(t.nlevels, 8);
  EXPECT_EQ(t.texts[0], "Wxyzabcd");
  EXPECT_EQ(t.texts[1], "plain text here!");
  EXPECT_EQ(t.texts[2], "");
  EXPECT_EQ(t.texts[3], "");
}

// The second argument is the release, which selects the packing to undo. Release 10 keeps the
// length at 8 characters, release 11 halves it to 4, and text that does not look packed must come
// back unchanged under either.
TEST(Minitab, ConvertTextUndoesBothPackings) {
  Bytes w;
  append_u32(w, 33343536);
  append_u32(w, 0);
  EXPECT_EQ(zks_mtw_convert_text(std::string(reinterpret_cast<const char*>(w.data()), 8), 10), "ABCD    ");
  EXPECT_EQ(zks_mtw_convert_text("Name1234", 10), "Name1234");
  const Bytes unit = packed_unit("Wxyz");
  EXPECT_EQ(zks_mtw_convert_text(std::string(reinterpret_cast<const char*>(unit.data()), 8), 11), "Wxyz");
  EXPECT_EQ(zks_mtw_convert_text("ABCDEFGH", 11), "ABCDEFGH");
}

TEST(Minitab, WorksheetsWithoutValuesOrWithDamageFail) {
  const struct {
    const char* what;
    Bytes file;
    const char* said;
  } cases[] = {
      {"all columns empty",
       [] {
         Bytes b = old_header('0');
         old_column(b, 1, 0, bytes_of("A"), {});
         return b;
       }(),
       "Minitab Worksheet is empty."},
      {"no WORKSHEE", [] { Bytes b = old_header('0'); b[0] = std::byte{'V'}; return b; }(),
       "Data file w.mtw is not a Mintab Worksheet!\n"},
      {"record cut short",
       [] {
         Bytes b = old_header('0');
         old_column(b, 1, 0, bytes_of("A"), singles({1, 2, 3}));
         // Three bytes are removed from the end, so the record still declares three singles but
         // the last one is incomplete.
         b.erase(b.end() - 3, b.end());
         return b;
       }(),
       "Minitab Worksheet: w.mtw is corrupt."},
      {"negative data size",
       [] {
         Bytes b = old_header('0');
         append_i32(b, 3);
         append_i32(b, 1);
         // The record is complete up to its name, so the negative size is the only thing that can
         // be rejected.
         append_i32(b, -5);
         append_i32(b, 0);
         append(b, "A       ");
         return b;
       }(),
       "Minitab Worksheet: w.mtw is corrupt."},
  };
  for (const auto& c : cases) {
    CapturedMessages said;
    CapturedLoad load;
    const ReadResult r = read(c.file, load);
    EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the file name.
    EXPECT_EQ(r.message.rfind("w.mtw: ", 0), 0u) << c.what << ": " << r.message;
    EXPECT_EQ(load.messages, c.said) << c.what;
  }
}

// ---- Release 12 ---------------------------------------------------------------------

void record(Bytes& b, std::int32_t type, const Bytes& head, const Bytes& body) {
  // A release 12 record opens with three integers: its type, its whole length and the offset of
  // its body. Both of the latter count these 12 bytes, so with an empty head the body offset is
  // 12.
  append_i32(b, type);
  append_i32(b, static_cast<std::int32_t>(12 + head.size() + body.size()));
  append_i32(b, static_cast<std::int32_t>(12 + head.size()));
  b.insert(b.end(), head.begin(), head.end());
  b.insert(b.end(), body.begin(), body.end());
}

void header_record(Bytes& b) {
  // The product code comes after four other bytes. A damaged-stream case below puts XYZ in place
  // of MTB there and is refused.
  Bytes body = bytes_of("....MTB14   WIN....");
  record(b, 1, {}, body);
}

// A type-3 record: number, kind, data size, n, 32 unread bytes, the name
// and the description.
void column_record(Bytes& b, std::int32_t number, bool numeric, const std::string& name, const std::string& description,
                   std::int32_t n, const Bytes& data) {
  Bytes head;
  append_i32(head, number);
  append_i32(head, numeric ? 1 : 2);
  // The data size is always the true one, while n is whatever the caller passes, which lets the
  // damage tests claim more values than the record holds.
  append_i32(head, static_cast<std::int32_t>(data.size()));
  append_i32(head, n);
  head.resize(head.size() + 32, std::byte{0});
  append_i32(head, static_cast<std::int32_t>(name.size()));
  append(head, name);
  append_i32(head, static_cast<std::int32_t>(description.size()));
  append(head, description);
  record(b, 3, head, data);
}

// Each text is preceded by its own length, so texts in one column may differ in size and a reader
// must step by the stored length.
Bytes texts(const std::vector<std::string>& v) {
  Bytes out;
  for (const std::string& t : v) {
    append_i32(out, static_cast<std::int32_t>(t.size()));
    append(out, t);
  }
  return out;
}

ReadResult read_in_container(const Bytes& stream, unsigned shift, CapturedLoad& load) {
  // The shift is the power of two of the sector size: 9 gives 512 bytes and 12 gives 4096.
  const CfbImage img = build_cfb({{"Worksheet", stream}}, {shift, 0});
  if (shift == 9) keep_seed("cfb", "minitab.bin", img.bytes);
  return guarded_read("w14.mtw", load.ctx, [&] { return read_compound_file_into_sheet(img.bytes, "w14.mtw", load.ctx); });
}

TEST(Minitab, Release12StreamKeeps90CharactersOfALongTextInBothSectorSizes) {
  Bytes s;
  header_record(s);
  Bytes title;
  append_i32(title, 5);
  append(title, "Trial");
  record(s, 6, {}, title);
  const std::string long_text(120, 'q');
  // All 120 characters are stored but only 90 are kept. The reader still has to step over the full
  // 120, or "next one" would be read from the wrong place.
  column_record(s, 1, false, "Site", "", 3, texts({long_text, "next one", "x"}));
  // Only two values against the three texts of the first column, so the third row is padded as
  // missing, like the coded second value.
  column_record(s, 2, true, "Yield", "grain yield, t/ha", 2, doubles({3.5, 1.23456e30}));
  // Padding so that the stream does not fit the mini stream.
  keep_seed("mtw", "release12.bin", s, 1);
  // With its 12-byte header this record takes 5012 bytes, past the 4096-byte limit below which a
  // compound file keeps a stream in the mini stream. The results show nothing of it.
  record(s, 9, {}, Bytes(5000, std::byte{0}));
  for (unsigned shift : {9u, 12u}) {
    CapturedLoad load;
    const ReadResult r = read_in_container(s, shift, load);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(r.sheet->nrows, 3);
    // Going through c_str() ends the comparison at the first null byte, so a terminator stored in
    // the description does not matter.
    EXPECT_EQ(std::string(r.sheet->description.c_str()), "Trial");
    const column& site = col(r, 1);
    EXPECT_EQ(site.texts[0], std::string(90, 'q'));
    EXPECT_EQ(site.texts[1], "next one");
    EXPECT_EQ(site.nlevels, 1);
    const column& y = col(r, 2);
    EXPECT_EQ(y.extra, "grain yield, t/ha");
    EXPECT_EQ(y.cells, (std::vector<double>{3.5, zks_missing, zks_missing}));
  }
}

TEST(Minitab, Release12DimensionsRecordLimitsTheColumnRecords) {
  Bytes s;
  header_record(s);
  Bytes dims;
  // The record announces 3 columns but four column records follow. The sheet must stop at V3
  // without failing.
  append_i32(dims, 3);
  append_i32(dims, 0);
  record(s, 5, {}, dims);
  for (int k = 1; k <= 4; ++k) column_record(s, k, true, "V" + std::to_string(k), "", 1, doubles({double(k)}));
  keep_seed("mtw", "dimensions.bin", s, 1);
  CapturedLoad load;
  const ReadResult r = guarded_read("w.mtw", load.ctx, [&] { return read_mtw_worksheet_stream(s, "w.mtw", load.ctx); });
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(r.sheet->ncolumns, 3);
  EXPECT_EQ(col(r, 3).column_name, "V3");
}

// These streams go straight to the stream reader, without a container. Their lengths and counts
// are false, and each must be refused before it drives a loop or an allocation.
TEST(Minitab, DamagedRelease12StreamsFailInBoundedTime) {
  const struct {
    const char* what;
    Bytes stream;
    const char* said;
  } cases[] = {
      {"record length below 12",
       [] {
         Bytes b;
         append_i32(b, 9);
         // A record cannot be shorter than its own 12-byte header.
         append_i32(b, 4);
         append_i32(b, 4);
         return b;
       }(),
       "Minitab Worksheet: w14.mtw is corrupt."},
      {"negative record length",
       [] {
         Bytes b;
         append_i32(b, 9);
         // Stepping by a negative length would move the reader backwards instead of on to the next
         // record.
         append_i32(b, -24);
         append_i32(b, 12);
         return b;
       }(),
       "Minitab Worksheet: w14.mtw is corrupt."},
      {"not a Minitab product",
       [] {
         Bytes b;
         record(b, 1, {}, bytes_of("....XYZ14   WIN"));
         return b;
       }(),
       "Data file w14.mtw is not a Minitab Worksheet.\n"},
      {"title too long",
       [] {
         Bytes b, t;
         // The title claims 5000 characters and supplies none. The expected message is about the
         // length, not about corruption.
         append_i32(t, 5000);
         record(b, 6, {}, t);
         return b;
       }(),
       "Title string too long in Minitab file.\n"},
      {"values beyond the record",
       [] {
         Bytes b;
         // A million doubles would need 8,000,000 bytes, but the record carries 8.
         column_record(b, 1, true, "A", "", 1000000, doubles({1}));
         return b;
       }(),
       "Minitab Worksheet: w14.mtw is corrupt."},
      // Found by the fuzzing harness: a count of 538,976,288 texts in a
      // record of a few bytes once sized the sheet before anything checked it.
      {"text count beyond the record",
       [] {
         Bytes b;
         column_record(b, 1, false, "A", "", 0x20202020, texts({"x"}));
         return b;
       }(),
       "Minitab Worksheet: w14.mtw is corrupt."},
      {"no values at all",
       [] {
         Bytes b;
         // A well-formed record with a count of zero: it is reported as empty, not corrupt, yet
         // the read still fails.
         column_record(b, 1, true, "A", "", 0, {});
         return b;
       }(),
       "Minitab Worksheet is empty."},
  };
  for (const auto& c : cases) {
    CapturedMessages said;
    CapturedLoad load;
    const ReadResult r =
        guarded_read("w14.mtw", load.ctx, [&] { return read_mtw_worksheet_stream(c.stream, "w14.mtw", load.ctx); });
    EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
    EXPECT_EQ(r.message.rfind("w14.mtw: ", 0), 0u) << c.what << ": " << r.message;
    EXPECT_EQ(load.messages, c.said) << c.what;
  }
}

}  // namespace
}  // namespace kavrel::datafiles
