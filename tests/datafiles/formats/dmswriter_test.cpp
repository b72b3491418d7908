// The .dms writer: for each case the expected file is composed here field
// by field from the format (magic, header, column records, bodies,
// restriction record, description and minimum/maximum blocks), every field
// 8 bytes little-endian, and compared with the written file byte for byte.
#include "datafiles/formats/dmswriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "core/sheetbuild.h"
#include "datafiles/core/files.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

using testing::add_symmetric_columns;
using testing::BuiltSheet;
// Missing cells are expected in the file as this same double, so they compare bit for bit like
// other reals.
constexpr double M = zks_missing;

// Fields in the order the file holds them.
struct Fields {
  std::string bytes;
  Fields& i(std::int64_t v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    // Shifting out the low byte first gives little-endian bytes on any machine; copying u whole
    // would follow the host's order.
    for (int k = 0; k < 8; ++k) bytes += static_cast<char>((u >> (8 * k)) & 0xff);
    return *this;
  }
  Fields& r(double v) {
    // The bit pattern goes through i(), so a real gets the same byte order as an integer and a
    // missing value keeps its exact bits.
    std::int64_t u;
    std::memcpy(&u, &v, 8);
    return i(u);
  }
  Fields& t(std::string_view s) {
    // A text is its length as an 8-byte field, then its characters with no terminator or padding,
    // so the fields after it may start at any offset. An empty text is just a zero length.
    i(static_cast<std::int64_t>(s.size()));
    bytes += s;
    return *this;
  }
};

// The header up to the sheet-type part.
Fields header(int version, std::int64_t type, std::int64_t records, std::int64_t rows, std::int64_t flags = 0) {
  Fields f;
  // The record count is the caller's to work out: it includes the restriction record if there is
  // one, and leaves out dropped columns.
  f.i(version == 1 ? 53315331 : version == 2 ? 53325332 : 54415441).i(type).i(records).i(rows).r(M);
  if (version >= 2) f.i(0);  // sheet flag
  if (version >= 3) f.i(0).i(flags).i(0).i(0);  // locked, flags, reserved, skip length
  return f;
}

// A column record up to its body.
struct Head {
  // The constructor lets calls pass a braced type, value count and name straight to head(), while
  // the other fields keep the defaults expected of a plain numeric column.
  Head(std::int64_t t, std::int64_t v, std::string n) : type(t), values(v), name(std::move(n)) {}
  std::int64_t type, values;
  std::string name;
  std::int64_t representation = 1, width = 6, justification = 0, date_field = 1, locked = 0;
  std::string extra;
};
// Writes the fields in file order and skips those a version lacks: justification starts with
// version 2; the extra text, date field, lock field and closing zero start with version 3. That
// zero is the length of an empty calculation text.
void head(Fields& f, int version, const Head& h) {
  f.i(h.type).i(h.values).t(h.name);
  if (version >= 3) f.t(h.extra);
  f.i(h.representation).i(h.width);
  if (version >= 2) f.i(h.justification);
  if (version >= 3) f.i(h.date_field).i(h.locked).i(0);
}

// Each test gets a fresh fixture, hence its own directory. dir must stay declared before path,
// because members are initialised in declaration order and path is built from dir.
class DmsFile : public ::testing::Test {
 protected:
  PrivateTempDir dir;
  std::string path = (dir.path() / "out.dms").string();

