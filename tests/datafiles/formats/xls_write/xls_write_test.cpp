// The Excel writer: workbooks read back by our Excel reader and by libgsf
// (an independent reader of compound documents), the records where the
// format fixes them (RK choices, runs, blanks, names row, row blocks and
// INDEX, notes, number formats), the row limits, the compound document's
// layout (mini stream, DIFAT), and a failed write that leaves the target
// as it was.
#include <gtest/gtest.h>

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/capture.h"
#include "core/sheetbuild.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/files.h"
#include "datafiles/core/reader.h"
#include "datafiles/formats/cfb.h"
#include "datafiles/formats/xls_read.h"
#include "datafiles/formats/xls_write/xls_write.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
using testing::CapturedLoad;
namespace fs = std::filesystem;
// Short form for the value lists below. The writer turns such a cell into a BLANK record or into
// nothing, so the tests that read back expect an empty text or the sheet's missing_value in its
// place.
constexpr double M = zks_missing;

// Takes the whole file as raw bytes. A file that can't be opened gives an empty vector and no test
// failure here, so it shows up only in what the caller does with the bytes.
std::vector<std::byte> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s{std::istreambuf_iterator<char>(in), {}};
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

// The workbook stream of a written file.
std::vector<std::uint8_t> workbook_stream(const std::vector<std::byte>& file) {
  // The bytes are copied out of the compound document, so the result doesn't depend on cf or on
  // the caller's buffer. The stream is called Workbook in BIFF8 and Book in BIFF5, and the first
  // entry with either name is taken.
  CompoundFile cf(file, "out.xls");
  for (const auto& e : cf.entries()) {
    if (e.name_is("Workbook") || e.name_is("Book")) {
      const auto b = cf.read_stream(e);
      const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
      return {p, p + b.size()};
    }
  }
  // ADD_FAILURE marks the test as failed but doesn't stop it. The caller goes on with an empty
  // stream, and a later .at() on its records then throws.
  ADD_FAILURE() << "no workbook stream";
  return {};
}

// One BIFF record. `at` is the stream offset of its four-byte header, while offsets into `body`
// start after that header, so body offset k lies at stream offset at + 4 + k. The numbers are
// little-endian, and u16, u32 and text don't check the body's length, so a caller must know the
// record's layout.
struct Rec {
  unsigned type;
  std::size_t at;
  std::vector<std::uint8_t> body;
  unsigned u16(std::size_t k) const { return body[k] | (body[k + 1] << 8); }
  std::uint32_t u32(std::size_t k) const { return u16(k) | (static_cast<std::uint32_t>(u16(k + 2)) << 16); }
  std::string text(std::size_t k, std::size_t n) const { return {body.begin() + k, body.begin() + k + n}; }
};

// The records of a stream from `from` to the end (zero bytes are skipped
// four at a time, as the BIFF8 fill is).
std::vector<Rec> records(const std::vector<std::uint8_t>& s, std::size_t from = 0) {
  // Each record is a two-byte type, a two-byte length and the body: one at offset 10 with length 6
  // puts the next at 20. Offsets stay relative to the start of the stream even when the walk
  // begins at `from`, so they compare directly with the positions stored in BOUNDSHEET, INDEX and
  // DBCELL.
  std::vector<Rec> out;
  std::size_t at = from;
  while (at + 4 <= s.size()) {
    const unsigned type = s[at] | (s[at + 1] << 8);
    const unsigned len = s[at + 2] | (s[at + 3] << 8);
    // A record whose length runs past the end stops the walk, and what was read before it is still
    // returned.
    if (at + 4 + len > s.size()) break;
    if (type != 0 || len != 0) {
      out.push_back({type, at, {s.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                s.begin() + static_cast<std::ptrdiff_t>(at + 4 + len)}});
    }
    at += 4 + len;
  }
  return out;
}
// Keeps stream order, so the tests can pick a record by its rank, such as the second BOF or the
// last LABEL.
std::vector<Rec> of_type(const std::vector<Rec>& rs, unsigned type) {
  std::vector<Rec> out;
  for (const auto& r : rs) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}
// The worksheet's records: from the second BOF on.
std::vector<Rec> sheet_records(const std::vector<std::uint8_t>& s) {
  // The first BOF opens the workbook globals and the second opens the first worksheet. With fewer
  // than two, at(1) throws and fails the test. The walk runs to the end of the stream, so in a
  // workbook of several sheets the later ones are included.
  const auto all = records(s);
  const auto bofs = of_type(all, 0x0809);
  return records(s, bofs.at(1).at);
}

// Shared by the tests that write to disk. GoogleTest builds a new fixture for each test, so each
// has its own folder, and several tests count that folder's entries to show that a write left no
// extra file behind.
class XlsWrite : public ::testing::Test {
 protected:
  // Has to be declared before path, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  PrivateTempDir dir;
  std::string path = (dir.path() / "out.xls").string();

  // Writes the sheet as the version asked (5 or 7) and gives the stream.
  std::vector<std::uint8_t> write(BuiltSheet& b, int version, int expect = 1) {
    // The add tests pass 0 here, which takes the version of the workbook already at path. With
    // expect 0 the file isn't read, since a refused write may have left none.
    b.s->excel_output_version = version;
    EXPECT_EQ(write_sheet_as_xls(b.s.get(), path, b.load.ctx), expect) << b.load.messages;
    if (!expect) return {};
    return workbook_stream(file_bytes(path));
  }
};

// ---- Reading back -----------------------------------------------------------

// A sheet of every column kind the writer turns into cells.
void trial_columns(BuiltSheet& b) {
  // Every list holds four values, to fit the BuiltSheet(4) of the caller. Factor cells are codes
  // counted from 1: Block's 1 stands for North, and Rate's 2 for the level value 20.
  column& y = b.numbers("Yield", {4.25, 3.1, M, 12345.67});
  y.representation = kFixedRepresentation;
  y.decimals = 2;
  column& d = b.numbers("Sown", {40000, 40001, 40002, M});
  d.representation = kDateRepresentation;
  b.factor("Block", {1, 2, 1, 2}, 2, {"North", "South"});
  b.factor("Rate", {2, 1, M, 2}, 2, {}, {10, 20});
  b.texts("Note", {"plain", "", "two\nlines", "end"});
}

// Writes the sheet, reads the file with a fresh context, and turns each cell into text so that
// numbers, labels, level values and missing cells can be compared in one form. Nothing but the
// file passes from the writer to the reader.
TEST_F(XlsWrite, WorkbooksReadBackByOurReaderWithTheSameCells) {
  for (int version : {5, 7}) {
    SCOPED_TRACE(version);
    BuiltSheet b(4);
    trial_columns(b);
    b.s->sheet_name = "Trial";
    const auto stream = write(b, version);
    // BIFF8 streams are brought to 4096 bytes, out of the mini stream.
    EXPECT_GE(stream.size(), version == 7 ? 4096u : 0u);
    CapturedLoad load;
    zks_init(load.ctx);
    const auto bytes = file_bytes(path);
    ReadResult r = guarded_read("out.xls", load.ctx, [&] { return read_xls_into_sheet(bytes, "out.xls", load.ctx); });
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message << load.messages;
    ASSERT_TRUE(r.sheet);
    // The workbook read sets the Excel 97 switch a version-0 write keeps.
    EXPECT_EQ(load.ctx.library.xls_ver_97, version == 7);
    const sheet& s = *r.sheet;
    ASSERT_EQ(s.ncolumns, 5);
    ASSERT_EQ(s.nrows, 4);
    std::map<std::string, std::vector<std::string>> got;
    // Slot 0 of columns is passed over, as sheet columns count from 1. The checks after the loop
    // therefore find Yield at 1, Sown at 2 and Block at 3.
    for (std::size_t k = 1; k < s.columns.size(); ++k) {
      const column& c = *s.columns[k];
      std::vector<std::string> cells;
      for (std::int64_t i = 0; i < c.nvalues(); ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (holds_texts(c.column_type)) {
          // The order of these branches matters. Texts are held apart from cells, so they are
          // taken first, and a missing cell must be caught before the factor branches, where its
          // value would be used as an index.
          cells.push_back(c.texts[at].str());
        } else if (c.cells[at] <= s.missing_value) {
          cells.push_back("");
        } else if (c.column_type == kFactorColumn && !c.labels.empty()) {
          // Codes count from 1 and labels from 0, so code 2 of Block gives labels[1], South.
          cells.push_back(c.labels[static_cast<std::size_t>(c.cells[at]) - 1].str());
        } else if (c.column_type == kFactorColumn && !c.level_values.empty()) {
          cells.push_back(c_format("%.12g", c.level_values[static_cast<std::size_t>(c.cells[at]) - 1]));
        } else {
          cells.push_back(c_format("%.12g", c.cells[at]));
        }
      }
      got[c.column_name.str()] = cells;
    }
    EXPECT_EQ(got["Yield"], (std::vector<std::string>{"4.25", "3.1", "", "12345.67"}));
    EXPECT_EQ(got["Block"], (std::vector<std::string>{"North", "South", "North", "South"}));
    EXPECT_EQ(got["Rate"], (std::vector<std::string>{"20", "10", "", "20"}));
    EXPECT_EQ(got["Note"].at(0), "plain");
    EXPECT_EQ(got["Note"].at(3), "end");
    // Decimals, representation and column type don't show in the cell texts gathered above, so
    // they are checked on the columns themselves.
    EXPECT_EQ(s.columns[1]->decimals, 2);
    EXPECT_EQ(s.columns[2]->representation, kDateRepresentation);
    EXPECT_EQ(s.columns[3]->column_type, kFactorColumn);
  }
}

