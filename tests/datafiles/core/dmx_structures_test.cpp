// Matrix, scalar and table sheets in a command script: every statement
// and value of small sheets built by hand, written out in full from the
// statement forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dmx_capture.h"
#include "core/sheetbuild.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/dmx/script.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
using testing::CapturedScript;
// The missing value: written as * among the values of a structure, and left out of a statement
// when it stands as a limit.
constexpr double M = zks_missing;

// What a writer writes, with its result.
template <class F>
std::string written(LoadContext& ctx, F&& f, int expected_result = 1) {
  // Each call gets a fresh capture, so one sheet can be written several times in a test and every
  // text starts empty. The load context is the caller's and carries over between calls.
  CapturedScript s(ctx);
  // A wrong result does not stop the helper, so the text is still returned and compared.
  EXPECT_EQ(f(s.out), expected_result);
  // The marker statement closes the text with two characters that are cut off again below. A
  // writer that writes nothing therefore gives an empty string.
  s.out.statement("#", true);
  return s.text.substr(0, s.text.size() - 2);
}

// A 2 x 3 matrix named M: its columns a, b, c hold (1, 4), (2, 5), (3, 6).
void matrix_2x3(BuiltSheet& b) {
  b.s->sheet_name = "M";
  // Cells are given by column but read by row: a supplies the first and fourth of the six values,
  // b the second and fifth.
  b.numbers("a", {1, 4}, kMatrixColumn);
  b.numbers("b", {2, 5}, kMatrixColumn);
  b.numbers("c", {3, 6}, kMatrixColumn);
}

// One sheet is written three times with changed headings. With the heading kind untouched the
// columns are merely counted; kinds 1 and 2 first store the column names in a structure of their
// own, which the MATRIX statement then refers to.
TEST(DmxMatrices, RectangularMatrixHeadings) {
  {
    BuiltSheet b(2, kMatrixSheet);
    matrix_2x3(b);
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_matrix(b.s.get(), o); }),
              "DELETE [redefine=yes] M\nMATRIX [rows=2;columns=3] M\nREAD M\n1 2 3 4 5 6 :\n");
    // Kind 2 takes the names as texts, so they are quoted and held in _tcols_.
    b.s->heading_kind = 2;
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_matrix(b.s.get(), o); }),
              "DELETE [redefine=yes] M\n"
              "DELETE [redefine=yes] _tcols_\nTEXT [nvalues=3] _tcols_\nREAD _tcols_\n'a' 'b' 'c' :\n"
              "MATRIX [rows=2;columns=!t(#_tcols_)] M\nREAD M\n1 2 3 4 5 6 :\n");
    // Numbers as headings, and a column that runs out ends its rows.
    b.s->heading_kind = 1;
    // Kind 1 writes the names unquoted as values of a variate, so they have to read as numbers.
    // Columns are counted from 1 here.
    b.col(1).column_name = "10";
    b.col(2).column_name = "20";
    b.col(3).column_name = "30";
    // Column c keeps its 3 and loses its 6. The second row then gives 4 5 with no * in the gap,
    // while the statement still declares 2 rows and 3 columns.
    b.col(3).cells.pop_back();
    // The decimals of the first column go to the whole matrix as an option; the values themselves
    // are still written as 1 and not as 1.00.
    b.col(1).decimals = 2;
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_matrix(b.s.get(), o); }),
              "DELETE [redefine=yes] M\n"
              "DELETE [redefine=yes] _cols_\nVARIATE [nvalues=3] _cols_\nREAD _cols_\n10 20 30 :\n"
              "MATRIX [rows=2;columns=!(#_cols_)] M; decimals=2\nREAD M\n1 2 3 4 5 :\n");
  }
  {
    // With no rows the matrix is still declared, without dimensions and without a READ, and the
    // result is 1.
    BuiltSheet b(0, kMatrixSheet);
    b.s->sheet_name = "M";
    b.numbers("a", {}, kMatrixColumn);
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_matrix(b.s.get(), o); }),
              "DELETE [redefine=yes] M\nMATRIX M\n");
  }
  {
    // No matrix column: refused, nothing written.
    BuiltSheet b(2, kMatrixSheet);
    b.s->sheet_name = "M";
    b.numbers("a", {1, 2}, kVariateColumn);
    // The column type decides: a variate with usable numbers does not count as a matrix column.
    // Not even the DELETE statement is written before the refusal, and a null sheet ends the same
    // way.
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_matrix(b.s.get(), o); }, 0), "");
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_matrix(nullptr, o); }, 0), "");
  }
}