  // Binary mode keeps the bytes untranslated. A file that cannot be opened reads as an empty
  // string, so a comparison with expected bytes fails instead of passing unnoticed.
  std::string written() {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// Column y and the second row hold nothing but missing values. By default both go, leaving 2
// records of 2 rows; the one keep switch retains the row as well as the column, giving 3 of 3.
TEST_F(DmsFile, EmptyColumnsAndRowsAreDroppedUnlessKept) {
  for (const bool keep : {false, true}) {
    BuiltSheet b(3);
    b.numbers("x", {1, M, 3});
    b.numbers("y", {M, M, M});
    b.numbers("z", {4, M, 6});
    b.load.ctx.zks_keep_empty_columns = keep ? 1 : 0;
    ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);
    Fields f = header(3, 1, keep ? 3 : 2, keep ? 3 : 2);
    head(f, 3, {4, keep ? 3 : 2, "x"});
    // The -1 is the decimals field of a column with no decimals set; it stands between the record
    // head and the cells.
    f.i(-1).r(1);
    if (keep) f.r(M);
    f.r(3);
    if (keep) {
      head(f, 3, {4, 3, "y"});
      f.i(-1).r(M).r(M).r(M);
    }
    head(f, 3, {4, keep ? 3 : 2, "z"});
    f.i(-1).r(4);
    if (keep) f.r(M);
    f.r(6);
    EXPECT_EQ(written(), f.bytes) << (keep ? "with /k" : "default");
  }
}

// Dropping a row or column would break the triangle, so the second of each stays although wholly
// missing. Each column is written from its diagonal cell down: 3, 2 and 1 values.
TEST_F(DmsFile, ASymmetricSheetKeepsItsEmptyRowsAndColumns) {
  BuiltSheet b(3, kSymmetricMatrixSheet);
  add_symmetric_columns(b, {{1, M, 2}, {M, M, M}, {2, M, 3}});
  ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);
  Fields f = header(3, 3, 3, 3);
  f.t("C1").i(0);  // the empty sheet name made valid; heading kind
  head(f, 3, {7, 3, "%1"});  // headings named by number get the prefix
  f.i(-1).r(1).r(M).r(2);
  head(f, 3, {7, 2, "%2"});
  f.i(-1).r(M).r(M);
  head(f, 3, {7, 1, "%3"});
  f.i(-1).r(3);
  EXPECT_EQ(written(), f.bytes);
  EXPECT_EQ(b.s->sheet_name, "C1");  // stored back
}

TEST_F(DmsFile, VersionsLimitWidthsAndDateRepresentation) {
  // Indexed by version, so entry 0 is a filler. A width of 75 is cut to 40 in version 1 and 60 in
  // version 2, and fits in version 3.
  const std::int64_t widths[] = {0, 40, 60, 75};
  for (int version = 1; version <= 3; ++version) {
    BuiltSheet b(1);
    column& d = b.numbers("d", {61});
    d.width = 75;
    d.representation = kDateRepresentation;
    d.date_format = 27;
    d.gregorian = 1;
    d.justification = 3;
    d.decimals = 2;
    b.load.ctx.zks_version = version;
    ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);
    Fields f = header(version, 1, 1, 1);
    Head h{4, 1, "d"};
    h.width = widths[version];
    // Before version 3 the date representation is written as plain 1. Justification 3 becomes 0 in
    // version 2 and is kept in version 3; version 1 has no such field, so head() ignores the value
    // set here.
    h.representation = version < 3 ? 1 : 5;
    h.justification = version == 2 ? 0 : 3;
    // With gregorian set, 64 is added to date format 27, giving 91.
    h.date_field = 64 + 27;
    head(f, version, h);
    f.i(2).r(61);
    EXPECT_EQ(written(), f.bytes) << "version " << version;
    // The limits of older versions apply to the file alone: the sheet keeps its width and
    // representation, so it can still be saved in full as version 3.
    EXPECT_EQ(d.width, 75);
    EXPECT_EQ(d.representation, kDateRepresentation);
  }
}

TEST_F(DmsFile, ALabelFactorInATableWithMargins) {
  BuiltSheet b(4, kTableSheet);
  b.s->nclassifiers = 1;
  b.s->has_margins = 1;
  column& f3 = b.factor("site", {1, 2, 3, 4}, 3, {"north", "south", "it's"});
  f3.factor_text_option = 2;
  b.numbers("yield", {1.5, 2.5, 3.5, 7.5}, kTableColumn);
  // One sheet is saved three times, so anything a save left behind in it, such as an added margin
  // label, would show in the next pass.
  for (int version = 1; version <= 3; ++version) {
    b.load.ctx.zks_version = version;
    ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);
    Fields f = header(version, 5, 2, 4);
    f.i(1);  // one classifier, and no name block
    if (version >= 3) f.i(1);  // margins
    Head h{2, 4, "site"};
    // The factor's text option travels in the lock field, multiplied by 256: option 2 gives 512.
    h.locked = 2 * 256;
    head(f, version, h);
    // The factor has 3 levels but 4 rows, the last being the margin, so levels and labels are both
    // written as 4 and the cell value 4 points at the added label.
    f.i(4).i(0).i(4);  // levels, level values, labels, each with the margin
    if (version >= 2) f.i(2);
    f.i(5);  // longest label
    f.t("north").t("south").t("it's").t("Margin");
    f.r(1).r(2).r(3).r(4);
    head(f, version, {8, 4, "yield"});
    f.i(-1).r(1.5).r(2.5).r(3.5).r(7.5);
    EXPECT_EQ(written(), f.bytes) << "version " << version;
  }
}