// libgsf lists the workbook and the two property streams and reads them
// back equal to what our compound-document reader gives.
TEST_F(XlsWrite, LibgsfListsAndReadsTheStreams) {
  gsf_init();
  for (int version : {5, 7}) {
    SCOPED_TRACE(version);
    BuiltSheet b(3);
    b.numbers("x", {1, 2, 3});
    write(b, version);
    const auto bytes = file_bytes(path);
    CompoundFile cf(bytes, "out.xls");
    // FALSE leaves the buffer with its owner: libgsf reads straight from bytes, which must outlive
    // mem and ole.
    GsfInput* mem = gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()),
                                         static_cast<gsf_off_t>(bytes.size()), FALSE);
    GError* err = nullptr;
    GsfInfile* ole = gsf_infile_msole_new(mem, &err);
    ASSERT_NE(ole, nullptr);
    std::vector<std::string> names;
    for (int k = 0; k < gsf_infile_num_children(ole); ++k) {
      const std::string name = gsf_infile_name_by_index(ole, k);
      names.push_back(name);
      GsfInput* child = gsf_infile_child_by_index(ole, k);
      const auto size = static_cast<std::size_t>(gsf_input_size(child));
      std::vector<std::byte> theirs(size);
      if (size) gsf_input_read(child, size, reinterpret_cast<guint8*>(theirs.data()));
      g_object_unref(child);
      // Without this flag a stream that our reader doesn't list would pass unnoticed, because the
      // comparison inside the loop would simply not run.
      bool found = false;
      for (const auto& e : cf.entries()) {
        if (e.name_is(name)) {
          EXPECT_EQ(cf.read_stream(e), theirs) << name;
          found = true;
        }
      }
      EXPECT_TRUE(found) << name;
    }
    // Sorting makes the check independent of the order in which libgsf lists the children. The
    // names that begin with a control character come before the letters.
    std::sort(names.begin(), names.end());
    if (version == 7) {
      // The literal is split after \x05 because D is a hexadecimal digit and would otherwise be
      // taken into the escape. S is not one, so the next name needs no split; the C of CompObj
      // below does.
      EXPECT_EQ(names, (std::vector<std::string>{"\x05" "DocumentSummaryInformation", "\x05SummaryInformation",
                                                 "Workbook"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"\x01" "CompObj", "\x05SummaryInformation", "Book"}));
    }
    g_object_unref(ole);
    g_object_unref(mem);
  }
}

// ---- Cells ----------------------------------------------------------------------

