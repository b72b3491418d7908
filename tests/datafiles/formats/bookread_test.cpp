// The book reader: books composed record by record from the format (in
// both byte orders), the ordinal packings and restriction bits, page
// selection and the page listing, the book's reports, and damaged books
// that must fail with the book's report or a message naming the file.
#include "datafiles/formats/bookread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <string>
#include <vector>

#include "alloclimit.h"
#include "bookbuild.h"
#include "core/capture.h"
#include "datafiles/core/bytes.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/formats/book_format.h"

namespace kavrel::datafiles {
namespace {

using testing::Book;
using testing::CapturedLoad;
// Feeds composed books to the reader and checks the sheet, the status and the exact text of the
// reports. The helpers book_of and one_page lay out sound surroundings, so that a test writes only
// the records it is about, and read passes the bytes to the reader under a fixed file name that
// the expected messages repeat. CapturedLoad supplies each load's context, where a test sets its
// switches, and collects the messages. The damage tests start from good_book and cut it short, or
// place hostile counts in a small book, under an allocation ceiling.
constexpr double M = zks_missing;
constexpr std::string_view kName = "t.dmw";

ReadResult read(const Book& b, LoadContext& ctx) {
  return guarded_read(kName, ctx, [&] { return zks_read_book(b.span(), kName, ctx); });
}

// A book of one section whose pages are vector sheets of one variate; the
// variate of page p holds the single value p + 1.
Book book_of(const std::vector<std::string>& pages, bool other = false) {
  // Offsets are written as zeros first and patched when known. For three pages the file header
  // ends at 12, the section record at 26 and the page table at 44, so the first entry becomes 44.
  Book b{other, {}};
  b.file_header();
  b.rec(book::kSectionHeader, 8).i32(static_cast<std::int32_t>(pages.size()));
  const std::int32_t end_at = b.tell();
  b.i32(0);
  b.rec(book::kPageTable, 4 * static_cast<std::int32_t>(pages.size()));
  const std::int32_t table_at = b.tell();
  for (std::size_t p = 0; p < pages.size(); ++p) b.i32(0);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    // Must come before the page header is written, since the entry points at the start of that
    // record.
    b.patch(table_at + 4 * static_cast<std::int32_t>(p), b.tell());
    b.page_header(kVectorSheet, 1, 1, pages[p]);
    b.column(kVariateColumn, 1, "x").values({static_cast<double>(p + 1)}).rec(book::kColumnEnd, 0);
    b.rec(book::kPageEnd, 0);
  }
  b.rec(book::kSectionEnd, 0);
  // The section's end offset points just behind its end record.
  b.patch(end_at, b.tell());
  return b;
}

// A book of one page with no page table: the header, then `body` records
// (the page header and what follows it), then the page and section ends.
Book one_page(bool other, const std::function<void(Book&)>& body) {
  // The section's end offset stays 0 and there is no page table. The body starts at 12 + 14 = 26,
  // and its first record has number 2 in the reports, after the section header.
  Book b{other, {}};
  b.file_header();
  b.rec(book::kSectionHeader, 8).i32(1).i32(0);
  body(b);
  b.rec(book::kPageEnd, 0).rec(book::kSectionEnd, 0);
  return b;
}

TEST(BookFormat, LengthsOfTheOrdinalRecordAndTheRestrictionBits) {
  // Nine bytes come before the ordinals: count, levels and one byte for the representation. Five
  // ordinals of 4 bits need 3 bytes, which makes 12; an empty list still takes one byte, which
  // makes 10.
  EXPECT_EQ(book::ordinal_record_length(5, 3), 12);
  EXPECT_EQ(book::ordinal_record_length(0, 3), 10);
  // Ordinals run up to levels + 1, and that decides the width. With 14 levels 15 still fits 4
  // bits; with 15 levels 16 needs a byte, so five ordinals give 9 + 5 = 14. In the same way 255
  // levels need two bytes each and 65535 need four.
  EXPECT_EQ(book::ordinal_record_length(5, 15), 14);
  EXPECT_EQ(book::ordinal_record_length(5, 255), 19);
  EXPECT_EQ(book::ordinal_record_length(5, 65535), 29);
  EXPECT_EQ(book::restriction_bytes(10), 2);
  EXPECT_EQ(book::restriction_bytes(0), 1);
  // Eight rows share a byte, the lowest bit first: row 9 is bit 1 of byte 1, which has the value
  // 2.
  EXPECT_EQ(book::restriction_byte(9), 1);
  EXPECT_EQ(book::restriction_bit(9), 2u);
}

TEST(BookRead, OrdinalsOfEveryPackingInBothByteOrders) {
  struct Case {
    std::int32_t levels;
    std::vector<std::uint8_t> packed;  // the ordinals 1, k, k + 1, 0, 2 as stored, this machine's order
  };
  auto le16 = [](std::uint16_t v) { return std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8)}; };
  // Packed in 4 bits, the lower half of a byte comes first: 0xE1 holds 1 and 14, 0x0F holds 15 and
  // 0, and 0x02 holds the last ordinal 2.
  std::vector<Case> cases = {
      {14, {0xE1, 0x0F, 0x02}},
      {15, {1, 15, 16, 0, 2}},
  };
  // Each count is the smallest that needs the next width, so k + 1 would no longer fit the
  // narrower one.
  for (std::int32_t k : {255, 65535}) {
    std::vector<std::uint8_t> p;
    for (std::int64_t o : {std::int64_t{1}, std::int64_t{k}, std::int64_t{k} + 1, std::int64_t{0}, std::int64_t{2}}) {
      if (k < 65535) {
        for (auto byte : le16(static_cast<std::uint16_t>(o))) p.push_back(byte);
      } else {
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(o >> (8 * i)));
      }
    }
    cases.push_back({k, p});
  }
  for (const Case& c : cases) {
    for (const bool other : {false, true}) {
      const Book b = one_page(other, [&](Book& w) {
        w.page_header(kVectorSheet, 1, 5, "P");
        w.column(kFactorColumn, 5, "F");
        w.rec(book::kFactorOrdinals, static_cast<std::int32_t>(book::ordinal_record_length(5, c.levels)));
        w.i32(5).i32(c.levels).u8(0);
        // Bytes per ordinal; 3 / 5 gives 0 for the 4-bit packing, and the loop below then steps
        // over the whole array at once instead of standing still.
        const std::size_t width = c.packed.size() / 5;
        for (std::size_t at = 0; at < c.packed.size(); at += (width ? width : c.packed.size())) {
          // Multi-byte ordinals are fields: written in the book's order.
          if (width == 2) {
            // Put together from the low-first bytes of the case, so that the book can write the
            // value in its own order.
            w.u16(static_cast<std::uint16_t>(c.packed[at] | (c.packed[at + 1] << 8)));
          } else if (width == 4) {
            w.i32(static_cast<std::int32_t>(c.packed[at] | (c.packed[at + 1] << 8) | (c.packed[at + 2] << 16) |
                                            (std::uint32_t(c.packed[at + 3]) << 24)));
          } else {
            // Single bytes and half bytes have no byte order, so the whole array goes out in one
            // piece and the loop ends.
            w.raw(std::string(c.packed.begin(), c.packed.end()));
            break;
          }
        }
        w.rec(book::kColumnEnd, 0);
      });
      CapturedLoad load;
      const ReadResult r = read(b, load.ctx);
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << c.levels << " " << other << " " << r.message;
      const double k = c.levels;
      // Ordinal 0 reads as a missing value, while k + 1, one above the number of levels, comes
      // through as a number. The page's first column is columns[1].
      EXPECT_EQ(r.sheet->columns[1]->cells, (std::vector<double>{1, k, k + 1, M, 2})) << c.levels << " " << other;
      EXPECT_EQ(r.sheet->columns[1]->nlevels, c.levels);
    }
  }
}

