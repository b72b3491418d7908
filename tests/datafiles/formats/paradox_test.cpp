// The Paradox reader on tables built byte by byte here: every field
// decoding (texts, dates, times, timestamps, the sign-bit integers, numbers,
// logicals, packed decimals) with values worked by hand, the fields left
// out, the version guess, the block chain (rows it does not reach, a chain
// that loops or points past the file), the column limit, the blanks of
// texts, and hostile headers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "datafiles/core/memory.h"
#include "datafiles/formats/paradox.h"
#include "readers_support.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedLoad;
using testing::column_names;
using testing::find_column;
using testing::hex;
using testing::put16;
using testing::put32;
using testing::texts;
using testing::values;

constexpr double M = zks_missing;
constexpr std::size_t kHeaderSize = 2048;
constexpr std::size_t kBlock = 1024;

struct field {
  int code, size;
  std::string name;
};

struct table {
  std::vector<field> fields;
  std::vector<std::vector<std::string>> blocks;  // the records of each block
  std::uint32_t nrecords = 0;                    // 0: as many as the blocks hold
  int first_block = 1;
  std::vector<int> next;                         // each block's successor; empty: 2, 3, ..., 0
  std::uint16_t version_words[2] = {261, 261};
  int record_size = -1;                          // -1: the fields' total
  int version3_layout = 0;                       // descriptors at 88, names at 171
};

std::string build(const table& t) {
  int rsize = 0;
  for (const field& f : t.fields) rsize += f.size;
  if (t.record_size >= 0) rsize = t.record_size;
  std::uint32_t n = t.nrecords;
  if (n == 0)
    for (const auto& b : t.blocks) n += static_cast<std::uint32_t>(b.size());
  std::string h(kHeaderSize, '\0');
  std::string head;
  put16(head, static_cast<std::uint16_t>(rsize));
  put16(head, kHeaderSize);
  head += '\0';
  head += '\x01';
  put32(head, n);
  put16(head, 0);
  put16(head, static_cast<std::uint16_t>(t.blocks.size()));
  put16(head, static_cast<std::uint16_t>(t.first_block));
  h.replace(0, head.size(), head);
  h[33] = static_cast<char>(t.fields.size());
  std::string words;
  put16(words, t.version_words[0]);
  put16(words, t.version_words[1]);
  if (!t.version3_layout) h.replace(88, 4, words);
  std::size_t at = t.version3_layout ? 88 : 120;
  for (const field& f : t.fields) {
    h[at++] = static_cast<char>(f.code);
    h[at++] = static_cast<char>(f.size);
  }
  at = (t.version3_layout ? 171 : 203) + 6 * t.fields.size();
  for (const field& f : t.fields) {
    h.replace(at, f.name.size() + 1, f.name + '\0');
    at += f.name.size() + 1;
  }
  std::string file = h;
  for (std::size_t b = 0; b < t.blocks.size(); ++b) {
    std::string blk;
    const int next = t.next.empty() ? (b + 1 < t.blocks.size() ? static_cast<int>(b) + 2 : 0) : t.next[b];
    put16(blk, static_cast<std::uint16_t>(next));
    put16(blk, 0);
    put16(blk, static_cast<std::uint16_t>((t.blocks[b].size() - 1) * static_cast<std::size_t>(rsize)));
    for (const std::string& r : t.blocks[b]) blk += r;
    blk.resize(kBlock, '\0');
    file += blk;
  }
  return file;
}

using Read = testing::ReaderRun;

void read(Read& r, const std::string& bytes) {
  r.result = testing::run(r.load, "/d/plots.db", [&] {
    return read_pdx_into_sheet(testing::as_bytes(bytes), "/d/plots.db", r.load.ctx);
  });
}

