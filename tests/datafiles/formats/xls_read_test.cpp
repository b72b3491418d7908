// The Excel reader's workbook pass and choices: which sheet or range a
// request reads, the cell-range texts, the sheet list (charts, macros and
// empty names left out), named ranges, protected workbooks, shared strings,
// the name listing, plain BIFF2-4 files; and hostile workbooks, each of
// which fails with a message naming the file or keeps the cells read
// before the damage.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alloclimit.h"
#include "biff_builder.h"
#include "cfb_builder.h"
#include "core/capture.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/formats/cfb.h"
#include "datafiles/formats/openfile.h"
#include "datafiles/formats/xls_read.h"
#include "readers_support.h"
#include "seeds.h"
#include "xls_fixtures.h"

namespace kavrel::datafiles {
namespace {

using namespace testing;
using Bytes = std::vector<std::byte>;

// Builds workbooks in memory record by record, runs the Excel reader on them and compares the
// result with the expected status, headings, cell values, names or message. A request goes in
// through the fields of load.ctx before the call, and the reader leaves what it chose in the same
// context, so each read gets a CapturedLoad of its own. BIFF5 and BIFF8 streams are wrapped by
// xls_file first, usually through read_workbook, while plain BIFF2-4 streams go straight to
// read_book. The name passed along is the one that failure messages begin with, and for plain
// files it also supplies the sheet's name.
ReadResult read_book(CapturedLoad& load, const Bytes& file, const std::string& name = "book.xls") {
  return guarded_read(name, load.ctx, [&] { return read_xls_into_sheet(file, name, load.ctx); });
}

// The version is used twice, once by build for the records and once by xls_file for the container,
// so a test that changes wb.version must give it sheets built for that same version.
ReadResult read_workbook(CapturedLoad& load, const BiffWorkbook& wb, const std::string& name = "book.xls") {
  return read_book(load, xls_file(wb.build(), wb.version), name);
}

// Columns read from the file start at index 1, so the first heading is columns[1]. A read that
// gave no sheet yields an empty string, which lets the tables below expect "" for a request that
// finds nothing.
std::string first_name(const ReadResult& r) {
  return r.sheet && r.sheet->columns.size() > 1 ? r.sheet->columns[1]->column_name.str() : std::string();
}

// ---- Choosing the sheet or range ------------------------------------------------------

TEST(XlsChoice, RequestsByNumberPrefixAndName) {
  struct Case {
    const char* request;
    ReadStatus status;
    const char* first_column;  // the chosen sheet's heading
    const char* used;          // worksheet_used afterwards
  };
  // The last field shows a difference between kinds of request: the blank request and the number 2
  // leave worksheet_used empty, while a match by name records the sheet's full name in capitals.
  // So "sum" matches Summary by its beginning and records SUMMARY.
  const Case cases[] = {
      {"", ReadStatus::sheet_read, "Site", ""},
      {"2", ReadStatus::sheet_read, "Total", ""},
      {"5", ReadStatus::no_data, "", ""},  // matched as a name: no sheet is named 5
      {"sum", ReadStatus::sheet_read, "Total", "SUMMARY"},
      {"data", ReadStatus::sheet_read, "Site", "DATA"},
      {"S:Summary", ReadStatus::sheet_read, "Total", "SUMMARY"},
      {"zzz", ReadStatus::no_data, "", ""},
  };
  // Both container versions run the same table, since their sheet lists are stored in different
  // record layouts but must answer a request alike.
  for (int v : {5, 8})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.request) + " BIFF" + std::to_string(v));
      CapturedLoad load;
      load.ctx.worksheet_name = c.request;
      const ReadResult r = read_workbook(load, trial_book(v));
      EXPECT_EQ(r.status, c.status) << r.message;
      EXPECT_EQ(first_name(r), c.first_column);
      EXPECT_EQ(load.ctx.worksheet_used.str(), c.used);
    }
}

TEST(XlsChoice, AnEqualNameBeatsALongerOne) {
  BiffWorkbook wb;
  // Data2 stands first on purpose: a search that stopped at the first sheet beginning with the
  // request would return "Second".
  wb.sheets = {named_sheet(8, "Data2", "Second"), named_sheet(8, "Data", "First")};
  CapturedLoad load;
  load.ctx.worksheet_name = "Data";
  const ReadResult r = read_workbook(load, wb);
  EXPECT_EQ(first_name(r), "First");
  EXPECT_EQ(load.ctx.worksheet_used.str(), "DATA");
}