TEST(BookRead, ARecordOfThreeLevelsAndFiveValuesHasLengthTwelve) {
  const Book b = one_page(false, [](Book& w) {
    w.page_header(kVectorSheet, 1, 5, "P");
    w.column(kFactorColumn, 5, "F");
    // 0x21 holds 1 and 2, 0x30 holds 0 and 3, and 0x03 holds the fifth ordinal 3 with an unused
    // upper half. The 2 before them is the representation checked below.
    w.rec(book::kFactorOrdinals, 12).i32(5).i32(3).u8(2).u8(0x21).u8(0x30).u8(0x03);
    // The length is 5 for the count and the longest byte, 3 length bytes and 3 characters.
    w.rec(book::kFactorLabels, 5 + 3 + 3).i32(3).u8(1).stext("a").stext("b").stext("c");
    w.rec(book::kColumnEnd, 0);
  });
  CapturedLoad load;
  const ReadResult r = read(b, load.ctx);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  const column& f = *r.sheet->columns[1];
  EXPECT_EQ(f.cells, (std::vector<double>{1, 2, M, 3, 3}));
  EXPECT_EQ(f.factor_representation, 2);
  ASSERT_EQ(f.labels.size(), 3u);
  EXPECT_EQ(f.labels[2], "c");
}

TEST(BookRead, RestrictionUnknownRecordsAndTheBooksReports) {
  // Rows 1 and 9 of 10 excluded: bits 0x02 0x02; an unknown record skipped.
  for (const bool other : {false, true}) {
    const Book b = one_page(other, [](Book& w) {
      w.page_header(kVectorSheet, 1, 10, "P");
      w.column(kVariateColumn, 10, "x").values(std::vector<double>(10, 1.0)).rec(book::kColumnEnd, 0);
      // The restriction behind this record is found only if the reader steps over exactly its 5
      // bytes.
      w.rec(200, 5).raw("abcde");
      w.rec(book::kRestriction, 5 + 1 + 2).stext("r").i32(10).u8(0x02).u8(0x02);
    });
    CapturedLoad load;
    const ReadResult r = read(b, load.ctx);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(r.sheet->nrestricted, 2);
    EXPECT_EQ(r.sheet->rows[1].row_restricted, 1);
    EXPECT_EQ(r.sheet->rows[9].row_restricted, 1);
    // Row 8 is bit 0 of the second byte, next to the bit of row 9, and so shows a shifted bit
    // order.
    EXPECT_EQ(r.sheet->rows[8].row_restricted, 0);
  }
  struct Case {
    const char* what;
    std::function<void(Book&)> body;
    bool sheet;
    std::string report;
  };
  // The offsets in the reports are hexadecimal and give the start of a record. The page header is
  // at 26, or 1A; with the name "P" it takes 6 + 23 bytes, so the third record is at 55, or 37. A
  // column header with a one-letter name takes 20 more, which puts the fourth at 75, or 4B.
  // Changing a name or a record in front moves these numbers.
  const std::vector<Case> cases = {
      {"a 95-character text",
       [](Book& w) {
         w.page_header(kVectorSheet, 1, 2, "P");
         // The text is cut to 90 characters, and the fault is reported although the sheet is still
         // returned.
         w.column(kTextColumn, 2, "T").texts({std::string(95, 'y'), "ok"}, 95).rec(book::kColumnEnd, 0);
       },
       true, "Text limits were exceeded in t.dmw:\nFault: Text column truncated"},
      {"a page of no rows", [](Book& w) { w.page_header(kVectorSheet, 0, 0, "P"); }, false,
       "End of File found too soon in t.dmw\nDromax Book file is incomplete\n"
       "Last read record at Offset 1A, Record Number 2, Type 16, Length 23"},
      {"a restriction of another length",
       [](Book& w) {
         w.page_header(kVectorSheet, 0, 3, "P");
         // The restriction covers 4 rows on a page of 3.
         w.rec(book::kRestriction, 6).stext("").i32(4).u8(0);
       },
       false,
       "Corrupt record found in Dromax Book:\nt.dmw at Offset 37\nat Record Number 3, Type 34, Length 6\n"
       "Fault: Restriction does not match sheet length"},
      {"a factor cell of another count",
       [](Book& w) {
         w.page_header(kVectorSheet, 1, 2, "P");
         // The record holds 3 ordinals for a column of 2 rows.
         w.column(kFactorColumn, 2, "F").rec(book::kFactorOrdinals, 10).i32(3).i32(2).u8(0).u8(0x21);
       },
       false,
       "Corrupt record found in Dromax Book:\nt.dmw at Offset 4B\nat Record Number 4, Type 96, Length 10\n"
       "Fault: Factor levels do not match specified number of ordinals"},
      {"a variate in a scalar sheet",
       [](Book& w) {
         w.page_header(kScalarSheet, 1, 1, "P");
         // No values follow, because the column header alone must already be refused.
         w.column(kVariateColumn, 1, "x");
       },
       false,
       "Corrupt record found in Dromax Book:\nt.dmw at Offset 37\nat Record Number 3, Type 64, Length 14\n"
       "Fault: Non-Scalar column found in Scalar sheet"},
  };
  for (const Case& c : cases) {
    const Book b = one_page(false, c.body);
    CapturedLoad load;
    const ReadResult r = read(b, load.ctx);
    EXPECT_EQ(r.status == ReadStatus::sheet_read, c.sheet) << c.what;
    // Compared as a whole, so any change of wording, line break or number in a report shows up
    // here.
    EXPECT_EQ(load.messages, c.report) << c.what;
    if (c.sheet) {
      EXPECT_EQ(r.sheet->columns[1]->texts[0].str(), std::string(90, 'y'));
      EXPECT_EQ(r.sheet->columns[1]->texts[1], "ok");
    } else {
      EXPECT_TRUE(r.reported) << c.what;
    }
  }
  // Record 1 of length 9: a corrupt record without a fault line.
  {
    Book b;
    // The record is complete, but a section header has 8 bytes; the length alone makes it corrupt.
    b.file_header().rec(book::kSectionHeader, 9).i32(1).i32(0).u8(0);
    CapturedLoad load;
    EXPECT_EQ(read(b, load.ctx).status, ReadStatus::failed);
    EXPECT_EQ(load.messages, "Corrupt record found in Dromax Book:\nt.dmw at Offset C\nat Record Number 1, Type 1, Length 9");
  }
  // Not a book at all.
  {
    Book b;
    // No record has been read when the signature fails, so the report's numbers are all 0. The two
    // messages stand together without a line break.
    b.raw("DMW\x02 not a book");
    CapturedLoad load;
    EXPECT_EQ(read(b, load.ctx).status, ReadStatus::failed);
    EXPECT_EQ(load.messages, "File is not a valid Dromax Book.End of File found too soon in t.dmw\nDromax Book file is "
                             "incomplete\nLast read record at Offset 0, Record Number 0, Type 0, Length 0");
  }
  // Sections that end without a page give no sheet: a failure naming the file.
  {
    Book b;
    // The section is well formed and closed, so there is nothing to report as corrupt, and only
    // the returned message tells of the failure.
    b.file_header().rec(book::kSectionHeader, 8).i32(0).i32(0).rec(book::kSectionEnd, 0);
    CapturedLoad load;
    const ReadResult r = read(b, load.ctx);
    EXPECT_EQ(r.status, ReadStatus::failed);
    EXPECT_EQ(r.message, "t.dmw: the book's sections hold no page");
  }
}

