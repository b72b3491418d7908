// The .dms reader: files composed here field by field (every field 8 bytes,
// in this machine's order or the other one), one per sheet type and
// version, the edge cases of the format, sheets written by save_sheet read
// back, and damaged files that must fail with a message naming the file.
#include "datafiles/formats/dmsread.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "alloclimit.h"
#include "core/sheetbuild.h"
#include "datafiles/core/files.h"
#include "datafiles/formats/dmswriter.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
using testing::CapturedLoad;
constexpr double M = zks_missing;
constexpr std::string_view kName = "t.dms";

// The fields of a sheet file as a writer of either byte order leaves them.
// In the other order an integer has the four bytes that hold its value
// reversed and the rest as they stand; a double is reversed whole.
struct Dms {
  int version = 3;
  bool other = false;
  std::string bytes;

  Dms& i(std::int64_t v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    unsigned char b[8];
    std::memcpy(b, &u, 8);
    if (other) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    bytes.append(reinterpret_cast<const char*>(b), 8);
    return *this;
  }
  Dms& r(double v) {
    unsigned char b[8];
    std::memcpy(b, &v, 8);
    if (other) std::reverse(b, b + 8);
    bytes.append(reinterpret_cast<const char*>(b), 8);
    return *this;
  }
  Dms& t(std::string_view s) {
    i(static_cast<std::int64_t>(s.size()));
    bytes += s;
    return *this;
  }
  // Magic (none in version 0) and the fields every header has.
  Dms& header(std::int64_t type, std::int64_t columns, std::int64_t rows, std::int64_t options = 0) {
    if (version > 0) i(version == 1 ? kDmsMagicVersion1 : version == 2 ? kDmsMagicVersion2 : kDmsMagicVersion3);
    i(type).i(columns).i(rows).r(M);
    if (version >= 2) i(0);                     // sheet flag
    if (version >= 3) i(1).i(options).i(0).t("about");  // locked, options, reserved, description
    return *this;
  }
  // A column record up to its type part.
  struct Head {
    std::int64_t type, n;
    std::string name;
    std::int64_t representation = 1, width = 0, justification = 0, date = 0;
    std::string extra = "";
    std::string calculation = "";
  };
  Dms& head(const Head& h) {
    i(h.type).i(h.n).t(h.name);
    if (version >= 3) t(h.extra);
    if (version >= 1) i(h.representation).i(h.width);
    if (version >= 2) i(h.justification);
    if (version >= 3) i(h.date).i(0).t(h.calculation);
    return *this;
  }
  std::span<const std::byte> span() const {
    return {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()};
  }
};

ReadResult read(const Dms& f, LoadContext& ctx) {
  return guarded_read(kName, ctx, [&] { return read_file_into_sheet(f.span(), kName, ctx); });
}

// The versions and byte orders a fixture is written in: version 0 has no
// magic, so only this machine's order.
struct Form {
  int version;
  bool other;
  Dms file() const {
    Dms f;
    f.version = version;
    f.other = other;
    return f;
  }
};
std::vector<Form> forms() {
  return {{0, false}, {1, false}, {1, true}, {2, false}, {2, true}, {3, false}, {3, true}};
}
std::string form_text(const Form& f) {
  return "version " + std::to_string(f.version) + (f.other ? ", other byte order" : ", this order");
}