TEST(XlsChoice, SheetAndRangePrefixesAndARangeNamedLikeASheet) {
  struct Case {
    const char* request;
    const char* cell_range;
    const char* first_column;
  };
  // The workbook has a sheet Totals and a named range TOTALS, whose first headings differ ("Sheet"
  // and "Part"), so the heading alone tells which of the two was read. A prefix of S: or R:
  // restricts the search to sheets or to ranges.
  const Case cases[] = {
      {"S:Totals", "", "Sheet"},
      {"R:Totals", "", "Part"},
      {"Totals", "", "Part"},       // the range wins when no cell range is given
      {"Totals", "A1:A2", "Sheet"},  // with one, the sheet's equal name stands
      {"R:Data", "", ""},            // no range shares a letter with it
  };
  for (int v : {5, 8})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.request) + " BIFF" + std::to_string(v));
      CapturedLoad load;
      load.ctx.worksheet_name = c.request;
      load.ctx.cell_range = c.cell_range;
      const ReadResult r = read_workbook(load, sheets_and_range(v));
      EXPECT_EQ(first_name(r), c.first_column) << r.message;
    }
}

TEST(XlsChoice, LogbookMatchNumberChoosesAmongEqualRanges) {
  // Two ranges column_row: B1 and B3 over one sheet; the logbook layout
  // starts the data below the range, so the source line tells them apart.
  BiffWorkbook wb;
  BiffRecords d(8);
  d.bof().dimensions(0, 6, 0, 2);
  // Row r holds the label L followed by r, and the number r, so all six rows are filled and the
  // row count of a result depends on nothing but where the data starts.
  for (std::uint16_t r = 0; r < 6; ++r) d.label(r, 0, "L" + std::to_string(r)).number(r, 1, r);
  d.eof();
  wb.sheets = {{"Log", 0, d.bytes()}};
  BiffName a{"column_row", 0, 0, 0, 1, 1, 0, std::nullopt};
  BiffName b{"column_row", 0, 2, 2, 1, 1, 0, std::nullopt};
  wb.names = {a, b};
  // Match 1 takes B1, leaving rows 2 to 6, which is 5 rows; B3 leaves rows 4 to 6, which is 3.
  // Neither 0 nor 7 is the number of one of the two ranges, and both requests end at the last
  // range, B3.
  for (const auto& [match, rows] : std::vector<std::pair<int, std::int64_t>>{{1, 5}, {0, 3}, {7, 3}}) {
    CapturedLoad load;
    load.ctx.zks_logbook_in_format = 1;
    load.ctx.zks_logbook_match_no = match;
    const ReadResult r = read_workbook(load, wb);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(r.sheet->nrows, rows) << "match " << match;
    EXPECT_EQ(load.ctx.worksheet_used.str(), "COLUMN_ROW");
  }
}

TEST(XlsChoice, CellRangeTexts) {
  struct Case {
    const char* text;
    std::int64_t c0, r0, c1, r1;
  };
  // Results count from zero, and 65535 marks an end that the text leaves open. "A:C" gives no
  // rows, so they run from 0 to 65535; "5:10" gives no columns, so those do. Letters count in base
  // 26: AA is 26 + 1 = 27, stored as 26. ZZ would be 701 and is held to 255, the last column of a
  // sheet.
  const Case cases[] = {
      {"B2:D10", 1, 1, 3, 9}, {"B2..D10", 1, 1, 3, 9}, {"B2 D10", 1, 1, 3, 9}, {"b2:d10", 1, 1, 3, 9},
      {"C5", 2, 4, 65535, 65535}, {"A:C", 0, 0, 2, 65535}, {"5:10", 0, 4, 65535, 9}, {"IV1:ZZ9", 255, 0, 255, 8},
      {"AA3:AB4", 26, 2, 27, 3}, {"B2:$D$10", 1, 1, 3, 65535},  // "$" ends the second cell
  };
  for (const Case& c : cases) {
    spread_store s;
    parse_cell_range(c.text, s);
    EXPECT_EQ(s.store_first_column, c.c0) << c.text;
    EXPECT_EQ(s.store_first_row, c.r0) << c.text;
    EXPECT_EQ(s.store_last_column, c.c1) << c.text;
    EXPECT_EQ(s.store_last_row, c.r1) << c.text;
  }
}

// ---- The workbook globals -----------------------------------------------------------

