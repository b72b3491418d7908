// The Instat reader and writer: the 5-byte numbers both ways (bytes worked
// by hand from the format), worksheets built byte by byte (instat_build.h)
// read with their missing codes, factors, names and extras, damaged
// worksheets refused with a message naming the file, and sheets written
// and read back.
#include "datafiles/formats/instat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/sheetbuild.h"
#include "datafiles/core/files.h"
#include "datafiles/core/sheetedit.h"
#include "instat_build.h"
#include "readers_support.h"
#include "seeds.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
using testing::CapturedLoad;
using testing::five_bytes;
using testing::i5;
using testing::instat_build;
using testing::instat_slot;
// Whole vectors of cells are compared with == below, so these checks rely on the missing value
// being equal to itself.
constexpr double M = zks_missing;

five_bytes raw(int b0, int b1, int b2, int b3, int b4) {
  return {static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1), static_cast<std::uint8_t>(b2),
          static_cast<std::uint8_t>(b3), static_cast<std::uint8_t>(b4)};
}

// Runs the reader under the guard with the bytes in memory. The name is given to both, as a
// failure message has to begin with it; no file of that name is needed.
ReadResult read(CapturedLoad& load, const std::string& bytes, const std::string& name = "w.wor") {
  const std::vector<std::byte> v(reinterpret_cast<const std::byte*>(bytes.data()),
                                 reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
  return guarded_read(name, load.ctx, [&] { return read_instat_into_sheet(v, name, load.ctx); });
}

// Passes a worksheet on as a seed under "instat", the name by which the fuzzing replay finds its
// harness.
void keep(const std::string& name, const std::string& bytes) {
  testing::keep_seed("instat", name, std::vector<std::byte>(reinterpret_cast<const std::byte*>(bytes.data()),
                                                            reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size()));
}

// A fifth byte of 0 marks an integer. Otherwise the value is a mantissa from 1/2 up to 1, times 2
// to the power of the fifth byte less 127. The leading 1/2 is not stored; its bit, the top one of
// the fourth byte, carries the sign.
TEST(InstatNumbers, BothFormsReadAsTheFormatDefinesThem) {
  struct Case {
    five_bytes b;
    double v;
  } cases[] = {
      {i5(3), 3.0},
      {i5(-256), -256.0},
      {raw(0, 0, 0, 0, 0x81), 2.0},       // mantissa 1/2, exponent 129
      {raw(0, 0, 0, 0x80, 0x81), -2.0},   // the sign bit set
      {raw(0, 0, 0, 0x20, 0x81), 2.5},    // 1/2 + 1/8, times 4
      {raw(0, 0, 0, 0, 0x7F), 0.5},
  };
  // The cases are exact in binary, so they can be compared without a tolerance.
  for (const Case& c : cases) EXPECT_EQ(instat_number(c.b.data()), c.v) << c.v;
  // A header integer counts the first four bytes whatever the fifth holds.
  EXPECT_EQ(instat_header_integer(raw(10, 0, 0, 0, 0x99).data()), 10);
}

// Whole numbers that fit four bytes take the integer form and fractions the real form. The second
// argument of double_to_5bytes is the code written for a missing value.
TEST(InstatNumbers, WrittenInTheFormsTheFormatGives) {
  struct Case {
    double v;
    five_bytes b;
  } cases[] = {
      {3, raw(0x03, 0, 0, 0, 0)},          {-256, raw(0, 0xFF, 0xFF, 0xFF, 0)}, {0.5, raw(0, 0, 0, 0, 0x7F)},
      {-0.5, raw(0, 0, 0, 0x80, 0x7F)},    {2.5, raw(0, 0, 0, 0x20, 0x81)},     {0, raw(0, 0, 0, 0, 0)},
      {M, i5(-9999)},                      // a missing value as the first code
      {1e-300, raw(0, 0, 0, 0, 0)},       // below 2^-127: no exponent byte holds it
  };
  for (const Case& c : cases) EXPECT_EQ(double_to_5bytes(c.v, -9999), c.b) << c.v;
  // Reals go back and forth within the 32 bits of the mantissa.
  for (double v : {0.1, -123.456, 1e20, -3.75e-20, 4294967296.5}) {
    const auto b = double_to_5bytes(v, -9999);
    // The last of 32 mantissa bits is worth less than 5e-10 of the value, so 1e-9 leaves room for
    // the rounding. 4294967296.5 needs this, since its half does not fit in the mantissa.
    EXPECT_NEAR(instat_number(b.data()), v, std::fabs(v) * 1e-9) << v;
  }
}

// A worksheet with two codes, a variate, an empty slot, a short labelled
// factor and an unnamed slot; texts and constants for the extras.
instat_build trial() {
  instat_build w;
  w.title = "Trial";
  // Two codes count although three are stored; the third is only carried along to the extras
  // block.
  w.nmv = 2;
  w.codes = {i5(-9999), i5(-8888), i5(0)};
  w.rows = 4;
  w.slots = {
      {"Yield", false, {raw(0, 0, 0, 0x40, 0x80), i5(-9999), i5(-8888), raw(0, 0, 0, 0xF0, 0xFF)}},  // 1.5, *, -8888, -huge
      {"Empty", false, {}},
      {"Variety", true, {i5(1), i5(2), i5(2)}},
      {"", false, {i5(7), i5(8), i5(9), i5(10)}},
  };
  w.sets = {{"Golden", "Marris"}};
  // Slots count from 0 here, so the set of two labels belongs to Variety.
  w.attach = {{2, 0}};
  w.texts = {"First note", "", "Third"};
  w.constants = {i5(42), raw(0, 0, 0, 0x40, 0x80)};
  return w;
}

// Follows one worksheet into both results of a read: the sheet, where empty slots are dropped and
// gaps filled, and the extras block, which keeps the contents much as they were stored.
TEST(InstatReader, ReadsSlotsCodesFactorsAndNames) {
  CapturedLoad load;
  const std::string bytes = trial().bytes();
  keep("trial.wor", bytes);
  const ReadResult r = read(load, bytes);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  const sheet& s = *r.sheet;
  EXPECT_EQ(s.nrows, 4);
  // The slot without values gives no column. The unnamed slot is called X4 after its place in the
  // file, though it is the third column kept.
  EXPECT_EQ(testing::column_names(s), (std::vector<std::string>{"Yield", "Variety", "X4"}));
  // The first code is missing, the second a value; below -1e35 is missing.
  EXPECT_EQ(s.columns[1]->cells, (std::vector<double>{1.5, M, -8888, M}));
  const column& v = *s.columns[2];
  EXPECT_EQ(v.column_type, kFactorColumn);
  EXPECT_EQ(v.cells, (std::vector<double>{1, 2, 2, M}));  // padded
  EXPECT_EQ(v.nlevels, 2);
  ASSERT_EQ(v.nlabels(), 2);
  EXPECT_EQ(v.labels[0].str(), "Golden");
  EXPECT_EQ(v.labels[1].str(), "Marris");
  EXPECT_EQ(v.factor_representation, 2);
  EXPECT_EQ(s.columns[3]->cells, (std::vector<double>{7, 8, 9, 10}));
  EXPECT_EQ(s.columns[1]->source_column_number, 1);
  // Source numbers count slots from 1 and include the empty one, so they jump from 1 to 3.
  EXPECT_EQ(s.columns[2]->source_column_number, 3);
  EXPECT_EQ(s.columns[3]->source_column_number, 4);
  EXPECT_EQ(std::string(s.description.c_str()), "Trial");

  // The extras block of the process.
  ASSERT_TRUE(load.state.instat_extras);
  const instat_extras_block& b = *load.state.instat_extras;
  EXPECT_TRUE(b.node);
  EXPECT_EQ(b.title, "Trial");
  EXPECT_EQ(b.nmv, 2);
  EXPECT_EQ(b.m, (std::array<double, 3>{-9999, -8888, 0}));
  EXPECT_EQ(b.str, (std::vector<std::string>{"First note", "", "Third"}));
  EXPECT_EQ(b.l_length, (std::vector<std::int64_t>{2}));
  // The block keeps labels at their stored width of 8 characters, while the sheet's labels above
  // have lost the trailing blanks.
  EXPECT_EQ(b.label_at(0, 1), "Marris  ");
  EXPECT_EQ(b.con, (std::vector<double>{42, 1.5}));
  // These are the stored counts: the empty slot stays in the list with 0, and Variety has 3 values
  // although its column was padded to 4.
  EXPECT_EQ(b.x_length, (std::vector<std::int64_t>{4, 0, 3, 4}));
}

TEST(InstatReader, MissingCodesFollowTheOptionAndThePreviousRead) {
  CapturedLoad load;
  load.state.zks_instat_nmv = 2;
  // Replacements go by the position of the code: the first, -9999, becomes missing and the second,
  // -8888, becomes 0.
  load.state.zks_instat_missing = {M, 0, -9999};
  const ReadResult r = read(load, trial().bytes());
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(r.sheet->columns[1]->cells, (std::vector<double>{1.5, M, 0, M}));
  // The record stays for the process: without /m the next read keeps it.
  load.state.zks_instat_nmv = 0;
  CapturedLoad again;
  const ReadResult r2 = read(load, trial().bytes());
  EXPECT_EQ(r2.sheet->columns[1]->cells, (std::vector<double>{1.5, M, 0, M}));
}

TEST(InstatReader, FactorsWithoutLevelsOrWithTooFewLabels) {
  instat_build w = trial();
  w.title = "";
  // NoLevels has no value above 0, Many reaches level 3 with only two labels, and Huge lies above
  // the limit of 19999980.
  w.slots = {{"NoLevels", true, {i5(0), i5(-3)}}, {"Many", true, {i5(1), i5(3)}}, {"Huge", true, {i5(30'000'000)}}};
  w.sets = {{"A"}, {"P", "Q"}};
  w.attach = {{0, 0}, {1, 1}};
  CapturedLoad load;
  const ReadResult r = read(load, w.bytes());
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  const column& none = *r.sheet->columns[1];
  // With no positive value the factor still gets one level, and the label "A" attached to it is
  // not used.
  EXPECT_EQ(none.nlevels, 1);
  EXPECT_EQ(none.nlabels(), 0);
  const column& many = *r.sheet->columns[2];
  EXPECT_EQ(many.nlevels, 3);
  // Two labels cannot name three levels, so the labels are dropped altogether and the factor keeps
  // its levels.
  EXPECT_EQ(many.nlabels(), 0);
  EXPECT_NE(load.messages.find("Warning: Too few labels for factor Many!\n"), std::string::npos) << load.messages;
  // Levels beyond what any factor of the library holds: read as a variate.
  const column& huge = *r.sheet->columns[3];
  EXPECT_EQ(huge.column_type, kVariateColumn);
  // The sheet has two rows, the length of the longest slot, and not the four rows of the area; the
  // single value is padded to that.
  EXPECT_EQ(huge.cells, (std::vector<double>{30'000'000, M}));
  EXPECT_NE(load.messages.find("Warning: Factor Huge has levels above 19999980 and is read as a variate!\n"),
            std::string::npos);
  EXPECT_EQ(r.sheet->description_lines, 0);  // an empty title adds no line
}

TEST(InstatReader, HeaderIntegerTenWhateverItsFifthByte) {
  instat_build w = trial();
  // As a 5-byte number this fifth byte would select the real form. The product of 4 slots and 4
  // rows must still come out as 16.
  w.int10_fifth = 0x55;
  CapturedLoad load;
  ASSERT_EQ(read(load, w.bytes()).status, ReadStatus::sheet_read);
  EXPECT_EQ(load.state.instat_extras->cp[10], 16);
}

TEST(InstatReader, DamagedWorksheetsFailNamingTheFile) {
  const std::string good = trial().bytes();
  // Returns a copy of the good worksheet with one 5-byte number replaced, so that a case has a
  // single fault and the others are unaffected.
  const auto patch = [&](std::size_t at, std::int32_t v) {
    std::string b = good;
    const auto f = i5(v);
    std::memcpy(b.data() + at, f.data(), 5);
    return b;
  };
  using testing::area_field_at;
  using testing::header_integer_at;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"negative area count", patch(area_field_at(3, 0), -4)},
      {"negative rows", patch(area_field_at(3, 1), -4)},
      {"texts past the end", patch(area_field_at(0, 2), 1 << 30)},
      {"columns past the end", patch(area_field_at(3, 2), static_cast<std::int32_t>(good.size()) - 3)},
      {"label block past the end", patch(area_field_at(2, 2), 1 << 30)},
      {"a column longer than its area", patch(area_field_at(3, 1), 2)},
      {"four missing codes", patch(header_integer_at(13), 4)},
      {"negative pointer strings", patch(header_integer_at(5), -7)},
      {"huge slot count", patch(area_field_at(3, 0), 2'000'000)},
      {"ends inside a number", good.substr(0, good.size() - 2)},
      {"ends inside the header", good.substr(0, 203)},
  };
  for (const auto& c : cases) {
    CapturedLoad load;
    const ReadResult r = read(load, c.bytes, "bad.wor");
    EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
    // rfind with position 0 matches only at the start: the message must begin with the file name,
    // not merely contain it.
    EXPECT_EQ(r.message.rfind("bad.wor", 0), 0u) << c.what << ": " << r.message;
    EXPECT_FALSE(load.state.instat_extras) << c.what;  // a failed read leaves no block
    // The seed's number is the place of the case in the table, damaged_0 to damaged_10. Inserting
    // or reordering cases changes which bytes go under which name.
    keep(std::string("damaged_") + std::to_string(&c - cases), c.bytes);
  }
}

