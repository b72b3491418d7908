// Minitab and Statistica files through the load call: a release-11
// worksheet, both Statistica layouts and a compound document holding a
// Minitab "Worksheet" stream each give status 0 and the expected .csv; an
// Excel workbook loads and a damaged one fails; and no load leaves a
// file in TMP, TEMP or the working folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "biff_builder.h"
#include "cfb_builder.h"
#include "core/capture.h"
#include "datafiles/core/files.h"
#include "datafiles/formats/load.h"
#include "xls_fixtures.h"

namespace kavrel::datafiles {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Bytes = std::vector<std::byte>;

// Builds small worksheets in memory and passes them through kavreload, then checks the returned
// status, the captured messages and the bytes of the .csv. The builders append fields strictly in
// file order, so a changed field width shifts whatever follows it. Minitab streams, and in one
// test the Statistica bytes, are wrapped by build_cfb before they are written. The failure tests
// load a good file first, so that a sheet left over from that load would show up in the next
// output. Reading a file that does not exist gives an empty string here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binary mode keeps the bytes as built. The stream closes when the function returns, so the file
// is complete before a load opens it.
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Directory iteration has no fixed order; sorting lets two listings be compared with ==. Only
// names one level deep are collected.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A release-11 worksheet: a variate of doubles and a factor.
Bytes release11() {
  Bytes b = bytes_of("WORKSHEET");
  b.resize(80, std::byte{' '});
  b[79] = std::byte{'1'};
  // The third field counts 4-byte words rather than values: three doubles give 6. The name takes
  // exactly 8 characters, blank-padded or cut by resize, so the doubles start right after it.
  const auto column = [&](std::int32_t number, const char* name, std::initializer_list<double> v) {
    append_i32(b, 3);
    append_i32(b, number);
    append_i32(b, static_cast<std::int32_t>(2 * v.size()));
    append_i32(b, 0);
    std::string n = name;
    n.resize(8, ' ');
    append(b, n);
    for (double x : v) append_f64(b, x);
  };
  // 1.23456e30 is Minitab's missing value; the expected .csv shows it as *.
  column(1, "Yield", {2.5, 1.23456e30, 4});
  column(2, "Block!", {1, 2, 1});
  return b;
}

// A release-12 stream of one text and one numeric column, padded past the
// mini-stream cutoff.
Bytes worksheet_stream() {
  Bytes s;
  // The 12 bytes are the three integers themselves: type, total length, and offset of the body
  // from the start of the record. Column "Site" has a head of 60 bytes and a body of 18, giving a
  // length of 90 and an offset of 72. Both must follow any change to head or body.
  const auto record = [&](std::int32_t type, const Bytes& head, const Bytes& body) {
    append_i32(s, type);
    append_i32(s, static_cast<std::int32_t>(12 + head.size() + body.size()));
    append_i32(s, static_cast<std::int32_t>(12 + head.size()));
    s.insert(s.end(), head.begin(), head.end());
    s.insert(s.end(), body.begin(), body.end());
  };
  record(1, {}, bytes_of("....MTB12   WIN...."));
  const auto column = [&](std::int32_t number, bool numeric, const std::string& name, const Bytes& data,
                          std::int32_t n) {
    Bytes head;
    append_i32(head, number);
    append_i32(head, numeric ? 1 : 0);
    append_i32(head, static_cast<std::int32_t>(data.size()));
    append_i32(head, n);
    head.resize(head.size() + 32, std::byte{0});
    append_i32(head, static_cast<std::int32_t>(name.size()));
    append(head, name);
    append_i32(head, 0);
    record(3, head, data);
  };
  Bytes sites;
  // Each text is stored as its length and then its characters, with no terminator, so "north"
  // takes 4 + 5 = 9 bytes.
  for (const char* t : {"north", "south"}) {
    append_i32(sites, static_cast<std::int32_t>(std::string(t).size()));
    append(sites, t);
  }
  column(1, false, "Site", sites, 2);
  Bytes yields;
  append_f64(yields, 1.75);
  append_f64(yields, 3);
  column(2, true, "Yield", yields, 2);
  // The records before this one come to 31 + 90 + 89 = 210 bytes; this one adds 4212. The total of
  // 4422 exceeds the 4096 bytes below which a compound document keeps a stream in its mini-stream.
  record(7, {}, Bytes(4200, std::byte{0}));
  return s;
}

// The older Statistica layout, version 5: two variables, two cases.
Bytes statistica5() {
  Bytes b = bytes_of("CSS ");
  append_u16(b, 0);
  append_u16(b, 0xFFFF);
  append_u32(b, 2);  // cases
  append_u32(b, 2);  // variables
  append_u32(b, 0);
  append_i32(b, 5);
  append_u16(b, 0);
  append_u16(b, 0);                           // no description
  // These lengths match the three blocks appended from offset 134: 16 bytes of names (two of 8), 4
  // bytes, and 16 bytes for two doubles. Adding a variable changes them too.
  for (int len : {16, 4, 16}) append_u16(b, static_cast<std::uint16_t>(len));
  append_u16(b, 0);                           // long names
  for (int k = 0; k < 9; ++k) append_u16(b, 0);
  b.resize(134, std::byte{0});
  append(b, "Dose    Weight  ");
  append_u32(b, 0);
  // One missing code for each variable. The last data value, -9.0, equals the code of Weight and
  // so becomes * in the .csv.
  append_f64(b, -9);
  append_f64(b, -9);
  b.resize(512, std::byte{0});
  // The values run case by case: (1, 20.5), then (2, -9).
  for (double v : {1.0, 20.5, 2.0, -9.0}) append_f64(b, v);
  return b;
}

// The newer Statistica layout: one numeric and one text variable.
Bytes statistica6() {
  Bytes b;
  for (int v : {0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00})
    append_u8(b, static_cast<std::uint8_t>(v));
  b.resize(171, std::byte{0});
  append_u32(b, 2);  // variables
  append_u32(b, 2);  // cases
  append_u32(b, 0);  // no case names
  append_u8(b, 0);   // no description
  append_u16(b, 0);
  const auto var = [&](const char* name, std::int32_t type, std::int32_t width) {
    append_u8(b, 1);
    append_u8(b, static_cast<std::uint8_t>(std::string(name).size()));
    append(b, name);
    append_u8(b, 0);
    append_i32(b, type);
    append_i32(b, width);
    append_u8(b, 0);
    append_f64(b, 0);
    append_u32(b, 0);
  };
  var("Count", 2, 4);
  var("Plot", 1, 3);
  // Three records of 4 + 3 = 7 bytes follow for only two cases. The first, -1 and three blanks,
  // gives no row in the expected .csv; it holds the missing codes, which is why the -1 of the last
  // record is shown as *.
  append_i32(b, -1);
  append(b, "   ");
  append_i32(b, 12);
  append(b, "p01");
  append_i32(b, -1);
  append(b, "p02");
  return b;
}

// GoogleTest makes a new fixture object for each test, so folder and captured messages start empty
// and file names can be reused between tests.
class ForeignLoad : public ::testing::Test {
 protected:
  PrivateTempDir dir_;
  CapturedMessages said_;
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  int load(const std::string& in, const std::string& out) {
    return kavreload(path(in).c_str(), path(out).c_str(), "", "");
  }
};

TEST_F(ForeignLoad, EachFormatLoadsToCsv) {
  write_file(path("r11.mtw"), release11());
  write_file(path("s5.sta"), statistica5());
  write_file(path("s6.sta"), statistica6());
  write_file(path("r12.mtw"), build_cfb({{"Worksheet", worksheet_stream()}}).bytes);
  const struct {
    const char* in;
    const char* csv;
  } cases[] = {
      // The factor's name carries the writer's mark '!'.
      {"r11.mtw", "Yield,Block!\r\n2.5,1\r\n  *,2\r\n  4,1\r\n"},
      {"s5.sta", "Dose,Weight\r\n1,20.5\r\n2,   *\r\n"},
      {"s6.sta", "Count,Plot\r\n12,'p01'\r\n *,'p02'\r\n"},
      {"r12.mtw", "Site,  Yield\r\n'north',1.75\r\n'south',   3\r\n"},
  };
  // A failed load ends the test here, since there would be no output to compare; a wrong .csv is
  // reported and the loop goes on.
  for (const auto& c : cases) {
    const std::string out = std::string(c.in) + ".csv";
    ASSERT_EQ(load(c.in, out), kLoadSuccess) << c.in << ": " << said_.text();
    EXPECT_EQ(read_file(path(out)), c.csv) << c.in;
  }
}

TEST_F(ForeignLoad, AWorkbookLoadsAndADamagedOneFailsWithoutOutput) {
  write_file(path("book.xls"), xls_file(trial_book(8).build(), 8));
  ASSERT_EQ(load("book.xls", "book.csv"), kLoadSuccess) << said_.text();
  const std::string csv = read_file(path("book.csv"));
  EXPECT_NE(csv.find("Site"), std::string::npos) << csv;
  EXPECT_NE(csv.find("'wet corner'"), std::string::npos) << csv;

  // A BOF and then nothing but zeros: the globals never end.
  Bytes biff8 = {std::byte{0x09}, std::byte{0x08}, std::byte{0x10}, std::byte{0x00},
                 std::byte{0x00}, std::byte{0x06}, std::byte{0x05}, std::byte{0x00}};
  // The zeros read as records of type 0 and length 0, never as an EOF record. The size of 5000
  // also keeps the stream above the 4096-byte cutoff.
  biff8.resize(5000, std::byte{0});
  write_file(path("bad.xls"), build_cfb({{"Workbook", biff8}}).bytes);
  EXPECT_EQ(load("bad.xls", "bad.csv"), kLoadReadFault);
  EXPECT_NE(said_.text().find("bad.xls: Error reading Excel Global header!"), std::string::npos) << said_.text();
  EXPECT_FALSE(fs::exists(path("bad.csv")));
}

TEST_F(ForeignLoad, AProtectedWorkbookIsNoDataNotTheLastSheetAgain) {
  write_file(path("good.xls"), xls_file(trial_book(8).build(), 8));
  // The same book as good.xls plus one PASSWORD record (0x0013) in the globals, so the different
  // result can only come from that record.
  BiffWorkbook locked = trial_book(8);
  Bytes password;
  append_u16(password, 0x8A2B);
  locked.extra_globals = biff_record(0x0013, password);
  write_file(path("locked.xls"), xls_file(locked.build(), 8));
  ASSERT_EQ(load("good.xls", "out.csv"), kLoadSuccess) << said_.text();
  const std::string first = read_file(path("out.csv"));
  EXPECT_EQ(load("locked.xls", "out.csv"), kLoadNoData);
  EXPECT_EQ(read_file(path("out.csv")), first);
  // An unchanged out.csv cannot tell "nothing written" from "the previous sheet written again", as
  // both leave the same text. A new output name can: the file must not exist.
  EXPECT_EQ(load("locked.xls", "new.csv"), kLoadNoData);
  EXPECT_FALSE(fs::exists(path("new.csv")));
}

TEST_F(ForeignLoad, AFailedForeignStreamIsAFailedLoadNotTheLastSheetAgain) {
  write_file(path("good.mtw"), build_cfb({{"Worksheet", worksheet_stream()}}).bytes);
  Bytes bad;
  append_i32(bad, 3);
  append_i32(bad, 4);  // a record shorter than its own head
  // The body offset of 12 is what a record with an empty head would have; the length of 4 before
  // it is too small even for the three integers.
  append_i32(bad, 12);
  bad.resize(5000, std::byte{0});
  write_file(path("bad.mtw"), build_cfb({{"Worksheet", bad}}).bytes);
  ASSERT_EQ(load("good.mtw", "out.csv"), kLoadSuccess) << said_.text();
  const std::string first = read_file(path("out.csv"));
  EXPECT_EQ(load("bad.mtw", "out.csv"), kLoadReadFault);
  EXPECT_EQ(load("bad.mtw", "new.csv"), kLoadReadFault);
  EXPECT_NE(said_.text().find("Minitab Worksheet: " + path("bad.mtw").string() + " is corrupt."), std::string::npos)
      << said_.text();
  EXPECT_EQ(read_file(path("out.csv")), first);
  EXPECT_FALSE(fs::exists(path("new.csv")));
}

TEST_F(ForeignLoad, NoFileAppearsInTheTemporaryOrWorkingFolders) {
  write_file(path("r12.mtw"), build_cfb({{"Worksheet", worksheet_stream()}}).bytes);
  write_file(path("s6.sta"), build_cfb({{"Contents", statistica6()}}).bytes);
  // The load call's own folder of the process is made once, before.
  kavreload_folder();
  PrivateTempDir tmp, temp;
  // Set only after both folders exist, and destroyed before them, as locals go in reverse order.
  // TMPDIR shares the folder of TMP, so two listings cover three variables.
  ScopedEnv t1("TMP", tmp.path().string()), t2("TEMP", temp.path().string()), t3("TMPDIR", tmp.path().string());
  // Taken after kavreload_folder(), or the folder made by the first load could count as a change.
  const auto before = std::make_tuple(listing(tmp.path()), listing(temp.path()), listing(fs::current_path()));
  ASSERT_EQ(load("r12.mtw", "a.csv"), kLoadSuccess) << said_.text();
  ASSERT_EQ(load("s6.sta", "b.csv"), kLoadSuccess) << said_.text();
  EXPECT_EQ(std::make_tuple(listing(tmp.path()), listing(temp.path()), listing(fs::current_path())), before);
  // The exact list also rules out leftovers beside the inputs and outputs.
  EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"a.csv", "b.csv", "r12.mtw", "s6.sta"}));
}

}  // namespace
}  // namespace kavrel::datafiles