TEST(XlsGlobals, ChartsMacrosAndEmptyNamesAreNotListedButCounted) {
  BiffWorkbook wb;
  BiffRecords chart(8);
  chart.bof(0x0020).eof();
  // Three entries that the listing must leave out come before the real sheet, one for each reason:
  // the chart type, the macro type and an empty name.
  wb.sheets = {{"Chart1", 0x0200, chart.bytes()},
               {"Macro1", 0x0100, chart.bytes()},
               {"", 0, chart.bytes()},
               named_sheet(8, "Real", "Value")};
  // The range covers A1:A2 of ordinal 3, counted over all four entries. Among the listed sheets
  // Real would be number 0, so a reader that renumbered after dropping the others would not find
  // it.
  wb.names = {{"Spot", 3, 0, 1, 0, 0, 0, std::nullopt}};
  CapturedLoad load;
  // With zks_name_dump set the read ends in a listing and no sheet, which is why the same workbook
  // is read again below with a context of its own.
  load.ctx.zks_name_dump = 1;
  ReadResult listing = read_workbook(load, wb);
  ASSERT_EQ(listing.status, ReadStatus::names_listed);
  EXPECT_EQ(listing.names, (std::vector<std::string>{"REAL", "Named Ranges: 1", "SPOT"}));
  // The range names sheet ordinal 3, which is Real's.
  CapturedLoad read;
  read.ctx.worksheet_name = "Spot";
  EXPECT_EQ(first_name(read_workbook(read, wb)), "Value");
}

