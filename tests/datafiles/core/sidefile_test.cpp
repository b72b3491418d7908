// The column side file and the column range: the types read before a load,
// the renames, retypes, date marks and dropped columns applied after it,
// the side file written from a sheet, and the cut of a column range.  Every
// expected sheet is worked by hand from the side file's lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "datafiles/core/files.h"
#include "datafiles/core/sidefile.h"
#include "sheetbuild.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;

std::vector<std::string> names(const sheet& s) {
  std::vector<std::string> out;
  for (std::size_t p = 1; p < s.columns.size(); ++p) out.push_back(s.columns[p]->column_name.str());
  return out;
}

std::vector<std::int32_t> types(const sheet& s) {
  std::vector<std::int32_t> out;
  for (std::size_t p = 1; p < s.columns.size(); ++p) out.push_back(s.columns[p]->column_type);
  return out;
}

std::vector<std::int64_t> positions(const sheet& s) {
  std::vector<std::int64_t> out;
  for (const auto& c : s.columns) out.push_back(c->position);
  return out;
}

// Four variates A-D of two rows.
struct FourColumns : BuiltSheet {
  FourColumns() : BuiltSheet(2) {
    numbers("A", {1, 2});
    numbers("B", {3, 4});
    numbers("C", {5, 6});
    numbers("D", {7, 8});
  }
};

int apply(BuiltSheet& b, const std::string& side) {
  std::istringstream in(side);
  return rename_columns(b.s.get(), &in, b.load.ctx);
}

TEST(SideFile, MarksRetypeRenameAndDropColumns) {
  // With its count line and without one: the same result.
  for (const char* side : {"4\na!\nb#\n*c\nd$\n", "a!\nb#\n*c\nd$\n", "4\r\n a! \r\nb#\r\n*c\r\nd$\r\n"}) {
    FourColumns b;
    ASSERT_EQ(apply(b, side), 1) << side;
    EXPECT_EQ(names(*b.s), (std::vector<std::string>{"a", "b", "d"})) << side;
    EXPECT_EQ(types(*b.s), (std::vector<std::int32_t>{kFactorColumn, kVariateColumn, kTextColumn})) << side;
    EXPECT_EQ(b.s->ncolumns, 3) << side;
    EXPECT_EQ(positions(*b.s), (std::vector<std::int64_t>{0, 1, 2, 3})) << side;
    EXPECT_EQ(b.s->columns[1]->nlevels, 2) << side;                // 1, 2
    EXPECT_EQ(b.s->columns[3]->texts.size(), 2u) << side;           // D's cells as texts
    EXPECT_EQ(b.s->columns[2]->cells, (std::vector<double>{3, 4})) << side;
  }
}

TEST(SideFile, LinesThatKeepOrSkip) {
  struct Case {
    const char* side;
    std::vector<std::string> names;
    std::vector<std::int32_t> types;
  };
  const std::vector<Case> cases = {
      // Three names for two columns: the third is not used.
      {"3\nx\ny\nz\n", {"x", "y"}, {kVariateColumn, kVariateColumn}},
      // Empty lines are skipped: the same column takes the next line.
      {"2\n\n   \nx\n\ny\n", {"x", "y"}, {kVariateColumn, kVariateColumn}},
      // A mark alone keeps the name; '!' before '#' decides.
      {"2\n!\nq#!\n", {"A", "q"}, {kFactorColumn, kFactorColumn}},
      // A name is made valid.
      {"2\n1st\nb c\n", {"%1st", "b_c"}, {kVariateColumn, kVariateColumn}},
      // A file that ends early leaves the rest.
      {"2\nx\n", {"x", "B"}, {kVariateColumn, kVariateColumn}},
  };
  for (const Case& c : cases) {
    BuiltSheet b(2);
    b.numbers("A", {1, 2});
    b.numbers("B", {3, 4});
    ASSERT_EQ(apply(b, c.side), 1) << c.side;
    EXPECT_EQ(names(*b.s), c.names) << c.side;
    EXPECT_EQ(types(*b.s), c.types) << c.side;
  }
  BuiltSheet b(1);
  std::istringstream in("x\n");
  EXPECT_EQ(rename_columns(nullptr, &in, b.load.ctx), 0);
  EXPECT_EQ(rename_columns(b.s.get(), nullptr, b.load.ctx), 0);
}

