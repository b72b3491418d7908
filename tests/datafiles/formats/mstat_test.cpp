// The MSTAT reader on header and data files built byte by byte here: the
// version texts, the descriptors (names, kinds, widths, decimals), the
// records in use and the rows they leave, number fields in the Microsoft
// binary format (values worked by hand from the published layout: the
// exponent byte holds the power of two plus 129, the mantissa's top bit is
// the sign), texts, fields that do not lie within the record, the column
// limit, and hostile headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datafiles/core/memory.h"
#include "datafiles/formats/mstat.h"
#include "readers_support.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedLoad;
using testing::column_names;
using testing::find_column;
using testing::hex;
using testing::put16;
using testing::put_text;
using testing::texts;
using testing::values;

constexpr double M = zks_missing;

struct descriptor {
  std::string name;
  int kind, width, decimals;
};

std::string header(int record_length, int records, const std::vector<descriptor>& vars,
                   const std::string& version = "4.00/EV", int declared = -1) {
  std::string h;
  put16(h, static_cast<std::uint16_t>(record_length));
  put16(h, static_cast<std::uint16_t>(records));
  put16(h, static_cast<std::uint16_t>(declared >= 0 ? declared : static_cast<int>(vars.size())));
  put_text(h, version, 65);
  put_text(h, "Variety trial", 65);
  h += std::string(6, '\0');
  for (const descriptor& d : vars) {
    put_text(h, d.name, 65);
    put16(h, static_cast<std::uint16_t>(d.kind));
    put16(h, static_cast<std::uint16_t>(d.width));
    put16(h, static_cast<std::uint16_t>(d.decimals));
  }
  return h;
}

using Read = testing::ReaderRun;

void read(Read& r, const std::string& hdr, std::map<std::string, std::string> beside) {
  const std::string path = "/d/trial.hdr";
  r.result = testing::run(r.load, path, [&] {
    return read_mstat_into_sheet(testing::as_bytes(hdr), path, testing::files(std::move(beside)), r.load.ctx);
  });
}

const std::string kOne = hex({0x00, 0x00, 0x00, 0x81});
const std::string kMinusOne = hex({0x00, 0x00, 0x80, 0x81});
const std::string kHalf = hex({0x00, 0x00, 0x00, 0x80});
const std::string kTen = hex({0x00, 0x00, 0x20, 0x84});
const std::string kZero = hex({0x00, 0x00, 0x00, 0x00});
const std::string kBlanks = "    ";

TEST(Mstat, TheFourVersionTextsAreReadAndOthersRefused) {
  const std::vector<descriptor> vars = {{"A", 4, 8, 2}};
  for (const char* version : {"3.00/EM", "3.00/EV", "4.00/EM", "4.00/EV", "5.00/EM", "4.00/E"}) {
    Read r;
    read(r, header(4, 1, vars, version), {{"/d/trial.dat", "*" + kOne}});
    const bool known = std::string(version).size() == 7 && version[0] != '5';
    EXPECT_EQ(r.result.status, known ? ReadStatus::sheet_read : ReadStatus::failed) << version;
    if (!known) {
      EXPECT_EQ(r.result.message.rfind("/d/trial.hdr: ", 0), 0u) << r.result.message;
    }
  }
}