TEST(XlsRk, EncodingsDecodeToTheValueAndTheRuleIsTheFirstThatFits) {
  // In an RK value the low bit says that the number was multiplied by 100 and the next bit that it
  // is an integer; the other 30 bits hold the integer or the top of a double. The bits 0, 2, 1 and
  // 3 are thus plain double, integer, double times 100 and integer times 100.
  struct Case {
    double v;
    bool rk;
    std::uint32_t expect;  // 0: only check the decoding; else the RK value
    unsigned rule_bits;    // low two bits: 0 rule 1, 2 rule 2, 1 rule 3, 3 rule 4
  };
  // Worked values: 1048577 needs more fraction bits than a shortened double keeps, so it becomes
  // 1048577 * 4 + 2 = 4194310. 0.01 becomes the top word of 1.0 with bit 0 set, and 12345.67
  // becomes 1234567 * 4 + 3 = 4938271. 0.29 is refused because 0.29 * 100 falls just short of 29
  // in binary, and 1e10 because it fits neither 30 bits nor a shortened double.
  const Case cases[] = {
      {1.5, true, 0, 0},           {7, true, 0, 0},        {-7, true, 0, 0},          {1048577, true, 4194310, 2},
      {0.01, true, 0x3FF00001, 1}, {12345.67, true, 4938271, 3}, {-1048577, false, 0, 0}, {3.14159, false, 0, 0},
      {0.29, false, 0, 0},         {1e10, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    std::uint32_t rk = 0;
    ASSERT_EQ(xls_rk_value(c.v, rk), c.rk);
    // A refused value has no encoding to look at. For the others the rule bits are checked as well
    // as the decoding, since a value such as 7 could be stored by more than one rule and would
    // decode alike.
    if (!c.rk) continue;
    EXPECT_EQ(rk & 3u, c.rule_bits);
    if (c.expect) {
      EXPECT_EQ(rk, c.expect);
    }
    EXPECT_DOUBLE_EQ(convert_rk_to_double(rk), c.v);
  }
}

TEST_F(XlsWrite, RunsBlanksAndNumbersInARow) {
  BuiltSheet b(2);
  b.numbers("a", {1, M});
  b.numbers("b", {2, 5});
  b.numbers("c", {M, 3.14159});
  b.numbers("d", {4, M});
  // Without a names row the first data row is worksheet row 0, so the row numbers below are those
  // of the value lists.
  b.load.ctx.zks_no_names_in_txt = 1;
  const auto rs = sheet_records(write(b, 5));
  // Row 0: MULRK over columns 0-1, nothing for column 2, RK for column 3.
  const auto mulrk = of_type(rs, 0x00BD);
  ASSERT_EQ(mulrk.size(), 1u);
  EXPECT_EQ(mulrk[0].u16(0), 0u);
  EXPECT_EQ(mulrk[0].u16(2), 0u);
  // MULRK ends with its last column. Two cells take 2 + 2 bytes for row and first column, 6 bytes
  // each for XF and RK, then this field: 18 bytes in all, with the last column at offset 16.
  EXPECT_EQ(mulrk[0].u16(mulrk[0].body.size() - 2), 1u);
  const auto rk = of_type(rs, 0x027E);
  ASSERT_EQ(rk.size(), 2u);
  EXPECT_EQ(rk[0].u16(0), 0u);
  EXPECT_EQ(rk[0].u16(2), 3u);
  // Row 1: BLANK at column 0 and at the last column, RK 5, NUMBER 3.14159.
  const auto blanks = of_type(rs, 0x0201);
  // Exactly two, so the missing cell inside row 0, at column 2, wrote no BLANK: the gap between
  // the records shows it. Only the missing cells at the first and last column of row 1 did.
  ASSERT_EQ(blanks.size(), 2u);
  EXPECT_EQ(blanks[0].u16(0), 1u);
  EXPECT_EQ(blanks[0].u16(2), 0u);
  EXPECT_EQ(blanks[1].u16(2), 3u);
  EXPECT_EQ(rk[1].u16(2), 1u);
  const auto numbers = of_type(rs, 0x0203);
  ASSERT_EQ(numbers.size(), 1u);
  double v;
  // The double follows row, column and XF, two bytes each. It is copied rather than read through a
  // pointer because the body gives no alignment for a double.
  std::memcpy(&v, numbers[0].body.data() + 6, 8);
  EXPECT_EQ(v, 3.14159);
}

// Checks the marks put after column names: :D for a date, :2 for two fixed decimals and ! for a
// factor. The plain-names switch drops all of them.
TEST_F(XlsWrite, NamesRowDecorationsAndMarginLabel) {
  auto heading = [&](BuiltSheet& b) {
    std::vector<std::string> out;
    for (const auto& r : sheet_records(write(b, 5))) {
      if (r.type == 0x0204) out.push_back(r.text(8, r.u16(6)));
    }
    return out;
  };
  auto build = [](BuiltSheet& b) {
    b.numbers("Sown", {1, 2}).representation = kDateRepresentation;
    column& y = b.numbers("Yield", {1, 2});
    y.representation = kFixedRepresentation;
    y.decimals = 2;
    b.factor("Block", {1, 2}, 1, {"I"});
  };
  {
    BuiltSheet b(2, kTableSheet);
    build(b);
    b.s->margin_label = "Mean";
    EXPECT_EQ(heading(b), (std::vector<std::string>{"Sown:D", "Yield:2", "Block!", "I", "Mean"}));
  }
  {
    BuiltSheet b(2);
    build(b);
    b.load.ctx.zks_plain_names = 1;
    EXPECT_EQ(heading(b), (std::vector<std::string>{"Sown", "Yield", "Block", "I"}));
  }
  {
    BuiltSheet b(2);
    build(b);
    b.load.ctx.zks_no_names_in_txt = 1;
    const auto rs = sheet_records(write(b, 5));
    // This field of DIMENSIONS is the last row plus one. Two data rows give 2, where a names row
    // would have made it 3.
    EXPECT_EQ(of_type(rs, 0x0200).at(0).u16(2), 2u);  // two worksheet rows
  }
}

TEST_F(XlsWrite, WorksheetNameAndTheGlobalsBoundsheet) {
  struct Case {
    std::string sheet_name, expect;
  };
  // Worksheet names are filled with blanks to 12 characters: the 5 letters of Trial get 7 blanks.
  // The padded form is also what the context reports after the write.
  for (const Case& c : {Case{"Trial", "Trial       "}, Case{"", "Dromax Data "}}) {
    BuiltSheet b(1);
    b.numbers("x", {1});
    b.s->sheet_name = c.sheet_name;
    const auto s = write(b, 5);
    const auto all = records(s);
    const auto bs = of_type(all, 0x0085);
    ASSERT_EQ(bs.size(), 1u);
    EXPECT_EQ(bs[0].text(7, bs[0].body[6]), c.expect);
    const auto eof = of_type(all, 0x000A).at(0);
    // BOUNDSHEET begins with the stream position of the sheet's BOF. The globals end with an EOF
    // record that has a header and no body, so the sheet must start exactly 4 bytes after it.
    EXPECT_EQ(bs[0].u32(0), eof.at + 4);
    EXPECT_EQ(of_type(all, 0x0809).at(1).at, eof.at + 4);
    EXPECT_EQ(b.load.ctx.zks_excel_sheet_name.str(), c.expect);
  }
}

// Each distinct number of decimals gets an XF from 25 on, in column order. 0 and 2 decimals use
// the built-in formats 1 and 2. The others get FORMAT records from 164 on, so 3, 1 and 25 become
// 164, 165 and 166 after the eight FORMAT records that are there in any case.
TEST_F(XlsWrite, NumberFormatsAndXfsOfTheDecimals) {
  for (int version : {5, 7}) {
    SCOPED_TRACE(version);
    BuiltSheet b(1);
    for (int d : {3, 0, 2, 1, 25}) {
      column& c = b.numbers("c" + std::to_string(d), {1.5});
      c.representation = kFixedRepresentation;
      c.decimals = d;
    }
    b.texts("t", {"a\nb"});
    const auto s = write(b, version);
    const auto all = records(s);
    const auto formats = of_type(all, 0x041E);
    ASSERT_EQ(formats.size(), 11u);
    // The FORMAT layouts differ. BIFF5 has a one-byte length at offset 2 and the text at 3; BIFF8
    // has a two-byte length at 2, an option byte at 4 and the text at 5.
    const std::size_t text_at = version == 7 ? 5 : 3;
    auto fmt_text = [&](const Rec& r) { return r.text(text_at, version == 7 ? r.u16(2) : r.body[2]); };
    EXPECT_EQ(formats[8].u16(0), 164u);
    EXPECT_EQ(fmt_text(formats[8]), "0.000");
    EXPECT_EQ(formats[9].u16(0), 165u);
    EXPECT_EQ(fmt_text(formats[9]), "0.0");
    EXPECT_EQ(formats[10].u16(0), 166u);
    // 25 decimals are cut to 20 in the format text.
    EXPECT_EQ(fmt_text(formats[10]), "0." + std::string(20, '0'));
    const auto xfs = of_type(all, 0x00E0);
    ASSERT_EQ(xfs.size(), 30u);
    const unsigned expect[] = {164, 1, 2, 165, 166};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(xfs[static_cast<std::size_t>(25 + k)].u16(2), expect[k]);
    // Cells and COLINFO carry XF 25 to 29; the text with a line feed XF 21.
    const auto ci = of_type(all, 0x007D);
    ASSERT_EQ(ci.size(), 6u);
    for (unsigned k = 0; k < 5; ++k) EXPECT_EQ(ci[k].u16(6), 25 + k);
    const auto labels = of_type(all, 0x0204);
    // The last LABEL in the stream is the text cell, since the names row comes before the data.
    EXPECT_EQ(labels.back().u16(4), 21u);
    EXPECT_EQ(of_type(all, 0x005C).at(0).body.size(), version == 7 ? 112u : 32u);
  }
  // An empty list: 8 FORMAT and 25 XF records.
  BuiltSheet b(1);
  // A column without fixed decimals adds no FORMAT and no XF, which leaves just the fixed set.
  b.numbers("x", {1});
  const auto all = records(write(b, 7));
  EXPECT_EQ(of_type(all, 0x041E).size(), 8u);
  EXPECT_EQ(of_type(all, 0x00E0).size(), 25u);
  for (unsigned only8 : {0x0161u, 0x013Du, 0x01AFu, 0x01BCu, 0x01B7u, 0x0160u}) {
    EXPECT_EQ(of_type(all, only8).size(), 1u) << only8;
  }
  EXPECT_TRUE(of_type(all, 0x00BF).empty());
}

// 70 data rows and the names row make 71 worksheet rows. In blocks of 32 these are 32, 32 and 7,
// so three DBCELL records are expected and three positions in INDEX.
TEST_F(XlsWrite, RowBlocksDbcellsAndIndexAgreeWithTheStream) {
  for (int version : {5, 7}) {
    SCOPED_TRACE(version);
    BuiltSheet b(70);
    std::vector<double> v(70);
    // Every fifth value is missing, so the rows begin with different records: LABEL in the names
    // row, BLANK for a missing value, RK otherwise. Column y is full, which gives every row a
    // cell.
    for (int k = 0; k < 70; ++k) v[static_cast<std::size_t>(k)] = k % 5 == 0 ? M : k + 0.5;
    b.numbers("x", v);
    b.numbers("y", std::vector<double>(70, 3.14159));
    const auto s = write(b, version);
    const auto rs = sheet_records(s);
    const auto db = of_type(rs, 0x00D7);
    ASSERT_EQ(db.size(), 3u);
    const auto index = of_type(rs, 0x020B);
    ASSERT_EQ(index.size(), 1u);
    // INDEX has a fixed part and then four bytes for each block. BIFF8 stores row numbers in 32
    // bits, which makes its fixed part 4 bytes longer than the 12 of BIFF5. The last four bytes of
    // that part are the position checked at the end of the loop.
    const std::size_t fixed = version == 7 ? 16 : 12;
    EXPECT_EQ(index[0].body.size(), fixed + 12);
    if (version == 5) {
      EXPECT_EQ(index[0].body.size(), 24u);
    }
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(index[0].u32(fixed + 4 * k), db[k].at);
      // The back offset leads to the block's first ROW record, and each row
      // offset to the row's first cell.
      const std::size_t first_row = db[k].at - db[k].u32(0);
      const auto row_recs = records(s, first_row);
      ASSERT_EQ(row_recs.at(0).type, 0x0208u);
      // The first row offset counts from the end of the block's first ROW record, which is 20
      // bytes with its header. Each later offset counts from the first cell of the row before, so
      // prev moves along with every step.
      std::size_t prev = first_row + 20;
      for (std::size_t h = 4; h < db[k].body.size(); h += 2) {
        const std::size_t cell = prev + db[k].u16(h);
        const auto at_cell = records(s, cell);
        const unsigned t = at_cell.at(0).type;
        EXPECT_TRUE(t == 0x0201 || t == 0x0203 || t == 0x027E || t == 0x00BD || t == 0x0204) << t;
        // Entry h belongs to row (h - 4) / 2 of block k: h = 6 in block 1 is worksheet row 33.
        EXPECT_EQ(at_cell.at(0).u16(0), 32 * k + (h - 4) / 2);
        prev = cell;
      }
    }
    const std::size_t defcol_at = index[0].u32(fixed - 4);
    EXPECT_EQ(records(s, defcol_at).at(0).type, 0x0055u);
  }
}