TEST(XlsGlobals, NamesThatAreNotOneSheetOfThisWorkbookMakeNoRange) {
  // Returns the whole listing, so a rejected name must vanish from the count as well as from the
  // names after it.
  auto listed_ranges = [](const BiffWorkbook& wb) {
    CapturedLoad load;
    load.ctx.zks_name_dump = 1;
    const ReadResult r = read_workbook(load, wb);
    return r.names;
  };
  const std::vector<std::string> none = {"DATA", "Named Ranges: 0"};
  // BIFF8: a 2-D area, a reference index beyond the table, hidden or
  // built-in names, and a reference into another workbook.
  BiffWorkbook wb;
  wb.sheets = {named_sheet(8, "Data", "X")};
  // The last member replaces the formula that the builder would write from the cell numbers. Its
  // first byte is the kind of reference, 0x25 for an area without a sheet and 0x3B for one with a
  // sheet index in the next two bytes. Cut ends right after that index, before any cell numbers.
  wb.names = {{"Flat", 0, 0, 1, 0, 0, 0, Bytes{std::byte{0x25}, {}, {}, {}, {}, {}, {}, {}, {}}},
              {"Far", 0, 0, 1, 0, 0, 0, Bytes{std::byte{0x3B}, std::byte{5}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
              {"Hidden", 0, 0, 1, 0, 0, 0x0001, std::nullopt},
              {"Cut", 0, 0, 1, 0, 0, 0, Bytes{std::byte{0x3B}, {}, {}}}};
  EXPECT_EQ(listed_ranges(wb), none);
  BiffWorkbook other = wb;
  // This name is an ordinary one, with neither a flag nor a formula of its own; what turns it away
  // is the external book added to the globals.
  other.names = {{"Other", 0, 0, 1, 0, 0, 0, std::nullopt}};
  Bytes supbook;  // an external book "x.xls" of one sheet comes first
  append_u16(supbook, 1);
  append_u16(supbook, 5);
  append_u8(supbook, 0);
  append(supbook, "x.xls");
  append_u16(supbook, 1);
  append_u8(supbook, 0);
  append(supbook, "S");
  other.extra_globals = biff_record(0x01AE, supbook);
  EXPECT_EQ(listed_ranges(other), none);
  // BIFF5: an external index that is not negative, and two sheets.
  BiffWorkbook five;
  five.version = 5;
  five.sheets = {named_sheet(5, "Data", "X")};
  // A BIFF5 area reference takes 21 bytes: the kind, a signed 16-bit external index at 1, the
  // first and last sheet at 11 and 13, then the cells. Ext holds index 1, where this workbook's
  // own sheets need a negative one. Multi holds 0xFFFF, that is -1, but runs from sheet 0 to sheet
  // 1.
  Bytes external(21), multi(21);
  external[0] = multi[0] = std::byte{0x3B};
  external[1] = std::byte{1};
  multi[1] = multi[2] = std::byte{0xFF};
  multi[13] = std::byte{1};
  five.names = {{"Ext", 0, 0, 1, 0, 0, 0, external}, {"Multi", 0, 0, 1, 0, 0, 0, multi}};
  EXPECT_EQ(listed_ranges(five), none);
}

TEST(XlsGlobals, ProtectedWorkbooksGiveNoSheetAndNoMessage) {
  // Either record type in the globals, with a value other than zero, must stop the read with
  // no_data and not with failed, so the caller can tell a protected workbook from a damaged one.
  for (const std::uint16_t type : {0x0013, 0x002F}) {
    Bytes value;
    append_u16(value, 0x8A2B);
    BiffWorkbook wb = trial_book(8);
    wb.extra_globals = biff_record(type, value);
    CapturedLoad load;
    // Must exist before the read, because it collects the messages issued while it is alive.
    // load.messages is a second channel, and both have to stay empty.
    CapturedMessages seen;
    const ReadResult r = read_workbook(load, wb);
    EXPECT_EQ(r.status, ReadStatus::no_data);
    EXPECT_EQ(load.messages, "");
    EXPECT_EQ(seen.text(), "");
  }
  // A zero password protects nothing.
  Bytes zero;
  append_u16(zero, 0);
  BiffWorkbook open = trial_book(8);
  open.extra_globals = biff_record(0x0013, zero);
  CapturedLoad load;
  EXPECT_EQ(read_workbook(load, open).status, ReadStatus::sheet_read);
}

TEST(XlsGlobals, SixteenBitSharedStringsKeepTheirLowBytes) {
  CapturedLoad load;
  const ReadResult r = read_workbook(load, one_cell_book(wide_sst({0x41, 0x09, 0xE9})));
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  // The three characters show three outcomes: 0x41 stays A, the tab 0x09 becomes a blank, and
  // 0xE9, which lies beyond ASCII, becomes an underscore.
  EXPECT_EQ(texts(*r.sheet->columns[1]), std::vector<std::string>{"A _"});
}

TEST(XlsGlobals, ASharedStringContinuesInTheNextRecord) {
  const Bytes records = split_sst_records();
  CapturedLoad load;
  const ReadResult r = read_workbook(load, one_cell_book(records));
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  // The two parts must join with nothing between them: the boundary of the records leaves no
  // blank, flag byte or cut in the text.
  EXPECT_EQ(texts(*r.sheet->columns[1]), std::vector<std::string>{"Fertiliser"});
}

TEST(XlsGlobals, TheNameListingIsReturnedAndWritten) {
  PrivateTempDir dir;
  const std::string list = (dir.path() / "names.txt").string();
  CapturedLoad load;
  load.ctx.zks_name_dump = 1;
  // Naming a file adds a copy on disk and does not replace the returned listing, so the test
  // checks both.
  load.ctx.zks_name_file = list;
  const ReadResult r = read_workbook(load, sheets_and_range(8), "/data/book.xls");
  ASSERT_EQ(r.status, ReadStatus::names_listed);
  EXPECT_EQ(r.message, "File: /data/book.xls\nSheets: 2\n");
  EXPECT_EQ(r.names, (std::vector<std::string>{"TOTALS", "DATA", "Named Ranges: 1", "TOTALS"}));
  std::ifstream in(list);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  // The file holds the message followed by the names, one to a line. The range TOTALS appears
  // after the count line, apart from the sheet of the same name.
  EXPECT_EQ(written, "File: /data/book.xls\nSheets: 2\nTOTALS\nDATA\nNamed Ranges: 1\nTOTALS\n");
}

TEST(XlsGlobals, APlainOldFileHasOneSheetNamedAfterIt) {
  struct Case {
    int version;
    const char* sheet;
  };
  // BIFF3 and BIFF4 share one sheet name, while BIFF2 has its own.
  for (const Case& c : {Case{2, "trial (Excel 2)"}, Case{3, "trial (Excel 3/4)"}, Case{4, "trial (Excel 3/4)"}}) {
    BiffRecords d(c.version);
    d.bof().dimensions(0, 3, 0, 2).label(0, 0, "Site").label(0, 1, "Yield");
    d.label(1, 0, "North").number(1, 1, 4.5).label(2, 0, "South");
    // BIFF2 stores whole numbers in an INTEGER record and later versions in the RK form, so the
    // same 7 reaches the sheet by two paths.
    if (c.version == 2) d.integer(2, 1, 7);
    else d.rk(2, 1, rk_integer(7));
    d.eof();
    // The sheet answers to a blank request, its number, the file's name in either case and the
    // beginning of that name.
    for (const char* request : {"", "1", "trial", "TRIAL", "tri"}) {
      SCOPED_TRACE(std::to_string(c.version) + " " + request);
      CapturedLoad load;
      load.ctx.worksheet_name = request;
      const ReadResult r = read_book(load, d.bytes(), "/data/trial.xls");
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
      EXPECT_EQ(column_names(*r.sheet), (std::vector<std::string>{"Site", "Yield"}));
      EXPECT_EQ(values(*r.sheet->columns[2]), (std::vector<double>{4.5, 7}));
      // The source line gives the range of the data without the heading row: three rows were
      // written, and A2:B3 names the last two.
      EXPECT_EQ(std::string(load.ctx.zks_source.view()),
                std::string("Data read from /data/trial.xls [") + c.sheet + "]A2:B3");
    }
  }
}

TEST(XlsGlobals, FaultsOfTheGlobalsFailNamingTheFile) {
  struct Case {
    const char* what;
    Bytes extra;
    int version;
    const char* message;
  };
  // Both counts are zero, so the table itself is well formed and the version of the file is the
  // sole reason for the failure.
  Bytes sst_body;
  append_u32(sst_body, 0);
  append_u32(sst_body, 0);
  Bytes supbook;
  append_u16(supbook, 1);
  append_u16(supbook, 0x0401);
  const Case cases[] = {
      {"SST in BIFF5", biff_record(0x00FC, sst_body), 5,
       "book.xls: Error: Excel Global label storage found in old file format!"},
      {"SUPBOOK in BIFF5", biff_record(0x01AE, supbook), 5, "book.xls: Error reading Excel Global header!"},
      {"record type 0x7FFF", biff_record(0x7FFF, {}), 8, "book.xls: Error: Invalid Excel record code!"},
  };
  for (const Case& c : cases) {
    BiffWorkbook wb = trial_book(c.version);
    wb.extra_globals = c.extra;
    CapturedLoad load;
    const ReadResult r = read_workbook(load, wb);
    EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
  // No worksheet at all.
  BiffWorkbook charts;
  BiffRecords chart(8);
  chart.bof(0x0020).eof();
  charts.sheets = {{"Chart1", 0x0200, chart.bytes()}};
  CapturedLoad load;
  const ReadResult r = read_workbook(load, charts);
  EXPECT_EQ(r.message, "book.xls: Empty Excel spreadsheet - no valid worksheets!");
}

// ---- Hostile workbooks --------------------------------------------------------------

// A record whose body is longer than any version allows.
Bytes long_record() {
  Bytes b(9000, std::byte{0x41});
  Bytes out;
  append_u16(out, 0x0204);
  append_u16(out, 9000);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(XlsHostile, RecordsLongerThan8224BytesInEveryVersion) {
  // In a sheet: the pass ends there and the cells before it are kept.
  for (int v : {2, 3, 4, 5, 8}) {
    SCOPED_TRACE(v);
    BiffRecords d(v);
    d.bof().dimensions(0, 3, 0, 1).label(0, 0, "Yield").number(1, 0, 2.5);
    Bytes sheet = d.bytes();
    const Bytes bad = long_record();
    sheet.insert(sheet.end(), bad.begin(), bad.end());
    // The number 9 stands in row 2, inside the declared three rows. If the pass went on after the
    // long record, the column would hold a second value, so a result of 2.5 alone proves that it
    // stopped.
    BiffRecords tail(v);
    tail.number(2, 0, 9).eof();
    sheet.insert(sheet.end(), tail.bytes().begin(), tail.bytes().end());
    CapturedLoad load;
    ReadResult r;
    // Versions up to 4 are a bare record stream, and later ones need a workbook around the sheet.
    if (v <= 4) {
      r = read_book(load, sheet);
    } else {
      BiffWorkbook wb;
      wb.version = v;
      wb.sheets = {{"S", 0, sheet}};
      r = read_workbook(load, wb);
    }
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(values(*r.sheet->columns[1]), std::vector<double>{2.5});
  }
  // In the globals of BIFF5 and BIFF8: the read fails.
  for (int v : {5, 8}) {
    BiffWorkbook wb = trial_book(v);
    wb.extra_globals = long_record();
    CapturedLoad load;
    EXPECT_EQ(read_workbook(load, wb).message, "book.xls: Error: Invalid Excel record length!");
  }
}

TEST(XlsHostile, FieldsLongerThanTheirRecord) {
  // Stays in force to the end of the test and so covers all three workbooks. The lengths and
  // counts below come from the file, and memory taken on their word alone would go past this 1
  // MiB.
  AllocationCeiling ceiling(1 << 20);
  // BOUNDSHEET and NAME whose name lengths run past the record, and a
  // NAME whose formula length does.
  BiffWorkbook wb;
  wb.sheets = {named_sheet(8, "Data", "X")};
  Bytes stream = wb.build();
  // The BOUNDSHEET's name length (offset 6 of its body) becomes 255.
  for (std::size_t k = 0; k + 4 < stream.size(); ++k)
    if (stream[k] == std::byte{0x85} && stream[k + 1] == std::byte{0}) {
      stream[k + 4 + 6] = std::byte{0xFF};
      break;
    }
  CapturedLoad load;
  const ReadResult r = read_book(load, xls_file(stream, 8));
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(first_name(r), "X");

  BiffWorkbook named = sheets_and_range(8);
  // A NAME body written by hand: flags, a key byte, the two false lengths, then nine zero bytes
  // for the rest of the header and the flag of the string. The record is dropped, and the range
  // after it in the listing must survive.
  Bytes nb;
  append_u16(nb, 0);
  append_u8(nb, 0);
  append_u8(nb, 200);      // name length beyond the record
  append_u16(nb, 0xFFFF);  // formula length beyond the record
  for (int k = 0; k < 9; ++k) append_u8(nb, 0);
  append(nb, "AB");
  named.extra_globals = biff_record(0x0018, nb);
  CapturedLoad again;
  again.ctx.zks_name_dump = 1;
  const ReadResult listing = read_workbook(again, named);
  EXPECT_EQ(listing.names, (std::vector<std::string>{"TOTALS", "DATA", "Named Ranges: 1", "TOTALS"}));

  // SST strings whose character counts run past the whole stream, and a
  // unique count of 2^31 in a stream of under 1 KB: the strings read so
  // far stay usable.
  Bytes sst;
  append_u32(sst, 0);
  append_u32(sst, 0x80000000u);
  append_u16(sst, 1);
  append_u8(sst, 0);
  append(sst, "A");
  append_u16(sst, 60000);
  append_u8(sst, 0);
  append(sst, "BC");
  const BiffWorkbook counted = one_cell_book(biff_record(0x00FC, sst));
  const Bytes small = xls_file(counted.build(), 8);
  CapturedLoad third;
  const ReadResult s = read_book(third, small);
  ASSERT_EQ(s.status, ReadStatus::sheet_read) << s.message;
  EXPECT_EQ(texts(*s.sheet->columns[1]), std::vector<std::string>{"A"});
}

TEST(XlsHostile, AContinueChainEndingInsideAString) {
  Bytes sst;
  append_u32(sst, 2);
  append_u32(sst, 2);
  append_u16(sst, 3);
  append_u8(sst, 0);
  append(sst, "Oak");
  append_u16(sst, 50);
  append_u8(sst, 0);
  append(sst, "Bir");
  Bytes cont;
  // Where a record boundary splits the characters of a string, the continuation begins with a
  // fresh flag byte for their width; this zero means 8-bit characters.
  append_u8(cont, 0);
  append(cont, "ch");  // 45 characters short, and no record continues it
  Bytes records = biff_record(0x00FC, sst);
  const Bytes c = biff_record(0x003C, cont);
  records.insert(records.end(), c.begin(), c.end());
  CapturedLoad load;
  const ReadResult r = read_workbook(load, one_cell_book(records));
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(texts(*r.sheet->columns[1]), std::vector<std::string>{"Oak"});
}

TEST(XlsHostile, AStringContinuedOneCharacterAtATime) {
  // 60,000 characters, each in a CONTINUE record of its own whose flag
  // switches between 8- and 16-bit characters: read in a loop, however
  // long the chain.
  Bytes sst;
  append_u32(sst, 1);
  append_u32(sst, 1);
  append_u16(sst, 60000);
  // The first record ends right after the string's flag, so even the first character has to come
  // from a CONTINUE record.
  append_u8(sst, 0);
  Bytes records = biff_record(0x00FC, sst);
  for (int k = 0; k < 60000; ++k) {
    Bytes c;
    // Even steps write one byte after flag 0 and odd steps two bytes after flag 1; k = 0 gives "a"
    // in 8 bits and k = 1 gives "b" in 16. A width remembered from the previous record would
    // misread the next. Handling the chain by recursion would need up to 60,000 nested calls.
    append_u8(c, static_cast<std::uint8_t>(k % 2));
    if (k % 2) append_u16(c, static_cast<std::uint16_t>('a' + k % 26));
    else append_u8(c, static_cast<std::uint8_t>('a' + k % 26));
    const Bytes r = biff_record(0x003C, c);
    records.insert(records.end(), r.begin(), r.end());
  }
  CapturedLoad load;
  const ReadResult r = read_workbook(load, one_cell_book(records));
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  // The stored text is cut to 90 characters: three alphabets make 78, and a to l add 12.
  EXPECT_EQ(texts(*r.sheet->columns[1]), std::vector<std::string>{"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl"});
}

// A sheet of the heading Yield and 2.5, then `bad`, then 9 (never read).
ReadResult with_bad_record(CapturedLoad& load, int version, const Bytes& bad) {
  BiffWorkbook wb;
  wb.version = version;
  // One shared string is enough for the case whose index must lie beyond the table.
  wb.sst = {"only"};
  BiffRecords d(version);
  d.bof().dimensions(0, 3, 0, 1).label(0, 0, "Yield").number(1, 0, 2.5);
  Bytes sheet = d.bytes();
  sheet.insert(sheet.end(), bad.begin(), bad.end());
  BiffRecords tail(version);
  tail.number(2, 0, 9).eof();
  sheet.insert(sheet.end(), tail.bytes().begin(), tail.bytes().end());
  wb.sheets = {{"S", 0, sheet}};
  return read_workbook(load, wb);
}

TEST(XlsHostile, DamagedCellRecordsEndThePassKeepingTheCells) {
  Bytes labelsst;
  append_u16(labelsst, 2);
  append_u16(labelsst, 0);
  append_u16(labelsst, 0);
  append_u32(labelsst, 7);  // the table holds one string
  Bytes txo(18);
  txo[10] = std::byte{4};  // four characters, and no CONTINUE follows
  struct Case {
    const char* what;
    Bytes bad;
    const char* message;
  };
  // The short bodies miss the smallest valid size by one byte. A NUMBER, for example, needs 2 + 2
  // + 2 bytes for row, column and format and 8 for the value, 14 in all, and gets 13. A MULRK with
  // a single value needs 12 and gets 11.
  const Case cases[] = {
      {"LABELSST beyond the table", biff_record(0x00FD, labelsst), ""},
      {"TXO without CONTINUE", biff_record(0x01B6, txo),
       "Error in XLS file - Missing Excel 97 Text Object continuation record.\n"},
      {"TXO of 17 bytes", biff_record(0x01B6, Bytes(17)), ""},
      {"MULRK of 11 bytes", biff_record(0x00BD, Bytes(11)), ""},
      {"LABEL of 7 bytes", biff_record(0x0204, Bytes(7)), ""},
      {"NUMBER of 13 bytes", biff_record(0x0203, Bytes(13)), ""},
      {"record type 0x8000", biff_record(0x8000, {}), ""},
      {"NOTE before any comment", biff_record(0x001C, Bytes(8)), "Bad Comment Order in Excel 97 file!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedLoad load;
    const ReadResult r = with_bad_record(load, 8, c.bad);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(values(*r.sheet->columns[1]), std::vector<double>{2.5});
    // An empty expected message means that the case checks the kept cells alone; it does not
    // assert that nothing was reported.
    if (*c.message) {
      EXPECT_NE(load.messages.find(c.message), std::string::npos) << load.messages;
    }
  }
}

TEST(XlsHostile, AHugeDeclaredGridHoldingThreeCellsCostsNothing) {
  BiffWorkbook wb;
  wb.sst = {"Yield"};
  BiffRecords d(8);
  // The declared grid has 500,000 x 30 = 15,000,000 cells. At eight bytes each that would be 120
  // MB, far above the ceiling set below, so the memory used has to follow the cells present.
  d.bof().dimensions(0, 500'000, 0, 30).labelsst(0, 0, 0).number(1, 0, 1.5);
  // The last row lies beyond 16 bits: the RK of a BIFF8 cell cannot say
  // it, so the third cell is at the 16-bit limit.
  d.number(65535, 29, 2.5).eof();
  wb.sheets = {{"S", 0, d.bytes()}};
  const Bytes stream = wb.build();
  EXPECT_LT(stream.size(), 2048u);
  const Bytes file = xls_file(stream, 8);
  // Set after the file is built, so that building it does not count and the limit applies to the
  // read.
  AllocationCeiling ceiling(16u << 20);
  CapturedLoad load;
  const ReadResult r = read_book(load, file);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  // The rows between the two numbers are empty and are left out, which brings 65,536 sheet rows
  // down to 2. The outer columns then hold one value and one missing value each, in opposite
  // order.
  EXPECT_EQ(r.sheet->nrows, 2);
  EXPECT_EQ(values(*r.sheet->columns[1]), (std::vector<double>{1.5, zks_missing}));
  EXPECT_EQ(values(*r.sheet->columns.back()), (std::vector<double>{zks_missing, 2.5}));
}

TEST(XlsHostile, AGridBeyondTheLimitFailsNamingTheFile) {
  BiffRecords d(8);
  // 2,000,000 x 256 declares 512,000,000 cells while just one is stored, so the declared size
  // decides the refusal here.
  d.bof().dimensions(0, 2'000'000, 0, 256).number(0, 0, 1).eof();
  BiffWorkbook wb;
  wb.sheets = {{"S", 0, d.bytes()}};
  CapturedLoad load;
  EXPECT_EQ(read_workbook(load, wb).message, "book.xls: Error: Too much data in Excel file for Kavrel to handle!");
}

TEST(XlsHostile, TheLoadDispatchReadsWorkbooks) {
  PrivateTempDir dir;
  const std::string path = (dir.path() / "t.xls").string();
  const Bytes file = xls_file(trial_book(8).build(), 8);
  // The unnamed stream is closed at the end of this statement, so the whole file is on disk before
  // open_file reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  CapturedLoad load;
  const ReadResult r = open_file(path, 5, load.ctx);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(column_names(*r.sheet), (std::vector<std::string>{"Site", "Yield", "Plot", "Note"}));
}

// The seeds of the Excel harness (tests/datafiles/fuzz/xls_drive.h): each
// workbook stream read in these tests, with the byte choosing its form and
// request; each must read.
TEST(XlsSeeds, EverySeedReads) {
  // The low two bits of mode pick the form: 0 for BIFF8 and 1 for BIFF5 in a compound file, 2 for
  // a plain stream. Of the others, 4 requests sheet "2", 8 sets a cell range and 32 asks for the
  // listing. So 4 | 8 is BIFF8 with both a sheet and a range, and 1 | 32 lists a BIFF5 workbook.
  // The loop below does not act on 64 and 128.
  struct Seed {
    const char* name;
    Bytes stream;
    unsigned char mode;
  };
  BiffRecords old(4);
  old.bof().dimensions(0, 2, 0, 2).label(0, 0, "A").label(0, 1, "B").number(1, 0, 1).formula_number(1, 1, 2).eof();
  const std::vector<Seed> seeds = {
      {"trial8.bin", trial_book(8).build(), 0},
      {"trial5.bin", trial_book(5).build(), 1},
      {"second_sheet8.bin", trial_book(8).build(), 4},
      {"range8.bin", sheets_and_range(8).build(), 4 | 8},
      {"listing5.bin", sheets_and_range(5).build(), 1 | 32},
      {"sparse8.bin", sparse_book(8).build(), 64 | 128},
      {"comments8.bin", commented_book(8).build(), 0},
      {"biff4.bin", old.bytes(), 2},
  };
  for (const Seed& s : seeds) {
    // The seed keeps the stream without its container; the wrapping is derived again from the mode
    // on the next line.
    keep_seed("xls", s.name, s.stream, s.mode);
    const Bytes file = (s.mode & 3) < 2 ? xls_file(s.stream, (s.mode & 3) == 0 ? 8 : 5) : s.stream;
    CapturedLoad load;
    if (s.mode & 4) load.ctx.worksheet_name = "2";
    if (s.mode & 8) load.ctx.cell_range = "B2:D10";
    if (s.mode & 32) load.ctx.zks_name_dump = 1;
    const ReadResult r = read_book(load, file);
    // The seed with bit 32 ends as names_listed, so both outcomes count as read.
    EXPECT_TRUE(r.status == ReadStatus::sheet_read || r.status == ReadStatus::names_listed) << s.name << r.message;
  }
}

}  // namespace
}  // namespace kavrel::datafiles