TEST(DmsRead, AVectorSheetWithARestriction) {
  for (const Form& form : forms()) {
    SCOPED_TRACE(form_text(form));
    Dms f = form.file();
    f.header(kVectorSheet, 4, 3);
    f.head({kFactorColumn, 3, "Site", 2, 0, 0, 0, "place"});
    f.i(2).i(0).i(2);  // levels, no level values, labels
    if (f.version >= 2) f.i(2);
    f.i(5).t("North").t("South");
    f.r(1).r(M).r(2);
    f.head({kVariateColumn, 3, "Yield", 1, 12});
    f.i(2).r(1234.5).r(M).r(0.25);
    f.head({kTextColumn, 2, "Note"});
    f.i(5).t("wet").t("dried");
    f.i(kDmsRestrictionRecord).i(3).i(0).i(1).i(1);
    CapturedLoad load;
    const ReadResult r = read(f, load.ctx);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    const sheet& s = *r.sheet;
    EXPECT_EQ(s.sheet_type, kVectorSheet);
    EXPECT_EQ(s.nrows, 3);
    EXPECT_EQ(s.ncolumns, 3);
    EXPECT_EQ(s.file_version, form.version);
    EXPECT_EQ(s.nrestricted, 2);
    EXPECT_EQ(s.has_restriction, 1);
    EXPECT_EQ(s.rows[0].row_restricted, 0);
    EXPECT_EQ(s.rows[2].row_restricted, 1);
    const column& site = *s.columns[1];
    EXPECT_EQ(site.column_type, kFactorColumn);
    EXPECT_EQ(site.nlevels, 2);
    ASSERT_EQ(site.labels.size(), 2u);
    EXPECT_EQ(site.labels[1], "South");
    EXPECT_EQ(site.factor_representation, 2);
    if (form.version >= 2) {
      EXPECT_EQ(site.representation, kTextRepresentation);
    }
    EXPECT_EQ(site.cells, (std::vector<double>{1, M, 2}));
    EXPECT_EQ(site.extra, form.version >= 3 ? "place" : "");
    EXPECT_EQ(site.width, 6);  // the name's length + 2 beats the longest label
    const column& yield = *s.columns[2];
    EXPECT_EQ(yield.cells, (std::vector<double>{1234.5, M, 0.25}));
    EXPECT_EQ(yield.decimals, 2);
    EXPECT_EQ(yield.representation, kFixedRepresentation);
    EXPECT_EQ(yield.width, form.version == 0 ? 9 : 12);
    const column& note = *s.columns[3];
    EXPECT_EQ(note.nvalues(), 2);
    EXPECT_EQ(note.texts[1], "dried");
    EXPECT_EQ(note.nlevels, 5);
    EXPECT_EQ(note.decimals, -1);
    EXPECT_EQ(s.locked, form.version >= 3 ? 1 : 0);
  }
}

TEST(DmsRead, MatrixSymmetricDiagonalAndScalarSheets) {
  for (const Form& form : forms()) {
    SCOPED_TRACE(form_text(form));
    CapturedLoad load;
    {  // A matrix with a units column.
      Dms f = form.file();
      f.header(kMatrixSheet, 3, 2).t("Dist").i(2);
      f.head({kUnitsTextColumn, 2, "Unit"}).i(1).t("a").t("b");
      f.head({kMatrixColumn, 2, "a"}).i(-1).r(0).r(3.5);
      f.head({kMatrixColumn, 2, "b"}).i(-1).r(3.5).r(0);
      const ReadResult r = read(f, load.ctx);
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
      EXPECT_EQ(r.sheet->sheet_name, "Dist");
      EXPECT_EQ(r.sheet->heading_kind, 2);
      EXPECT_EQ(r.sheet->nrow_label_columns, 2);
      EXPECT_EQ(r.sheet->columns[3]->cells, (std::vector<double>{3.5, 0}));
      EXPECT_EQ(r.sheet->columns[2]->decimals, -1);
    }
    {  // A symmetric matrix of 3 rows with a units column: columns of 3, 3, 2 and 1 values,
       // and the same with the third given in full (its first value is above the diagonal).
      for (const bool full : {false, true}) {
        Dms f = form.file();
        f.header(kSymmetricMatrixSheet, 4, 3).t("V").i(0);
        f.head({kUnitsVariateColumn, 3, "Id"}).i(0).r(11).r(12).r(13);
        f.head({kSymmetricMatrixColumn, 3, "c1"}).i(-1).r(4).r(2).r(1);
        f.head({kSymmetricMatrixColumn, full ? 3 : 2, "c2"}).i(-1);
        if (full) f.r(99);
        f.r(5).r(3);
        f.head({kSymmetricMatrixColumn, 1, "c3"}).i(-1).r(6);
        const ReadResult r = read(f, load.ctx);
        ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
        EXPECT_EQ(r.sheet->columns[3]->cells, (std::vector<double>{5, 3})) << full;
        EXPECT_EQ(r.sheet->columns[4]->cells, (std::vector<double>{6}));
        EXPECT_EQ(r.sheet->columns[1]->decimals, 0);
      }
    }
    {  // A diagonal matrix names the sheet after its column.
      Dms f = form.file();
      f.header(kDiagonalMatrixSheet, 2, 2);
      f.head({kUnitsVariateColumn, 2, "Id"}).i(0).r(1).r(2);
      f.head({kDiagonalMatrixColumn, 2, "Var"}).i(3).r(0.5).r(0.25);
      const ReadResult r = read(f, load.ctx);
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
      EXPECT_EQ(r.sheet->sheet_name, "Var");
      EXPECT_EQ(r.sheet->columns[2]->cells, (std::vector<double>{0.5, 0.25}));
      EXPECT_EQ(r.sheet->columns[2]->decimals, 3);
    }
    {  // Scalars: one row.
      Dms f = form.file();
      f.header(kScalarSheet, 2, 1);
      f.head({kScalarColumn, 1, "n"}).i(0).r(42);
      f.head({kScalarColumn, 1, "mean"}).i(-1).r(-2.5);
      const ReadResult r = read(f, load.ctx);
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
      EXPECT_EQ(r.sheet->sheet_type, kScalarSheet);
      EXPECT_EQ(r.sheet->columns[2]->cells, (std::vector<double>{-2.5}));
    }
  }
}