TEST(InstatReader, NoColumnDataIsAWarning) {
  instat_build w = trial();
  // With every count at 0 no slot gives a column. The read then fails, and the reason is found in
  // the load's messages as a warning.
  for (auto& s : w.slots) s.values.clear();
  CapturedLoad load;
  const ReadResult r = read(load, w.bytes(), "e.wor");
  EXPECT_EQ(r.status, ReadStatus::failed);
  EXPECT_NE(load.messages.find("Warning: No column data in INSTAT file e.wor!\n"), std::string::npos);
}

// ---- Writer ----------------------------------------------------------------------

class InstatWrite : public ::testing::Test {
 protected:
  // The folder must be declared before the path, since members are initialised in order and the
  // path is made from it.
  PrivateTempDir dir;
  std::string path = (dir.path() / "out.wor").string();

  std::string written() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::int32_t header_int(const std::string& b, std::size_t at) const {
    // The offset is in bytes from the start of the file, as the two offset helpers of
    // instat_build.h return it.
    return instat_header_integer(reinterpret_cast<const std::uint8_t*>(b.data()) + at);
  }
  ReadResult read_back(CapturedLoad& load) { return read(load, written(), path); }
};

// Distinct rising values, so that a shifted row or column shows up in a comparison: ramp(3) is 1,
// 2, 3.
std::vector<double> ramp(std::int64_t n, double from = 1) {
  std::vector<double> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(from + static_cast<double>(i));
  return v;
}