TEST_F(XlsWrite, Biff5NotesOfFactorsAndTheirLimit) {
  BuiltSheet b(1);
  column& f = b.factor("T", {1}, 3, {"A", "B", "C"});
  f.extra = "Treatment";
  // 300 levels of three digits with 299 commas come to 1199 characters. The factor then gets no
  // note at all rather than a shortened one, which is why the second note found below belongs to
  // column 2.
  b.factor("L", {1}, 300, {}, std::vector<double>(300, 123.0));  // the list passes 959 characters
  b.numbers("x", {1}).extra = "plain note";
  const auto notes = of_type(sheet_records(write(b, 5)), 0x001C);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].text(6, notes[0].u16(4)), "!T(A,B,C)\nTreatment");
  EXPECT_EQ(notes[1].u16(2), 2u);
  EXPECT_EQ(notes[1].text(6, notes[1].u16(4)), "plain note");
  BuiltSheet b8(1);
  b8.factor("T", {1}, 3, {"A", "B", "C"});
  // BIFF8 output carries no NOTE record, even for a factor whose list is short.
  EXPECT_TRUE(of_type(sheet_records(write(b8, 7)), 0x001C).empty());
}

// The plain BIFF2 and BIFF3/4 files, read back by our reader.
TEST_F(XlsWrite, OldVersionsAreBareStreamsReadBack) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    BuiltSheet b(3);
    b.numbers("x", {1.5, M, 7});
    b.texts("t", {"a", "b", "c"});
    b.s->excel_output_version = version;
    ASSERT_EQ(write_sheet_as_xls(b.s.get(), path, b.load.ctx), 1) << b.load.messages;
    const auto bytes = file_bytes(path);
    ASSERT_GE(bytes.size(), 4u);
    // These versions have no compound document around them, so the file's first two bytes are
    // already the BOF type: 0x0009 for BIFF2 and 0x0409 for version 3.
    EXPECT_EQ(static_cast<unsigned>(bytes[0]) | (static_cast<unsigned>(bytes[1]) << 8), version == 2 ? 0x0009u : 0x0409u);
    CapturedLoad load;
    zks_init(load.ctx);
    ReadResult r = guarded_read("out.xls", load.ctx, [&] { return read_xls_into_sheet(bytes, "out.xls", load.ctx); });
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message << load.messages;
    const sheet& s = *r.sheet;
    ASSERT_EQ(s.ncolumns, 2);
    EXPECT_EQ(s.columns[1]->column_name.str(), "x");
    EXPECT_EQ(s.columns[1]->cells, (std::vector<double>{1.5, s.missing_value, 7}));
    EXPECT_EQ(s.columns[2]->texts.at(2).str(), "c");
  }
}