std::string be32(std::uint32_t v) { return hex({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }
// A number as stored: a positive one with its top bit set, a negative one
// with all its bits inverted.
std::string be64(double d, bool positive) {
  std::uint64_t v = 0;
  std::memcpy(&v, &d, 8);
  v = positive ? v | (std::uint64_t{1} << 63) : ~v;
  std::string s;
  for (int k = 7; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
  return s;
}
std::string bcd(int sign_scale, const std::string& digits32, bool invert) {
  std::string s(1, static_cast<char>(sign_scale));
  for (std::size_t k = 0; k < 32; k += 2) {
    int b = ((digits32[k] - '0') << 4) | (digits32[k + 1] - '0');
    if (invert) b = ~b & 0xFF;
    s += static_cast<char>(b);
  }
  return s;
}
const std::string k1234 = std::string(28, '0') + "1234";

const std::vector<field> kAllKinds = {
    {1, 10, "Name"}, {3, 2, "Short"}, {13, 5, "Memo"}, {4, 4, "Long"}, {6, 8, "Number"}, {9, 1, "Flag"},
    {2, 4, "Day"},   {20, 4, "Time"}, {21, 8, "Stamp"}, {23, 3, "Money"}, {24, 6, "Bytes"}, {22, 4, "Count"}};

TEST(Paradox, EveryFieldKindWithValuesWorkedByHand) {
  table t;
  t.fields = kAllKinds;
  t.record_size = 73;  // the packed decimal takes 17 bytes whatever its descriptor says
  const std::string memo(5, 'M');
  t.blocks = {{
      "  Oak   r " + hex({0x80, 0x05}) + memo + hex({0x80, 0, 0, 0x2A}) + be64(42, true) + hex({0x81}) +
          be32(0x80000000u | 693'595) + be32(0x80000000u | 43'200'000) + be64((693'595 + 0.5) * 86'400'000, true) +
          bcd(0x82, k1234, false) + std::string(6, 'B') + hex({0x80, 0, 0, 7}),
      std::string("Elm\0xxxxxx", 10) + hex({0x7F, 0xFB}) + memo + hex({0x7F, 0xFF, 0xFF, 0xD6}) + be64(-42, false) +
          hex({0x80}) + be32(693'595) + be32(43'200'000) + be64(-1, false) + bcd(0x42, k1234, true) + std::string(6, 'B') +
          hex({0x7F, 0xFF, 0xFF, 0xFF}),
      std::string(10, '\0') + hex({0, 0}) + memo + hex({0, 0, 0, 0}) + std::string(8, '\0') + hex({0}) + be32(0) +
          be32(0) + std::string(8, '\0') + std::string(17, '\0') + std::string(6, 'B') + hex({0, 0, 0, 0}),
  }};
  Read r;
  read(r, build(t));
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"Name", "Short", "Long", "Number", "Flag", "Day", "Time",
                                                            "Stamp", "Money", "Count"}));
  EXPECT_EQ(r.t("Name"), (std::vector<std::string>{"Oak r", "Elm", ""}));
  EXPECT_EQ(r.v("Short"), (std::vector<double>{5, -5, M}));
  EXPECT_EQ(r.v("Long"), (std::vector<double>{42, -42, M}));
  EXPECT_EQ(r.v("Number"), (std::vector<double>{42, -42, M}));
  EXPECT_EQ(r.v("Flag"), (std::vector<double>{1, 0, M}));
  EXPECT_EQ(r.v("Day"), (std::vector<double>{1, M, M}));
  // A time with the top bit clear is a negative count by the sign-bit rule;
  // zero is missing.
  EXPECT_EQ(r.v("Time"), (std::vector<double>{0.5, (static_cast<double>(static_cast<std::int32_t>(0x80000000u | 43'200'000))) / 86'400'000, M}));
  EXPECT_EQ(r.v("Stamp"), (std::vector<double>{1.5, M, M}));
  EXPECT_EQ(r.v("Money"), (std::vector<double>{12.34, -12.34, M}));
  EXPECT_EQ(r.v("Count"), (std::vector<double>{7, -1, M}));
  // Types settled by field kind.
  const sheet& s = r.s();
  EXPECT_EQ(find_column(s, "Day")->representation, kDateRepresentation);
  EXPECT_EQ(find_column(s, "Day")->date_format, 2);
  EXPECT_EQ(find_column(s, "Time")->date_format, 36);
  EXPECT_EQ(find_column(s, "Stamp")->date_format, 35);
  EXPECT_EQ(find_column(s, "Short")->decimals, 0);
  EXPECT_EQ(find_column(s, "Number")->decimals, -1);
  EXPECT_EQ(find_column(s, "Name")->width, 5);  // "Oak r", and "Name" + 1
  EXPECT_EQ(find_column(s, "Long")->width, 5);  // 42: 1 + 3, and 0 decimals + 1
}