// The writer leaves spare slots: 25 for 5 and for 95 columns of 10 rows, 10 for 40 columns of 2000
// rows. With 120 columns it stops at the limit of 127.
TEST_F(InstatWrite, ColumnSlotsByShape) {
  const struct {
    int columns, rows, slots;
  } cases[] = {{5, 10, 30}, {95, 10, 120}, {120, 10, 127}, {40, 2000, 50}};
  for (const auto& c : cases) {
    BuiltSheet b(c.rows);
    for (int k = 0; k < c.columns; ++k) b.numbers("C" + std::to_string(k + 1), ramp(c.rows));
    ASSERT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 1);
    const std::string w = written();
    EXPECT_EQ(header_int(w, testing::area_field_at(3, 0)), c.slots) << c.columns << "x" << c.rows;
    EXPECT_EQ(header_int(w, testing::header_integer_at(10)), c.slots * c.rows);
    CapturedLoad load;
    const ReadResult r = read_back(load);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    // The spare slots hold no values, so reading back gives only the columns that were written.
    EXPECT_EQ(r.sheet->ncolumns, c.columns);
    EXPECT_EQ(r.sheet->columns.back()->cells, ramp(c.rows));
  }
}

TEST_F(InstatWrite, MissingValuesAndTitle) {
  BuiltSheet b(3);
  b.s->sheet_name = "Plots";
  b.numbers("Yield", {2.5, M, -0.5});
  ASSERT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 1);
  const std::string w = written();
  EXPECT_EQ(w.substr(0, 2), "\x40\x0D");
  // Without a description the title is made from the sheet name. It starts at byte 11 and ends
  // with a carriage return.
  EXPECT_EQ(w.substr(11, 16), "Data from Plots\r");
  // The column's bytes: 2.5, the first code (-9999), -0.5.
  const std::size_t at = static_cast<std::size_t>(header_int(w, testing::area_field_at(3, 2)));
  // The lengths are given because the bytes contain zeros, at which a plain literal would end. The
  // column is in the first slot, so its numbers start right at the area's offset.
  EXPECT_EQ(w.substr(at, 15), std::string("\x00\x00\x00\x20\x81", 5) + std::string("\xF1\xD8\xFF\xFF\x00", 5) +
                                  std::string("\x00\x00\x00\x80\x7F", 5));
  // A description's first line is the title.
  zks_add_line_to_description(*b.s, "Field trial 1");
  ASSERT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 1);
  EXPECT_EQ(written().substr(11, 14), "Field trial 1\r");
  CapturedLoad load;
  const ReadResult r = read_back(load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(r.sheet->columns[1]->cells, (std::vector<double>{2.5, M, -0.5}));
  EXPECT_EQ(load.state.instat_extras->title, "Field trial 1");
}