TEST(Mstat, RecordsInUseNamesNumbersAndTexts) {
  const std::vector<descriptor> vars = {{"Yield", 4, 8, 2}, {"   ", 4, 8, 2}, {"Site", -6, 6, 0}};
  const int length = 4 + 4 + 6;
  const std::string dat = "*" + kOne + kHalf + "North " +       //
                          " " + kTen + kTen + "Gone  " +        // not in use
                          "*" + kMinusOne + kBlanks + "South " + //
                          "x" + kTen + kTen + "Gone  " +        // not in use
                          "*" + kTen + kZero + "  E  W";
  Read r;
  read(r, header(length, 5, vars), {{"/d/trial.dat", dat}});
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  const sheet& s = r.s();
  EXPECT_EQ(column_names(s), (std::vector<std::string>{"Yield", "C1", "Site"}));
  // Rows, row records, "Row" and every column agree on the records kept.
  EXPECT_EQ(s.nrows, 3);
  EXPECT_EQ(s.rows.size(), 3u);
  EXPECT_EQ(s.columns[0]->cells, (std::vector<double>{1, 2, 3}));
  for (const auto& c : s.columns) EXPECT_EQ(c->nvalues(), 3) << c->column_name;
  EXPECT_EQ(r.v("Yield"), (std::vector<double>{1, -1, 10}));
  EXPECT_EQ(r.v("C1"), (std::vector<double>{0.5, M, 0}));
  EXPECT_EQ(r.t("Site"), (std::vector<std::string>{"North", "South", "E W"}));
  EXPECT_EQ(s.description, std::string("Variety trial") + '\0');
  const column& yield = *find_column(s, "Yield");
  EXPECT_EQ(yield.representation, kFixedRepresentation);
  EXPECT_EQ(yield.decimals, 3);
  EXPECT_EQ(yield.width, 12);  // decimals + width + 2
  // Blanks kept (input option /b): only trailing ones go.
  Read kept;
  kept.load.ctx.defaults.strip_cell_blanks = 0;
  read(kept, header(length, 5, vars), {{"/d/trial.dat", dat}});
  EXPECT_EQ(kept.t("Site"), (std::vector<std::string>{"North", "South", "  E  W"}));
}