TEST(Paradox, DatesInTheGregorianBaseAndTextsWithTheirBlanks) {
  table t;
  t.fields = {{2, 4, "Day"}, {21, 8, "Stamp"}, {1, 12, "Name"}};
  t.blocks = {{be32(0x80000000u | 693'595) + be64(693'595.0 * 86'400'000, true) + " a   b  c   "}};
  Read r;
  r.load.ctx.defaults.gregorian = 1;
  r.load.ctx.defaults.strip_cell_blanks = 0;
  read(r, build(t));
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(r.v("Day"), (std::vector<double>{109'513}));
  EXPECT_EQ(r.v("Stamp"), (std::vector<double>{109'513}));
  EXPECT_EQ(r.t("Name"), (std::vector<std::string>{" a   b  c   "}));
}

TEST(Paradox, TheBlockChain) {
  table t;
  t.fields = {{3, 2, "N"}};
  const auto n = [](int v) { return hex({0x80, v}); };
  {
    // Two blocks, the chain going from the second to the first.
    t.blocks = {{n(3), n(4)}, {n(1), n(2)}};
    t.first_block = 2;
    t.next = {0, 1};
    Read r;
    read(r, build(t));
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(r.v("N"), (std::vector<double>{1, 2, 3, 4}));
  }
  {
    // More records declared than the chain holds: the rest are missing.
    t.blocks = {{n(1), n(2)}};
    t.first_block = 1;
    t.next = {};
    t.nrecords = 4;
    Read r;
    read(r, build(t));
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(r.v("N"), (std::vector<double>{1, 2, M, M}));
    EXPECT_EQ(r.load.messages, "");
  }
  {
    // A chain that returns to a block, and one that points past the file:
    // a message naming the file, and the rows read so far.
    t.blocks = {{n(1)}, {n(2)}};
    t.nrecords = 5;
    t.next = {2, 1};
    Read loop;
    read(loop, build(t));
    ASSERT_EQ(loop.result.status, ReadStatus::sheet_read) << loop.result.message;
    EXPECT_EQ(loop.v("N"), (std::vector<double>{1, 2, M, M, M}));
    EXPECT_EQ(loop.load.messages,
              "/d/plots.db: the chain of data blocks returns to block 1; the rows after that are left missing\n");
    t.next = {40, 0};
    Read past;
    read(past, build(t));
    ASSERT_EQ(past.result.status, ReadStatus::sheet_read) << past.result.message;
    EXPECT_EQ(past.v("N"), (std::vector<double>{1, M, M, M, M}));
    EXPECT_EQ(past.load.messages,
              "/d/plots.db: data block 40 lies beyond the end of the file; the rows after that are left missing\n");
  }
}

TEST(Paradox, AVersionThreeGuessThatDoesNotFitIsReadAsVersionFour) {
  table t;
  t.fields = {{1, 2, "Tx"}, {9, 1, "Ok"}, {3, 2, "N"}};
  // Unequal words at 88, read as the descriptors of a version-3 table:
  // a text of 2, then code 9, which version 3 does not have.
  t.version_words[0] = 0x0201;
  t.version_words[1] = 0x0109;
  t.blocks = {{"ab" + hex({0x81}) + hex({0x80, 9})}};
  Read r;
  read(r, build(t));
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"Tx", "Ok", "N"}));
  EXPECT_EQ(r.v("Ok"), (std::vector<double>{1}));
  EXPECT_EQ(r.v("N"), (std::vector<double>{9}));
  // A true version-3 layout (descriptors at 88, names at 171).
  table v3;
  v3.fields = {{1, 3, "Tx"}, {3, 2, "N"}};
  v3.version3_layout = 1;
  v3.blocks = {{"abc" + hex({0x80, 6})}};
  Read r3;
  read(r3, build(v3));
  ASSERT_EQ(r3.result.status, ReadStatus::sheet_read) << r3.result.message;
  EXPECT_EQ(column_names(r3.s()), (std::vector<std::string>{"Tx", "N"}));
  EXPECT_EQ(r3.v("N"), (std::vector<double>{6}));
}

TEST(Paradox, TheColumnLimitKeepsTheFirstFields) {
  table t;
  t.fields = {{3, 2, "A"}, {13, 3, "Memo"}, {3, 2, "B"}, {3, 2, "C"}};
  t.blocks = {{hex({0x80, 1}) + "mmm" + hex({0x80, 2}) + hex({0x80, 3})}};
  Read r;
  r.load.ctx.ZKSMAXCOLUMNS = 3;
  read(r, build(t));
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(r.load.messages, "Warning Columns above 3 NOT transfered!\n");
  EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r.v("B"), (std::vector<double>{2}));
}

TEST(Paradox, HostileHeadersFailNamingTheFile) {
  table good;
  good.fields = {{3, 2, "N"}};
  good.blocks = {{hex({0x80, 1})}};
  struct Case {
    std::string bytes;
    const char* what;
  };
  std::string zero_size = build(good);
  zero_size[0] = zero_size[1] = 0;
  table longer = good;
  longer.fields = {{3, 2, "N"}, {6, 8, "X"}};
  longer.record_size = 4;
  std::string huge = build(good);
  huge.resize(2048);
  huge.replace(6, 4, std::string("\0\0\0\x80", 4));
  table refused = good;
  refused.fields = {{7, 2, "N"}};
  std::string no_records = build(good);
  no_records.replace(6, 4, std::string(4, '\0'));
  std::string names_beyond = build(good);
  names_beyond[2] = static_cast<char>(200);  // a header of 200 bytes: the names lie beyond it
  names_beyond[3] = 0;
  table shorter = good;
  shorter.fields = {{3, 2, "N"}, {5, 4, "X"}};
  std::ifstream found(std::string(DATAFILES_FIXTURES) + "/fuzz/paradox/short_number_field.bin", std::ios::binary);
  const std::string fuzz_finding((std::istreambuf_iterator<char>(found)), {});
  const std::vector<Case> cases = {
      {zero_size, "record size of 0"},
      {build(longer), "longer than the record"},
      {huge, "more than its 2048 bytes hold"},
      {build(refused), "type code 7"},
      {no_records, "no records"},
      {names_beyond, "do not fit in the header"},
      {build(good).substr(0, 20), "shorter than"},
      {build(shorter), "fewer than its values take"},
      // Found by the fuzzing harness: a number field of 1 byte read as 8.
      {fuzz_finding, "fewer than its values take"},
  };
  for (const Case& c : cases) {
    Read r;
    read(r, c.bytes);
    EXPECT_EQ(r.result.status, ReadStatus::failed) << c.what;
    EXPECT_EQ(r.result.message.rfind("/d/plots.db: ", 0), 0u) << r.result.message;
    EXPECT_NE(r.result.message.find(c.what), std::string::npos) << r.result.message;
  }
}

TEST(Paradox, PackedDecimals) {
  struct Case {
    std::string field;
    double value;
  };
  const std::vector<Case> cases = {
      {bcd(0x82, k1234, false), 12.34},
      {bcd(0x42, k1234, true), -12.34},
      {bcd(0x80, k1234, false), 1234},
      {bcd(0xA0, std::string(31, '0') + "5", false), 5e-32},  // the point before all 32 digits
      {std::string(17, '\0'), -7},
      {bcd(0x82, std::string(28, '0') + "12:4", false), -7},  // a half-byte above 9
  };
  for (const Case& c : cases) {
    unsigned char f[17];
    std::memcpy(f, c.field.data(), 17);
    EXPECT_DOUBLE_EQ(pdx_convert_bcd(f, -7), c.value) << c.value;
  }
}

}  // namespace
}  // namespace kavrel::datafiles