TEST_F(InstatWrite, VariatesFactorsAndTextsRoundTrip) {
  BuiltSheet b(4);
  b.numbers("Yield", {1.25, -3, M, 1e6});
  b.factor("Block", {1, 2, 2, 1}, 2, {"North", "South"});
  b.factor("Dose", {3, 1, M, 2}, 3);
  b.texts("Variety", {"Golden", "Marris", "Golden", "Desiree"});
  ASSERT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 1);
  // A write fills the extras block too but leaves node false, whereas a read sets it.
  EXPECT_FALSE(b.load.state.instat_extras->node);
  CapturedLoad load;
  const ReadResult r = read_back(load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  const sheet& s = *r.sheet;
  EXPECT_EQ(testing::column_names(s), (std::vector<std::string>{"Yield", "Block", "Dose", "Variety"}));
  EXPECT_EQ(s.columns[1]->cells, (std::vector<double>{1.25, -3, M, 1e6}));
  EXPECT_EQ(s.columns[2]->cells, (std::vector<double>{1, 2, 2, 1}));
  ASSERT_EQ(s.columns[2]->nlabels(), 2);
  EXPECT_EQ(s.columns[2]->labels[1].str(), "South");
  EXPECT_EQ(s.columns[3]->column_type, kFactorColumn);
  EXPECT_EQ(s.columns[3]->cells, (std::vector<double>{3, 1, M, 2}));
  // The text column became a labelled factor before it was written.
  const column& v = *s.columns[4];
  EXPECT_EQ(v.column_type, kFactorColumn);
  std::vector<std::string> shown;
  // Cells are levels counted from 1 and labels are stored from 0. Comparing the labels shown
  // leaves open which level number a text was given.
  for (double x : v.cells) shown.push_back(v.labels[static_cast<std::size_t>(x) - 1].str());
  EXPECT_EQ(shown, (std::vector<std::string>{"Golden", "Marris", "Golden", "Desiree"}));
}

