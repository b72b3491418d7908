// Workbooks written by the Excel writer, opened by freexl (Debian
// libfreexl-dev), an independent reader: the sheet's name and every cell
// (numbers, texts, factor labels and level values, missing cells) are what
// the sheet holds.  Only this program links freexl; the library never does.
#include <gtest/gtest.h>

#include <freexl.h>

#include <string>
#include <vector>

#include "core/sheetbuild.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/files.h"
#include "datafiles/formats/xls_write/xls_write.h"
#include "formats/freexl/freexl_cell.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
constexpr double M = zks_missing;

TEST(XlsWriteAgainstFreexl, EveryCellAsTheSheetHoldsIt) {
  PrivateTempDir dir;
  for (int version : {5, 7}) {
    SCOPED_TRACE(version);
    // The four rows of the table, then rows enough to take a BIFF5 stream
    // out of the mini stream: freexl reads a workbook held in the mini
    // stream only when it begins at mini sector 0, which the layout of a
    // new file does not give it.
    std::vector<std::vector<std::string>> expect = {
        {"Yield:2", "Count", "Block!", "Rate!", "Note"},
        {"4.25", "1048577", "North", "20", "plain"},
        {"3.1", "-7", "South", "10", ""},
        {"", "0.01", "North", "", "a note"},
        {"12345.67", "10000000000", "South", "20", "end"},
    };
    std::vector<double> yield{4.25, 3.1, M, 12345.67}, count{1048577, -7, 0.01, 1e10}, block{1, 2, 1, 2},
        rate{2, 1, M, 2};
    std::vector<std::string> note{"plain", "", "a note", "end"};
    for (int i = 4; i < 300; ++i) {
      yield.push_back(i + 0.25);
      count.push_back(-i);
      block.push_back(1 + i % 2);
      rate.push_back(2 - i % 2);
      note.push_back("n" + std::to_string(i));
      expect.push_back({c_format("%.12g", i + 0.25), std::to_string(-i), i % 2 ? "South" : "North",
                        i % 2 ? "10" : "20", "n" + std::to_string(i)});
    }
    BuiltSheet b(300);
    column& y = b.numbers("Yield", yield);
    y.representation = kFixedRepresentation;
    y.decimals = 2;
    b.numbers("Count", count);
    b.factor("Block", block, 2, {"North", "South"});
    b.factor("Rate", rate, 2, {}, {10, 20});
    b.texts("Note", note);
    b.s->sheet_name = "Trial";
    b.s->excel_output_version = version;
    const std::string path = (dir.path() / ("t" + std::to_string(version) + ".xls")).string();
    ASSERT_EQ(write_sheet_as_xls(b.s.get(), path, b.load.ctx), 1) << b.load.messages;

    const void* h = nullptr;
    ASSERT_EQ(freexl_open(path.c_str(), &h), FREEXL_OK);
    unsigned int biff = 0, sheets = 0;
    freexl_get_info(h, FREEXL_BIFF_VERSION, &biff);
    freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &sheets);
    EXPECT_EQ(biff, version == 7 ? unsigned{FREEXL_BIFF_VER_8} : unsigned{FREEXL_BIFF_VER_5});
    ASSERT_EQ(sheets, 1u);
    const char* name = nullptr;
    freexl_get_worksheet_name(h, 0, &name);
    EXPECT_STREQ(name, "Trial       ");
    ASSERT_EQ(freexl_select_active_worksheet(h, 0), FREEXL_OK);
    unsigned int rows = 0;
    unsigned short cols = 0;
    freexl_worksheet_dimensions(h, &rows, &cols);
    ASSERT_EQ(rows, 301u);
    ASSERT_EQ(cols, 5u);
    for (unsigned r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < 5; ++c) {
        EXPECT_EQ(freexl_cell(h, r, c), expect[r][c]) << "row " << r << " column " << c;
      }
    }
    freexl_close(h);
  }
}

// A sheet added to a BIFF8 workbook: freexl finds both sheets, each with
// its cells, after the positions were shifted.  The first sheet is long
// enough that its workbook needed no zero fill up to 4096 bytes: freexl
// stops reading a stream at such fill bytes, so a fill between two sheets
// hides the second from it (our reader walks past them).
TEST(XlsWriteAgainstFreexl, AnAddedSheetAndTheShiftedOneRead) {
  PrivateTempDir dir;
  const std::string path = (dir.path() / "add.xls").string();
  for (int k = 0; k < 2; ++k) {
    BuiltSheet b(250);
    std::vector<double> v(250);
    for (int i = 0; i < 250; ++i) v[static_cast<std::size_t>(i)] = (k + 1) * 100 + i + 0.5;
    b.numbers(k ? "Second" : "First", v);
    b.s->sheet_name = k ? "Added" : "Base";
    b.s->excel_output_version = 7;
    b.load.ctx.zks_add_to_excel = static_cast<std::int16_t>(k);
    ASSERT_EQ(write_sheet_as_xls(b.s.get(), path, b.load.ctx), 1) << b.load.messages;
  }
  const void* h = nullptr;
  ASSERT_EQ(freexl_open(path.c_str(), &h), FREEXL_OK);
  unsigned int sheets = 0;
  freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &sheets);
  ASSERT_EQ(sheets, 2u);
  for (unsigned short k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const char* name = nullptr;
    freexl_get_worksheet_name(h, k, &name);
    EXPECT_STREQ(name, k ? "Added       " : "Base        ");
    ASSERT_EQ(freexl_select_active_worksheet(h, k), FREEXL_OK);
    unsigned int rows = 0;
    unsigned short cols = 0;
    freexl_worksheet_dimensions(h, &rows, &cols);
    ASSERT_EQ(rows, 251u);
    EXPECT_EQ(freexl_cell(h, 0, 0), k ? "Second" : "First");
    for (unsigned r = 1; r < rows; ++r) {
      EXPECT_EQ(freexl_cell(h, r, 0), c_format("%.12g", (k + 1) * 100 + (r - 1) + 0.5)) << r;
    }
  }
  freexl_close(h);
}

}  // namespace
}  // namespace kavrel::datafiles
