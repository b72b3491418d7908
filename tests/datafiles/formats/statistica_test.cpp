// Statistica datasets written byte by byte: the older layout in versions
// 5, 7 and 8 (default names, missing codes, NaN and very small values,
// capping, where the case records begin, value labels, long names, case
// names and the column limit, truncated records, long descriptions) and
// the newer layout, plain and as the "Contents" stream of a compound
// document (field widths and signs, missing-value record, labels, long
// texts, the column limit).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cfb_builder.h"
#include "seeds.h"
#include "core/capture.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/formats/cfb.h"
#include "datafiles/formats/statistica5.h"
#include "datafiles/formats/statistica6.h"

namespace kavrel::datafiles {
namespace {

using namespace testing;
using Bytes = std::vector<std::byte>;
// Builds Statistica files in memory and checks what the readers make of them. For the older layout
// sta5() turns an Sta5 description into a whole file. For the newer one sta6_head() writes only
// the header and the variable descriptors, and the test appends the missing-value record and then
// the cases. read5() and read6() run the readers with a CapturedLoad, whose context sets limits
// beforehand and whose messages are compared afterwards. Several of the inputs are also offered to
// keep_seed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Columns count from 1. Case names, when they are read, take column 1 and move the variables up by
// one. r.sheet must be set, so assert the status first.
const column& col(const ReadResult& r, int k) { return *r.sheet->columns[static_cast<std::size_t>(k)]; }

// ---- The older layout ---------------------------------------------------------------------

struct Var5 {
  std::string name;
  // No case in the tests of this layout holds the default, so none of their cells equals it.
  double missing = -1e300;
  std::vector<std::pair<float, std::string>> labels = {};
};

// Describes one file for sta5(), which derives the section lengths and the start of the records
// from it.
struct Sta5 {
  int version = 5;
  std::vector<Var5> vars;
  // Width in bytes of the name in front of each record; 0 means that the records carry no names.
  std::uint16_t case_name = 0;
  std::vector<std::string> case_names;
  std::vector<std::vector<double>> cases;  // one row per case
  // The number counts variables from 1, so 2 is the second variable and 0 belongs to none.
  std::vector<std::pair<std::uint16_t, std::string>> long_names;
  std::string description = "Trial";
  std::uint32_t declared_cases = 0;  // 0: the number of rows given
  // When set, it must not be less than the end of the sections: the difference is unsigned and is
  // stored in 16 bits.
  std::uint64_t header_end = 0;      // 0: where the sections end
};

// Builds the sections before the header because the header carries their lengths. The pieces are
// then joined, filled up to a multiple of 512 bytes and followed by the case records.
Bytes sta5(const Sta5& d) {
  const std::size_t n = d.vars.size();
  Bytes sections;
  for (const Var5& v : d.vars) {
    // Names take exactly 8 bytes, cut or filled with blanks, which is what the length 8 * n in the
    // header counts on.
    std::string name = v.name;
    name.resize(8, ' ');
    append(sections, name);
  }
  for (std::size_t k = 0; k < n; ++k) append_u16(sections, 0);
  for (const Var5& v : d.vars) append_f64(sections, v.missing);
  std::uint16_t dlen = 0, glen = 0, vlen = 0;
  bool any_labels = false;
  for (const Var5& v : d.vars) any_labels = any_labels || !v.labels.empty();
  // The version 5 header written below has no field for dlen, so labels given for that version are
  // dropped. Otherwise one labelled variable is enough for a count to be written for each
  // variable, 0 for those without labels.
  if (d.version != 5 && any_labels) {
    for (const Var5& v : d.vars) append_u16(sections, static_cast<std::uint16_t>(v.labels.size()));
    dlen = static_cast<std::uint16_t>(2 * n);
  }
  for (const auto& [var, text] : d.long_names) {
    append_u16(sections, var);
    // The length is one byte, so a text must stay within 255 characters. Each entry adds 3 bytes,
    // for the number and the length, plus its text to glen.
    append_u8(sections, static_cast<std::uint8_t>(text.size()));
    append(sections, text);
    glen = static_cast<std::uint16_t>(glen + 3 + text.size());
  }
  if (dlen) {
    for (const Var5& v : d.vars)
      for (const auto& [value, label] : v.labels) {
        append_f32(sections, value);
        std::string l = label;
        l.resize(8, ' ');
        append(sections, l);
        append_u16(sections, 0);
        // One label takes 4 bytes of value, 8 of text and 2 of zeros, 14 together; two labels make
        // vlen 28.
        vlen = static_cast<std::uint16_t>(vlen + 14);
      }
  }
  // The header fields take 54, 58 or 60 bytes in versions 5, 7 and 8, and 80 bytes of room for the
  // description follow, which gives these starting points. A field added to the header must move
  // them too.
  const std::size_t base = d.version == 5 ? 134 : d.version == 7 ? 138 : 140;
  // The case-name width and the label length sit at different places among these fields in each
  // version; the rest stay 0 apart from the first.
  std::array<std::uint16_t, 9> nine{};
  if (d.version == 5) nine[5] = d.case_name;
  if (d.version == 7) nine[2] = vlen, nine[3] = d.case_name;
  if (d.version == 8) nine[1] = vlen, nine[2] = d.case_name;
  const std::uint64_t end = base + sections.size();
  if (d.header_end) nine[0] = static_cast<std::uint16_t>(d.header_end - end);  // counted, never read

  Bytes b = bytes_of("CSS ");
  append_u16(b, 0);
  append_u16(b, 0xFFFF);
  append_u32(b, d.declared_cases ? d.declared_cases : static_cast<std::uint32_t>(d.cases.size()));
  append_u32(b, static_cast<std::uint32_t>(n));
  append_u32(b, 0);
  append_i32(b, d.version);
  append_u16(b, 0);
  append_u16(b, static_cast<std::uint16_t>(d.description.size()));
  append_u16(b, static_cast<std::uint16_t>(8 * n));
  append_u16(b, static_cast<std::uint16_t>(2 * n));
  append_u16(b, static_cast<std::uint16_t>(8 * n));
  if (d.version >= 7) {
    append_u16(b, dlen);
    append_u16(b, 0);
  }
  if (d.version == 8) append_u16(b, 0);
  append_u16(b, glen);
  for (auto v : nine) append_u16(b, v);
  append(b, d.description);
  // A description longer than its room runs on under the sections.
  if (b.size() < base + sections.size()) b.resize(base + sections.size(), std::byte{0});
  // Runs after the description is in place, so the sections win where a long description reaches
  // into them.
  std::copy(sections.begin(), sections.end(), b.begin() + static_cast<std::ptrdiff_t>(base));
  // Rounds up to a multiple of 512: a header ending at 1030 puts the records at 1536, while one
  // ending at 1024 leaves them at 1024.
  const std::uint64_t records = ((d.header_end ? d.header_end : end) + 511) / 512 * 512;
  // Without this check the resize below would shrink b and cut off the end of a long description.
  if (b.size() > records) throw std::logic_error("the records would overwrite the header");
  // The filler is not zero, so records read from too early a place would not look like cells of 0.
  b.resize(records, std::byte{0x77});
  for (std::size_t c = 0; c < d.cases.size(); ++c) {
    if (d.case_name) {
      // A case without a name in the list gets a blank one, which keeps the record at its full
      // width.
      std::string name = c < d.case_names.size() ? d.case_names[c] : "";
      name.resize(d.case_name, ' ');
      append(b, name);
    }
    for (double v : d.cases[c]) append_f64(b, v);
  }
  return b;
}

// The expected messages contain the name d.sta, so both must change together.
ReadResult read5(const Bytes& b, CapturedLoad& load) {
  return guarded_read("d.sta", load.ctx, [&] { return read_statistica5_into_sheet(b, "d.sta", load.ctx); });
}

TEST(Statistica5, Version5ReadsNamesMissingValuesAndCaseNamesFromSector1536) {
  Sta5 d;
  d.vars = {{"", -99}, {" Height ", -1e300}};
  // Cutting to 6 bytes leaves two blanks and "plot"; the reader then drops the blanks.
  d.case_name = 6;
  d.case_names = {"  plot 1", "p2", "p3"};
  // The cells cover each rule once: -99 is the first variable's missing code, NaN and -2e307
  // become missing without matching a code, and 1e308 is capped. The -99 in the second variable
  // stays, since a code counts only for its own variable.
  d.cases = {{1, -99}, {kNaN, 2.5}, {-2e307, 1e308}};
  d.header_end = 1030;
  const Bytes b = sta5(d);
  // Three records, each with 6 bytes of name and two doubles.
  ASSERT_EQ(b.size(), 1536u + 3 * (6 + 16));
  keep_seed("sta5", "version5.bin", b);
  CapturedLoad load;
  const ReadResult r = read5(b, load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(std::string(r.sheet->description.c_str()), "Trial");
  EXPECT_EQ(col(r, 1).column_name, "Case_ID");
  EXPECT_EQ(col(r, 1).column_type, kUnitsTextColumn);
  EXPECT_EQ(col(r, 1).texts[0], "plot");  // cut to the case-name length
  EXPECT_EQ(col(r, 1).texts[1], "p2");
  // The unnamed variable is C0 although it stands in column 2: the case names do not count in this
  // layout's default names.
  EXPECT_EQ(col(r, 2).column_name, "C0");
  EXPECT_EQ(col(r, 2).cells, (std::vector<double>{1, zks_missing, zks_missing}));
  EXPECT_EQ(col(r, 3).column_name, "Height");
  EXPECT_EQ(col(r, 3).cells, (std::vector<double>{-99, 2.5, 9.99999e307}));
  EXPECT_EQ(load.messages, "Numbers greater than 9.99999E+307 have been set to this value!\n");
}

TEST(Statistica5, Version7ValueLabelsAndLongNamesWithRecordsAt1024) {
  Sta5 d;
  d.version = 7;
  // The level 2 has no label, so the reader is expected to use its value as the text. The blanks
  // after "high" must be dropped.
  d.vars = {{"Dose", -1e300, {{1, "low"}, {3, "high    "}}}, {"Y", -1e300, {}}};
  d.long_names = {{0, "ignored"}, {2, "Response of the plot"}};
  d.cases = {{1, 10}, {2, 20}, {3, 30}};
  // A header ending exactly on a 512-byte boundary must not push the records on to the next one.
  d.header_end = 1024;
  const Bytes b = sta5(d);
  ASSERT_EQ(b.size(), 1024u + 3 * 16);
  keep_seed("sta5", "version7.bin", b);
  CapturedLoad load;
  const ReadResult r = read5(b, load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  const column& dose = col(r, 1);
  ASSERT_EQ(dose.column_type, kFactorColumn);
  ASSERT_EQ(dose.nlabels(), 3);
  EXPECT_EQ(dose.labels[0], "low");
  EXPECT_EQ(dose.labels[1], "2");
  EXPECT_EQ(dose.labels[2], "high");
  EXPECT_EQ(col(r, 2).extra, "Response of the plot");
  EXPECT_EQ(col(r, 2).cells, (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(col(r, 1).extra, "");
}

TEST(Statistica5, Version8ReadsAfterItsLongerHeader) {
  Sta5 d;
  d.version = 8;
  // Needs no header_end: the sections end at 140 + 54 = 194, so the records start at 512. The code
  // 5 turns the first cell of B into a missing one.
  d.vars = {{"A", -1e300, {{2, "two"}}}, {"B", 5, {}}};
  d.case_name = 3;
  d.case_names = {"x", "y"};
  d.cases = {{2, 5}, {4, 6}};
  CapturedLoad load;
  keep_seed("sta5", "version8.bin", sta5(d));
  const ReadResult r = read5(sta5(d), load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(col(r, 1).texts[1], "y");
  EXPECT_EQ(col(r, 2).labels[0], "two");
  EXPECT_EQ(col(r, 2).labels[1], "4");
  EXPECT_EQ(col(r, 3).cells, (std::vector<double>{zks_missing, 6}));
}

TEST(Statistica5, CaseNamesLeftOutAtTheColumnLimitAndTruncatedRecordsSaid) {
  Sta5 d;
  d.vars = {{"A"}, {"B"}};
  d.case_name = 4;
  d.case_names = {"n1", "n2"};
  d.cases = {{1, 2}, {3, 4}};
  // Only two records are written, so the third row has to come out missing and the truncation has
  // to be reported.
  d.declared_cases = 3;
  CapturedLoad load;
  // With the names there would be three columns. They are dropped without a message of their own,
  // and the variables move down to columns 1 and 2.
  load.ctx.ZKSMAXCOLUMNS = 3;  // two variables are ZKSMAXCOLUMNS - 1
  const ReadResult r = read5(sta5(d), load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  ASSERT_EQ(r.sheet->ncolumns, 2);
  EXPECT_EQ(col(r, 1).column_name, "A");
  EXPECT_EQ(col(r, 1).cells, (std::vector<double>{1, 3, zks_missing}));
  EXPECT_EQ(col(r, 2).cells, (std::vector<double>{2, 4, zks_missing}));
  EXPECT_EQ(load.messages, "Record data in Statistica file seems to be truncated!\n");
}

TEST(Statistica5, RefusalsAndALongDescription) {
  Sta5 d;
  d.vars = {{"A"}};
  d.cases = {{1}};
  Bytes wrong = sta5(d);
  // Byte 20 is the low byte of the version, behind 4 + 2 + 2 + 4 + 4 + 4 bytes of earlier fields.
  wrong[20] = std::byte{6};
  Sta5 none = d;
  // With declared_cases at 0 the header takes the number of rows, so clearing them declares no
  // cases.
  none.cases.clear();
  const struct {
    const char* what;
    Bytes file;
    const char* said;
  } cases[] = {
      {"unknown version", wrong, "Sorry, Statistica dataset of unknown type\n"},
      {"no cases", sta5(none), "Statistica dataset d.sta is empty.\n"},
      {"not CSS", bytes_of(std::string("CSX \0\0\xFF\xFF", 8) + std::string(40, '.')), "d.sta is not a Statistica dataset.\n"},
  };
  for (const auto& c : cases) {
    CapturedLoad load;
    const ReadResult r = read5(c.file, load);
    EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
    EXPECT_EQ(load.messages, c.said) << c.what;
  }
  // A description of 600 bytes no longer fits the header before the
  // sections; it is read as far as the work buffer reaches.
  Sta5 longer = d;
  longer.description = std::string(600, 'd');
  // The description ends at 54 + 600 = 654. Left to themselves the sections end at 152 and the
  // records would start at 512, where sta5() throws; 700 moves them to 1024.
  longer.header_end = 700;
  Bytes b = sta5(longer);
  CapturedLoad load;
  const ReadResult r = read5(b, load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  // Only the first 80 characters are compared, because from there on the sections overwrite the
  // description.
  EXPECT_EQ(std::string(r.sheet->description.c_str()).substr(0, 80), std::string(80, 'd'));
  EXPECT_EQ(col(r, 1).cells, (std::vector<double>{1}));
}

// ---- The newer layout ------------------------------------------------------------------

struct Var6 {
  std::string name;
  std::string long_name;
  std::int32_t type = 0;  // 0, 2, 3 numeric; 1 text
  // Bytes the variable takes in each record. Text may have other widths, but the numeric variables
  // that are read here use 8, 4 or 1, and 3 is refused.
  std::int32_t width = 8;
  std::vector<std::pair<double, std::string>> labels;
  // First byte of the descriptor. With 0 the reader gives a warning and still reads the column.
  std::uint8_t marker = 1;
};

// Stops after the descriptors. The counts are written as given and not compared with vars, so a
// header can promise more cases than follow.
Bytes sta6_head(std::uint32_t nvars, std::uint32_t ncases, std::uint32_t case_name, const std::vector<Var6>& vars) {
  Bytes b;
  for (int v : {0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00})
    append_u8(b, static_cast<std::uint8_t>(v));
  // Fills the opening block with zeros up to byte 171, where the counts of variables and cases
  // begin.
  b.resize(171, std::byte{0});
  append_u32(b, nvars);
  append_u32(b, ncases);
  append_u32(b, case_name);
  append_u8(b, 4);
  append(b, "Data");
  append_u16(b, 0);
  for (const Var6& v : vars) {
    append_u8(b, v.marker);
    append_u8(b, static_cast<std::uint8_t>(v.name.size()));
    append(b, v.name);
    append_u8(b, static_cast<std::uint8_t>(v.long_name.size()));
    append(b, v.long_name);
    append_i32(b, v.type);
    append_i32(b, v.width);
    append_u8(b, 0);
    append_f64(b, 0);
    append_u32(b, static_cast<std::uint32_t>(v.labels.size()));
    for (const auto& [value, text] : v.labels) {
      append_f64(b, value);
      append_u8(b, static_cast<std::uint8_t>(text.size()));
      append(b, text);
      // A second text with its own length follows each label. It has to be stepped over, or the
      // next label and the next descriptor would be read from the wrong place.
      append_u8(b, 2);
      append(b, "zz");
    }
  }
  return b;
}

// Writes one number as a record holds it; a width other than 8 or 4 gives a single byte. The step
// through int32 matters for negative values, whose direct conversion from double to an unsigned
// type is undefined: -1 becomes 0xFF.
void field(Bytes& b, std::int32_t width, double v) {
  if (width == 8) append_f64(b, v);
  else if (width == 4) append_i32(b, static_cast<std::int32_t>(v));
  else append_u8(b, static_cast<std::uint8_t>(static_cast<std::int32_t>(v)));
}

// The refusals are checked for the prefix "n.sta: ", so the name must match the tests.
ReadResult read6(const Bytes& b, CapturedLoad& load) {
  return guarded_read("n.sta", load.ctx, [&] { return read_statistica6_into_sheet(b, "n.sta", load.ctx); });
}

TEST(Statistica6, FieldWidthsSignsMissingCodesLabelsAndLongTexts) {
  const std::vector<Var6> vars = {{"", "first, unnamed", 0, 8, {}},
                                  {"Count", "", 2, 4, {}},
                                  {"Flag", "", 3, 1, {}},
                                  {"Note", "", 1, 200, {}},
                                  {"Dose", "", 0, 8, {{1, "low"}, {2, "high"}}}};
  // Each record takes 4 + 8 + 4 + 1 + 200 + 8 = 225 bytes, and the missing-value record has the
  // same shape, including the blank case name in front.
  Bytes b = sta6_head(5, 2, 4, vars);
  // The missing-value record: codes -5 (double), 7 (32-bit), 255 (8-bit).
  append(b, "    ");
  field(b, 8, -5);
  field(b, 4, 7);
  append_u8(b, 0xFF);
  append(b, std::string(200, ' '));
  field(b, 8, -1e300);
  // Two cases.
  append(b, "c1  ");
  field(b, 8, kNaN);
  // Read as a signed number this is -1, which differs from the code 7 and so stays a value.
  append_u32(b, 0xFFFFFFFFu);
  append_u8(b, 0xFF);
  append(b, std::string(200, 't'));
  field(b, 8, 1);
  append(b, "c2  ");
  field(b, 8, -5);
  field(b, 4, 7);
  append_u8(b, 0x05);
  std::string note = "short";
  // Zeros fill the field here, and the text is expected to end at the first of them.
  note.resize(200, '\0');
  append(b, note);
  field(b, 8, 2);
  keep_seed("sta6", "widths.bin", b);
  CapturedLoad load;
  const ReadResult r = read6(b, load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message << load.messages;
  EXPECT_EQ(std::string(r.sheet->description.c_str()), "Data");
  EXPECT_EQ(col(r, 1).column_name, "Case_ID");
  EXPECT_EQ(col(r, 1).texts[1], "c2  ");  // the field as it stands
  // The case names count in this layout's default names, so the first variable is C1 here and C0
  // in a file without them.
  EXPECT_EQ(col(r, 2).column_name, "C1");
  EXPECT_EQ(col(r, 2).extra, "first, unnamed");
  EXPECT_EQ(col(r, 2).cells, (std::vector<double>{zks_missing, zks_missing}));
  EXPECT_EQ(col(r, 3).cells, (std::vector<double>{-1, zks_missing}));
  // The byte 0xFF reads as the signed value -1, while the missing code from the same byte is 255.
  // The two do not match, so the cell is kept.
  EXPECT_EQ(col(r, 4).cells, (std::vector<double>{-1, 5}));
  // The 200 characters of the field are cut to 90.
  EXPECT_EQ(col(r, 5).texts[0], std::string(90, 't'));
  EXPECT_EQ(col(r, 5).texts[1], "short");
  ASSERT_EQ(col(r, 6).column_type, kFactorColumn);
  EXPECT_EQ(col(r, 6).labels[0], "low");
  EXPECT_EQ(col(r, 6).labels[1], "high");
  EXPECT_EQ(load.messages, "");
}

TEST(Statistica6, WithoutCaseNamesTheFirstDefaultNameIsC0) {
  Bytes b = sta6_head(1, 1, 0, {{"", "", 0, 8, {}}});
  // The first value is the missing-value record, which comes before the cases even when there is
  // only one variable; 4.5 is the only case.
  field(b, 8, -1e300);
  field(b, 8, 4.5);
  CapturedLoad load;
  const ReadResult r = read6(b, load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(col(r, 1).column_name, "C0");
  EXPECT_EQ(col(r, 1).cells[0], 4.5);
}

TEST(Statistica6, RecordsStayLinedUpBeyondTheColumnLimit) {
  const std::vector<Var6> vars = {{"A", "", 2, 4, {}}, {"B", "", 0, 8, {}}, {"C", "", 1, 3, {}}, {"D", "", 3, 1, {}}};
  Bytes b = sta6_head(4, 2, 0, vars);
  // Writes one record of 4 + 8 + 3 + 1 = 16 bytes. The widths repeat those in vars, and c must
  // have exactly 3 characters, or the records after it would shift.
  const auto row = [&](double a, double bb, const char* c, double d) {
    field(b, 4, a);
    field(b, 8, bb);
    append(b, c);
    field(b, 1, d);
  };
  row(-999, -999, "   ", 99);
  row(1, 1.5, "abc", 1);
  row(2, 2.5, "def", 2);
  keep_seed("sta6", "limit.bin", b);
  CapturedLoad load;
  // C and D are not imported, yet their 4 bytes must still be skipped; otherwise the second case
  // would be read from 4 bytes too early.
  load.ctx.ZKSMAXCOLUMNS = 2;
  const ReadResult r = read6(b, load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  ASSERT_EQ(r.sheet->ncolumns, 2);
  EXPECT_EQ(col(r, 1).cells, (std::vector<double>{1, 2}));
  EXPECT_EQ(col(r, 2).cells, (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(load.messages, "Too many variables in Statistica dataset, only the first 2 will be imported.\n");
}

TEST(Statistica6, RefusalsNameTheFileAndAMissingMarkerIsSaid) {
  Bytes bad_width = sta6_head(1, 1, 0, {{"A", "", 0, 3, {}}});
  // Five cases are declared, but only the missing-value record and one case follow. This layout
  // refuses such a file, whereas the older one fills the lacking rows with missing cells.
  Bytes short_records = sta6_head(1, 5, 0, {{"A", "", 0, 8, {}}});
  field(short_records, 8, 0);
  field(short_records, 8, 1);
  Bytes not_sta = sta6_head(1, 1, 0, {{"A", "", 0, 8, {}}});
  not_sta[0] = std::byte{1};
  not_sta[1] = std::byte{5};
  Bytes empty = sta6_head(1, 0, 0, {});
  // A record of no bytes would let any count of cases size the sheet.
  Bytes no_bytes = sta6_head(1, 4000000000u, 0, {{"T", "", 1, 0, {}}});
  const struct {
    const char* what;
    Bytes file;
    const char* said;
  } cases[] = {
      {"width 3", bad_width, "Numeric Column length in Statistica is incorrect\n"},
      {"records cut short", short_records, ""},
      {"not the layout", not_sta, "n.sta is not recognised as a Statistica dataset.\n"},
      {"no cases", empty, "Statistica dataset n.sta is empty.\n"},
      {"records of no bytes", no_bytes, ""},
  };
  for (const auto& c : cases) {
    CapturedLoad load;
    const ReadResult r = read6(c.file, load);
    EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
    // Two of the refusals leave load.messages empty, so the file's name is looked for in the
    // result's own message.
    EXPECT_EQ(r.message.rfind("n.sta: ", 0), 0u) << c.what << ": " << r.message;
    EXPECT_EQ(load.messages, c.said) << c.what;
  }
  // The final 0 is the marker. It draws a message but no refusal, so this file is kept out of the
  // table above.
  Bytes unmarked = sta6_head(1, 1, 0, {{"A", "", 0, 8, {}, 0}});
  field(unmarked, 8, -1e300);
  field(unmarked, 8, 3);
  CapturedLoad load;
  const ReadResult r = read6(unmarked, load);
  ASSERT_EQ(r.status, ReadStatus::sheet_read);
  EXPECT_EQ(load.messages, "Statistica column marker missing?\nThis file made not read correctly\n");
}

TEST(Statistica6, ContentsStreamOfACompoundDocumentNamesTheDocument) {
  Bytes data = sta6_head(1, 2, 0, {{"Yield", "", 0, 8, {}}});
  field(data, 8, -1e300);
  field(data, 8, 7.25);
  field(data, 8, 8.5);
  Bytes empty = sta6_head(1, 0, 0, {});
  // Shifts of 9 and 12 mean sectors of 512 and 4096 bytes; the same stream must give the same
  // cells from both.
  for (unsigned shift : {9u, 12u}) {
    const CfbImage img = build_cfb({{"Contents", data}}, {shift, 0});
    if (shift == 9) keep_seed("cfb", "statistica.bin", img.bytes);
    CapturedLoad load;
    const ReadResult r = guarded_read("ds.sta", load.ctx, [&] {
      return read_compound_file_into_sheet(img.bytes, "ds.sta", load.ctx);
    });
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(col(r, 1).cells, (std::vector<double>{7.25, 8.5}));
  }
  // The expected message names ds.sta, the document the user opened, and not the "Contents" stream
  // inside it.
  const CfbImage img = build_cfb({{"Contents", empty}});
  CapturedLoad load;
  const ReadResult r =
      guarded_read("ds.sta", load.ctx, [&] { return read_compound_file_into_sheet(img.bytes, "ds.sta", load.ctx); });
  EXPECT_EQ(r.status, ReadStatus::failed);
  EXPECT_EQ(load.messages, "Statistica dataset ds.sta is empty.\n");
}

}  // namespace
}  // namespace kavrel::datafiles