TEST_F(InstatWrite, FactorsOfTooManyLabels) {
  std::vector<std::string> labels;
  for (int k = 1; k <= 250; ++k) labels.push_back("L" + std::to_string(k));
  // The values 223 and 224 lie on either side of the limit. A set's label count is one character
  // raised by 32, and 255 - 32 = 223.
  const std::vector<double> cells = {1, 223, 224, 250};
  {
    BuiltSheet b(4);
    b.factor("Plot", cells, 250, labels);
    ASSERT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 1);
    EXPECT_NE(b.load.messages.find("Error: Factors with more than 223 labels are not supported by Instat!\n"),
              std::string::npos);
    EXPECT_NE(b.load.messages.find("Factor Plot Truncated to 223 levels\n"), std::string::npos);
    CapturedLoad load;
    const ReadResult r = read_back(load);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    const column& c = *r.sheet->columns[1];
    // Levels above the cut become missing rather than being moved to the last level kept.
    EXPECT_EQ(c.cells, (std::vector<double>{1, 223, M, M}));
    ASSERT_EQ(c.nlabels(), 223);
    EXPECT_EQ(c.labels[222].str(), "L223");
  }
  {
    BuiltSheet b(4);
    b.load.state.zks_inst_drop_factors = 1;  // /f
    b.factor("Plot", cells, 250, labels);
    ASSERT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 1);
    EXPECT_NE(b.load.messages.find("Error: Factors with more than 223 labels are not supported by Instat!\n"),
              std::string::npos);
    EXPECT_NE(b.load.messages.find("Factor Plot labels written to Instat file as levels\n"), std::string::npos);
    CapturedLoad load;
    const ReadResult r = read_back(load);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    // With this option the column is written as plain numbers, so nothing is truncated and it
    // reads back as a variate.
    EXPECT_EQ(r.sheet->columns[1]->column_type, kVariateColumn);
  }
}