// A two-classifier table: factor Site of three levels and its margin, the
// body columns of two years and the margin column.
Dms two_way_table(const Form& form, std::int64_t heading_kind, const std::string& second = "1999") {
  Dms f = form.file();
  f.header(kTableSheet, 4, 4).i(2);
  if (f.version >= 3) f.i(1).i(0);  // margins, column margins
  f.t("Yields").i(heading_kind).t("Year");
  f.head({kFactorColumn, 4, "Site"}).i(4).i(0).i(4);
  if (f.version >= 2) f.i(2);
  f.i(5).t("A").t("B").t("C").t("Total");
  f.r(1).r(2).r(3).r(4);
  f.head({kTableColumn, 4, "1998"});
  if (heading_kind == 3) f.r(1998.5);
  f.i(1).r(1).r(2).r(3).r(6);
  f.head({kTableColumn, 4, second});
  if (heading_kind == 3) f.r(M);
  f.i(1).r(2).r(2).r(2).r(6);
  f.head({kTableMarginColumn, 4, "Total"}).i(1).r(3).r(4).r(5).r(12);
  return f;
}

TEST(DmsRead, TwoClassifierTablesAndTheirHeadings) {
  for (const Form& form : forms()) {
    SCOPED_TRACE(form_text(form));
    CapturedLoad load;
    const ReadResult r = read(two_way_table(form, 3), load.ctx);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    const sheet& s = *r.sheet;
    EXPECT_EQ(s.nclassifiers, 2);
    EXPECT_EQ(s.heading_kind, 3);
    EXPECT_EQ(s.column_factor_name, "Year");
    EXPECT_EQ(s.margin_label, "Total");
    const column& site = *s.columns[1];
    // With margins the last level is the margin; without (before version 3)
    // all four are levels.
    EXPECT_EQ(site.nlevels, form.version >= 3 ? 3 : 4);
    EXPECT_EQ(site.labels.size(), form.version >= 3 ? 3u : 4u);
    EXPECT_EQ(s.columns[2]->heading_value, 1998.5);
    EXPECT_EQ(s.columns[2]->heading_label, "%1998");  // the name made valid
    EXPECT_EQ(s.columns[3]->heading_value, M);
  }
  // Headings by kind: 1 reads the stored name as a number (Total is none),
  // 0 and 2 number the body columns from 1.
  const Form plain{3, false};
  struct Case {
    std::int64_t kind;
    std::string second;
    double first_heading, second_heading;
  };
  for (const Case& c : std::vector<Case>{{1, "2001", 1998, 2001}, {1, "Total", 1998, M}, {0, "x", 1, 2}, {2, "x", 1, 2}}) {
    CapturedLoad load;
    const ReadResult r = read(two_way_table(plain, c.kind, c.second), load.ctx);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(r.sheet->columns[2]->heading_value, c.first_heading) << c.kind << " " << c.second;
    EXPECT_EQ(r.sheet->columns[3]->heading_value, c.second_heading) << c.kind << " " << c.second;
  }
}