TEST_F(DmsFile, ATwoWayTableWritesItsNamesAndHeadings) {
  BuiltSheet b(2, kTableSheet);
  b.s->nclassifiers = 2;
  b.s->heading_kind = 3;
  b.s->sheet_name = "yield";
  b.s->column_factor_name = "year";
  b.factor("site", {1, 2}, 2, {}, {10, 20});
  column& t = b.numbers("t1", {1, 2}, kTableColumn);
  t.heading_label = "y2001";
  t.heading_value = 2001;
  ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);
  Fields f = header(3, 5, 2, 2);
  // Two classifiers bring a second margin field, for columns, and then the name block: sheet name,
  // heading kind, column factor name.
  f.i(2).i(0).i(0).t("yield").i(3).t("year");
  head(f, 3, {2, 2, "site"});
  // Level values are present and labels are not, so the counts are 2, 2, 0 and a decimals field
  // (-1) precedes the values 10 and 20. The longest-label field is absent.
  f.i(2).i(2).i(0).i(1).i(-1).r(10).r(20).r(1).r(2);
  head(f, 3, {8, 2, "y2001"});
  // With heading kind 3 the heading value comes before the decimals. The record's name is the
  // heading label y2001, not the column name t1.
  f.r(2001).i(-1).r(1).r(2);
  EXPECT_EQ(written(), f.bytes);
}

TEST_F(DmsFile, ARestrictionRecordFollowsTheColumns) {
  BuiltSheet b(10);
  std::vector<double> v;
  for (int i = 0; i < 10; ++i) v.push_back(i);
  b.numbers("x", v);
  b.texts("t", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
  for (int r : {2, 3, 7}) b.s->rows[static_cast<std::size_t>(r)].row_restricted = 1;
  b.s->nrestricted = 3;
  b.s->has_restriction = 1;
  ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);
  // Three records for two columns: the restriction record is counted too.
  Fields f = header(3, 1, 3, 10);
  head(f, 3, {4, 10, "x"});
  f.i(-1);
  for (double x : v) f.r(x);
  Head h{3, 10, "t"};
  h.representation = 4;
  h.width = 3;
  head(f, 3, h);
  f.i(1);
  for (const char* s : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}) f.t(s);
  // The record gives its type, the row count and then one flag for every row, not a list of the
  // restricted ones. Rows count from 0 here, so flags 2, 3 and 7 are set.
  f.i(21).i(10);
  for (int r = 0; r < 10; ++r) f.i(r == 2 || r == 3 || r == 7 ? 1 : 0);
  EXPECT_EQ(written(), f.bytes);
}

TEST_F(DmsFile, DescriptionAndMinimumMaximumBlocks) {
  BuiltSheet b(2);
  b.numbers("x", {1, 2});
  column& y = b.numbers("y", {3, 4});
  y.min_value = 0;
  y.max_value = 10;
  zks_add_line_to_description(*b.s, "first");
  zks_add_line_to_description(*b.s, "second");
  EXPECT_EQ(zks_count_minmax(*b.s), 1);
  ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);
  // The two option bits tell that the description and minimum/maximum blocks follow the columns.
  Fields f = header(3, 1, 2, 2, 8 + 1024);
  head(f, 3, {4, 2, "x"});
  f.i(-1).r(1).r(2);
  head(f, 3, {4, 2, "y"});
  f.i(-1).r(3).r(4);
  // 13 is the 5 and 6 letters of the lines plus one for each line; the line count 2 follows.
  f.i(13).i(2).t("first").t("second");
  // One entry, for column 2, with its minimum and maximum; x has no limits and is not listed.
  f.i(1).i(2).r(0).r(10);
  EXPECT_EQ(written(), f.bytes);

  b.load.ctx.zks_version = 2;  // neither block before version 3
  ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);
  EXPECT_EQ(written().size(), header(2, 1, 2, 2).bytes.size() + 2 * (7 * 8 + 1 + 2 * 8));  // seven integers, a one-letter name, two reals
}