TEST(Mstat, NumberFieldsWorkedByHand) {
  struct Case {
    std::string bytes;
    double value;
  };
  const std::vector<Case> cases = {
      {kOne, 1}, {kMinusOne, -1}, {kHalf, 0.5}, {kTen, 10}, {kZero, 0},
      {hex({0, 0, 0x80, 0}), 0}, {kBlanks, M},
      // 0x85 is 2^4, mantissa 0.1011b with the top bit hidden: 1.375 * 16 = 22.
      {hex({0x00, 0x00, 0x30, 0x85}), 22},
      // An exponent byte of 0 is zero whatever the mantissa, and 1 is below
      // the smallest normal single.
      {hex({0x01, 0x00, 0x00, 0x00}), 0}, {hex({0x00, 0x00, 0x45, 0x01}), 0},
  };
  for (const Case& c : cases) {
    const auto* b = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(mstat_number(b, M), c.value) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Mstat, FieldWidthsAndPlaces) {
  {
    // A 120-byte text keeps 90 characters; the next field starts after all 120.
    const std::vector<descriptor> vars = {{"Note", -120, 8, 0}, {"N", 4, 8, 0}};
    const std::string text = std::string(89, 'a') + "bcdefghij" + std::string(22, 'z');
    Read r;
    read(r, header(124, 1, vars), {{"/d/trial.dat", "*" + text + kTen}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    EXPECT_EQ(r.t("Note"), (std::vector<std::string>{std::string(89, 'a') + "b"}));
    EXPECT_EQ(r.v("N"), (std::vector<double>{10}));
  }
  {
    // Width 40 and decimals 15 are taken as 25 and 12.
    const std::vector<descriptor> vars = {{"N", 4, 40, 15}, {"T", -2, 40, 15}};
    Read r;
    read(r, header(6, 1, vars), {{"/d/trial.dat", "*" + kOne + "ab"}});
    ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
    const column& n = *find_column(r.s(), "N");
    EXPECT_EQ(n.decimals, 13);
    EXPECT_EQ(n.width, 18);
    EXPECT_EQ(find_column(r.s(), "T")->width, 25 + 12 + 2);
  }
  {
    // A record shorter than its fields: a field that does not lie whole
    // within the record is not read (one crossing its end included).
    const std::vector<descriptor> vars = {{"A", 4, 8, 0}, {"B", 4, 8, 0}, {"C", -3, 8, 0}};
    for (int length : {4, 5, 6, 7}) {
      Read r;
      const std::string rec = "*" + kOne + kTen + "xyz";
      read(r, header(length, 1, vars), {{"/d/trial.dat", rec.substr(0, static_cast<std::size_t>(length) + 1)}});
      ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << length << r.result.message;
      EXPECT_EQ(r.v("A"), (std::vector<double>{1})) << length;
      EXPECT_EQ(r.v("B"), (std::vector<double>{length >= 8 ? 10 : M})) << length;
      EXPECT_EQ(r.t("C"), (std::vector<std::string>{""})) << length;
    }
  }
}

TEST(Mstat, TheColumnLimitKeepsTheFirstVariables) {
  const std::vector<descriptor> vars = {{"A", 4, 8, 0}, {"B", -2, 8, 0}, {"C", 4, 8, 0}};
  Read r;
  r.load.ctx.ZKSMAXCOLUMNS = 2;
  read(r, header(10, 1, vars), {{"/d/trial.dat", "*" + kHalf + "ok" + kTen}});
  ASSERT_EQ(r.result.status, ReadStatus::sheet_read) << r.result.message;
  EXPECT_EQ(r.load.messages, "Warning Columns above 2 NOT transfered!\n");
  EXPECT_EQ(column_names(r.s()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r.v("A"), (std::vector<double>{0.5}));
  EXPECT_EQ(r.t("B"), (std::vector<std::string>{"ok"}));
}

TEST(Mstat, FilesThatFailNameTheHeader) {
  const std::vector<descriptor> vars = {{"A", 4, 8, 0}};
  struct Case {
    std::string header;
    std::map<std::string, std::string> beside;
    const char* what;
  };
  std::string huge;
  put16(huge, 65535);
  put16(huge, 65535);
  put16(huge, 65535);
  put_text(huge, "3.00/EM", 65);
  huge += std::string(80, '\0');
  const std::vector<Case> cases = {
      {header(4, 1, vars), {{"/d/trial.DAT", "*" + kOne}}, "was not found"},
      {header(4, 2, vars), {{"/d/trial.dat", "*" + kOne}}, "fewer than 2 records"},
      {header(0, 1, vars), {{"/d/trial.dat", "*" + kOne}}, "count of 0"},
      {header(4, 1, {{"A", 3, 8, 0}}), {{"/d/trial.dat", "*" + kOne}}, "kind 3"},
      {header(4, 1, vars, "4.00/EV", 2), {{"/d/trial.dat", "*" + kOne}}, "variable descriptors"},
      {huge, {{"/d/trial.dat", "*" + kOne}}, "variable descriptors"},
      {header(4, 1, vars).substr(0, 100), {}, "shorter than"},
  };
  for (const Case& c : cases) {
    Read r;
    read(r, c.header, c.beside);
    EXPECT_EQ(r.result.status, ReadStatus::failed) << c.what;
    EXPECT_EQ(r.result.message.rfind("/d/trial.hdr: ", 0), 0u) << r.result.message;
    EXPECT_NE(r.result.message.find(c.what), std::string::npos) << r.result.message;
  }
  // No record in use: nothing to read.
  Read none;
  read(none, header(4, 1, vars), {{"/d/trial.dat", " " + kOne}});
  EXPECT_EQ(none.result.status, ReadStatus::no_data);
}

TEST(Mstat, TheDataFileIsBesideTheHeader) {
  EXPECT_EQ(mstat_data_path("/d/trial.hdr"), "/d/trial.dat");
  EXPECT_EQ(mstat_data_path("/d/trial"), "/d/trial.dat");
  EXPECT_EQ(mstat_data_path("/d.x/trial"), "/d.x/trial.dat");
  EXPECT_EQ(mstat_data_path("trial.a.b"), "trial.a.dat");
}

}  // namespace
}  // namespace kavrel::datafiles