TEST_F(InstatWrite, RefusesTooManyColumnsOrRowsLeavingNoFile) {
  {
    BuiltSheet b(2);
    for (int k = 0; k < 128; ++k) b.numbers("C" + std::to_string(k), {1, 2});
    EXPECT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 0);
    EXPECT_EQ(b.load.messages, "Error: Too many columns to save.\nInstat has a maximum of 127 columns.\n");
  }
  {
    BuiltSheet b(50'401);
    b.numbers("C", ramp(50'401));
    EXPECT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 0);
    EXPECT_EQ(b.load.messages, "Error: Too many rows to save.\nInstat has a maximum of 50400 rows.\n");
  }
  {
    // Two characters cannot count more than 50,175 values.
    BuiltSheet b(50'200);
    // This is below the limit of 50400 rows, yet refused: two base-224 digits reach 223 * 224 +
    // 223 = 50175.
    b.numbers("C", ramp(50'200));
    EXPECT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 0);
  }
  // The three refusals share one path, so a file left by any of them would be found here.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(InstatWrite, LongNamesAreShortenedToFitTheirBlocks) {
  // 100 names of 40 characters: cut to a common length of 9.
  {
    BuiltSheet b(2);
    // The names differ only in their last four characters, so the cut makes them all equal. At 9
    // characters plus a separator 100 names take 1000 of the 1020 characters in four blocks; at 10
    // they would take 1100.
    for (int k = 0; k < 100; ++k) b.numbers(std::string(36, 'n') + std::to_string(1000 + k), {1, static_cast<double>(k)});
    ASSERT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 1);
    CapturedLoad load;
    const ReadResult r = read_back(load);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    ASSERT_EQ(r.sheet->ncolumns, 100);
    for (std::size_t k = 1; k <= 100; ++k) EXPECT_EQ(r.sheet->columns[k]->column_name.str(), std::string(9, 'n'));
    // The names no longer tell the columns apart, so the cells show that the last one kept its own
    // data.
    EXPECT_EQ(r.sheet->columns[100]->cells, (std::vector<double>{1, 99}));
  }
  // 127 names of 7 characters stay below the room but need a fifth block:
  // they are cut further, and every later area stays where the table says.
  {
    BuiltSheet b(2);
    // With its separator a name takes 8 characters, and a block of 255 holds 31 of them whole: 124
    // in four blocks, short of 127. Cut to 6 characters, 36 fit in a block.
    for (int k = 0; k < 127; ++k) b.numbers("V" + std::to_string(100000 + k), {static_cast<double>(k), 5});
    ASSERT_EQ(write_sheet_as_instat(b.s.get(), path, b.load.ctx), 1);
    CapturedLoad load;
    const ReadResult r = read_back(load);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    ASSERT_EQ(r.sheet->ncolumns, 127);
    EXPECT_EQ(r.sheet->columns[1]->column_name.str(), "V10000");
    EXPECT_EQ(r.sheet->columns[127]->cells, (std::vector<double>{126, 5}));
  }
}

}  // namespace
}  // namespace kavrel::datafiles
