// The Systat reader on files built block by block here: single and double
// precision, names with "$", missing values, the record count from the file
// size, variable labels from the property block, records longer than one
// block, the column limit, and files that end early or hold a bad marker.
// Three files are also kept as fixtures, read by R's reader too
// (fixtures/systat/README.md holds R's command and values).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "datafiles/core/bytes.h"
#include "datafiles/core/memory.h"
#include "datafiles/formats/systat.h"
#include "readers_support.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedLoad;
using testing::column_names;
using testing::find_column;
using testing::put16;
using testing::put32;
using testing::texts;
using testing::values;

constexpr double M = zks_missing;

std::string block(const std::string& data) {
  const char l = static_cast<char>(data.size());
  return l + data + l;
}

// A record of any length: full blocks of 128 bytes (marker 0x81), then the
// rest in a last block.
std::string record(const std::string& data) {
  std::string out;
  std::size_t at = 0;
  while (data.size() - at > 128) {
    out += static_cast<char>(0x81) + data.substr(at, 128) + static_cast<char>(0x81);
    at += 128;
  }
  return out + block(data.substr(at));
}

std::string f32(float v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
std::string f64(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}
std::string str12(const std::string& t) {
  std::string s = t;
  s.resize(12, ' ');
  return s;
}

std::string file(const std::vector<std::string>& names, const std::vector<std::string>& records,
                 const std::vector<std::string>& comments = {}) {
  std::string f = testing::hex({0x4B, 0x06, 0x1E, 0, 0, 0, 0, 0, 0x06});
  for (const std::string& c : comments) {
    std::string body = c;
    body.resize(72, '\0');
    f += block(body);
  }
  std::string count;
  put16(count, static_cast<std::uint16_t>(names.size()));
  count += std::string(4, '\0');
  f += block(count);
  for (const std::string& n : names) f += block(str12(n));
  for (const std::string& r : records) f += record(r);
  return f;
}

using Read = testing::ReaderRun;

void read(Read& r, const std::string& bytes) {
  r.result = testing::run(r.load, "/d/crops.syd", [&] {
    return read_systat_into_sheet(testing::as_bytes(bytes), "/d/crops.syd", r.load.ctx);
  });
}

TEST(Systat, SingleAndDoublePrecisionByTheFirstRecordsLength) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  {
    Read r;
    read(r, file({"YIELD", "Name$"}, {f32(1.5f) + str12("ab"), f32(-1e36f) + str12("  cd  "), f32(nan) + str12("")}));
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"YIELD", "Name"}));
    EXPECT_EQ(r.v("YIELD"), (std::vector<double>{1.5, M, M}));
    EXPECT_EQ(r.t("Name"), (std::vector<std::string>{"ab", "  cd", ""}));
    EXPECT_EQ(find_column(r.s(), "Name")->column_type, kTextColumn);
    EXPECT_EQ(find_column(r.s(), "YIELD")->representation, kGeneralRepresentation);
  }
  {
    Read r;
    read(r, file({"YIELD", "Name$"}, {f64(0.1) + str12("ab"), f64(1.5e308) + str12("x")}));
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(r.v("YIELD"), (std::vector<double>{0.1, 9.99999e307}));
    EXPECT_EQ(r.load.messages, "Numbers greater than 9.99999E+307 have been set to this value!\n");
  }
}

TEST(Systat, RecordsLongerThanOneBlock) {
  // 40 single numbers: 160 bytes, a full block and a last one of 32.
  std::vector<std::string> names;
  std::string rec1, rec2;
  for (int k = 1; k <= 40; ++k) {
    names.push_back("V" + std::to_string(k));
    rec1 += f32(static_cast<float>(k));
    rec2 += f32(static_cast<float>(-k));
  }
  Read r;
  read(r, file(names, {rec1, rec2}));
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(r.v("V1"), (std::vector<double>{1, -1}));
  EXPECT_EQ(r.v("V33"), (std::vector<double>{33, -33}));
  EXPECT_EQ(r.v("V40"), (std::vector<double>{40, -40}));
}

TEST(Systat, TheRecordCountComesFromTheFileSize) {
  const std::string three = file({"S$"}, {str12("a"), str12("b"), str12("c")});
  const std::size_t start = three.size() - 3 * 14;
  ByteReader in(testing::as_bytes(three), std::endian::little, "f");
  EXPECT_EQ(get_records(in, 12, start), 3);
  EXPECT_EQ(in.tell(), start);
  // A data part ending inside a record: one record fewer, and the read succeeds.
  Read r;
  read(r, three + std::string("\x0c" "abcdefghij", 11));
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(r.t("S"), (std::vector<std::string>{"a", "b", "c"}));
  // A record that takes more bytes than the first (two blocks of 6) leaves
  // the last one cut short: the read fails.
  std::string split = file({"S$"}, {str12("a")}) + block("bbbbbb") + block("bbbbbb") + block(str12("c"));
  split.pop_back();
  Read cut;
  read(cut, split);
  EXPECT_EQ(cut.result.status, ReadStatus::failed);
  EXPECT_EQ(cut.result.message, "/d/crops.syd: a data record is cut short by the end of the file");
}