TEST_F(DmsFile, MinimumMaximumOfMatrixSheets) {
  BuiltSheet b(2, kMatrixSheet);
  column& u = b.numbers("unit", {1, 2}, kUnitsVariateColumn);
  column& m1 = b.numbers("m1", {1, 2}, kMatrixColumn);
  column& m2 = b.numbers("m2", {1, 2}, kMatrixColumn);
  m2.min_value = 1;
  m2.max_value = 2;
  EXPECT_EQ(zks_count_minmax(*b.s), 0);  // only column 1 and the first matrix column count
  // One bound is enough for a column to count; the other is written as missing.
  m1.min_value = 5;
  u.max_value = 9;
  EXPECT_EQ(zks_count_minmax(*b.s), 2);
  b.s->sheet_name = "m";
  ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);
  const std::string all = written();
  Fields tail;
  tail.i(2).i(1).r(M).r(9).i(2).r(5).r(M);
  // Without this check a shorter file would make the unsigned subtraction below wrap, and substr
  // would throw.
  ASSERT_GE(all.size(), tail.bytes.size());
  EXPECT_EQ(all.substr(all.size() - tail.bytes.size()), tail.bytes);
}

TEST_F(DmsFile, NormalisationsAreStoredBackIntoTheSheet) {
  BuiltSheet b(2);
  column& x = b.numbers("x", {1, 2});
  x.representation = 0;
  x.width = 100;
  x.justification = 7;
  x.decimals = 30;
  column& t = b.texts("t", {"abc", "abcdefg"});
  t.representation = 1;
  column& f = b.factor("f", {1, 2}, 2, {"a", "bb", "ccc"});
  ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);
  EXPECT_EQ(x.representation, 1);
  EXPECT_EQ(x.width, 90);
  EXPECT_EQ(x.justification, 0);
  EXPECT_EQ(x.decimals, 18);
  EXPECT_EQ(t.representation, 4);
  EXPECT_EQ(t.nlevels, 7);
  // The third label has no level and is dropped first, so the longest label is "bb" with 2
  // letters, not "ccc" with 3.
  EXPECT_EQ(f.nlabels(), 2);
  EXPECT_EQ(f.max_label_length, 2);
}

TEST_F(DmsFile, NothingToWriteAndFailedWrites) {
  BuiltSheet empty(2);
  EXPECT_EQ(save_sheet(empty.s.get(), path, empty.load.ctx), 0);
  // A return of 0 is not enough: no empty file may be left behind either.
  EXPECT_FALSE(std::filesystem::exists(path));
  empty.numbers("x", {M, M});
  EXPECT_EQ(save_sheet(empty.s.get(), path, empty.load.ctx), 0);  // its only column is empty
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(save_sheet(nullptr, path, empty.load.ctx), 0);

  BuiltSheet b(2);
  b.numbers("x", {1, 2});
  // The parent directory does not exist, so the file cannot be opened, and the writer does not
  // create it.
  EXPECT_EQ(save_sheet(b.s.get(), (dir.path() / "no" / "such.dms").string(), b.load.ctx), 0);
  // This device opens normally but refuses data as if the disk were full. Output this small may
  // meet the error no earlier than the flush or close, so the result must reflect those too.
  // Systems without the device skip the check.
  if (std::FILE* probe = std::fopen("/dev/full", "wb")) {
    std::fclose(probe);
    EXPECT_EQ(save_sheet(b.s.get(), "/dev/full", b.load.ctx), 0);
  }
}

}  // namespace
}  // namespace kavrel::datafiles