// A units column supplies row headings and is not part of the matrix, so the column count covers
// just the matrix columns.
TEST(DmxMatrices, RowHeadingsAndTheReadSwitch) {
  {
    // Texts heading the rows; the extra of a structure is quoted as every
    // text is.
    BuiltSheet b(2, kMatrixSheet);
    b.s->sheet_name = "M";
    // Quotes inside a text are doubled, so p'1 comes out as 'p''1'.
    b.texts("plot", {"p'1", "p2"}, kUnitsTextColumn).extra = "rows";
    b.numbers("a", {1, 3}, kMatrixColumn).extra = "it's";
    b.numbers("b", {2, 4}, kMatrixColumn);
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_matrix(b.s.get(), o); }),
              "DELETE [redefine=yes] M\n"
              "DELETE [redefine=yes] _trows_\nTEXT [nvalues=2] _trows_; extra='rows'\nREAD _trows_\n'p''1' 'p2' :\n"
              "MATRIX [rows=!t(#_trows_);columns=2] M; extra='it''s'\nREAD M\n1 2 3 4 :\n");
  }
  {
    // Dates heading the rows are converted; the values are not.
    BuiltSheet b(2, kMatrixSheet);
    b.s->sheet_name = "M";
    column& u = b.numbers("day", {61, 62}, kUnitsVariateColumn);
    // The date representation shifts the headings by 109512, so 61 becomes 109573, and the date
    // format is passed on as drep=2. Column a holds the same numbers without that representation
    // and keeps 61 and 62.
    u.representation = kDateRepresentation;
    u.date_format = 2;
    b.numbers("a", {61, 62}, kMatrixColumn);
    // Zero adds [print=*] to both READ statements, that of the headings and that of the matrix.
    b.load.state.zks_read_print = 0;
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_matrix(b.s.get(), o); }),
              "DELETE [redefine=yes] M\n"
              "DELETE [redefine=yes] _rows_\nVARIATE [nvalues=2] _rows_; drep=2\nREAD [print=*] _rows_\n"
              "109573 109574 :\n"
              "MATRIX [rows=!(#_rows_);columns=1] M\nREAD [print=*] M\n61 62 :\n");
  }
}

TEST(DmxMatrices, SymmetricAndDiagonalMatricesAndScalars) {
  {
    // The lower triangle row by row: 1; 2 3; 4 5 6.
    BuiltSheet b(3, kSymmetricMatrixSheet);
    b.s->sheet_name = "S";
    // The full square is supplied, nine cells, of which 3 * 4 / 2 = 6 are written.
    testing::add_symmetric_columns(b, {{1, 2, 4}, {2, 3, 5}, {4, 5, 6}});
    b.load.state.zks_read_print = 0;
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_symmetricmatrix(*b.s, o); }),
              "DELETE [redefine=yes] S\nSYMMETRICMATRIX [rows=3] S\nREAD [print=*] S\n1 2 3 4 5 6 :\n");
    // Unlike a rectangular matrix without rows, an empty symmetric one is refused with result 0
    // and no text.
    BuiltSheet e(0, kSymmetricMatrixSheet);
    e.numbers("1", {}, kSymmetricMatrixColumn);
    EXPECT_EQ(written(e.load.ctx, [&](dmx_output& o) { return write_symmetricmatrix(*e.s, o); }, 0), "");
  }
  {
    BuiltSheet b(3, kDiagonalMatrixSheet);
    // This name must give way: the structure is called after its column, and the writer stores D
    // as the sheet name too.
    b.s->sheet_name = "old";
    column& d = b.numbers("D", {1.5, M, 3});
    d.column_type = kDiagonalMatrixColumn;
    // A tab in the extra is written as a space.
    d.extra = "a\tb";
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_diagonalmatrix(*b.s, o); }),
              "DELETE [redefine=yes] D\nDIAGONALMATRIX [rows=3] D; extra='a b'\nREAD D\n1.5 * 3 :\n");
    EXPECT_EQ(b.s->sheet_name.str(), "D");
  }
  {
    BuiltSheet b(1, kScalarSheet);
    b.numbers("x", {3.5}, kScalarColumn);
    // A column of another type is passed over without failing the sheet; the scalars on both sides
    // of it are still written.
    b.numbers("skip", {1}, kVariateColumn);
    b.numbers("y", {M}, kScalarColumn).decimals = 1;
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_scalars(*b.s, o); }),
              "DELETE [redefine=yes] x\nSCALAR x; 3.5\n"
              "DELETE [redefine=yes] y\nSCALAR y; *; decimals=1\n\n");
  }
}

