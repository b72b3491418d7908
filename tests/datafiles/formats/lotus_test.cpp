// The Lotus reader on worksheets built record by record (lotus_build.h):
// the cell records, the names row and its decorations, texts read as
// numbers with their warning lines, widths, the column limit, the records
// that make a read fail, and a RANGE far beyond the cells the file holds.
#include "datafiles/formats/lotus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "alloclimit.h"
#include "core/capture.h"
#include "lotus_build.h"
#include "readers_support.h"
#include "seeds.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedLoad;
using testing::wk1_build;
// Runs the worksheet reader on byte strings held in memory and compares the sheet, the messages
// and the warnings with worked values. Tests chain wk1_build records, pass the bytes to read and
// find all that the load produced in a Loaded. Settings such as ZKSMAXCOLUMNS must be put on its
// context before that call. The decorated sheet and the failing files are also handed to keep as
// wk1 seeds.
constexpr double M = zks_missing;

// One load with its context and its outcome. Warnings are appended, so a second read into the same
// object would add to the text of the first.
struct Loaded {
  CapturedLoad load;
  std::string warnings;
  ReadResult r;
};

void read(Loaded& l, const std::string& bytes, const std::string& name = "w.wk1") {
  // The callback refers to l, so l has to outlive any use of its context.
  l.load.ctx.warnings = [&l](std::string_view t) { l.warnings += t; };
  const auto span = testing::as_bytes(bytes);
  l.r = guarded_read(name, l.load.ctx, [&] { return read_wk1_into_sheet(span, name, l.load.ctx); });
}

void keep(const std::string& name, const std::string& bytes) {
  const auto b = testing::as_bytes(bytes);
  testing::keep_seed("wk1", name, std::vector<std::byte>(b.begin(), b.end()));
}

// Names in row 1 with every decoration, data in rows 2 to 4.
std::string decorated() {
  wk1_build w;
  w.bof().range(0, 0, 9, 9);
  const char* names[] = {"Plot", "Yield#", "Site", "Dose:2", "When:D", "Rate:E", "Variety!", "Code$"};
  for (int c = 0; c < 8; ++c) w.label(c, 0, names[c]);
  w.integer(0, 1, 1).integer(0, 2, 2).integer(0, 3, -3);
  // A number, a text with a decimal comma and a formula result in one column, whose name ends in
  // #.
  w.number(1, 1, 4.25).label(1, 2, "1,5").formula(1, 3, 6.5);
  w.label(2, 1, "North").label(2, 2, "South").label(2, 3, "*");
  w.number(3, 1, 1.234).number(3, 2, 2).number(3, 3, 3);
  w.number(4, 1, 40000).number(4, 2, 40001).number(4, 3, 40002);
  w.number(5, 1, 1e-5).number(5, 2, 1e300).number(5, 3, std::numeric_limits<double>::quiet_NaN());
  w.label(6, 1, "Golden").label(6, 2, "Marris").label(6, 3, "Golden");
  // The text A7 between two numbers: this column has to come out as text, numbers included.
  w.number(7, 1, 12).label(7, 2, "A7").number(7, 3, 0.5);
  return w.eof().bytes;
}

TEST(LotusReader, CellsNamesAndDecorations) {
  Loaded l;
  const std::string bytes = decorated();
  keep("decorated.wk1", bytes);
  read(l, bytes);
  // ASSERT leaves the test on a failed read, before the sheet is dereferenced below.
  ASSERT_EQ(l.r.status, ReadStatus::sheet_read) << l.r.message;
  const sheet& s = *l.r.sheet;
  EXPECT_EQ(s.nrows, 3);
  EXPECT_EQ(testing::column_names(s),
            (std::vector<std::string>{"Plot", "Yield", "Site", "Dose", "When", "Rate", "Variety", "Code"}));
  // File column 0 is found at columns[1], so indices here are one above those in decorated().
  EXPECT_EQ(s.columns[1]->cells, (std::vector<double>{1, 2, -3}));
  // The text in B3 read as a number, with the line naming its cell.
  EXPECT_EQ(s.columns[2]->column_type, kVariateColumn);
  EXPECT_EQ(s.columns[2]->cells, (std::vector<double>{4.25, 1.5, 6.5}));
  // Row 2 counts data rows while B3 counts file rows: the text sits at zero-based row 2, which is
  // the third row of the file and the second below the names.
  EXPECT_EQ(l.warnings, "Text to Number Conversion Warnings\n \nColumn Yield Row    2 (From Cell B3): 1,5 read as 1.5\n");
  EXPECT_EQ(testing::texts(*s.columns[3]), (std::vector<std::string>{"North", "South", "*"}));
  EXPECT_EQ(s.columns[4]->representation, kFixedRepresentation);
  EXPECT_EQ(s.columns[4]->decimals, 2);
  EXPECT_EQ(s.columns[5]->representation, kDateRepresentation);
  EXPECT_EQ(s.columns[5]->date_format, 2);
  EXPECT_EQ(s.columns[5]->decimals, -1);
  EXPECT_EQ(s.columns[6]->representation, kExponentRepresentation);
  EXPECT_EQ(s.columns[6]->cells, (std::vector<double>{1e-5, 1e300, M}));  // NaN leaves the cell empty
  const column& v = *s.columns[7];
  EXPECT_EQ(v.column_type, kFactorColumn);
  // Golden occurs twice, so three cells give two levels.
  EXPECT_EQ(v.nlevels, 2);
  EXPECT_EQ(testing::texts(*s.columns[8]), (std::vector<std::string>{"12", "A7", "0.5"}));
  EXPECT_EQ(s.columns[8]->column_type, kTextColumn);
}