TEST(DmsRead, SheetsWrittenBySaveSheetReadBackEqual) {
  PrivateTempDir dir;
  const std::string path = (dir.path() / "s.dms").string();
  for (int version = 1; version <= 3; ++version) {
    SCOPED_TRACE(version);
    BuiltSheet b(4);
    column& site = b.factor("Site", {1, 2, M, 3}, 3, {"Hill", "Vale", "Ford"});
    site.decimals = -1;
    column& yield = b.numbers("Yield", {1.5, M, -2, 1e6});
    yield.decimals = 1;
    b.texts("Note", {"a", "", "long note", "d"});
    b.factor("Dose", {2, 1, 2, 1}, 2, {}, {0.5, 1.5}).decimals = 1;
    b.s->rows[3].row_restricted = 1;
    b.s->has_restriction = 1;
    b.s->nrestricted = 1;
    b.load.ctx.zks_version = version;
    b.load.ctx.zks_keep_empty_columns = 1;
    ASSERT_EQ(save_sheet(b.s.get(), path, b.load.ctx), 1);

    CapturedLoad load;
    const std::vector<std::byte> bytes = read_whole_file(path, load.ctx);
    const ReadResult r = guarded_read(path, load.ctx, [&] { return read_file_into_sheet(bytes, path, load.ctx); });
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    const sheet& s = *r.sheet;
    ASSERT_EQ(s.ncolumns, b.s->ncolumns);
    EXPECT_EQ(s.nrows, 4);
    EXPECT_EQ(s.nrestricted, 1);
    EXPECT_EQ(s.rows[3].row_restricted, 1);
    for (std::size_t p = 1; p < s.columns.size(); ++p) {
      const column& got = *s.columns[p];
      const column& want = *b.s->columns[p];
      SCOPED_TRACE(want.column_name.str());
      EXPECT_EQ(got.column_type, want.column_type);
      EXPECT_EQ(got.column_name, want.column_name);
      EXPECT_EQ(got.cells, want.cells);
      EXPECT_EQ(got.texts, want.texts);
      EXPECT_EQ(got.nlevels, want.nlevels);
      EXPECT_EQ(got.labels, want.labels);
      EXPECT_EQ(got.level_values, want.level_values);
      if (!holds_texts(want.column_type)) {
        EXPECT_EQ(got.decimals, want.decimals);
      }
      if (version >= 2) {
        EXPECT_EQ(got.factor_representation, want.factor_representation);
      }
    }
  }
}

TEST(DmsRead, CellsTextsAndWidths) {
  CapturedLoad load;
  struct Case {
    const char* what;
    std::vector<double> cells;
    bool reads;
  };
  // Factor cells of a factor of 3 levels.
  for (const Case& c : std::vector<Case>{{"levels", {1, 3}, true},
                                          {"missing", {M, 2}, true},
                                          {"a half", {2.5, 1}, false},
                                          {"above the levels", {4, 1}, false},
                                          {"zero", {0, 1}, false}}) {
    Dms f;
    f.header(kVectorSheet, 1, 2);
    f.head({kFactorColumn, 2, "F"}).i(3).i(0).i(0).i(0);
    for (double v : c.cells) f.r(v);
    const ReadResult r = read(f, load.ctx);
    EXPECT_EQ(r.status == ReadStatus::sheet_read, c.reads) << c.what << ": " << r.message;
    if (!c.reads) {
      EXPECT_NE(r.message.find("t.dms: column F: cell"), std::string::npos) << r.message;
    }
  }
  // A text of 120 characters keeps 90, and the next cell is read right.
  {
    Dms f;
    f.header(kVectorSheet, 1, 2);
    f.head({kTextColumn, 2, "T"}).i(120).t(std::string(120, 'x')).t("next");
    const ReadResult r = read(f, load.ctx);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(r.sheet->columns[1]->texts[0].str(), std::string(90, 'x'));
    EXPECT_EQ(r.sheet->columns[1]->texts[1], "next");
    EXPECT_EQ(r.sheet->columns[1]->width, 90);
  }
  // Width 0: worked out from the values, 3 + 3 for 1234.5 and 2 + 1 for
  // the decimals.
  {
    Dms f;
    f.header(kVectorSheet, 1, 2);
    f.head({kVariateColumn, 2, "Yield", 1, 0}).i(2).r(1234.5).r(0.25);
    const ReadResult r = read(f, load.ctx);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(r.sheet->columns[1]->width, 9);
  }
  // Restriction flags.
  for (const std::int64_t last : {1, 2}) {
    Dms f;
    f.header(kVectorSheet, 2, 3);
    f.head({kVariateColumn, 3, "x"}).i(0).r(1).r(2).r(3);
    f.i(kDmsRestrictionRecord).i(3).i(0).i(1).i(last);
    const ReadResult r = read(f, load.ctx);
    if (last == 1) {
      ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
      EXPECT_EQ(r.sheet->nrestricted, 2);
    } else {
      EXPECT_EQ(r.message, "t.dms: restriction: row 3 has flag 2, not 0 or 1");
    }
  }
}