TEST(BookRead, CellNotesMakeCellsMissingOnlyWithTheSwitch) {
  for (const bool tmissing : {false, true}) {
    const Book b = one_page(false, [](Book& w) {
      w.page_header(kVectorSheet, 2, 2, "P");
      w.column(kVariateColumn, 2, "x").values({1, 2}).rec(book::kColumnEnd, 0);
      w.column(kTextColumn, 2, "t").texts({"a", "b"}, 1).rec(book::kColumnEnd, 0);
      w.rec(book::kNotesBegin, 0);
      const std::string note = "*Missing";
      for (const std::int32_t col : {1, 2}) {
        // Three integers take 12 bytes, the zero block 32, two more integers 8 and the note's 8
        // characters the rest, 60 in all.
        w.rec(book::kCellNote, 12 + 32 + 8 + static_cast<std::int32_t>(note.size()));
        w.i32(0).i32(0).i32(col).raw(std::string(32, '\0')).i32(1).i32(static_cast<std::int32_t>(note.size())).raw(note);
      }
      w.rec(book::kNotesEnd, 0);
    });
    CapturedLoad load;
    // The same book is read with the switch off and on, so a difference in the cells can come only
    // from the switch.
    load.ctx.zks_dms_read_tmissing = tmissing ? 1 : 0;
    const ReadResult r = read(b, load.ctx);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    // The noted cell becomes the missing value in a variate and an empty text in a text column.
    EXPECT_EQ(r.sheet->columns[1]->cells[0], tmissing ? M : 1);
    EXPECT_EQ(r.sheet->columns[2]->texts[0], tmissing ? "" : "a");
    // The second row has no note and keeps its text with either setting.
    EXPECT_EQ(r.sheet->columns[2]->texts[1], "b");
  }
}