TEST(SideFile, DateMarks) {
  // From text: the Gregorian base; through the spreadsheet store: its own.
  for (const bool spreadsheet : {false, true}) {
    BuiltSheet b(2);
    b.numbers("A", {40000, 40001});
    b.texts("T", {"x", "y"});
    if (spreadsheet) b.load.ctx.zks_source = "book.xls";
    ASSERT_EQ(apply(b, "2\nSown:D\nNote:d\n"), 1);
    const column& a = b.col(1);
    EXPECT_EQ(a.column_name, "Sown");
    EXPECT_EQ(a.representation, kDateRepresentation);
    EXPECT_EQ(a.date_format, 2);
    EXPECT_EQ(a.gregorian, spreadsheet ? 0 : 1);
    // A text column takes no date mark, but its name loses it.
    EXPECT_EQ(b.col(2).column_name, "Note");
    EXPECT_NE(b.col(2).representation, kDateRepresentation);
  }
}

TEST(SideFile, MatrixSheetsAreNamedNotTheirColumns) {
  BuiltSheet b(2, kMatrixSheet);
  b.numbers("1", {1, 2}, kMatrixColumn);
  b.numbers("2", {3, 4}, kMatrixColumn);
  b.s->sheet_name = "M";
  const std::vector<std::string> before = names(*b.s);
  ASSERT_EQ(apply(b, "1\nVcov\n"), 1);
  EXPECT_EQ(b.s->sheet_name, "Vcov");
  EXPECT_EQ(names(*b.s), before);
}

TEST(SideFile, ColumnTypesBeforeTheRead) {
  PrivateTempDir dir;
  const std::string input = (dir.path() / "trial.xls").string();
  auto side = [&](const std::string& text) {
    std::ofstream(dir.path() / "trial.VAR", std::ios::binary) << text;
  };
  struct Case {
    const char* text;
    std::vector<std::int32_t> types;
  };
  const std::vector<Case> cases = {
      {"4\na!\nb#\nc\nd$\n", {2, 4, 0, 3}},
      {"a!\nb\n", {2, 0}},                 // no count line: read from the first
      {"2\na!\nb#\nc$\n", {2, 4}},         // the count bounds the lines read
      {"3\na\nb\nc\n", {}},                // no mark: no array
      {"0\na$\n", {0, 3}},                 // a count of 0 is a column line
  };
  testing::CapturedLoad load;
  for (const Case& c : cases) {
    side(c.text);
    zks_read_columns_types(input, load.ctx);
    EXPECT_EQ(load.ctx.zks_column_type, c.types) << c.text;
  }
  // A huge count allocates only for the lines there are.
  side("1000000000\na!\nb#\nc$\n");
  zks_read_columns_types(input, load.ctx);
  EXPECT_EQ(load.ctx.zks_column_type, (std::vector<std::int32_t>{2, 4, 3}));
  EXPECT_LT(load.ctx.zks_column_type.capacity(), 1000u);
  // No file, no path: nothing, and an earlier array is gone.
  std::filesystem::remove(dir.path() / "trial.VAR");
  zks_read_columns_types(input, load.ctx);
  EXPECT_TRUE(load.ctx.zks_column_type.empty());
  zks_read_columns_types("", load.ctx);
  EXPECT_TRUE(load.ctx.zks_column_type.empty());
}