TEST(DmsRead, MissingNotesOnlyWithTheSwitchAndTheOptionBits) {
  struct Case {
    std::int64_t options;
    bool tmissing;
    bool missing;
  };
  for (const Case& c : std::vector<Case>{{2, true, true}, {2, false, false}, {3, true, false}, {0, true, false}}) {
    Dms f;
    f.header(kVectorSheet, 2, 2, c.options);
    f.head({kVariateColumn, 2, "x"}).i(0).r(7).r(8);
    f.head({kTextColumn, 2, "t"}).i(1).t("a").t("b");
    // Two notes: "*M..." on row 0 of x, "*Missing" on row 1 of t; a third
    // on a column that is not there changes nothing.
    f.i(3);
    f.i(0).i(1).i(0).i(1).t("*M");
    f.i(1).i(2).i(0).i(1).t("*Missing here");
    f.i(0).i(9).i(0).i(1).t("*M");
    CapturedLoad load;
    load.ctx.zks_dms_read_tmissing = c.tmissing ? 1 : 0;
    const ReadResult r = read(f, load.ctx);
    ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
    EXPECT_EQ(r.sheet->columns[1]->cells[0], c.missing ? M : 7) << c.options << c.tmissing;
    EXPECT_EQ(r.sheet->columns[2]->texts[1], c.missing ? "" : "b") << c.options << c.tmissing;
    EXPECT_EQ(r.sheet->columns[1]->cells[1], 8);
  }
}

TEST(DmsRead, ColumnsAboveTheLimitAreNotTransferred) {
  Dms f;
  f.header(kVectorSheet, 3, 1);
  for (const char* name : {"a", "b", "c"}) f.head({kVariateColumn, 1, name}).i(0).r(1);
  CapturedLoad load;
  load.ctx.ZKSMAXCOLUMNS = 2;
  const ReadResult r = read(f, load.ctx);
  ASSERT_EQ(r.status, ReadStatus::sheet_read) << r.message;
  EXPECT_EQ(r.sheet->ncolumns, 2);
  EXPECT_EQ(load.messages, "Warning Columns above 2 NOT transfered!\n");
}

// The vector sheet of the first test, as the reference of the damaged files.
Dms good_vector() {
  Dms f;
  f.header(kVectorSheet, 3, 2, 2);
  f.head({kFactorColumn, 2, "Site"}).i(2).i(2).i(2).i(2).i(1).i(5).r(10).r(20).t("North").t("South").r(1).r(2);
  f.head({kVariateColumn, 2, "Yield"}).i(2).r(1.5).r(M);
  f.head({kTextColumn, 2, "Note"}).i(3).t("wet").t("dry");
  f.i(1).i(0).i(1).i(0).i(1).t("*M");
  return f;
}