// A table sheet of `rows` rows and the given classifiers.
void as_table(BuiltSheet& b, std::int64_t classifiers) {
  // The count includes the factor that runs across the columns, so 2 means one row factor and Col.
  // With 1 there is no factor across, and neither Col nor T appears in the script.
  b.s->nclassifiers = classifiers;
  b.s->sheet_name = "T";
  b.s->column_factor_name = "Col";
}

// In a one-way sheet each table column becomes a TABLE of its own, named after the column and
// classified by the same factor. A blank line closes the sheet.
TEST(DmxTables, OneWayTables) {
  {
    BuiltSheet b(2, kTableSheet);
    as_table(b, 1);
    b.factor("Site", {1, 2}, 2, {"a", "b"});
    b.numbers("Mean", {1.5, 2.5}, kTableColumn).decimals = 1;
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); }),
              "FACTOR [modify=yes;levels=2;labels=!t('a','b')] Site\n"
              "DELETE [redefine=yes] Mean\nTABLE [class=Site;margins=no] Mean ; decimals=1\nREAD Mean\n1.5 2.5 :\n\n");
  }
  {
    // Without a factor column one made-up factor classifies every table;
    // the next such table takes the next number.
    BuiltSheet b(2, kTableSheet);
    // The factor gets as many levels as the sheet has rows, here 2.
    as_table(b, 1);
    b.numbers("m", {1, 2}, kTableColumn);
    b.numbers("n", {3, M}, kTableColumn);
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); }),
              "FACTOR [modify=yes;levels=2] _tfc_1\n"
              "DELETE [redefine=yes] m\nTABLE [class=_tfc_1;margins=no] m\nREAD m\n1 2 :\n"
              "DELETE [redefine=yes] n\nTABLE [class=_tfc_1;margins=no] n\nREAD n\n3 * :\n\n");
    // The number is not reset by a new call with the same load context, so a second sheet in one
    // script cannot redefine the first sheet's factor.
    const std::string again = written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); });
    // The 35 characters are the first statement without its line end.
    EXPECT_EQ(again.substr(0, 35), "FACTOR [modify=yes;levels=2] _tfc_2");
  }
  {
    // A variate as second column stops the writing there.
    BuiltSheet b(2, kTableSheet);
    as_table(b, 1);
    b.factor("Site", {1, 2}, 2);
    // In contrast to a scalar sheet, a wrong type is not skipped here. The FACTOR statement
    // already written stays, the closing blank line follows, Mean is not reached and the result is
    // 0.
    b.numbers("v", {1, 2}, kVariateColumn);
    b.numbers("Mean", {1, 2}, kTableColumn);
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); }, 0),
              "FACTOR [modify=yes;levels=2] Site\n\n");
  }
}