TEST(LotusReader, ANumberInTheFirstRowMeansNoNames) {
  wk1_build w;
  // The 5 in B1 makes the first row data, so Plot becomes a cell value and the sheet has two rows
  // instead of one. Column A then mixes a text and a number without any decoration and is read as
  // text.
  w.bof().range(0, 0, 3, 3).label(0, 0, "Plot").integer(1, 0, 5).integer(0, 1, 7).number(1, 1, std::numeric_limits<double>::infinity());
  Loaded l;
  read(l, w.eof().bytes);
  ASSERT_EQ(l.r.status, ReadStatus::sheet_read) << l.r.message;
  EXPECT_EQ(l.r.sheet->nrows, 2);
  EXPECT_NE(l.r.sheet->columns[1]->column_name.str(), "Plot");
  EXPECT_EQ(testing::texts(*l.r.sheet->columns[1]), (std::vector<std::string>{"Plot", "7"}));
  // Infinite: the cell stays empty.
  EXPECT_EQ(l.r.sheet->columns[2]->cells, (std::vector<double>{5, M}));
}

TEST(LotusReader, CapsWidthsAndCellReferences) {
  wk1_build w;
  w.bof().range(0, 0, 2, 3).label(0, 0, "Yield").label(1, 0, "Site").label(2, 0, "Big");
  w.number(0, 1, 1).number(0, 2, 12345).label(1, 1, "Golden").label(1, 2, "Ab").number(2, 1, 1e308).number(2, 2, 1);
  Loaded l;
  read(l, w.eof().bytes);
  ASSERT_EQ(l.r.status, ReadStatus::sheet_read) << l.r.message;
  const sheet& s = *l.r.sheet;
  EXPECT_EQ(s.columns[1]->width, 11);  // 3 + log10(12345) -> 7, plus 3, plus 1
  EXPECT_EQ(s.columns[2]->width, 7);   // the longest text, plus 1
  EXPECT_EQ(s.columns[3]->cells, (std::vector<double>{9.99999e307, 1}));
  EXPECT_EQ(s.columns[3]->width, 14);  // 15 + 3 + 1, at most 14
  EXPECT_EQ(lotus_cell_reference(1, 2), "B3");
  EXPECT_EQ(lotus_cell_reference(25, 0), "Z1");
  EXPECT_EQ(lotus_cell_reference(26, 9), "AA10");
  EXPECT_EQ(lotus_cell_reference(255, 0), "IV1");
}

TEST(LotusReader, ColumnLimit) {
  Loaded l;
  // Three of the eight columns are kept. The read still succeeds and reports the rest in a
  // message, not in the warnings.
  l.load.ctx.ZKSMAXCOLUMNS = 3;
  read(l, decorated());
  ASSERT_EQ(l.r.status, ReadStatus::sheet_read) << l.r.message;
  EXPECT_EQ(l.r.sheet->ncolumns, 3);
  EXPECT_EQ(l.load.messages, "Warning Columns above 3 NOT transfered!\n");
  // Exactly as many columns as the limit: nothing is left behind.
  Loaded all;
  all.load.ctx.ZKSMAXCOLUMNS = 8;
  read(all, decorated());
  EXPECT_EQ(all.r.sheet->ncolumns, 8);
  EXPECT_EQ(all.load.messages, "");
}