TEST(BookRead, PageSelection) {
  struct Case {
    std::vector<std::string> pages;
    std::string request;
    double value;       // of the page read; 0 when the selection fails
    std::string used;   // the page name chosen by a name
  };
  // The cases fix the order of the rules. An empty request takes the first page. A name match
  // ignores case and may be a prefix, but an exact name wins: "sheet" takes SHEET although SHEETS
  // comes earlier. Among equal prefixes the first page is taken, and "b" does not find AB, since
  // it is not at its start. A number counts pages from 1, unless a page bears that very name, as
  // "12" does on the third page.
  const std::vector<Case> cases = {
      {{"SHEET1", "SHEET2", "SHEET3"}, "", 1, ""},
      {{"SHEET1", "SHEET2", "SHEET3"}, "2", 2, ""},
      {{"SHEET1", "SHEET2", "SHEET3"}, "5", 0, ""},
      {{"SHEET1", "SHEET2"}, "sheet", 1, "SHEET1"},
      {{"Sheet1"}, "Sheet1", 1, "Sheet1"},
      {{"SHEETS", "SHEET", "SHE"}, "sheet", 2, "SHEET"},
      {{"AB", "AC"}, "a", 1, "AB"},
      {{"AB", "AC"}, "b", 0, ""},
      {{"P1", "P2", "12"}, "12", 3, "12"},
  };
  for (const Case& c : cases) {
    for (const bool other : {false, true}) {
      CapturedLoad load;
      load.ctx.worksheet_name = c.request;
      const ReadResult r = read(book_of(c.pages, other), load.ctx);
      const std::string what = "request '" + c.request + "' on " + c.pages.front() + "...";
      // The value 0 can stand for failure because book_of numbers its cells from 1.
      if (c.value == 0) {
        EXPECT_EQ(r.status, ReadStatus::failed) << what;
        // A page that is not found is reported like a file that ended too soon, with zeros for the
        // last record.
        EXPECT_EQ(load.messages, "End of File found too soon in t.dmw\nDromax Book file is incomplete\n"
                                 "Last read record at Offset 0, Record Number 0, Type 0, Length 0")
            << what;
        continue;
      }
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << what << ": " << r.message;
      EXPECT_EQ(r.sheet->columns[1]->cells[0], c.value) << what;
      // The request stays as the caller wrote it. The page found goes into worksheet_used, which
      // is empty when a number or the default chose it.
      EXPECT_EQ(load.ctx.worksheet_name, c.request) << what;
      EXPECT_EQ(load.ctx.worksheet_used, c.used) << what;
    }
  }
}