TEST(Systat, LabelsOfThePropertyBlock) {
  std::string first;
  put32(first, 0);
  put32(first, 100);  // the property block's size
  put32(first, 4);    // a label
  put32(first, 4 + 11);
  put32(first, 1);    // of the first variable
  first += "Yield\tkg/ha";
  put32(first, 3);    // another kind, passed over
  put32(first, 4);
  put32(first, 2);
  put32(first, 4);    // a label of the second variable, running into the next record
  put32(first, 4 + 60);
  put32(first, 2);
  first += std::string(first.size() < 72 ? 72 - first.size() : 0, 'x');
  std::string second(72, '\0');
  second.replace(0, 5, "-tail");
  Read r;
  read(r, file({"Y", "Z"}, {f32(1) + f32(2)}, {first, second}));
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(find_column(r.s(), "Y")->extra, "Yield kg/ha");
  const std::string z = find_column(r.s(), "Z")->extra.str();
  EXPECT_EQ(z.substr(0, 10), std::string(10, 'x'));
  EXPECT_NE(z.find("-tail"), std::string::npos) << z;
  EXPECT_EQ(r.load.messages, "");
}

TEST(Systat, MessagesOfTheHeaderAndTheRecords) {
  std::string opening;
  put32(opening, 0);
  put32(opening, 1);  // an area of 257 bytes: three records fit, the fourth not
  struct Case {
    std::string bytes;
    ReadStatus status;
    std::string messages;
  };
  std::string tiny_property;
  put32(tiny_property, 0);
  put32(tiny_property, 63'999);
  const std::string good = f32(1) + f32(2);
  const std::vector<Case> cases = {
      {file({"A", "B"}, {good}, {opening, "c2", "c3", "c4", "c5"}), ReadStatus::sheet_read,
       "Property overflow in Systat header.\nProperty overflow in Systat header.\n"},
      {file({"A", "B"}, {good + "xy"}), ReadStatus::failed, "Systat record size mismatch.\n"},
      {file({"A", "B"}, {}), ReadStatus::failed, "Error reading Systat file: No valid data found.\n"},
      {file({}, {}), ReadStatus::failed, "Error reading Systat file: No valid data found.\n"},
      {file({"A", "B"}, {good, good}).replace(file({"A", "B"}, {good}).size(), 1, std::string(1, '\0')),
       ReadStatus::failed, "Error in reading Systat File: Invalid record marker.\n"},
      // The property block's size with nothing after the opening record.
      {testing::hex({0x4B, 0x06, 0x1E, 0, 0, 0, 0, 0, 0x06}) + block(tiny_property + std::string(64, '\0')),
       ReadStatus::failed, ""},
      // A length byte of 0 in the header.
      {testing::hex({0x4B, 0x06, 0x1E, 0, 0, 0, 0, 0, 0x06, 0x06, 0x01, 0, 0, 0, 0, 0, 0x06, 0x00}),
       ReadStatus::failed, ""},
      {"not a Systat file", ReadStatus::failed, ""},
  };
  for (const Case& c : cases) {
    Read r;
    read(r, c.bytes);
    EXPECT_EQ(r.result.status, c.status) << c.messages;
    EXPECT_EQ(r.load.messages, c.messages);
    if (c.status == ReadStatus::failed) {
      EXPECT_EQ(r.result.message.rfind("/d/crops.syd: ", 0), 0u) << r.result.message;
    }
  }
}

TEST(Systat, TheColumnLimitKeepsTheFirstVariablesAndTheirValues) {
  Read r;
  r.load.ctx.ZKSMAXCOLUMNS = 3;
  read(r, file({"A", "S1$", "B", "S2$", "C"}, {f32(1) + f32(2) + f32(3) + str12("one") + str12("two")}));
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(r.load.messages, "Maximum number of columns (3) exceeded.\nIgnoring extra columns.\n");
  EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"A", "S1", "B"}));
  EXPECT_EQ(r.v("A"), (std::vector<double>{1}));
  EXPECT_EQ(r.v("B"), (std::vector<double>{2}));
  EXPECT_EQ(r.t("S1"), (std::vector<std::string>{"one"}));
}

std::string fixture(const std::string& name) {
  const std::filesystem::path p = std::filesystem::path(DATAFILES_FIXTURES) / "systat" / name;
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fixtures of fixtures/systat/, which R's foreign::read.systat reads as
// well: our values are R's (README.md), except where the two readers differ
// on purpose: a single-precision -1e36 is missing here and a number to R,
// and texts lose their trailing blanks here (R keeps them and makes a blank
// text NA).
TEST(Systat, TheFixturesGiveRsValues) {
  {
    Read r;
    read(r, fixture("crops.syd"));
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"PLOT", "YIELD", "VARIETY"}));
    EXPECT_EQ(r.v("PLOT"), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(r.v("YIELD"), (std::vector<double>{4.5, 5.25, M, 6.125}));
    EXPECT_EQ(r.t("VARIETY"), (std::vector<std::string>{"Golden", "Marris Piper", "Golden", "Desiree"}));
  }
  {
    // Records of 144 bytes: a full block and one of 16, the first text
    // crossing from one to the other.
    Read r;
    read(r, fixture("long.syd"));
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    ASSERT_EQ(r.s().ncolumns, 32);
    for (int k = 1; k <= 30; ++k)
      EXPECT_EQ(r.v("V" + std::to_string(k)), (std::vector<double>{k + 0.0, k + 0.5, k + 1.0})) << k;
    EXPECT_EQ(r.t("LABEL"), (std::vector<std::string>{"across0", "across1", "across2"}));
    EXPECT_EQ(r.t("NOTE"), (std::vector<std::string>{"note 0", "note 1", "note 2"}));
  }
  {
    Read r;
    read(r, fixture("double.syd"));
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"PLOT", "YIELD", "VARIETY"}));
    EXPECT_EQ(r.v("PLOT"), (std::vector<double>{1, 2}));
    EXPECT_EQ(r.v("YIELD"), (std::vector<double>{4.5, M}));
    EXPECT_EQ(r.t("VARIETY"), (std::vector<std::string>{"Golden", ""}));
  }
}

}  // namespace
}  // namespace kavrel::datafiles