TEST(DmsRead, DamagedFilesFailNamingTheFile) {
  CapturedLoad load;
  testing::AllocationCeiling ceiling(1 << 20);
  load.ctx.zks_dms_read_tmissing = 1;
  const Dms good = good_vector();
  ASSERT_EQ(read(good, load.ctx).status, ReadStatus::sheet_read);
  // Cut at every byte: each prefix fails cleanly with the file's name.
  for (std::size_t n = 0; n < good.bytes.size(); ++n) {
    Dms cut;
    cut.bytes = good.bytes.substr(0, n);
    const ReadResult r = read(cut, load.ctx);
    ASSERT_EQ(r.status, ReadStatus::failed) << n;
    EXPECT_EQ(r.message.rfind("t.dms: ", 0), 0u) << r.message;
  }
  // Counts and lengths that would demand far more than the file holds.
  struct Case {
    const char* what;
    Dms file;
    const char* message;
  };
  auto vector_of = [](std::int64_t rows) {
    Dms f;
    f.header(kVectorSheet, 1, rows);
    return f;
  };
  std::vector<Case> cases;
  cases.push_back({"2^40 rows", vector_of(std::int64_t{1} << 40), "row count: 1099511627776 elements of 8 bytes"});
  {
    Dms f = vector_of(1);
    f.i(kVariateColumn).i(1).i(std::int64_t{1} << 62);
    cases.push_back({"a name of 2^62 characters", f, "column name of 4611686018427387904 characters"});
  }
  {
    Dms f = vector_of(1);
    f.head({kVariateColumn, 1, "x"});
    f.bytes.resize(f.bytes.size() - 8);
    f.i(1000000000000LL);
    cases.push_back({"a calculation of 10^12 bytes", f, "calculation of 1000000000000 characters"});
  }
  {
    Dms f = vector_of(1);
    f.head({kFactorColumn, 1, "F"}).i(std::int64_t{1} << 40).i(std::int64_t{1} << 40).i(0).i(1).i(0);
    cases.push_back({"2^40 level values", f, "factor level values: 1099511627776 elements"});
  }
  {
    // Found by the fuzzing harness: level values and labels whose counts,
    // added, overflow.
    const std::int64_t k = 8680820740569200760;
    Dms f = vector_of(1);
    f.head({kFactorColumn, 1, "F"}).i(k).i(k).i(k).i(1).i(0).i(5);
    cases.push_back({"counts whose sum overflows", f, "factor level values: 8680820740569200760 elements"});
  }
  {
    Dms f = vector_of(1);
    f.head({kTextColumn, 1, "T"}).i(5).i(-3);
    cases.push_back({"a negative text length", f, "column T: text cell 1 has negative length"});
  }
  cases.push_back({"no magic", Dms{}.i(7), "is not a .dms sheet file (its first field is 7)"});
  cases.push_back({"symmetric of 3 rows and 5 columns", [] {
                     Dms f;
                     f.header(kSymmetricMatrixSheet, 5, 3);
                     return f;
                   }(), "a symmetric matrix of 3 rows cannot have 5 columns"});
  cases.push_back({"a column type of 9", [] {
                     Dms f;
                     f.header(kVectorSheet, 1, 1).i(9).i(1);
                     return f;
                   }(), "column record 1: column type 9 is not known"});
  cases.push_back({"a variate longer than the sheet", [] {
                     Dms f;
                     f.header(kVectorSheet, 1, 1).i(kVariateColumn).i(2);
                     return f;
                   }(), "column record 1: value count 2 does not fit a sheet of 1 rows"});
  for (const Case& c : cases) {
    const ReadResult r = read(c.file, load.ctx);
    EXPECT_EQ(r.status, ReadStatus::failed) << c.what;
    EXPECT_EQ(r.message.rfind("t.dms: ", 0), 0u) << c.what << ": " << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << c.what << ": " << r.message;
  }
}

// The seeds of the fuzzing harness are sound files: each reads into a sheet.
TEST(DmsRead, TheSeedsOfTheHarnessAreSheetFiles) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(DATAFILES_FIXTURES) / "dms")) {
    const std::vector<std::byte> bytes = read_whole_file(entry.path(), 1 << 20);
    CapturedLoad load;
    load.ctx.zks_dms_read_tmissing = 1;
    const auto file = std::span<const std::byte>(bytes).subspan(1);  // the harness's switch byte first
    const ReadResult r = guarded_read(kName, load.ctx, [&] { return read_file_into_sheet(file, kName, load.ctx); });
    EXPECT_EQ(r.status, ReadStatus::sheet_read) << entry.path() << ": " << r.message;
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace kavrel::datafiles