TEST(LotusReader, RecordsThatMakeTheReadFail) {
  // Closes each file with an EOF record, so that a missing end is not what makes a case fail.
  const auto with = [](const std::function<void(wk1_build&)>& f) {
    wk1_build w;
    f(w);
    return w.eof().bytes;
  };
  std::string past_end = with([](wk1_build& w) { w.bof().range(0, 0, 3, 3).integer(0, 0, 1); });
  // Takes off the 4 bytes of EOF and the last byte of the integer: its header still promises 7
  // body bytes, but 6 remain.
  past_end.resize(past_end.size() - 5);
  // Several cases sit one step past a limit: a body of 513 bytes against 512, type 256 against
  // 255, row 4 in a range ending at row 3. Where a good integer at A1 is present, the failure
  // cannot be put down to a sheet without cells.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"first record not BOF", with([](wk1_build& w) { w.range(0, 0, 3, 3).bof(); })},
      {"BOF version", with([](wk1_build& w) { w.bof(0x0400).range(0, 0, 3, 3).integer(0, 0, 1); })},
      {"record over 512", with([](wk1_build& w) { w.bof().range(0, 0, 3, 3).rec(99, std::string(513, 'x')).integer(0, 0, 1); })},
      {"type over 255", with([](wk1_build& w) { w.bof().range(0, 0, 3, 3).rec(256, "").integer(0, 0, 1); })},
      {"cell before RANGE", with([](wk1_build& w) { w.bof().integer(0, 0, 1).range(0, 0, 3, 3); })},
      {"cell outside RANGE", with([](wk1_build& w) { w.bof().range(0, 0, 3, 3).integer(0, 0, 1).integer(1, 4, 2); })},
      {"empty LABEL", with([](wk1_build& w) { w.bof().range(0, 0, 3, 3).integer(0, 0, 1).rec(15, wk1_build::cell(0, 1) + "'"); })},
      {"no cell", with([](wk1_build& w) { w.bof().range(0, 0, 3, 3); })},
      {"length past the end", past_end},
      {"short cell record", with([](wk1_build& w) { w.bof().range(0, 0, 3, 3).rec(13, "\x02\x00"); })},
  };
  for (const auto& c : cases) {
    Loaded l;
    read(l, c.bytes, "bad.wk1");
    EXPECT_EQ(l.r.status, ReadStatus::failed) << c.what;
    // rfind from position 0 matches only at the start, so the message has to begin with the file
    // name.
    EXPECT_EQ(l.r.message.rfind("bad.wk1", 0), 0u) << c.what << ": " << l.r.message;
    // c refers into the array, so the pointer difference is the case's index. Moving a case
    // changes the name of its seed.
    keep(std::string("failed_") + std::to_string(&c - cases), c.bytes);
  }
}

TEST(LotusReader, ARangeFarBeyondTheCellsRead) {
  // 16 MiB for both blocks. The first range spans 256 * 8192 = 2,097,152 cells, and one double for
  // each would alone use up the whole ceiling, so storage has to follow the cells present rather
  // than the range.
  testing::AllocationCeiling ceiling(16u << 20);
  {
    wk1_build w;
    w.bof().range(0, 0, 255, 8191).label(0, 0, "A").integer(0, 8000, 3).integer(0, 8191, 4);
    std::string bytes = w.eof().bytes;
    // The records take 56 bytes, so this adds 144 zeros behind EOF.
    bytes.resize(200, '\0');  // trailing bytes after EOF are never read
    Loaded l;
    read(l, bytes);
    ASSERT_EQ(l.r.status, ReadStatus::sheet_read) << l.r.message;
    // Row 0 holds the name, leaving file rows 1 to 8191 as data. File row 8000 is therefore at
    // index 7999.
    EXPECT_EQ(l.r.sheet->nrows, 8191);
    EXPECT_EQ(l.r.sheet->columns[1]->cells[7999], 3);
  }
  {
    wk1_build w;
    // One valid cell, but a range of 256 * 65536 = 16,777,216 cells: the read is refused with a
    // message of its own, and still under the ceiling.
    w.bof().range(0, 0, 255, 65535).integer(0, 0, 1);
    Loaded l;
    read(l, w.eof().bytes, "big.wk1");
    EXPECT_EQ(l.r.status, ReadStatus::failed);
    EXPECT_EQ(l.load.messages, "Error: Too much data in Lotus file for Kavrel to handle!\n");
  }
}

}  // namespace
}  // namespace kavrel::datafiles
