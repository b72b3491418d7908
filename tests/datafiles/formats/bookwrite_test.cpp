// The book writer: its bytes where the format fixes them (ordinal packing,
// restriction bits, record order and offsets), the settings it stores back
// into the sheet, sheets read back through the book reader (also after the
// written book is turned into the other byte order), and a failed write
// that leaves nothing under the target's name.
#include "datafiles/formats/bookwrite.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bookbuild.h"
#include "core/sheetbuild.h"
#include "datafiles/core/files.h"
#include "datafiles/formats/book_format.h"
#include "datafiles/formats/bookread.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
using testing::CapturedLoad;
// Saves sheets built in memory with zks_save_book and judges the result in two ways: by cutting
// the file into records and comparing bytes, and by reading it back and comparing fields. The
// fixture holds one directory and one target path, so a second save within a test replaces the
// first, and written() has to follow the save it is meant to show. records() does the cutting and
// int_at() fetches the offsets that tie records together. The round trip passes both sheets to
// expect_same(), after the writer has stored its settings back into the source sheet.
constexpr double M = zks_missing;
namespace fs = std::filesystem;

class BookWrite : public ::testing::Test {
 protected:
  PrivateTempDir dir;
  // Initialised from dir, so dir has to stay declared first: members are built in declaration
  // order.
  std::string path = (dir.path() / "b.dmw").string();