TEST(BookRead, TheListingOfPageNamesIsReturned) {
  PrivateTempDir dir;
  const std::string list = (dir.path() / "names.txt").string();
  CapturedLoad load;
  // With this switch the load returns the names in place of a sheet and also writes them to the
  // file named in the next line.
  load.ctx.zks_name_dump = 1;
  load.ctx.zks_name_file = list;
  const ReadResult r = read(book_of({"North", "South"}), load.ctx);
  ASSERT_EQ(r.status, ReadStatus::names_listed) << r.message;
  EXPECT_EQ(r.names, (std::vector<std::string>{"North", "South"}));
  // The message holds just the heading; the list file repeats it and adds one name a line.
  EXPECT_EQ(r.message, "File: t.dmw\nSheets: 2\n");
  std::ifstream in(list);
  const std::string written{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(written, "File: t.dmw\nSheets: 2\nNorth\nSouth\n");
  // The lister alone, and on what is not a book.
  EXPECT_EQ(zks_dmw_get_pagenames(book_of({"A", "BB", "CCC"}, true).span()),
            (std::vector<std::string>{"A", "BB", "CCC"}));
  Book junk;
  junk.raw("not a book at all");
  // The result is empty as an optional, which differs from a book with an empty list of pages.
  EXPECT_FALSE(zks_dmw_get_pagenames(junk.span()));
}

TEST(BookRead, ShortAndLongTexts) {
  Book b;
  b.stext("abcdef").i32(4).raw("wxyz").i32(-2).stext("");
  book_cursor in(b.span());
  std::string t;
  // Returns the stored length, 6, though only 3 characters are kept. All six are consumed, or the
  // next read would take "def" for a length.
  EXPECT_EQ(bread_stext(&t, in, 3), 6);
  EXPECT_EQ(t, "abc");
  EXPECT_EQ(bread_ltext(&t, in, 10), 4);
  EXPECT_EQ(t, "wxyz");
  // A negative length is handed back as it is, so the caller can tell it from an empty text, and
  // nothing is consumed behind it.
  EXPECT_EQ(bread_ltext(&t, in, 10), -2);
  // Without a target the text is only stepped over; its length here is 0.
  EXPECT_EQ(bread_stext(nullptr, in, 5), 0);
  EXPECT_EQ(bread_stext(&t, in, 5), -1);  // nothing left
}

// A book of two pages, the first holding one column of each kind and the
// page's own records, the reference of the damaged books; with the offsets
// just after each page's end record.
struct GoodBook {
  Book book;
  std::size_t a_end = 0, b_end = 0;
};
GoodBook good_book() {
  GoodBook g;
  Book& out = g.book;
  // The page table takes 8 bytes, one offset for each of the two pages, filled in as each page
  // begins.
  out.file_header().rec(book::kSectionHeader, 8).i32(2).i32(0).rec(book::kPageTable, 8);
  const std::int32_t table = out.tell();
  out.i32(0).i32(0);
  out.patch(table, out.tell());
  out.page_header(kVectorSheet, 3, 2, "A");
  // The text's 4 bytes include its closing zero, so the string is made with an explicit length; a
  // plain literal would stop before it.
  out.rec(book::kDescription, 8 + 4).i32(1).i32(4).raw(std::string("abc\0", 4));
  // The length is 2 for the kind and the name's length byte, 1 for the name, 4 for the count and 2
  // for each one-letter member.
  out.rec(book::kPointer, 2 + 1 + 4 + 2 + 2).u8(0).stext("p").i32(2).stext("x").stext("y");
  // Two ordinals share the byte 0x21, 1 in the lower half and 2 in the upper, so the length is 9 +
  // 1.
  out.column(kFactorColumn, 2, "F").rec(book::kFactorOrdinals, 10).i32(2).i32(2).u8(1).u8(0x21);
  out.rec(book::kFactorLevelValues, 5 + 16).i32(2).u8(1).f64(1.5).f64(2.5).rec(book::kColumnEnd, 0);
  out.column(kTextColumn, 2, "T").texts({"a", "bc"}, 2).rec(book::kColumnEnd, 0);
  out.column(kVariateColumn, 2, "x").values({1, 2}).rec(book::kColumnEnd, 0);
  // Bit 0 excludes the first row, which gives the single restricted row that the damage test
  // expects.
  out.rec(book::kRestriction, 6).stext("").i32(2).u8(1);
  out.rec(book::kPageEnd, 0);
  // From this length on a prefix holds all of page A, so a request for the first page succeeds.
  g.a_end = out.bytes.size();
  out.patch(table + 4, out.tell());
  out.page_header(kVectorSheet, 1, 1, "B");
  out.column(kVariateColumn, 1, "x").values({7}).rec(book::kColumnEnd, 0);
  out.rec(book::kPageEnd, 0);
  g.b_end = out.bytes.size();
  out.rec(book::kSectionEnd, 0);
  return g;
}

TEST(BookRead, DamagedBooksFailWithTheBooksReportOrTheFilesName) {
  CapturedLoad load;
  // Lives to the end of the test, so each read below runs under it, the sound book included.
  testing::AllocationCeiling ceiling(1 << 20);
  const GoodBook g = good_book();
  const Book& good = g.book;
  {
    // The undamaged book must be read first; otherwise the failures below would prove nothing
    // about the damage.
    const ReadResult r = read(good, load.ctx);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << load.messages;
    EXPECT_EQ(r.sheet->columns[1]->level_values, (std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(r.sheet->pointers.size(), 1u);
    EXPECT_EQ(r.sheet->nrestricted, 1);
    EXPECT_EQ(r.sheet->description_lines, 1);
  }
  // Cut at every byte: each prefix fails cleanly.  Asking for page "B"
  // also runs the page lister over every prefix.
  for (const char* request : {"", "B"}) {
    // The cuts stop one byte short of the end of the wanted page, since a longer prefix is enough
    // to read it. Page A is the first, so it is read from a shorter prefix than B.
    const std::size_t page_end = *request ? g.b_end : g.a_end;
    for (std::size_t n = 0; n < page_end; ++n) {
      Book cut;
      cut.bytes = good.bytes.substr(0, n);
      CapturedLoad l;
      l.ctx.worksheet_name = request;
      const ReadResult r = read(cut, l.ctx);
      ASSERT_EQ(r.status, ReadStatus::failed) << request << " " << n;
      // rfind from position 0 finds the text only at the very start, so this asks for a message
      // that begins with the file's name.
      EXPECT_EQ(r.message.rfind("t.dmw: ", 0), 0u) << r.message;
    }
  }
  // Hostile counts, lengths and offsets.
  struct Case {
    const char* what;
    std::function<void(Book&)> body;
    std::string fault;  // the report's last line
  };
  // Each case breaks one count, length or offset and names the line that must appear in the
  // report. Several claim sizes far above the ceiling, so a reader that allocated first would end
  // in bad_alloc and lack the expected line.
  const std::vector<Case> cases = {
      {"a negative row count", [](Book& w) { w.page_header(kVectorSheet, 0, -5, "P"); },
       "Fault: Negative row count in page header"},
      {"2^31 - 1 rows", [](Book& w) { w.page_header(kVectorSheet, 0, 0x7fffffff, "P"); },
       "Fault: Row count in page header exceeds what the file can hold"},
      {"a negative line count with text",
       [](Book& w) {
         w.page_header(kVectorSheet, 0, 1, "P");
         w.rec(book::kDescription, 8).i32(1).i32(-100);
       },
       "Fault: Negative description length"},
      {"a negative line count",
       [](Book& w) {
         w.page_header(kVectorSheet, 0, 1, "P");
         w.rec(book::kDescription, 4).i32(-1);
       },
       "Fault: Negative line count in description"},
      {"a description longer than the file",
       [](Book& w) {
         w.page_header(kVectorSheet, 0, 1, "P");
         // The two lengths agree with each other, the record being the text plus its 8 bytes of
         // counts, so only a comparison with the file's size can refuse them.
         w.rec(book::kDescription, 0x7ffffff0).i32(1).i32(0x7ffffff0 - 8);
       },
       "Dromax Book file is incomplete"},
      {"a negative member count",
       [](Book& w) {
         w.page_header(kVectorSheet, 0, 1, "P");
         w.rec(book::kPointer, 7).u8(0).stext("").i32(-3);
       },
       "Fault: Negative member count in pointer"},
      {"a member count past the record",
       [](Book& w) {
         w.page_header(kVectorSheet, 0, 1, "P");
         w.rec(book::kPointer, 7).u8(0).stext("").i32(1 << 30);
       },
       "at Record Number 3, Type 26, Length 7"},
      {"a record length past the end", [](Book& w) { w.rec(300, 1 << 30); }, "Dromax Book file is incomplete"},
      {"a negative record length", [](Book& w) { w.rec(300, -1); }, "at Record Number 2, Type 300, Length -1"},
      {"2^27 level values",
       [](Book& w) {
         w.page_header(kVectorSheet, 1, 1, "P");
         // With 2^27 levels an ordinal takes 4 bytes, so the record has 9 + 4 = 13 and is sound.
         // The claim under test comes in the next record.
         w.column(kFactorColumn, 1, "F").rec(book::kFactorOrdinals, 13).i32(1).i32(1 << 27).u8(0).i32(1);
         // 5 + 2^30 still fits a 32-bit length and agrees with the count, so the record
         // contradicts only the size of the file.
         w.rec(book::kFactorLevelValues, 5 + 8 * (1 << 27)).i32(1 << 27).u8(1);
       },
       "Dromax Book file is incomplete"},
      {"a page table pointing at itself",
       [](Book& w) { w.rec(book::kPageTable, 4).i32(w.tell() - 6); },
       "Fault: Page offset outside the file or not after the page table"},
      {"a page table pointing outside the file", [](Book& w) { w.rec(book::kPageTable, 4).i32(1 << 30); },
       "Fault: Page offset outside the file or not after the page table"},
  };
  for (const Case& c : cases) {
    const Book b = one_page(false, c.body);
    CapturedLoad l;
    const ReadResult r = read(b, l.ctx);
    EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
    // Searched for rather than compared whole, because the offsets differ from case to case.
    EXPECT_NE(l.messages.find(c.fault), std::string::npos) << c.what << ":\n" << l.messages;
    EXPECT_EQ(r.message.rfind("t.dmw: ", 0), 0u) << c.what << ": " << r.message;
  }
  // The lister refuses a negative page count and an offset outside the file.
  Book negative;
  // The one entry, 20, lies inside the file, but the page count is negative.
  negative.file_header().rec(book::kSectionHeader, 8).i32(-1).i32(0).rec(book::kPageTable, 4).i32(20);
  EXPECT_FALSE(zks_dmw_get_pagenames(negative.span()));
  Book outside;
  // Here the count is right and the offset lies far behind the end.
  outside.file_header().rec(book::kSectionHeader, 8).i32(1).i32(0).rec(book::kPageTable, 4).i32(1 << 30);
  EXPECT_FALSE(zks_dmw_get_pagenames(outside.span()));
}

// The seeds of the fuzzing harness are sound books: each reads, or lists
// its pages, as its switch byte asks.
TEST(BookRead, TheSeedsOfTheHarnessAreBooks) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(DATAFILES_FIXTURES) / "dmw")) {
    const std::vector<std::byte> bytes = read_whole_file(entry.path(), 1 << 20);
    // The first byte of a seed holds the switches and the book starts behind it, as the subspan
    // shows.
    const auto switches = static_cast<unsigned>(bytes.at(0));
    const auto file = std::span<const std::byte>(bytes).subspan(1);
    CapturedLoad load;
    load.ctx.zks_dms_read_tmissing = 1;
    // The two bits under mask 6 choose the request: 0 the first page, 2 the page numbered 2, 4 a
    // page by the prefix "sheet" and 6 the listing. They must be read here as the harness reads
    // them.
    load.ctx.zks_name_dump = (switches & 6) == 6 ? 1 : 0;
    if ((switches & 6) == 2) load.ctx.worksheet_name = "2";
    if ((switches & 6) == 4) load.ctx.worksheet_name = "sheet";
    const ReadResult r = guarded_read(kName, load.ctx, [&] { return zks_read_book(file, kName, load.ctx); });
    EXPECT_EQ(r.status, (switches & 6) == 6 ? ReadStatus::names_listed : ReadStatus::sheet_read)
        << entry.path() << ": " << load.messages << r.message;
    // The lister is run on each seed whatever its switches, so a new seed must have these two page
    // names as well.
    EXPECT_EQ(zks_dmw_get_pagenames(file), (std::vector<std::string>{"SHEET1", "SHEET2"})) << entry.path();
    ++seeds;
  }
  // An empty directory would pass the loop without checking anything.
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace kavrel::datafiles