// A two-way sheet is a single table named after the sheet: its rows are the levels of the row
// factor and its columns those of Col. Values are written row by row, with Col changing fastest.
TEST(DmxTables, TwoWayTables) {
  {
    // The row factor unchanged: no FACTOR statement of its own.
    BuiltSheet b(2, kTableSheet);
    as_table(b, 2);
    b.factor("Row", {1, 2}, 2).modified = 0;
    // The factor is the last column at this point, so this renames it; the script uses R.
    b.s->columns.back()->column_name = "R";
    for (int k = 1; k <= 4; ++k) b.numbers("c" + std::to_string(k), {1.0 * k, 10.0 * k}, kTableColumn);
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); }),
              "FACTOR [modify=yes;levels=4] Col\n"
              "DELETE [redefine=yes] T\nTABLE [class=R,Col;margins=no] T\nREAD T\n1 2 3 4 10 20 30 40 :\n\n");
    // Marking the factor as modified brings its FACTOR statement back, ahead of the one for Col.
    b.col(1).modified = 1;
    b.s->heading_kind = 3;
    // Column 1 is the factor, so the body starts at column 2. Kind 3 takes levels from the heading
    // values, 0.5 to 2, and labels from the heading labels; the three columns without one fall
    // back on their names.
    for (int k = 1; k <= 4; ++k) b.col(k + 1).heading_value = 0.5 * k;
    b.col(2).heading_label = "first";
    const std::string t = written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); });
    EXPECT_EQ(t.substr(0, 34), "FACTOR [modify=yes;levels=2] R\nFAC");
    // A long statement is continued on the next line after a backslash, which is why the closing
    // bracket follows a line break.
    EXPECT_NE(t.find("FACTOR [modify=yes;levels=!(0.5,1,1.5,2);labels=!t('first','c2','c3','c4')\\\n] Col\n"),
              std::string::npos);
  }
  {
    // Without a row factor: a made-up one, and every column is a body column.
    BuiltSheet b(2, kTableSheet);
    as_table(b, 2);
    // Kind 1 turns the column names 1 and 2 into the levels of Col.
    b.s->heading_kind = 1;
    b.numbers("1", {1, 2}, kTableColumn).column_name = "1";
    b.numbers("2", {3, 4}, kTableColumn).column_name = "2";
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); }),
              "FACTOR [modify=yes;levels=2] _tf1_1\nFACTOR [modify=yes;levels=!(1,2)] Col\n"
              "DELETE [redefine=yes] T\nTABLE [class=_tf1_1,Col;margins=no] T\nREAD T\n1 3 2 4 :\n\n");
  }
  // Labels of 100 columns go into _labels_ (threshold 88); of 80, inline.
  for (int n : {80, 100}) {
    BuiltSheet b(1, kTableSheet);
    as_table(b, 2);
    // Kind 2 uses the names as labels, so the levels remain a plain count.
    b.s->heading_kind = 2;
    b.factor("R", {1}, 1);
    for (int k = 1; k <= n; ++k) b.numbers("h" + std::to_string(k), {1.0 * k}, kTableColumn);
    const std::string t = written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); });
    if (n == 100) {
      EXPECT_NE(t.find("DELETE [redefine=yes] _labels_\nTEXT [nvalues=100] _labels_\nREAD _labels_\n'h1' 'h2' "),
                std::string::npos);
      EXPECT_NE(t.find("FACTOR [modify=yes;levels=100;labels=!t(#_labels_)] Col\n"), std::string::npos);
    } else {
      // Just the start of the inline list is compared, since a long list can be broken over
      // several lines.
      EXPECT_EQ(t.find("_labels_"), std::string::npos);
      EXPECT_NE(t.find("FACTOR [modify=yes;levels=80;labels=!t('h1','h2',"), std::string::npos);
    }
  }
}

// From three classifiers on, the leading columns are factors and the rest is the body. DELETE for
// the table comes before the FACTOR statements here, whereas the two-way form puts it after them.
TEST(DmxTables, NWayTables) {
  {
    // Three classifiers, margins: 4 levels and the margin column, 5 values
    // a row; limits only above the missing value.
    BuiltSheet b(2, kTableSheet);
    as_table(b, 3);
    // With margins the last body column is no level: five columns give levels=4, yet all ten
    // values of the two rows are read.
    b.s->has_margins = 1;
    b.factor("A", {1, 2}, 2, {"a1", "a2"}).modified = 1;
    b.factor("B", {1, 1}, 1).modified = 0;
    for (int k = 1; k <= 5; ++k) b.numbers("x" + std::to_string(k), {1.0 * k, 10.0 * k}, kTableColumn);
    // Column 3 is the first body column, after A and B, and its limits serve the whole table.
    b.col(3).min_value = 1;
    b.col(3).max_value = M;
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); }),
              "DELETE [redefine=yes] T\n"
              "FACTOR [modify=yes;levels=2;labels=!t('a1','a2')] A\n"
              "FACTOR [modify=yes;levels=4] Col\n"
              "TABLE [class=A,B,Col;margins=yes] T; min=1\nREAD T\n1 2 3 4 5 10 20 30 40 50 :\n\n");
  }
  {
    // Levels from names that read as numbers, else from heading values.
    BuiltSheet b(1, kTableSheet);
    as_table(b, 3);
    b.s->heading_kind = 1;
    b.factor("A", {1}, 1);
    b.factor("B", {1}, 1);
    b.numbers("x", {1}, kTableColumn).column_name = "1";
    b.numbers("x", {2}, kTableColumn).column_name = "2";
    // The name y is no number, so the heading value 7.5 takes its place after the levels 1 and 2.
    b.numbers("y", {3}, kTableColumn).heading_value = 7.5;
    EXPECT_NE(written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); })
                  .find("FACTOR [modify=yes;levels=!(1,2,7.5)] Col\n"),
              std::string::npos);
  }
  {
    // A body column before any factor: refused.
    BuiltSheet b(1, kTableSheet);
    as_table(b, 3);
    // A two-way sheet makes up a missing row factor, but with three classifiers the factors must
    // be present. What remains is the closing line end.
    b.numbers("x", {1}, kTableColumn);
    EXPECT_EQ(written(b.load.ctx, [&](dmx_output& o) { return write_table(*b.s, o); }, 0), "\n");
  }
}

}  // namespace
}  // namespace kavrel::datafiles