  std::string written() const {
    // Binary mode keeps line-end translation out of the byte comparisons. A file that cannot be
    // opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// The records of a book: type, offset and body.
struct Rec {
  std::int16_t type;
  // Counted from the start of the file, the same origin as the offsets stored in the book, so the
  // two compare directly.
  std::size_t at;
  std::string body;
};
// Starts after the file header and takes a 2-byte type, a 4-byte length and a body until fewer
// than 6 bytes remain. The numbers are read in the machine's own byte order, so this suits a book
// just written here, not one passed through other_byte_order().
std::vector<Rec> records(const std::string& b) {
  std::vector<Rec> out;
  std::size_t at = book::kFileHeaderSize;
  while (at + 6 <= b.size()) {
    std::int16_t type;
    std::int32_t length;
    // Copied rather than read through a cast pointer, because a record may begin at an odd offset.
    std::memcpy(&type, b.data() + at, 2);
    std::memcpy(&length, b.data() + at + 2, 4);
    // The one record whose length counts a byte it does not hold.
    std::size_t held = static_cast<std::size_t>(length);
    // The size comes from the count and the level number at the front of the body: 4 + 4 + 1
    // bytes, then the packed ordinals. Ten values with 3 levels give 9 + 5 = 14. Stepping by the
    // stored length would start the next header one byte late and misread the records after it.
    if (type == book::kFactorOrdinals) {
      std::int32_t n, k;
      std::memcpy(&n, b.data() + at + 6, 4);
      std::memcpy(&k, b.data() + at + 10, 4);
      held = static_cast<std::size_t>(9 + book::ordinal_bytes(n, k));
    }
    out.push_back({type, at, b.substr(at + 6, held)});
    at += 6 + held;
  }
  return out;
}
// The offset counts from the body, after the 6 header bytes; the caller makes sure that at + 4
// bytes are there.
std::int32_t int_at(const std::string& body, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, body.data() + at, 4);
  return v;
}

TEST_F(BookWrite, RecordOrderAndTrueOffsets) {
  BuiltSheet b(2);
  column& x = b.numbers("Yield", {1.5, M});
  x.column_name = "";
  x.decimals = 2;
  x.min_value = 1;
  x.max_value = 2;
  x.width = 120;
  column& t = b.texts("Note", {"a", "bcd"});
  t.column_name = "";  // unnamed: written as C2, its place among the columns
  t.width = 1;
  ASSERT_EQ(zks_save_book(b.s.get(), path, b.load.ctx), 1);
  const std::string file = written();
  // The literal is split because D is a hex digit and would otherwise be taken into the \x01
  // escape. The explicit 8 keeps the closing zero byte.
  EXPECT_EQ(file.substr(0, 8), std::string("DMW\x01" "DBB\0", 8));
  const std::vector<Rec> recs = records(file);
  std::vector<int> types;
  for (const Rec& r : recs) types.push_back(r.type);
  // Each run from 64 to 65 is one column: the numbers have 66, 81 and 114 in between, the texts
  // only 82.
  EXPECT_EQ(types, (std::vector<int>{1, 3, 16, 18, 64, 66, 81, 114, 65, 64, 82, 65, 17, 2}));
  // Stops here on a wrong count, since the checks below index records up to 9.
  ASSERT_EQ(types.size(), 14u);
  EXPECT_EQ(static_cast<std::size_t>(int_at(recs[0].body, 4)), file.size());  // just after record 2
  EXPECT_EQ(static_cast<std::size_t>(int_at(recs[1].body, 0)), recs[2].at);   // the page
  EXPECT_EQ(static_cast<std::size_t>(int_at(recs[3].body, 0)), recs[4].at);   // the columns
  EXPECT_EQ(static_cast<std::size_t>(int_at(recs[3].body, 4)), recs[9].at);
  // The name is stored with its length in front: 6, then six characters.
  EXPECT_EQ(recs[2].body.substr(recs[2].body.size() - 7), "\x06Sheet1");
  // Settings stored back: widths within 2..90, the default name.
  EXPECT_EQ(x.width, 90);
  EXPECT_EQ(t.width, 2);
  EXPECT_EQ(x.column_name, "C1");
  EXPECT_EQ(t.column_name, "C2");
  // For a texts column this matches the longest text, "bcd", not the two rows.
  EXPECT_EQ(t.nlevels, 3);
  // The column's name follows 5 bytes of other data, again behind its length byte.
  EXPECT_EQ(recs[9].body.substr(5, 3), "\x02" "C2");
}

TEST_F(BookWrite, OrdinalAndRestrictionBytes) {
  BuiltSheet b(10);
  // With 3 levels, the missing cell is expected as ordinal 0 and the 7, above the top level, as 3.
  std::vector<double> cells = {1, 2, M, 3, 7, 1, 1, 1, 1, 1};
  b.factor("F", cells, 3);
  b.s->rows[1].row_restricted = 1;
  b.s->rows[9].row_restricted = 1;
  b.s->has_restriction = 1;
  ASSERT_EQ(zks_save_book(b.s.get(), path, b.load.ctx), 1);
  std::string ordinals, restriction;
  for (const Rec& r : records(written())) {
    if (r.type == book::kFactorOrdinals) ordinals = r.body;
    if (r.type == book::kRestriction) restriction = r.body;
  }
  ASSERT_EQ(ordinals.size(), 9u + 5);
  // Two ordinals share a byte, the earlier one in the low half: 1 and 2 give 0x21, 0 and 3 give
  // 0x30, 3 and 1 give 0x13.
  EXPECT_EQ(ordinals.substr(9, 3), "\x21\x30\x13");  // 1, 2, 0, 3, 3, 1
  // After a zero byte and the row count 10 comes one bit per row, lowest bit first: row 1 is bit 1
  // of the first byte and row 9 is bit 1 of the second, so both bytes are 0x02.
  EXPECT_EQ(restriction, std::string("\0\x0a\0\0\0\x02\x02", 7));
  // The 5-value example of the format: three bytes 0x21 0x30 0x03.
  BuiltSheet five(5);
  five.factor("F", {1, 2, M, 3, 7}, 3);
  ASSERT_EQ(zks_save_book(five.s.get(), path, five.load.ctx), 1);
  for (const Rec& r : records(written()))
    if (r.type == book::kFactorOrdinals) {
      // With an odd count the last byte holds one ordinal, 3, and its high half stays 0.
      EXPECT_EQ(r.body.substr(9), "\x21\x30\x03");
    }
}

// Every field the writer and the reader both carry, compared.
void expect_same(const sheet& got, const sheet& want) {
  EXPECT_EQ(got.sheet_type, want.sheet_type);
  EXPECT_EQ(got.nrows, want.nrows);
  // ASSERT leaves only this function, not the calling test; it keeps the column loop below from
  // indexing past the shorter sheet.
  ASSERT_EQ(got.ncolumns, want.ncolumns);
  EXPECT_EQ(got.sheet_name, want.sheet_name);
  EXPECT_EQ(got.heading_kind, want.heading_kind);
  EXPECT_EQ(got.nclassifiers, want.nclassifiers);
  EXPECT_EQ(got.has_margins, want.has_margins);
  EXPECT_EQ(got.margin_label, want.margin_label);
  EXPECT_EQ(got.column_factor_name, want.column_factor_name);
  EXPECT_EQ(got.nrestricted, want.nrestricted);
  EXPECT_EQ(got.description, want.description);
  ASSERT_EQ(got.pointers.size(), want.pointers.size());
  for (std::size_t i = 0; i < got.pointers.size(); ++i) {
    EXPECT_EQ(got.pointers[i].name, want.pointers[i].name);
    EXPECT_EQ(got.pointers[i].members, want.pointers[i].members);
  }
  for (std::size_t r = 0; r < got.rows.size(); ++r) EXPECT_EQ(got.rows[r].row_restricted, want.rows[r].row_restricted);
  // Columns are numbered from 1, so entry 0 is passed over.
  for (std::size_t p = 1; p < got.columns.size(); ++p) {
    const column& g = *got.columns[p];
    const column& w = *want.columns[p];
    SCOPED_TRACE(w.column_name.str());
    EXPECT_EQ(g.column_type, w.column_type);
    EXPECT_EQ(g.column_name, w.column_name);
    EXPECT_EQ(g.cells, w.cells);
    EXPECT_EQ(g.texts, w.texts);
    EXPECT_EQ(g.nlevels, w.nlevels);
    EXPECT_EQ(g.labels, w.labels);
    EXPECT_EQ(g.level_values, w.level_values);
    EXPECT_EQ(g.factor_representation, w.factor_representation);
    EXPECT_EQ(g.width, w.width);
    EXPECT_EQ(g.extra, w.extra);
    EXPECT_EQ(g.min_value, w.min_value);
    EXPECT_EQ(g.max_value, w.max_value);
    EXPECT_EQ(g.heading_value, w.heading_value);
    if (!holds_texts(w.column_type)) {
      EXPECT_EQ(g.decimals, w.decimals);
    }
  }
}

TEST_F(BookWrite, SheetsReadBackInBothByteOrders) {
  std::vector<std::unique_ptr<BuiltSheet>> sheets;
  {  // A vector sheet with a description, a pointer and a restriction.
    auto b = std::make_unique<BuiltSheet>(4);
    b->factor("Site", {1, 2, M, 3}, 3, {"Hill", "Vale", "Ford"}).extra = "where";
    b->factor("Dose", {2, 1, 2, 1}, 2, {}, {0.5, 1.5}).decimals = 1;
    column& y = b->numbers("Yield", {1.5, M, -2, 1e6});
    y.decimals = 1;
    y.min_value = -2;
    y.max_value = 1e6;
    b->texts("Note", {"a", "", "long note", "d"});
    // The length is given because the lines are ended by zero bytes: 6 bytes for the first and 7
    // for the second. Without it the string would stop after "first".
    b->s->description = std::string("first\0second\0", 13);
    b->s->description_lines = 2;
    b->s->description_length = 13;
    pointer_record p;
    p.name = "grp";
    p.members = {name_text("Site"), name_text("Dose")};
    b->s->pointers.push_back(p);
    b->s->rows[2].row_restricted = 1;
    b->s->has_restriction = 1;
    b->s->nrestricted = 1;
    sheets.push_back(std::move(b));
  }
  {  // A two-way table with margins, its body columns headed by value.
    auto b = std::make_unique<BuiltSheet>(4, kTableSheet);
    b->s->nclassifiers = 2;
    b->s->has_margins = 1;
    b->s->heading_kind = 3;
    b->s->sheet_name = "Yields";
    b->s->column_factor_name = "Year";
    b->s->margin_label = "Total";
    b->factor("Site", {1, 2, 3, 4}, 3, {"A", "B", "C"});
    for (const char* year : {"Y1998", "Y1999"}) {
      column& c = b->numbers(year, {1, 2, 3, 6}, kTableColumn);
      c.heading_label = year;
      // The fifth character tells the years apart: '8' gives 1998, '9' gives 1999.
      c.heading_value = year[4] == '8' ? 1998 : 1999;
    }
    b->numbers("Total", {2, 4, 6, 12}, kTableMarginColumn);
    sheets.push_back(std::move(b));
  }
  {  // A matrix with a units column.
    auto b = std::make_unique<BuiltSheet>(2, kMatrixSheet);
    b->s->sheet_name = "Dist";
    b->texts("Unit", {"a", "b"}, kUnitsTextColumn);
    b->numbers("a", {0, 3.5}, kMatrixColumn);
    b->numbers("b", {3.5, 0}, kMatrixColumn);
    sheets.push_back(std::move(b));
  }
  {  // A symmetric matrix.
    auto b = std::make_unique<BuiltSheet>(3, kSymmetricMatrixSheet);
    b->s->sheet_name = "V";
    testing::add_symmetric_columns(*b, {{4, 2, 1}, {2, 5, 3}, {1, 3, 6}});
    sheets.push_back(std::move(b));
  }
  for (const auto& b : sheets) {
    SCOPED_TRACE(b->s->sheet_type);
    for (auto& c : b->s->columns)
      if (c->width < 2) c->width = 8;
    ASSERT_EQ(zks_save_book(b->s.get(), path, b->load.ctx), 1);
    const std::string file = written();
    for (const bool other : {false, true}) {
      SCOPED_TRACE(other ? "other byte order" : "this order");
      testing::Book bytes;
      bytes.bytes = other ? testing::other_byte_order(file) : file;
      if (other) {
        // Proves that the bytes really changed; otherwise the second pass would only repeat the
        // first.
        ASSERT_NE(bytes.bytes, file);
      }
      CapturedLoad load;
      // The span refers to the bytes held above, which therefore have to live until the read is
      // done.
      const ReadResult r = guarded_read("b.dmw", load.ctx, [&] { return zks_read_book(bytes.span(), "b.dmw", load.ctx); });
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << load.messages << r.message;
      expect_same(*r.sheet, *b->s);
    }
  }
}

TEST_F(BookWrite, TheMarginLevelIsWrittenAsOrdinalKPlusOne) {
  BuiltSheet b(5, kTableSheet);
  b.s->nclassifiers = 1;
  b.s->has_margins = 1;
  // In a table with margins the 5 is one above the 4 levels and is kept as 5, unlike the 7 in the
  // vector sheet above, which is cut to its top level.
  b.factor("Site", {1, 2, 3, 4, 5}, 4);
  b.numbers("n", {1, 2, 3, 4, 10}, kTableColumn);
  ASSERT_EQ(zks_save_book(b.s.get(), path, b.load.ctx), 1);
  for (const Rec& r : records(written()))
    if (r.type == book::kFactorOrdinals) {
      EXPECT_EQ(r.body.substr(9), "\x21\x43\x05");
    }
}

TEST_F(BookWrite, FailuresLeaveNoBook) {
  BuiltSheet b(2);
  b.numbers("x", {1, 2});
  testing::CapturedMessages said;
  const std::string missing = (dir.path() / "absent" / "b.dmw").string();
  EXPECT_EQ(zks_save_book(b.s.get(), missing, b.load.ctx), 0);
  EXPECT_EQ(said.text(), "Dromax Book file not saved.");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(zks_save_book(nullptr, path, b.load.ctx), 0);
  EXPECT_EQ(zks_save_book(b.s.get(), "", b.load.ctx), 0);

  // A write that fails part-way (the child may write 100 bytes) leaves no
  // file under the target's name, and no temporary file.
  BuiltSheet big(2000);
  big.numbers("x", std::vector<double>(2000, 1.0));
  // The size limit cannot be raised again once lowered, so it is set in a child process and the
  // other tests keep theirs.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process when the limit is passed. Ignored, it lets the write
    // fail with an error that the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Leaves at once, without running exit handlers or returning into the test runner, which would
    // go on with the tests a second time. Status 0 means that the writer reported failure.
    _exit(zks_save_book(big.s.get(), path, big.load.ctx) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer reported success";
  // Checked after the child has ended; an empty directory rules out the target and leftovers under
  // other names alike.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace kavrel::datafiles
