// Sheet look-ups and edits: cursors, blanks and missing texts, empty rows
// and columns (paired in symmetric sheets), deleting, inserting and moving
// columns and rows, the description lines, default widths and the output
// selection.  Sheets are built by hand (sheetbuild.h).
#include "datafiles/core/sheetedit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheetbuild.h"

namespace kavrel::datafiles {
namespace {

using testing::add_symmetric_columns;
using testing::BuiltSheet;
// The same value BuiltSheet stores as the sheet's missing_value, so a cell of M counts as a cell
// without data in the tests below.
constexpr double M = zks_missing;

// Position 0 is the "Row" column that BuiltSheet makes, so columns added by a test start at
// position 1. ncolumns leaves "Row" out: with two columns added, position 2 is the last that can
// be found.
TEST(SheetLookups, ColumnsRowsAndCellsByIndex) {
  BuiltSheet b(3);
  b.numbers("x", {1, 2, 3});
  b.texts("t", {"a", "b", "c"});
  EXPECT_EQ(get_column(*b.s, 0)->column_name, "Row");
  EXPECT_EQ(get_column(*b.s, 2)->column_name, "t");
  EXPECT_EQ(get_column(*b.s, 3), nullptr);  // above ncolumns
  EXPECT_EQ(get_column(*b.s, -1), nullptr);
  // The two failed look-ups before this must not move the cursor, which stays on the last
  // successful one.
  EXPECT_EQ(b.s->column_cursor_index, 2);  // the last column found
  EXPECT_EQ(get_row_attr(*b.s, 2)->row_index, 2);
  EXPECT_EQ(get_row_attr(*b.s, 3), nullptr);
  // The result refers to a number or a text according to the column's type. Rows count from 0, and
  // an index outside the cells gives a false result.
  EXPECT_EQ(*get_row_pointer(b.col(1), 1).number, 2);
  EXPECT_EQ(*get_row_pointer(b.col(2), 2).text, "c");
  EXPECT_FALSE(get_row_pointer(b.col(1), 3));
  EXPECT_FALSE(get_row_pointer(b.col(1), -1));
}

// Guards the cost of reading a column from top to bottom: the cell cursor has to continue from its
// last place, as a walk from the start of the list for each row would make the reading quadratic.
TEST(SheetLookups, SequentialReadingMovesTheCursorOneNodePerCall) {
  constexpr std::int64_t n = 100'000;
  BuiltSheet b(n);
  column& c = b.numbers("x", std::vector<double>(n, 1.0));
  std::int64_t steps = 0;
  set_cursor_step_counter(&steps);
  std::int64_t worst = 0;
  for (std::int64_t r = 0; r < n; ++r) {
    const std::int64_t before = steps;
    ASSERT_TRUE(get_row_pointer(c, r));
    worst = std::max(worst, steps - before);
  }
  set_cursor_step_counter(nullptr);
  EXPECT_EQ(worst, 1);
  // Row 0 costs no step and neither does the last row, so the n - 2 rows between them account for
  // one step each: 99,998 for 100,000 rows.
  EXPECT_EQ(steps, n - 2);  // the last row is reached from the list's end
  EXPECT_EQ(c.cell_cursor_index, n - 1);
  // A jump walks from the nearer end.
  steps = 0;
  set_cursor_step_counter(&steps);
  // The cursor stands on row 99,999, so going back from it would take 99,989 steps; from the start
  // of the list, row 10 is 10 steps away.
  get_row_pointer(c, 10);
  set_cursor_step_counter(nullptr);
  EXPECT_EQ(steps, 10);
}

TEST(SheetTexts, BlanksAndMissingTexts) {
  EXPECT_EQ(zks_strip_blanks("  a   b  ", 90), "a b");
  // The limit applies to the stripped text: "a b" cut to two characters is "a ", and the blank
  // that now ends it is kept.
  EXPECT_EQ(zks_strip_blanks("  a   b  ", 2), "a ");
  EXPECT_EQ(zks_strip_blanks("   ", 90), "");
  std::string in_place = " x  y ";
  zks_strip_blanks(in_place);
  EXPECT_EQ(in_place, "x y");

  struct Case {
    const char* text;
    const char* marker;
    int missing;
  };
  // A blank text is missing whatever the marker. Otherwise the whole text must equal the marker,
  // with outer blanks and case ignored: " Na " matches "NA", while "**" does not match "*".
  const Case cases[] = {{"", "*", 1},    {" ", "*", 1},   {"*", "*", 1},    {"  *  ", "*", 1},
                        {"na", "*", 0},  {"na", "NA", 1}, {" Na ", "NA", 1}, {"a", "*", 0},
                        {"**", "*", 0}};
  for (const Case& c : cases) EXPECT_EQ(zks_is_missing_text(c.text, c.marker), c.missing) << c.text;
}

TEST(EmptyRows, DeletedWhileMoreThanOneRowIsLeft) {
  BuiltSheet two(2);
  two.numbers("x", {1, M});
  two.texts("t", {"a", ""});
  // Row 1 is empty because its number is missing and its text is "". Its entry in the "Row" column
  // does not count as data.
  EXPECT_EQ(zks_mark_empty_rows(*two.s, false), 1);
  EXPECT_EQ(zks_delete_empty_rows(*two.s), 1);
  EXPECT_EQ(two.s->nrows, 1);
  EXPECT_EQ(two.col(1).cells, std::vector<double>{1});
  EXPECT_EQ(two.col(2).nvalues(), 1);
  EXPECT_EQ(two.col(0).cells, std::vector<double>{1});

  BuiltSheet one(1);
  one.numbers("x", {M});
  // No marking call comes first here or in the next case: zks_delete_empty_rows finds the empty
  // rows itself.
  zks_delete_empty_rows(*one.s);
  EXPECT_EQ(one.s->nrows, 1);
  EXPECT_EQ(one.col(1).nvalues(), 1);

  // Every row empty: one is left.
  BuiltSheet all(3);
  all.numbers("x", {M, M, M});
  zks_delete_empty_rows(*all.s);
  EXPECT_EQ(all.s->nrows, 1);
  EXPECT_EQ(all.s->rows.size(), 1u);
}

TEST(EmptyColumns, TextsAndNumbersWithoutData) {
  BuiltSheet b(2);
  b.numbers("x", {M, M});
  b.texts("t", {"", ""});
  b.numbers("y", {M, 3});
  b.texts("u", {"", "z"});
  // One value is enough to keep a column: "y" and "u" each have a single filled cell and are not
  // counted.
  EXPECT_EQ(zks_mark_empty_columns(*b.s, false), 2);
  EXPECT_EQ(b.col(1).empty + b.col(2).empty, 2);
  EXPECT_EQ(b.col(3).empty + b.col(4).empty, 0);
}

TEST(RowItems, DeletingTheOnlyCellFreesTheList) {
  BuiltSheet b(1);
  column& c = b.numbers("x", {5});
  EXPECT_EQ(remove_row_item(c, 0), 1);
  EXPECT_EQ(c.nvalues(), 0);
  // Clearing a vector normally keeps its storage, so a capacity of 0 shows that the memory was
  // released as well.
  EXPECT_EQ(c.cells.capacity(), 0u);
  EXPECT_EQ(c.cell_cursor_index, -1);
  EXPECT_EQ(remove_row_item(c, 0), 0);  // nothing left
  column& s = b.numbers("s", {1, 2}, kScalarColumn);
  EXPECT_EQ(delete_row_item(s, 0), 0);  // scalars are refused
}

TEST(RowDeletion, RefusalsLeaveTheSheetWhole) {
  BuiltSheet b(3);
  b.numbers("x", {1, 2, 3});
  b.numbers("short", {1});  // cannot give up row 2
  // "x" could lose its row 2 but "short" has no such cell. The refusal must leave "x" with its
  // three cells too, or the columns would no longer agree with nrows.
  EXPECT_EQ(zks_delete_row(b.s.get(), 2, true), 0);
  EXPECT_EQ(b.s->nrows, 3);
  EXPECT_EQ(b.col(1).nvalues(), 3);
  EXPECT_EQ(zks_delete_row(b.s.get(), 3, true), 0);
  EXPECT_EQ(zks_delete_row(nullptr, 0, true), 0);

  BuiltSheet restricted(3);
  restricted.numbers("x", {1, 2, 3});
  restricted.s->rows[1].row_restricted = 1;
  restricted.s->nrestricted = 1;
  restricted.s->has_restriction = 1;
  restricted.s->output_last_row = 2;
  // Deleting the one restricted row brings nrestricted from 1 to 0, which also drops
  // has_restriction. Both the "Row" numbers and each row_index close the gap, and output_last_row
  // follows the last row from 2 to 1.
  EXPECT_EQ(zks_delete_row(restricted.s.get(), 1, true), 1);
  EXPECT_EQ(restricted.col(1).cells, (std::vector<double>{1, 3}));
  EXPECT_EQ(restricted.col(0).cells, (std::vector<double>{1, 2}));
  EXPECT_EQ(restricted.s->rows[1].row_index, 1);
  EXPECT_EQ(restricted.s->nrestricted, 0);
  EXPECT_EQ(restricted.s->has_restriction, 0);
  EXPECT_EQ(restricted.s->output_last_row, 1);
}

// The dense matrix a sheet's lower triangle stands for.
std::vector<std::vector<double>> dense_of(sheet& s) {
  const auto n = static_cast<std::size_t>(s.nrows);
  std::vector<std::vector<double>> a(n, std::vector<double>(n, 0));
  // Starts after the label columns, since "Row" and a units column hold no matrix cells.
  for (std::size_t p = static_cast<std::size_t>(s.nrow_label_columns); p < s.columns.size(); ++p) {
    const column& c = *s.columns[p];
    const auto j = static_cast<std::size_t>(symmetric_first_row(c));
    EXPECT_EQ(c.nvalues(), static_cast<std::int64_t>(n - j)) << c.column_name;
    // Cell k of column j is the element (j + k, j), mirrored to (j, j + k). The length check above
    // does not stop the test, so the bounds here keep a column of the wrong length from writing
    // outside the matrix.
    for (std::size_t k = 0; k < c.cells.size() && j + k < n; ++k) a[j + k][j] = a[j][j + k] = c.cells[k];
  }
  return a;
}

// Builds the expected result independently of the sheet code. The matrix is taken by value, so the
// caller's copy stays whole for the next round.
std::vector<std::vector<double>> cut(std::vector<std::vector<double>> a, std::size_t r) {
  a.erase(a.begin() + static_cast<std::ptrdiff_t>(r));
  for (auto& row : a) row.erase(row.begin() + static_cast<std::ptrdiff_t>(r));
  return a;
}

// Deleting row 1, for example, takes 21 out of the first column, leaving {11, 31, 41}, and removes
// the second column entirely. The later columns start below that row and keep their cells.
// Deleting the matching column must give the same sheet.
TEST(SymmetricSheets, DeletingARowCutsItsRowAndColumnFromTheTriangle) {
  const std::vector<std::vector<double>> a = {
      {11, 21, 31, 41}, {21, 22, 32, 42}, {31, 32, 33, 43}, {41, 42, 43, 44}};
  for (std::size_t r = 0; r < 4; ++r) {
    for (const bool by_column : {false, true}) {
      BuiltSheet b(4, kSymmetricMatrixSheet);
      b.texts("unit", {"a", "b", "c", "d"}, kUnitsTextColumn);
      add_symmetric_columns(b, a);
      ASSERT_EQ(dense_of(*b.s), a);
      if (by_column) {
        // Matrix columns start at position 2, after "Row" and "unit", so data index r is at
        // position r + 2.
        ASSERT_EQ(zks_delete_column(get_column(*b.s, static_cast<std::int64_t>(r) + 2), true), 1);
      } else {
        ASSERT_EQ(zks_delete_row(b.s.get(), static_cast<std::int64_t>(r), true), 1);
      }
      SCOPED_TRACE(::testing::Message() << "row " << r << (by_column ? " by its column" : " by the row"));
      EXPECT_EQ(b.s->nrows, 3);
      EXPECT_EQ(b.s->ncolumns, 4);  // the units column and three matrix columns
      EXPECT_EQ(dense_of(*b.s), cut(a, r));
      EXPECT_EQ(b.col(1).nvalues(), 3);
      EXPECT_EQ(b.col(2).column_name, "1");  // headings renumbered
      EXPECT_EQ(b.col(4).column_name, "3");
    }
  }
}

TEST(SymmetricSheets, EmptyRowsGoOnlyWithTheirColumns) {
  // Row and column 1 empty; row 2 has data only in column 2's diagonal.
  const std::vector<std::vector<double>> a = {{1, M, 4}, {M, M, M}, {4, M, 9}};
  BuiltSheet b(3, kSymmetricMatrixSheet);
  add_symmetric_columns(b, a);
  EXPECT_EQ(zks_mark_empty_rows(*b.s, true), 1);
  EXPECT_EQ(b.s->rows[1].row_empty, 1);
  EXPECT_EQ(b.col(2).empty, 1);
  zks_delete_empty_rows(*b.s);
  EXPECT_EQ(dense_of(*b.s), (std::vector<std::vector<double>>{{1, 4}, {4, 9}}));

  // An empty row whose column holds data below the diagonal stays.
  BuiltSheet c(2, kSymmetricMatrixSheet);
  add_symmetric_columns(c, {{M, 5}, {5, M}});
  // The stored columns are {M, 5} and {M}. Row 0 has just the one stored cell, M, and so looks
  // empty, though the 5 below it belongs to its column.
  EXPECT_EQ(zks_mark_empty_rows(*c.s, false), 1);  // row 0 shows no data left of the diagonal
  // With true, a row counts as empty only together with its column. The 5 keeps row 0, and the
  // mark from the previous call is cleared.
  EXPECT_EQ(zks_mark_empty_rows(*c.s, true), 0);
  EXPECT_EQ(c.s->rows[0].row_empty, 0);
  zks_delete_empty_rows(*c.s);
  EXPECT_EQ(c.s->nrows, 2);
}

TEST(Columns, InsertMoveAndDelete) {
  BuiltSheet b(2);
  b.texts("unit", {"a", "b"}, kUnitsTextColumn);
  b.numbers("x", {1, 2});
  b.numbers("y", {3, 4});
  b.numbers("z", {5, 6});
  EXPECT_EQ(b.s->nrow_label_columns, 2);
  // Lists the headings in order, with "?" after a column whose position is negative.
  auto names = [&b] {
    std::string out;
    for (const auto& c : b.s->columns) out += c->column_name.str() + (c->position >= 0 ? " " : "?");
    return out;
  };
  EXPECT_EQ(move_column(*b.s, 1, 3), 0);  // a units column only to position 1
  EXPECT_EQ(move_column(*b.s, 1, 1), 1);
  EXPECT_EQ(move_column(*b.s, 4, 1), 0);  // would pass the units column
  EXPECT_EQ(move_column(*b.s, 0, 2), 0);  // "Row"
  EXPECT_EQ(move_column(*b.s, 9, 2), 0);
  EXPECT_EQ(move_column(*b.s, 4, 2), 1);
  EXPECT_EQ(names(), "Row unit z x y ");
  // The target is the position the column has after the move: z goes from 2 to 4 and ends up last.
  EXPECT_EQ(move_column(*b.s, 2, 4), 1);
  EXPECT_EQ(names(), "Row unit x y z ");
  for (std::size_t p = 0; p < b.s->columns.size(); ++p) EXPECT_EQ(b.s->columns[p]->position, static_cast<std::int64_t>(p));
  // The move from 2 to 3 would be allowed otherwise, so the lock alone causes the refusal.
  b.s->locked = 1;
  EXPECT_EQ(move_column(*b.s, 2, 3), 0);
  b.s->locked = 0;

  b.s->output_last_column = 4;
  EXPECT_EQ(zks_delete_column(get_column(*b.s, 0), true), 0);  // "Row" stays
  EXPECT_EQ(zks_delete_column(get_column(*b.s, 1), true), 1);
  // "Row" and the units column both counted as label columns, so deleting the latter lowers the
  // count from 2 to 1.
  EXPECT_EQ(b.s->nrow_label_columns, 1);
  EXPECT_EQ(b.s->ncolumns, 3);
  EXPECT_EQ(b.s->output_last_column, 3);
  EXPECT_EQ(names(), "Row x y z ");

  // remove_column takes the column out of the sheet without destroying it and hands it to the
  // caller, who passes it on to insert_column.
  auto moved = remove_column(get_column(*b.s, 3));
  EXPECT_EQ(b.s->ncolumns, 2);
  insert_column(*b.s, std::move(moved), 1);
  EXPECT_EQ(names(), "Row z x y ");
  EXPECT_EQ(b.s->ncolumns, 3);
  // A position beyond the end appends the column.
  insert_column(*b.s, remove_column(get_column(*b.s, 1)), 99);
  EXPECT_EQ(names(), "Row x y z ");
}

TEST(Columns, TablesKeepTheirClassifierFirst) {
  BuiltSheet b(2, kTableSheet);
  b.factor("f", {1, 2}, 2);
  b.numbers("t1", {1, 2}, kTableColumn);
  b.numbers("t2", {1, 2}, kTableColumn);
  // The factor must stay at position 1: nothing may move in front of it, and it may not move
  // itself. The table columns behind it can change places freely.
  EXPECT_EQ(move_column(*b.s, 3, 1), 0);
  EXPECT_EQ(move_column(*b.s, 1, 2), 0);
  EXPECT_EQ(move_column(*b.s, 3, 2), 1);
  EXPECT_EQ(b.col(2).column_name, "t2");
}

TEST(Description, LinesAreNulEnded) {
  BuiltSheet b(1);
  zks_add_line_to_description(*b.s, "first");
  zks_add_line_to_description(*b.s, "");
  zks_add_line_to_description(*b.s, "second line");
  // The empty line adds nothing. The length is 5 + 1 + 11 + 1 = 18, and it must be given here
  // because a string built from the literal alone would end at the first NUL.
  EXPECT_EQ(b.s->description, std::string("first\0second line\0", 18));
  EXPECT_EQ(b.s->description_lines, 2);
  EXPECT_EQ(b.s->description_length, 18);
}

TEST(ColumnWidth, FromContentAndName) {
  BuiltSheet b(3);
  struct Case {
    column* c;
    std::int64_t width;
  };
  column& x = b.numbers("x", {1.5, 12345.25, M});       // "12345.2" (7): 8
  column& longname = b.numbers("a_rather_long_name", {1});  // name over 10: 12
  column& ten = b.numbers("abcdefghij", {1, 2, 3});     // 10 + 1
  column& t = b.texts("t", {"abc", "", "abcdefgh"});    // 8 + 1
  column& ord = b.factor("f", {1, 2, 3}, 120);          // 1 + ceil(log10 121) = 4: 5
  column& lab = b.factor("g", {1, 2, 3}, 3, {"lo", "middle", "hi"});
  column& val = b.factor("h", {1, 2, 3}, 3, {}, {0.5, 10.25, 100});  // "10.25": 6
  const Case cases[] = {{&x, 8}, {&longname, 12}, {&ten, 11}, {&t, 9}, {&ord, 5}, {&lab, 7}, {&val, 6}};
  for (const Case& c : cases) {
    EXPECT_EQ(zks_set_default_column_width(*c.c), c.width) << c.c->column_name;
    EXPECT_EQ(c.c->width, c.width);
  }
  // In a text column nlevels holds the length of the longest text, unlike in a factor, where it is
  // the number of levels.
  EXPECT_EQ(t.nlevels, 8);
  EXPECT_EQ(lab.max_label_length, 6);
  column& date = b.numbers("d", {46088, 1, 61});
  date.representation = kDateRepresentation;
  date.date_format = 27;  // 2026-03-07
  // The width comes from the ten characters of the formatted date plus one, not from the five
  // digits of the stored number.
  EXPECT_EQ(zks_set_default_column_width(date), 11);
}

TEST(Unused, NamesSelectionsAndRenumbering) {
  BuiltSheet b(3);
  b.numbers("Yield", {1, M, 3});
  b.numbers("ptr[1]", {M, M, M});
  b.numbers("height", {1, 2, 3});
  std::string name = "  yield ";
  // The search ignores case and outer blanks, and it strips the caller's string in place, as the
  // next check shows.
  EXPECT_EQ(get_column_from_name(*b.s, name), &b.col(1));
  EXPECT_EQ(name, "yield");
  name = "ptr[1]";
  EXPECT_EQ(get_column_from_name(*b.s, name), &b.col(2));
  name = "nothing";
  EXPECT_EQ(get_column_from_name(*b.s, name), nullptr);

  b.s->rows[1].row_restricted = 1;
  b.s->nrestricted = 1;
  output_selection r = zks_set_output_restriction(*b.s);
  // One flag for each column after "Row", then the number selected in an extra last element. The
  // rows have the same layout: {1, 0, 1, 2} leaves out restricted row 1 and counts 2.
  EXPECT_EQ(r.columns, (std::vector<std::int64_t>{1, 1, 1, 3}));
  EXPECT_EQ(r.rows, (std::vector<std::int64_t>{1, 0, 1, 2}));

  output_selection e = zks_set_output_selection(*b.s, true);
  // With true the empty column "ptr[1]" is left out. The restriction plays no part in this call,
  // so row 1 is selected again.
  EXPECT_EQ(e.columns, (std::vector<std::int64_t>{1, 0, 1, 2}));
  EXPECT_EQ(e.rows, (std::vector<std::int64_t>{1, 1, 1, 3}));
  // Mode 1 selects by the first and last bounds, both inclusive. Column bounds are positions,
  // where 1 is the first column after "Row", while row bounds count from 0: columns 2 to 3 give
  // flags {0, 1, 1} and row 1 gives {0, 1, 0}.
  b.s->output_selection_mode = 1;
  b.s->output_first_column = 2;
  b.s->output_last_column = 3;
  b.s->output_first_row = 1;
  b.s->output_last_row = 1;
  output_selection m = zks_set_output_selection(*b.s, false);
  EXPECT_EQ(m.columns, (std::vector<std::int64_t>{0, 1, 1, 2}));
  EXPECT_EQ(m.rows, (std::vector<std::int64_t>{0, 1, 0, 1}));
  zks_clear_output_selection(m);
  EXPECT_TRUE(m.columns.empty() && m.rows.empty());

  b.col(3).modified = 1;
  mark_columns_modified(*b.s, false);
  // With false, the mark on column 3 stays and column 1 gains none; with true, column 1 is marked
  // too.
  EXPECT_EQ(b.col(1).modified + b.col(3).modified, 1);
  mark_columns_modified(*b.s, true);
  EXPECT_EQ(b.col(1).modified, 1);

  b.col(0).cells = {7, 8, 9};
  // The old contents of the "Row" column do not matter: they are overwritten with numbers counted
  // from 1.
  renumber_rows(*b.s);
  EXPECT_EQ(b.col(0).cells, (std::vector<double>{1, 2, 3}));
}

}  // namespace
}  // namespace kavrel::datafiles
