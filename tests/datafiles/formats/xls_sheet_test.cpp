// The sheet pass of the Excel reader on record streams of one sheet: the
// grid of DIMENSIONS, the values each cell record stores (and those it
// leaves empty), RK numbers, texts cut and stripped, comments from OBJ,
// TXO and NOTE, embedded charts skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "biff_builder.h"
#include "cfb_builder.h"
#include "core/capture.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/formats/cfb.h"
#include "datafiles/formats/xls_read.h"

namespace kavrel::datafiles {
namespace {

using namespace testing;
using Bytes = std::vector<std::byte>;

// Runs the sheet pass directly on a record stream built in memory, with no container and no
// workbook globals around it. Constructing a Pass does the whole read, after which a test looks at
// the grid, the extent of the cells, the comments, the captured messages and the stop text. The
// shared strings, which in a workbook come from the globals, are handed in by the test.
struct Pass {
  CapturedLoad load;
  CapturedMessages messages;
  XlsStream stream;
  std::vector<std::string> sst;
  std::optional<xls_sheet_pass> pass;
  std::optional<BiffCursor> in;
  std::string stop;  // the message of a pass that stopped

  // The version becomes a set of flags, and they overlap: 2 sets both ver_2 and ver_34, while 5
  // sets compound alone. The stream has to be complete before the cursor is made from it, and the
  // cursor before the pass.
  Pass(int version, const Bytes& records, std::vector<std::string> strings = {}) : sst(std::move(strings)) {
    stream.kind = XlsStreamKind::excel;
    stream.compound = version >= 5;
    stream.ver_2 = version == 2;
    stream.ver_34 = version <= 4;
    stream.ver_97 = version == 8;
    stream.bytes = records;
    in.emplace(stream);
    pass.emplace(xls_sheet_pass{stream, *in, load.ctx, sst, {}, {}, {}, false});
    try {
      read_xls_sheet_records(*pass);
    } catch (const XlsStop& s) {
      stop = s.text;
    }
  }
  const CellGrid& grid() const { return pass->grid; }
  // Rows and columns count from zero. A position outside the grid reads as kCellEmpty, which the
  // test with row 40000 depends on.
  std::uint8_t kind(std::int64_t r, std::int64_t c) const { return grid().kind(grid().slot(r, c)); }
  double number(std::int64_t r, std::int64_t c) const { return grid().number(grid().slot(r, c)); }
  std::string text(std::int64_t r, std::int64_t c) const { return std::string(grid().text(grid().slot(r, c))); }
};

TEST(XlsSheetPass, DimensionsThatCannotBeAGrid) {
  struct Case {
    std::uint32_t r0, r1;
    std::uint16_t c0, c1;
    const char* stop;
  };
  // The end values are one past the last row and column, so equal values mean an empty grid and a
  // smaller end an invalid one. The third case is both, with rows 5 to 3 and columns 2 to 2, and
  // must be reported as empty.
  const Case cases[] = {
      {0, 0, 0, 0, "Error: Excel Sheet is empty!\n"},
      {5, 3, 0, 4, "Error: Invalid Excel file Dimension record!\n"},
      {5, 3, 2, 2, "Error: Excel Sheet is empty!\n"},
      {0, 4, 3, 1, "Error: Invalid Excel file Dimension record!\n"},
  };
  for (int v : {3, 5, 8})
    for (const Case& c : cases) {
      BiffRecords r(v);
      r.bof().dimensions(c.r0, c.r1, c.c0, c.c1).number(0, 0, 1).eof();
      const Pass p(v, r.bytes());
      EXPECT_EQ(p.stop, c.stop) << c.r0 << " " << c.r1 << " " << c.c0 << " " << c.c1;
    }
}

TEST(XlsSheetPass, OneCellGridWidensAndCellsOutsideAreNotStored) {
  BiffRecords r(8);
  // A declared grid of one cell is not taken at its word but widened to rows 0 to 1000 and columns
  // 0 to 255. The numbers at row 1001 and at column 256 are each one step outside; they are not
  // stored and do not move the extent.
  r.bof().dimensions(0, 1, 0, 1).number(0, 0, 1).number(1000, 255, 2).number(1001, 0, 3).number(0, 256, 4).eof();
  const Pass p(8, r.bytes());
  EXPECT_EQ(p.grid().last_row(), 1000);
  EXPECT_EQ(p.grid().last_column(), 255);
  EXPECT_EQ(p.number(1000, 255), 2);
  EXPECT_EQ(p.pass->extent.highest_row, 1000);
  EXPECT_EQ(p.pass->extent.highest_column, 255);
}

TEST(XlsSheetPass, CorruptBiff2DimensionsTakeTheWholeSheet) {
  BiffRecords r(2);
  // Zero bounds stop the pass in later versions, but in BIFF2 they lead to a message and a grid
  // for the whole sheet.
  r.bof().dimensions(0, 0, 0, 0).number(16000, 200, 5).eof();
  const Pass p(2, r.bytes());
  EXPECT_EQ(p.stop, "");
  EXPECT_EQ(p.number(16000, 200), 5);
  EXPECT_NE(p.messages.text().find("Attempting to read corrupt Excel file (Dimension record is illegal)\n."),
            std::string::npos);
}

TEST(XlsSheetPass, ValuesTheCellRecordsStore) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int v : {2, 3, 4, 5, 8}) {
    SCOPED_TRACE(v);
    BiffRecords r(v);
    r.bof().dimensions(0, 4, 0, 10);
    // NaN, infinity and -1e308 have no place among stored values and leave their cells empty.
    r.number(0, 0, nan).number(0, 1, inf).number(0, 2, -1e308).number(0, 3, -2.5);
    // The last argument tells an error from a truth value: with 1 the cell is an error and stays
    // empty, with 0 it stores the number 1 or 0.
    r.boolerr(1, 0, 1, 0).boolerr(1, 1, 0x07, 1).boolerr(1, 2, 0, 0);
    r.formula_bool(2, 0, false).formula_bool(2, 1, true).formula_number(2, 2, 12.5);
    // 65535 shows that the BIFF2 integer is unsigned; read as a signed 16-bit number it would be
    // -1.
    if (v == 2) r.integer(3, 0, 65535);
    else r.rk(3, 0, rk_integer(-1));
    if (v >= 5) r.mulrk(3, 1, {0x3FF00000u, 0x3FF00001u});
    r.eof();
    const Pass p(v, r.bytes());
    EXPECT_EQ(p.kind(0, 0), kCellEmpty);
    EXPECT_EQ(p.kind(0, 1), kCellEmpty);
    EXPECT_EQ(p.kind(0, 2), kCellEmpty);
    EXPECT_EQ(p.number(0, 3), -2.5);
    EXPECT_EQ(p.number(1, 0), 1);
    EXPECT_EQ(p.kind(1, 1), kCellEmpty);  // #DIV/0!
    EXPECT_EQ(p.number(1, 2), 0);
    EXPECT_EQ(p.number(2, 0), 0);
    EXPECT_EQ(p.number(2, 1), 1);
    EXPECT_EQ(p.number(2, 2), 12.5);
    EXPECT_EQ(p.number(3, 0), v == 2 ? 65535 : -1);
    if (v >= 5) {
      EXPECT_EQ(p.number(3, 1), 1.0);
      EXPECT_EQ(p.number(3, 2), 0.01);
    }
  }
}