TEST(SideFile, WrittenFromTheSheet) {
  PrivateTempDir dir;
  auto contents = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    BuiltSheet b(1, kMatrixSheet);
    b.numbers("1", {1}, kMatrixColumn);
    b.s->sheet_name = "M";
    ASSERT_EQ(write_columns(b.s.get(), (dir.path() / "m.VAR").string()), 1);
    EXPECT_EQ(contents(dir.path() / "m.VAR"), "1\nM\n");
  }
  {
    FourColumns b;
    ASSERT_EQ(write_columns(b.s.get(), (dir.path() / "v.VAR").string()), 1);
    EXPECT_EQ(contents(dir.path() / "v.VAR"), "4\nA\nB\nC\nD\n");
    // Read back, it names the same columns.
    FourColumns again;
    std::ifstream in(dir.path() / "v.VAR");
    rename_columns(again.s.get(), &in, again.load.ctx);
    EXPECT_EQ(names(*again.s), (std::vector<std::string>{"A", "B", "C", "D"}));
  }
  {
    testing::CapturedMessages said;
    FourColumns b;
    EXPECT_EQ(write_columns(b.s.get(), (dir.path() / "absent" / "v.VAR").string()), 0);
    EXPECT_EQ(said.text().rfind("Warning: the column file ", 0), 0u) << said.text();
    EXPECT_EQ(write_columns(nullptr, (dir.path() / "n.VAR").string()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "n.VAR"));
  }
  EXPECT_EQ(replace_extension("a/b.c/data", ".VAR"), "a/b.c/data.VAR");
  EXPECT_EQ(replace_extension("a/data.xls", ".$V$"), "a/data.$V$");
}

TEST(ColumnRange, KeepsTheRangeAndRenumbers) {
  struct Case {
    std::int64_t first, last;
    int result;
    std::vector<std::string> names;
    const char* message;
  };
  const std::vector<Case> cases = {
      {2, 10, 1, {"B", "C", "D", "E"}, "Note: Data contains fewer columns than the specified last column 10\n"},
      {0, 5, 1, {"A", "B", "C", "D", "E"}, ""},
      {0, 3, 1, {"A", "B", "C"}, ""},
      {2, 3, 1, {"B", "C"}, ""},
      {1, kAllColumns, 1, {"A", "B", "C", "D", "E"}, ""},
      {5, 5, 1, {"E"}, ""},
      {3, 2, 0, {"A", "B", "C", "D", "E"}, "Error: First column to be kept must be <= Last column!\n"},
      {7, kAllColumns, 0, {"A", "B", "C", "D", "E"}, "Error: Data contains fewer columns than first column to be kept!\n"},
  };
  for (const Case& c : cases) {
    testing::CapturedMessages said;
    BuiltSheet b(1);
    for (const char* n : {"A", "B", "C", "D", "E"}) b.numbers(n, {1});
    EXPECT_EQ(limit_columns(b.s.get(), c.first, c.last), c.result) << c.first << ":" << c.last;
    EXPECT_EQ(names(*b.s), c.names) << c.first << ":" << c.last;
    EXPECT_EQ(b.s->ncolumns, static_cast<std::int64_t>(c.names.size())) << c.first << ":" << c.last;
    EXPECT_EQ(said.text(), c.message) << c.first << ":" << c.last;
    for (std::size_t p = 0; p < b.s->columns.size(); ++p) EXPECT_EQ(b.s->columns[p]->position, static_cast<std::int64_t>(p));
  }
}

TEST(ColumnRange, NumericTestAndMatrixConversion) {
  BuiltSheet b(2);
  b.texts("Name", {"r1", "r2"});
  b.numbers("x", {1, 2});
  b.factor("f", {2, 1}, 2, {}, {10, 20});
  EXPECT_EQ(all_columns_numeric(b.s.get(), false), 0);
  EXPECT_EQ(all_columns_numeric(b.s.get(), true), 1);
  ASSERT_EQ(convert_vector_to_matrix(b.s.get(), "Distances"), 1);
  EXPECT_EQ(b.s->sheet_type, kMatrixSheet);
  EXPECT_EQ(b.s->sheet_name, "Distances");
  EXPECT_EQ(b.s->heading_kind, 2);
  EXPECT_EQ(types(*b.s), (std::vector<std::int32_t>{kUnitsTextColumn, kMatrixColumn, kMatrixColumn}));
  EXPECT_EQ(b.col(3).cells, (std::vector<double>{20, 10}));  // the factor's level values

  BuiltSheet t(1);
  t.numbers("x", {1});
  t.texts("Name", {"r1"});
  EXPECT_EQ(convert_vector_to_matrix(t.s.get(), "M"), 0);
  EXPECT_EQ(t.s->sheet_type, kVectorSheet);
}

}  // namespace
}  // namespace kavrel::datafiles