TEST_F(XlsWrite, MoreThan256ColumnsAreRefused) {
  BuiltSheet b(1);
  // The context's own column limit is put well above 257, so that the refusal comes from Excel's
  // limit, which the message must name.
  b.load.ctx.ZKSMAXCOLUMNS = 1000;
  for (int k = 0; k < 257; ++k) b.numbers("c" + std::to_string(k), {1});
  b.s->excel_output_version = 7;
  EXPECT_EQ(write_sheet_as_xls(b.s.get(), path, b.load.ctx), 0);
  EXPECT_NE(b.load.messages.find("256 columns"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The logbook layout: header rows from the description, the variable
// rows, the names row, every heading row frozen and the NAME over them.
TEST_F(XlsWrite, LogbookLayoutHeadingRowsAndItsName) {
  BuiltSheet b(2);
  b.numbers("Yield", {4.5, 5.5}).extra = "grain yield";
  b.factor("Block", {1, 2}, 2, {"I", "II"});
  b.factor("Variety", {2, 1}, 2, {"A", "B"});
  // Each description line ends with a NUL, and the length counts them: 17 + 12 + 13 = 42 for three
  // lines. The NULs are appended as characters because a string built from a plain literal would
  // stop at the first one.
  const std::string desc = std::string("site: Northfield") + '\0' + "Yield trial" + '\0' + "plot_size:10" + '\0';
  b.s->description = desc;
  b.s->description_lines = 3;
  b.s->description_length = static_cast<std::int64_t>(desc.size());
  b.load.ctx.zks_logbook_out_format = 1;
  // With one factor asked for, Block counts as factor and the next factor column, Variety, as
  // treatment. The sheet is written in the order factor, treatment, measurement, so Yield comes
  // last although it was added first.
  b.load.ctx.zks_logbook_nfactors = 1;
  const auto s = write(b, 7);
  const auto all = records(s);
  // Cells of the heading block by (row, column).
  std::map<std::pair<unsigned, unsigned>, std::string> cell;
  const auto rs = sheet_records(s);
  for (const auto& r : rs) {
    // A BIFF8 LABEL has an option byte between the length at 6 and the text, so the text starts at
    // 9 instead of the 8 of BIFF5.
    if (r.type == 0x0204) (cell[{r.u16(0), r.u16(2)}]) = r.text(9, r.u16(6));
    if (r.type == 0x0201) (cell[{r.u16(0), r.u16(2)}]) = "<blank>";
  }
  // Worksheet rows 0 to 8. The description's "site:" line fills the row of that key, the line
  // without a key becomes the title, and plot_size, which has no row of its own, is added at the
  // end. An empty second part means that only the key is checked.
  const std::vector<std::pair<std::string, std::string>> header = {
      {"study", ""}, {"study_title", "Yield trial"}, {"study_pinvestigator", ""}, {"site", "Northfield"},
      {"file", path}, {"file_author", ""}, {"sheet", "LogBook Data"}, {"date", ""}, {"plot_size", "10"}};
  for (unsigned p = 0; p < header.size(); ++p) {
    EXPECT_EQ((cell[{p, 0}]), header[p].first) << p;
    if (!header[p].second.empty()) {
      EXPECT_EQ((cell[{p, 1}]), header[p].second) << p;
    }
  }
  EXPECT_EQ((cell[{9, 0}]), "variable_type");
  EXPECT_EQ((cell[{9, 1}]), "factor");
  EXPECT_EQ((cell[{9, 2}]), "treatment");
  EXPECT_EQ((cell[{9, 3}]), "measurement");
  EXPECT_EQ((cell[{10, 0}]), "variable_title");
  EXPECT_EQ((cell[{10, 3}]), "grain yield");
  EXPECT_EQ((cell[{11, 0}]), "units");
  EXPECT_EQ((cell[{12, 0}]), "date");
  EXPECT_EQ((cell[{13, 0}]), "variable_name");
  EXPECT_EQ((cell[{13, 1}]), "Block");
  EXPECT_EQ((cell[{13, 2}]), "Variety");
  EXPECT_EQ((cell[{13, 3}]), "Yield");
  EXPECT_EQ((cell[{14, 1}]), "I");
  // 14 rows frozen.
  const auto pane = of_type(rs, 0x0041).at(0);
  // Offset 2 is the number of rows above the split and offset 4 the first row shown below it. Rows
  // 0 to 13 are headings, so both are 14, the row of the first data cells.
  EXPECT_EQ(pane.u16(2), 14u);
  EXPECT_EQ(pane.u16(4), 14u);
  // The worksheet's name and the NAME over the variable rows and names row.
  const auto bs = of_type(all, 0x0085).at(0);
  EXPECT_EQ(bs.text(8, bs.body[6]), "LogBook Data");
  const auto name = of_type(all, 0x0018).at(0);
  // The name starts at offset 14 and has 10 characters, so the formula starts at 24. It is a
  // single area reference: a token byte and 14 bytes that name the sheet, then first and last row
  // in two bytes each and first and last column in one byte each.
  EXPECT_EQ(name.text(14, 10), "column_row");
  const std::size_t f = 24;  // the formula after the name
  EXPECT_EQ(name.body[f], 0x3Bu);
  EXPECT_EQ(name.u16(f + 15), 9u);   // first row
  EXPECT_EQ(name.u16(f + 17), 13u);  // last row
  EXPECT_EQ(name.body[f + 19], 1u);  // first column
  EXPECT_EQ(name.body[f + 20], 1u);  // last column: F' = 1
  EXPECT_EQ(of_type(all, 0x0016).size(), 1u);
  EXPECT_EQ(of_type(all, 0x0017).size(), 1u);
  // Our reader's logbook mode finds the data below the heading block
  // through the NAME (in the BIFF5 layout, which a BIFF5 workbook reads).
  write(b, 5);
  CapturedLoad load;
  zks_init(load.ctx);
  load.ctx.zks_logbook_in_format = 1;
  const auto bytes = file_bytes(path);
  ReadResult r = guarded_read("out.xls", load.ctx, [&] { return read_xls_into_sheet(bytes, "out.xls", load.ctx); });
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message << load.messages;
  // The column of row titles to the left of the data isn't taken as data: three columns come back,
  // in the order they were written.
  ASSERT_EQ(r.sheet->ncolumns, 3);
  EXPECT_EQ(r.sheet->nrows, 2);
  EXPECT_EQ(r.sheet->columns[1]->column_name.str(), "Block");
  EXPECT_EQ(r.sheet->columns[3]->column_name.str(), "Yield");
  EXPECT_EQ(r.sheet->columns[3]->cells, (std::vector<double>{4.5, 5.5}));
}

// ---- Row limits --------------------------------------------------------------------

TEST_F(XlsWrite, RowLimitsChooseTheVersionOrRefuse) {
  struct Case {
    std::int64_t rows;
    int result;
    const char* message;
    bool biff8;
  };
  // The cases stand on both sides of each limit. A BIFF5 request takes up to 16381 data rows, goes
  // over to BIFF8 from 16382, and is refused from 65534. The message is compared whole, so a write
  // within the limit must say nothing.
  const Case cases[] = {
      {16381, 1, "", false},
      {16382, 1, "Too many rows (> 16384) for a Excel 5/95 file, writing as Excel 97 instead.\n", true},
      {65533, 1, "Too many rows (> 16384) for a Excel 5/95 file, writing as Excel 97 instead.\n", true},
      {65534, 0, "Too many rows (> 65535) for output to an Excel 97/2000 file.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    // The file of the case before has to go, or the check for an empty folder after a refusal
    // would find it.
    fs::remove(path);
    BuiltSheet b(c.rows);
    b.numbers("x", std::vector<double>(static_cast<std::size_t>(c.rows), 2.0));
    b.s->excel_output_version = 5;
    EXPECT_EQ(write_sheet_as_xls(b.s.get(), path, b.load.ctx), c.result);
    EXPECT_EQ(b.load.messages, c.message);
    if (!c.result) {
      EXPECT_TRUE(fs::is_empty(dir.path()));
      continue;
    }
    const auto s = workbook_stream(file_bytes(path));
    const auto bof = records(s).at(0);
    EXPECT_EQ(bof.u16(0), c.biff8 ? 0x0600u : 0x0500u);
    const auto dim = of_type(sheet_records(s), 0x0200).at(0);
    // The count includes the names row: 16381 data rows give 16382. BIFF8 holds the rows of
    // DIMENSIONS in 32 bits, which puts the last row at offset 4 instead of 2.
    EXPECT_EQ(c.biff8 ? dim.u32(4) : dim.u16(2), static_cast<std::uint32_t>(c.rows + 1));
  }
}

// ---- The compound document ---------------------------------------------------------

std::uint32_t le32(const std::vector<std::uint8_t>& f, std::size_t at) {
  // The top byte is widened to unsigned before the shift, since a value from 0x80 up shifted by 24
  // would overflow an int.
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<std::uint32_t>(f[at + 3]) << 24);
}

// Drives the layout code without a sheet. A stream under 4096 bytes goes to the mini stream in
// units of 64 bytes, so Book's 100 bytes take 2 units and the two small property streams 3 more:
// 320 bytes, within one sector of 512.
TEST(XlsCompound, SmallBiff5FileKeepsEverythingInOneMiniStreamSector) {
  CapturedLoad load;
  xls_writer w(load.ctx);
  w.xls_buf.assign(65536, 0x41);
  // The stream is only as long as xls_buf_pos says; the rest of the 65536-byte buffer is spare
  // room and must not reach the file.
  w.xls_buf_pos = 100;
  bool ok = true;
  const auto f = xls_write_new_stream(w, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(le32(f, 0x2C), 1u);           // one FAT sector
  EXPECT_EQ(le32(f, 0x48), 0u);           // no DIFAT
  EXPECT_EQ(le32(f, 0x3C), 2u);           // mini FAT at sector 2
  EXPECT_EQ(le32(f, 0x40), 1u);
  EXPECT_EQ(f.size(), 512u * 5);          // header, FAT, directory, mini FAT, one mini-stream sector
  const std::size_t root = 512 * 2;       // the directory is sector 1
  // The root entry is the first in the directory, and its size field, at offset 120, gives the
  // length of the mini stream. Sector n starts at 512 * (n + 1) because the header takes the first
  // 512 bytes.
  EXPECT_EQ(le32(f, root + 120), 64u * (2 + 1 + 2));
  const auto* p = reinterpret_cast<const std::byte*>(f.data());
  CompoundFile cf({p, f.size()}, "small.xls");
  const auto& e = cf.entries().at(1);
  EXPECT_TRUE(e.name_is("Book"));
  EXPECT_EQ(cf.read_stream(e), std::vector<std::byte>(100, std::byte{0x41}));
}

TEST(XlsCompound, Biff8FileHasNoMiniStreamAndEightSectorPropertyStreams) {
  CapturedLoad load;
  xls_writer w(load.ctx);
  w.xls_ver_97 = true;
  w.xls_buf.assign(65536, 0x42);
  w.xls_buf_pos = 5000;
  bool ok = true;
  const auto f = xls_write_new_stream(w, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(le32(f, 0x3C), 0xFFFFFFFFu);
  EXPECT_EQ(le32(f, 0x40), 0u);
  const auto* p = reinterpret_cast<const std::byte*>(f.data());
  CompoundFile cf({p, f.size()}, "b8.xls");
  for (std::size_t k = 2; k < 4; ++k) {
    const auto& e = cf.entries().at(k);
    // 4096 bytes is the smallest size kept in regular sectors, 8 of them. Property streams of that
    // size leave nothing for a mini stream, so the header names no mini FAT.
    EXPECT_EQ(e.size, 4096u);
    EXPECT_EQ(cf.chain(e.start).size(), 8u);
  }
  EXPECT_EQ(cf.read_stream(cf.entries().at(1)), std::vector<std::byte>(5000, std::byte{0x42}));
}

// A stream needing more than 109 FAT sectors gets DIFAT sectors, and both
// our reader and libgsf read it back whole.  The third stream needs two
// DIFAT sectors and one FAT sector more than (S + 17) div 127 + 1 gives
// for its S = 30589 sectors: the FAT must hold the DIFAT's entries too.
TEST(XlsCompound, LargeStreamsGetDifatSectors) {
  gsf_init();
  struct Case {
    bool v8;
    std::int64_t L;
    std::uint32_t difat;
  };
  // The header lists 109 FAT sectors and each DIFAT sector 127 more. 130 * 128 sectors of data
  // need over 130 FAT sectors, hence one DIFAT sector. In the last case 30589 + 17 other sectors +
  // 241 FAT + 2 DIFAT make 30849 entries, one more than 241 * 128 = 30848, so the FAT takes 242
  // sectors.
  for (const Case c : {Case{false, 130 * 128 * 512, 1}, Case{true, 130 * 128 * 512, 1}, Case{true, 30589 * 512, 2}}) {
    const bool v8 = c.v8;
    SCOPED_TRACE(c.L);
    CapturedLoad load;
    xls_writer w(load.ctx);
    w.xls_ver_97 = v8;
    const std::int64_t L = c.L;
    w.xls_buf.resize(static_cast<std::size_t>(L));
    // k * 7 alone repeats every 256 bytes and would make all sectors alike. The k / 511 term
    // shifts the pattern from one sector to the next, so sectors chained in the wrong order show
    // up in the comparison.
    for (std::int64_t k = 0; k < L; ++k) w.xls_buf[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k * 7 + k / 511);
    w.xls_buf_pos = L;
    bool ok = true;
    const auto f = xls_write_new_stream(w, ok);
    ASSERT_TRUE(ok);
    EXPECT_GT(le32(f, 0x2C), 109u);
    EXPECT_EQ(le32(f, 0x48), c.difat);
    if (c.difat == 2) {
      EXPECT_EQ(le32(f, 0x2C), 242u);
    }
    // The DIFAT follows the fixed first sectors. BIFF5 still has its small property streams, whose
    // mini FAT and mini stream take sectors 2 and 3; BIFF8 has neither, so its DIFAT starts at 2.
    EXPECT_EQ(le32(f, 0x44), v8 ? 2u : 4u);
    const auto* p = reinterpret_cast<const std::byte*>(f.data());
    const std::vector<std::byte> expect(reinterpret_cast<const std::byte*>(w.xls_buf.data()),
                                        reinterpret_cast<const std::byte*>(w.xls_buf.data()) + L);
    CompoundFile cf({p, f.size()}, "large.xls");
    EXPECT_TRUE(cf.read_stream(cf.entries().at(1)) == expect);
    GsfInput* mem = gsf_input_memory_new(f.data(), static_cast<gsf_off_t>(f.size()), FALSE);
    GError* err = nullptr;
    GsfInfile* ole = gsf_infile_msole_new(mem, &err);
    ASSERT_NE(ole, nullptr);
    GsfInput* book = gsf_infile_child_by_name(ole, v8 ? "Workbook" : "Book");
    ASSERT_NE(book, nullptr);
    ASSERT_EQ(gsf_input_size(book), L);
    std::vector<std::byte> theirs(static_cast<std::size_t>(L));
    gsf_input_read(book, static_cast<std::size_t>(L), reinterpret_cast<guint8*>(theirs.data()));
    EXPECT_TRUE(theirs == expect);
    g_object_unref(book);
    g_object_unref(ole);
    g_object_unref(mem);
  }
}

TEST(XlsAppend, LongAppendsAndTheStreamLimitFail) {
  CapturedLoad load;
  xls_writer w(load.ctx);
  std::vector<std::uint8_t> data(4097, 1);
  // writeb gives 1 on failure and 0 on success, the reverse of write_sheet_as_xls. An append of
  // more than 4096 bytes fails without a message; 4096 bytes are accepted.
  EXPECT_EQ(writeb(w, data.data(), 4097), 1);
  EXPECT_EQ(load.messages, "");
  EXPECT_EQ(writeb(w, data.data(), 4096), 0);
  w.xls_stream_limit = 128 * 512;
  // 10 bytes are left below the limit, so an append of 11 passes it by one and fails, this time
  // with a message.
  w.xls_buf_pos = 128 * 512 - 10;
  EXPECT_EQ(writeb(w, data.data(), 11), 1);
  EXPECT_EQ(load.messages, "Error: Data space required exceeds Excel capabilities!\n");
}

// ---- Failure safety and adding ---------------------------------------------------

TEST_F(XlsWrite, AFailedWriteLeavesTheTargetAsItWas) {
  {
    std::ofstream(path, std::ios::binary) << "the user's old workbook";
  }
  BuiltSheet b(3000);
  b.numbers("x", std::vector<double>(3000, 3.14159));
  // The file size limit is set in a child process, because it would otherwise hold for the rest of
  // the test program.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process when the limit is reached. Ignored, it lets the
    // write fail with an error that the writer must handle. 3000 NUMBER records of 18 bytes are
    // 54000 bytes, far over the limit of 20000.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{20000, 20000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips the destructors and exit handlers that the child shares with its parent. Exit
    // code 0 here means that the writer reported failure.
    _exit(write_sheet_as_xls(b.s.get(), path, b.load.ctx) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer reported success";
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's old workbook");
  // Just the old workbook is in the folder: the failed write left no partial file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(XlsWrite, TwoWritersAtOnceInOneFolderEachWriteTheirFile) {
  std::vector<pid_t> children;
  for (int k = 0; k < 2; ++k) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      BuiltSheet b(2000);
      b.numbers("x", std::vector<double>(2000, k + 1.5));
      b.s->excel_output_version = 7;
      int ok = 1;
      // Five rounds in each process make it likely that the two writes overlap. The first failure
      // ends the loop and shows in the exit code.
      for (int round = 0; round < 5 && ok; ++round) {
        ok = write_sheet_as_xls(b.s.get(), (dir.path() / ("w" + std::to_string(k) + ".xls")).string(), b.load.ctx);
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int k = 0; k < 2; ++k) {
    const auto s = workbook_stream(file_bytes((dir.path() / ("w" + std::to_string(k) + ".xls")).string()));
    const auto rk = of_type(sheet_records(s), 0x00BD);
    EXPECT_TRUE(rk.empty());  // one column: single RK records
    const auto single = of_type(sheet_records(s), 0x027E);
    ASSERT_EQ(single.size(), 2000u);
    // The RK value follows row, column and XF, at offset 6. The values 1.5 and 2.5 differ between
    // the children, so a file with the other writer's content is noticed.
    EXPECT_EQ(convert_rk_to_double(single[0].u32(6)), k + 1.5);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// ---- Adding a sheet to a workbook ----------------------------------------------------

// The first column's cells of the sheet chosen by name, as our reader gives them.
std::vector<std::string> read_first_column(const std::string& path, const std::string& sheet_name) {
  // The result starts with the column's name, so at(1) is the first value. The sheet name may be
  // given with or without its blank padding. After a failed read the list is empty, and a caller's
  // .at() throws.
  CapturedLoad load;
  zks_init(load.ctx);
  load.ctx.worksheet_name = sheet_name;
  load.ctx.zks_no_column_names = 0;
  const auto bytes = file_bytes(path);
  ReadResult r = guarded_read(path, load.ctx, [&] { return read_xls_into_sheet(bytes, path, load.ctx); });
  if (r.status != ReadStatus::sheet_read || !r.sheet) {
    ADD_FAILURE() << r.message << load.messages;
    return {};
  }
  std::vector<std::string> out;
  const column& c = *r.sheet->columns.at(1);
  out.push_back(c.column_name.str());
  for (double v : c.cells) out.push_back(c_format("%.12g", v));
  return out;
}

// BIFF8 puts an option byte between the name's length and its characters, so the text starts one
// byte later than in BIFF5.
std::string sheet_name_of(const Rec& bs, bool v8) { return bs.text(v8 ? 8 : 7, bs.body[6]); }

TEST_F(XlsWrite, AddingToAMissingTargetWritesANewFile) {
  BuiltSheet b(1);
  b.numbers("x", {1});
  b.load.ctx.zks_add_to_excel = 1;
  write(b, 7);
  // With no workbook to add to, the writer clears the switch and makes a new file.
  EXPECT_EQ(b.load.ctx.zks_add_to_excel, 0);
  EXPECT_EQ(read_first_column(path, ""), (std::vector<std::string>{"x", "1"}));
}

// Sheets added to a BIFF8 workbook: a clashing name gets 1, then 2, in
// place of its last blank; every sheet position and DBCELL position moves
// by 26 bytes (BOUNDSHEET and the TABID id); every sheet reads back.
TEST_F(XlsWrite, SheetsAddedToABiff8WorkbookShiftPositionsAndTakeFreeNames) {
  BuiltSheet first(40);
  std::vector<double> v(40);
  for (int k = 0; k < 40; ++k) v[static_cast<std::size_t>(k)] = k + 0.5;
  first.numbers("a", v);
  first.s->sheet_name = "Harvest";
  const auto before = write(first, 7);
  const auto bs0 = of_type(records(before), 0x0085);
  ASSERT_EQ(bs0.size(), 1u);
  // The INDEX of the untouched workbook is the base that the shifted positions are measured
  // against. It is found through the sheet's own BOUNDSHEET position.
  const auto index0 = of_type(records(before, bs0[0].u32(0)), 0x020B).at(0);

  std::vector<std::string> expect_names = {"Harvest     "};
  for (int k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    BuiltSheet more(3);
    more.numbers("b" + std::to_string(k), {1.0 * k, 2.0 * k, 3.0 * k});
    more.s->sheet_name = "Harvest";
    more.load.ctx.zks_add_to_excel = 1;
    // Both additions ask for the name Harvest, so the first clashes with one sheet and the second
    // with two. Version 0 keeps the workbook's BIFF8.
    const auto s = write(more, 0);
    expect_names.push_back("Harvest    " + std::to_string(k));
    const auto all = records(s);
    const auto bs = of_type(all, 0x0085);
    ASSERT_EQ(bs.size(), static_cast<std::size_t>(k + 1));
    for (std::size_t j = 0; j < bs.size(); ++j) EXPECT_EQ(sheet_name_of(bs[j], true), expect_names[j]);
    EXPECT_EQ(of_type(all, 0x013D).at(0).body.size(), 2u * (k + 1));
    EXPECT_EQ(more.load.messages, "Adding sheet [" + expect_names.back() + "] to " + path + "\n");
    // The first sheet and its INDEX moved by 26 bytes per addition.
    EXPECT_EQ(bs[0].u32(0), bs0[0].u32(0) + 26u * k);
    const auto index = of_type(records(s, bs[0].u32(0)), 0x020B).at(0);
    // The DBCELL positions start after the 16-byte fixed part; 41 rows make two of them. Each is
    // checked against its old value and by the record found there, so a shift that is right in
    // number but wrong for the stream also fails.
    for (std::size_t f = 16; f < index.body.size(); f += 4) {
      EXPECT_EQ(index.u32(f), index0.u32(f) + 26u * k);
      EXPECT_EQ(records(s, index.u32(f)).at(0).type, 0x00D7u);
    }
    // Each sheet's BOF is where its entry says.
    for (const auto& e : bs) EXPECT_EQ(records(s, e.u32(0)).at(0).type, 0x0809u);
  }
  EXPECT_EQ(read_first_column(path, "Harvest     ").at(2), "1.5");
  EXPECT_EQ(read_first_column(path, "Harvest    1"), (std::vector<std::string>{"b1", "1", "2", "3"}));
  EXPECT_EQ(read_first_column(path, "Harvest    2"), (std::vector<std::string>{"b2", "2", "4", "6"}));
}

// BIFF5 names clash only with letter case counting.
TEST_F(XlsWrite, Biff5AddedNamesCompareWithLetterCase) {
  BuiltSheet first(2);
  first.numbers("a", {1, 2});
  first.s->sheet_name = "Harvest";
  write(first, 5);
  std::vector<std::string> got;
  // HARVEST differs from Harvest in letter case and is taken as it is. Harvest then clashes with
  // the first sheet and gets the 1.
  for (const char* name : {"HARVEST", "Harvest"}) {
    BuiltSheet more(2);
    more.numbers("b", {3, 4});
    more.s->sheet_name = name;
    more.load.ctx.zks_add_to_excel = 1;
    write(more, 0);
    got.push_back(more.load.ctx.zks_excel_sheet_name.str());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"HARVEST     ", "Harvest    1"}));
  const auto bs = of_type(records(workbook_stream(file_bytes(path))), 0x0085);
  ASSERT_EQ(bs.size(), 3u);
  EXPECT_EQ(sheet_name_of(bs[2], false), "Harvest    1");
}

// A BIFF5 stream of about 3000 bytes grows past 4096 and leaves the mini
// stream; libgsf and our reader read the grown stream back.
TEST_F(XlsWrite, ABiff5StreamGrowingPast4096BytesLeavesTheMiniStream) {
  gsf_init();
  BuiltSheet first(40);
  first.numbers("a", std::vector<double>(40, 3.14159));
  first.s->sheet_name = "One";
  const auto s0 = write(first, 5);
  // These two bounds guard the test's own premise: a first stream already over 4096 bytes would
  // never have been in the mini stream.
  ASSERT_GT(s0.size(), 2500u);
  ASSERT_LT(s0.size(), 4096u);
  {
    const auto bytes = file_bytes(path);
    CompoundFile cf(bytes, "out.xls");
    EXPECT_TRUE(cf.in_mini_stream(cf.entries().at(1).start, cf.entries().at(1).size));
  }
  BuiltSheet more(60);
  more.numbers("b", std::vector<double>(60, 2.71828));
  more.s->sheet_name = "Two";
  more.load.ctx.zks_add_to_excel = 1;
  const auto s1 = write(more, 0);
  ASSERT_GT(s1.size(), 4096u);
  const auto bytes = file_bytes(path);
  CompoundFile cf(bytes, "out.xls");
  const auto& e = cf.entries().at(1);
  EXPECT_FALSE(cf.in_mini_stream(e.start, e.size));
  // The property streams are still there and whole.
  EXPECT_EQ(cf.entries().at(2).size, 106u);
  GsfInput* mem = gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()),
                                       static_cast<gsf_off_t>(bytes.size()), FALSE);
  GError* err = nullptr;
  GsfInfile* ole = gsf_infile_msole_new(mem, &err);
  ASSERT_NE(ole, nullptr);
  GsfInput* book = gsf_infile_child_by_name(ole, "Book");
  ASSERT_NE(book, nullptr);
  ASSERT_EQ(static_cast<std::size_t>(gsf_input_size(book)), s1.size());
  std::vector<std::uint8_t> theirs(s1.size());
  gsf_input_read(book, theirs.size(), theirs.data());
  EXPECT_EQ(theirs, s1);
  g_object_unref(book);
  g_object_unref(ole);
  g_object_unref(mem);
  EXPECT_EQ(read_first_column(path, "Two").at(1), "2.71828");
  EXPECT_EQ(read_first_column(path, "One").at(1), "3.14159");
}

// A small BIFF5 workbook that stays in the mini stream after the addition.
TEST_F(XlsWrite, ASmallBiff5WorkbookStaysInTheMiniStream) {
  // The counterpart of the test before: both sheets together stay under 4096 bytes, so the longer
  // stream has to be given more mini sectors instead of moving out.
  BuiltSheet first(2);
  first.numbers("a", {1, 2});
  first.s->sheet_name = "One";
  write(first, 5);
  BuiltSheet more(2);
  more.numbers("b", {3, 4});
  more.s->sheet_name = "Two";
  more.load.ctx.zks_add_to_excel = 1;
  const auto s1 = write(more, 0);
  ASSERT_LT(s1.size(), 4096u);
  const auto bytes = file_bytes(path);
  CompoundFile cf(bytes, "out.xls");
  EXPECT_TRUE(cf.in_mini_stream(cf.entries().at(1).start, cf.entries().at(1).size));
  EXPECT_EQ(read_first_column(path, "Two"), (std::vector<std::string>{"b", "3", "4"}));
  EXPECT_EQ(read_first_column(path, "One"), (std::vector<std::string>{"a", "1", "2"}));
}

// A compound file whose other streams take the FAT past 109 sectors: the
// rewrite keeps every FAT sector through DIFAT sectors.
TEST_F(XlsWrite, AddingToAFileWhoseFatNeedsMoreThan109SectorsWritesDifatSectors) {
  gsf_init();
  BuiltSheet first(3);
  first.numbers("a", {1, 2, 3});
  first.s->sheet_name = "One";
  write(first, 7);
  // Rebuild the file with libgsf, with a large second stream beside it.
  const auto ours = file_bytes(path);
  CompoundFile cf0(ours, "out.xls");
  const auto book = cf0.read_stream(cf0.entries().at(1));
  // 7200000 bytes take 14063 sectors, while 109 FAT sectors describe only 109 * 128 = 13952. The
  // file thus needs a DIFAT sector even before the sheet is added.
  std::vector<std::uint8_t> filler(7'200'000);
  for (std::size_t k = 0; k < filler.size(); ++k) filler[k] = static_cast<std::uint8_t>(k * 13 + k / 509);
  {
    GError* err = nullptr;
    GsfOutput* out = gsf_output_stdio_new(path.c_str(), &err);
    GsfOutfile* ole = gsf_outfile_msole_new(out);
    GsfOutput* c1 = gsf_outfile_new_child(ole, "Workbook", FALSE);
    gsf_output_write(c1, book.size(), reinterpret_cast<const guint8*>(book.data()));
    // Each child is closed before the next is opened, and the container last: closing it writes
    // the FAT and the directory, without which the file can't be read.
    gsf_output_close(c1);
    g_object_unref(c1);
    GsfOutput* c2 = gsf_outfile_new_child(ole, "Filler", FALSE);
    gsf_output_write(c2, filler.size(), filler.data());
    gsf_output_close(c2);
    g_object_unref(c2);
    gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);
    g_object_unref(out);
  }
  // 3000 NUMBER cells add more than 54000 bytes, so the workbook stream can't stay within its old
  // sectors and the FAT must be extended.
  BuiltSheet more(3000);
  more.numbers("b", std::vector<double>(3000, 3.14159));
  more.s->sheet_name = "Two";
  more.load.ctx.zks_add_to_excel = 1;
  const auto s1 = write(more, 0);
  const auto bytes = file_bytes(path);
  std::vector<std::uint8_t> f(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
  EXPECT_GT(le32(f, 0x2C), 109u);
  EXPECT_GE(le32(f, 0x48), 1u);
  GsfInput* mem = gsf_input_memory_new(f.data(), static_cast<gsf_off_t>(f.size()), FALSE);
  GError* err = nullptr;
  GsfInfile* ole = gsf_infile_msole_new(mem, &err);
  ASSERT_NE(ole, nullptr);
  for (const char* name : {"Workbook", "Filler"}) {
    GsfInput* in = gsf_infile_child_by_name(ole, name);
    ASSERT_NE(in, nullptr) << name;
    // Filler is compared with the bytes that went in, as an added sheet must not disturb other
    // streams. The workbook is compared with what our own reader gave.
    const auto& expect = std::string(name) == "Filler" ? filler : s1;
    ASSERT_EQ(static_cast<std::size_t>(gsf_input_size(in)), expect.size());
    std::vector<std::uint8_t> theirs(expect.size());
    gsf_input_read(in, theirs.size(), theirs.data());
    EXPECT_TRUE(theirs == expect) << name;
    g_object_unref(in);
  }
  g_object_unref(ole);
  g_object_unref(mem);
  EXPECT_EQ(read_first_column(path, "Two").at(1), "3.14159");
}

// Damaged workbooks: add mode fails with a message naming the file and
// leaves it as it was.
TEST_F(XlsWrite, HostileWorkbooksAreRefusedAndLeftUnchanged) {
  BuiltSheet first(40);
  first.numbers("a", std::vector<double>(40, 1.5));
  first.s->sheet_name = "One";
  write(first, 7);
  const auto good = file_bytes(path);
  CompoundFile cf(good, "out.xls");
  const auto& e = cf.entries().at(1);
  const auto chain = cf.chain(e.start);
  // Stream offset -> file offset (the stream lies in regular sectors).
  auto file_at = [&](std::size_t pos) { return (chain.at(pos / 512) + 1) * 512 + pos % 512; };
  const auto stream = workbook_stream(good);
  const auto bs = of_type(records(stream), 0x0085).at(0);
  const auto index = of_type(records(stream, bs.u32(0)), 0x020B).at(0);

  struct Case {
    const char* what;
    std::function<void(std::vector<std::byte>&)> damage;
    const char* message;
  };
  auto put = [](std::vector<std::byte>& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b.at(at + static_cast<std::size_t>(k)) = std::byte(v >> (8 * k));
  };
  // Each case damages one place. The FAT is sector 0, so its entry for sector n is at 512 + 4 * n;
  // pointing the second sector back to the first makes a loop. 0x30 in the header is the first
  // directory sector. Record fields lie 4 bytes past the record's start, and INDEX's first DBCELL
  // position 16 bytes further. Position 4 falls inside the first BOF instead of at its start.
  const Case cases[] = {
      {"cut short", [](std::vector<std::byte>& b) { b.resize(1500); }, "damaged compound document"},
      {"FAT loop", [&](std::vector<std::byte>& b) { put(b, 512 + 4 * chain[1], chain[0]); }, "damaged compound document"},
      {"directory beyond the file", [&](std::vector<std::byte>& b) { put(b, 0x30, 5000); }, "damaged compound document"},
      {"sheet position outside", [&](std::vector<std::byte>& b) { put(b, file_at(bs.at + 4), 0x7FFFFFF0); },
       "Missing Begining of stream marker"},
      {"sheet position not at a BOF", [&](std::vector<std::byte>& b) { put(b, file_at(bs.at + 4), 4); },
       "Missing Begining of stream marker"},
      {"DBCELL outside", [&](std::vector<std::byte>& b) { put(b, file_at(index.at + 4 + 16), 0x7FFFFFF0); },
       "INDEX record points outside"},
      {"INDEX length past the stream", [&](std::vector<std::byte>& b) {
         // The length field is bytes 2 and 3 of the record header. As 0xFFFF it makes INDEX run
         // past the end of the stream.
         b.at(file_at(index.at + 2)) = std::byte{0xFF};
         b.at(file_at(index.at + 3)) = std::byte{0xFF};
       }, "past the stream"},
      {"not a compound document", [](std::vector<std::byte>& b) { b.at(0) = std::byte{'X'}; }, "not an Excel workbook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the intact file, so damage doesn't add up and each message belongs to
    // its own case.
    std::vector<std::byte> bad = good;
    c.damage(bad);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
    }
    BuiltSheet more(2);
    more.numbers("b", {1, 2});
    more.load.ctx.zks_add_to_excel = 1;
    more.s->excel_output_version = 0;
    EXPECT_EQ(write_sheet_as_xls(more.s.get(), path, more.load.ctx), 0);
    EXPECT_NE(more.load.messages.find(c.message), std::string::npos) << more.load.messages;
    EXPECT_NE(more.load.messages.find("out.xls"), std::string::npos) << more.load.messages;
    // Compared with the damaged bytes just written, not with the good file: a refusal must neither
    // repair nor change anything, and the entry count below shows that no temporary file stays.
    EXPECT_TRUE(file_bytes(path) == bad);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace kavrel::datafiles