TEST(XlsSheetPass, RkNumbers) {
  // The low two bits are flags: bit 0 divides by 100, and bit 1 says that the upper 30 bits are a
  // signed integer and not the top of a double. 0x193 is 403, so its upper bits give 100 and, with
  // both flags set, the value is 100 / 100 = 1. -536870912 is the lowest number that 30 bits hold.
  EXPECT_EQ(convert_rk_to_double(0x3FF00000u), 1.0);
  EXPECT_EQ(convert_rk_to_double(0x3FF00001u), 0.01);
  EXPECT_EQ(convert_rk_to_double(0xFFFFFFFEu), -1.0);
  EXPECT_EQ(convert_rk_to_double(0x193u), 1.0);  // 100 with both low bits set
  EXPECT_EQ(convert_rk_to_double(rk_integer(-536870912)), -536870912.0);
  EXPECT_EQ(convert_rk_to_double(0xC0240000u), -10.0);
}

TEST(XlsSheetPass, TextsAreCutStrippedAndDroppedWhenBlank) {
  for (int v : {2, 5, 8}) {
    SCOPED_TRACE(v);
    BiffRecords r(v);
    r.bof().dimensions(0, 2, 0, 5);
    // 100 characters are written and 90 kept, so all 60 of the first letter remain and 30 of the
    // 40 that follow.
    r.label(0, 0, std::string(60, 'a') + std::string(40, 'b'));
    r.label(0, 1, "  a   b  ").label(0, 2, "    ");
    if (v >= 5) r.rstring(1, 0, "rich");
    if (v >= 3) r.formula_text(1, 1, "from a formula");
    if (v == 8) r.label(1, 2, "wide", true);
    r.eof();
    const Pass p(v, r.bytes());
    EXPECT_EQ(p.text(0, 0), std::string(60, 'a') + std::string(30, 'b'));
    EXPECT_EQ(p.text(0, 1), "a b");
    EXPECT_EQ(p.kind(0, 2), kCellEmpty);
    // BIFF2 and BIFF5 are what prove this, since in BIFF8 the wide label fills column 2 as well.
    EXPECT_EQ(p.pass->extent.highest_column, 2);  // the blank label still counts
    if (v >= 5) {
      EXPECT_EQ(p.text(1, 0), "rich");
    }
    if (v >= 5) {
      EXPECT_EQ(p.text(1, 1), "from a formula");
    }
    if (v == 8) {
      EXPECT_EQ(p.text(1, 2), "wide");
    }
  }
}

TEST(XlsSheetPass, SharedStringsAndTheirIndex) {
  BiffRecords r(8);
  // The indices run against the order of the cells, so a reader that handed out strings in
  // sequence would swap the two texts.
  r.bof().dimensions(0, 1, 0, 2).labelsst(0, 0, 1).labelsst(0, 1, 0).eof();
  const Pass p(8, r.bytes(), {"first", "second"});
  EXPECT_EQ(p.text(0, 0), "second");
  EXPECT_EQ(p.text(0, 1), "first");
}

TEST(XlsSheetPass, CommentsOfBiff8AndBiff5) {
  BiffRecords r8(8);
  r8.bof().dimensions(0, 2, 0, 3).label(0, 2, "Yield").comment(0, 2, 3, "Nitrogen rate").eof();
  const Pass p8(8, r8.bytes());
  ASSERT_EQ(p8.pass->comments.size(), 1u);
  EXPECT_EQ(p8.pass->comments[0].comment_row, 0);
  EXPECT_EQ(p8.pass->comments[0].comment_column, 2);
  EXPECT_EQ(p8.pass->comments[0].comment_text, "Nitrogen rate");

  BiffRecords r5(5);
  r5.bof().dimensions(0, 2, 0, 3).comment(1, 1, 0, "!(a, b)").eof();
  const Pass p5(5, r5.bytes());
  ASSERT_EQ(p5.pass->comments.size(), 1u);
  EXPECT_EQ(p5.pass->comments[0].comment_row, 1);
  EXPECT_EQ(p5.pass->comments[0].comment_text, "!(a, b)");

  // A NOTE naming an object no TXO gave: a message, and reading goes on.
  BiffRecords bad(8);
  bad.bof().dimensions(0, 2, 0, 3).comment(0, 0, 3, "x");
  // A NOTE for row 1, column 1 that refers to object 9, while the one text given so far belongs to
  // object 3.
  Bytes note;
  append_u16(note, 1);
  append_u16(note, 1);
  append_u16(note, 0);
  append_u16(note, 9);
  bad.raw(0x001C, note).number(1, 1, 4).eof();
  const Pass pb(8, bad.bytes());
  EXPECT_NE(pb.messages.text().find("Bad Comment in Excel 97 file\nAssociated Drawing object not found!\n"),
            std::string::npos);
  EXPECT_EQ(pb.number(1, 1), 4);
}

TEST(XlsSheetPass, EmbeddedChartsAreSkippedAndEofEndsThePass) {
  BiffRecords r(8);
  r.bof().dimensions(0, 3, 0, 1).number(0, 0, 1);
  // The inner BOF opens a nested block, and its EOF closes that block without ending the sheet, so
  // row 2 is still read. The next EOF does end it. An empty cell in row 1 therefore rules out both
  // the chart's 99 and the 77 after the end.
  r.bof(0x0020).number(1, 0, 99).eof();  // a chart's records
  r.number(2, 0, 3).eof().number(1, 0, 77);
  const Pass p(8, r.bytes());
  EXPECT_EQ(p.number(0, 0), 1);
  EXPECT_EQ(p.kind(1, 0), kCellEmpty);
  EXPECT_EQ(p.number(2, 0), 3);
}

TEST(XlsSheetPass, CellsBeforeDimensionsUseTheDefaultGridAndALaterOneStartsAgain) {
  BiffRecords r(5);
  // Without DIMENSIONS the grid ends at row 32767, so row 40000 falls outside while row 5 is
  // stored.
  r.bof().number(40000, 0, 1).number(5, 3, 2);
  const Pass first(5, r.bytes());
  EXPECT_EQ(first.grid().last_row(), 32767);
  EXPECT_EQ(first.number(5, 3), 2);
  EXPECT_EQ(first.kind(40000, 0), kCellEmpty);
  // The same records now run on into a DIMENSIONS record, which replaces the grid. The 2 stored
  // earlier at row 5, column 3 is gone and does not carry over.
  r.dimensions(0, 3, 0, 2).number(1, 1, 3).eof();
  const Pass second(5, r.bytes());
  EXPECT_EQ(second.kind(5, 3), kCellEmpty);
  EXPECT_EQ(second.number(1, 1), 3);
  EXPECT_EQ(second.pass->extent.lowest_row, 1);
}

TEST(XlsSheetPass, AProtectedSheetOrAMissingBofReadsNothing) {
  BiffRecords r(8);
  Bytes pw;
  append_u16(pw, 0x1234);
  r.bof().raw(0x0013, pw).number(0, 0, 1).eof();
  // Both cases set abandoned on the pass, which is how a sheet passed over as a whole differs from
  // one whose pass stopped with a message.
  EXPECT_TRUE(Pass(8, r.bytes()).pass->abandoned);
  BiffRecords n(8);
  n.number(0, 0, 1).eof();
  EXPECT_TRUE(Pass(8, n.bytes()).pass->abandoned);
}

}  // namespace
}  // namespace kavrel::datafiles
