// The cell store made into a sheet: the data block, the names and
// description rows, start and end texts, decorations, comments and level
// lists, texts read as numbers with their warnings, the column limit and
// the logbook layout; and the level lists of factor headings on their own.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/capture.h"
#include "datafiles/core/convert.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/formats/cellstore.h"
#include "readers_support.h"

namespace kavrel::datafiles {
namespace {

using namespace testing;
using Cell = std::variant<std::monostate, double, std::string>;
using Rows = std::vector<std::vector<Cell>>;
// Runs small hand-written grids through zks_create_sheet_from_store and checks the sheet, the
// messages and the warnings that come out. store_of() lays the rows into a CellGrid and works out
// the extent of the filled cells. Made holds the load settings, store settings and heading
// comments, which a test has to set before it calls make(). The level-list tests skip the grid:
// Factor converts a single column and passes a list straight to zks_reorder_levels_from_list. Grid
// positions count from 0, while messages and the names and description row settings count from 1.
constexpr double M = zks_missing;

// The grid may be larger than the data; the extent tells which part of it holds cells.
struct Store {
  CellGrid grid;
  cell_extent extent;
};

// The rows from worksheet row r0, column c0; the grid is two rows and
// columns larger on each far side.
Store store_of(const Rows& rows, std::int64_t r0 = 0, std::int64_t c0 = 0) {
  Store s;
  std::size_t width = 0;
  // Rows may differ in length, so the longest one sets the grid's width.
  for (const auto& r : rows) width = std::max(width, r.size());
  s.grid.open(0, 0, r0 + static_cast<std::int64_t>(rows.size()) + 2, c0 + static_cast<std::int64_t>(width) + 2);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      const std::int64_t r = r0 + static_cast<std::int64_t>(i), c = c0 + static_cast<std::int64_t>(j);
      if (const double* d = std::get_if<double>(&rows[i][j])) s.grid.put_number(r, c, *d);
      else if (const std::string* t = std::get_if<std::string>(&rows[i][j])) s.grid.put_text(r, c, *t);
      else continue;
      // Reached only for a cell that was put, so empty cells never widen the extent. A block
      // placed at column 1 has lowest_column 1, although the grid itself starts at 0.
      s.extent.lowest_row = std::min(s.extent.lowest_row, r);
      s.extent.highest_row = std::max(s.extent.highest_row, r);
      s.extent.lowest_column = std::min(s.extent.lowest_column, c);
      s.extent.highest_column = std::max(s.extent.highest_column, c);
    }
  return s;
}

struct Made {
  CapturedLoad load;
  CapturedMessages messages;
  // Collects what goes to the context's warnings callback; the general messages are captured
  // apart, so a test has to look in the right one of the two.
  std::string warnings;
  spread_store store;
  std::vector<comment_entry> comments;
  bool base_1904 = false;
  std::unique_ptr<sheet> s;

  // The callback keeps a pointer to this object, so a Made has to stay where it was built and not
  // be copied or moved.
  Made() {
    store.skip_empty_rows = 1;
    load.ctx.warnings = [this](std::string_view w) { warnings += w; };
  }
  // The sheet stays owned by this object, and the reference lasts until the next make() or the end
  // of the Made. Tests pass a temporary Store that is gone after the call, so the checks that
  // follow also rely on the sheet not needing the grid any more.
  sheet& make(const Store& st) {
    s = zks_create_sheet_from_store(store, "/data/plots.xls", st.grid, st.extent, kSourceExcel, comments, base_1904,
                                    load.ctx);
    EXPECT_TRUE(s);
    return *s;
  }
};

const Rows kTrial = {
    {"Site", "Yield"},
    {"North", 4.5},
    {"South", 5.25},
    {"North", 3.0},
};

TEST(CellStoreSheet, NamesFromATextRowOrDefaultNames) {
  Made a;
  sheet& s = a.make(store_of(kTrial));
  EXPECT_EQ(column_names(s), (std::vector<std::string>{"Site", "Yield"}));
  EXPECT_EQ(s.nrows, 3);
  EXPECT_EQ(values(*s.columns[2]), (std::vector<double>{4.5, 5.25, 3.0}));
  EXPECT_EQ(s.columns[1]->column_type, kTextColumn);

  Rows numbered = kTrial;
  // One number in the top row is enough to make it data: the names fall back to C1 and C2, and the
  // row count rises from 3 to 4.
  numbered[0][1] = 2004.0;
  Made b;
  sheet& t = b.make(store_of(numbered));
  EXPECT_EQ(column_names(t), (std::vector<std::string>{"C1", "C2"}));
  EXPECT_EQ(t.nrows, 4);
  EXPECT_EQ(values(*t.columns[2]), (std::vector<double>{2004, 4.5, 5.25, 3.0}));

  // /n: every row is data; so is a block of one row.
  Made c;
  c.load.ctx.zks_no_column_names = 1;
  EXPECT_EQ(c.make(store_of(kTrial)).nrows, 4);
  Made d;
  sheet& one = d.make(store_of({{"Site", "Yield"}}));
  EXPECT_EQ(one.nrows, 1);
  EXPECT_EQ(texts(*one.columns[1]), std::vector<std::string>{"Site"});
}

TEST(CellStoreSheet, NamesAndDescriptionRowsAsked) {
  const Rows rows = {
      {"Trial", "2004"},
      {"notes", "more"},
      {"Site", "Yield"},
      {"where", "t/ha"},
      {"North", 4.5},
      {"South", 5.25},
  };
  // /y=3: names from worksheet row 3.
  Made y;
  y.load.ctx.zks_names_row = 3;
  sheet& s = y.make(store_of(rows));
  EXPECT_EQ(column_names(s), (std::vector<std::string>{"Site", "Yield"}));
  // Six rows less the names row: the two rows above the names stay as data beside the three below.
  EXPECT_EQ(s.nrows, 5);

  // /d=2 with automatic names: the row after the names describes.
  Made d;
  d.load.ctx.zks_description_row = 2;
  d.store.read_description = 1;
  sheet& t = d.make(store_of({{"Site", "Yield"}, {"where", "t/ha"}, {"North", 4.5}, {"South", 5.25}}));
  EXPECT_EQ(column_names(t), (std::vector<std::string>{"Site", "Yield"}));
  // The text from a description row arrives with a blank in front.
  EXPECT_EQ(t.columns[2]->extra.str(), " t/ha");
  EXPECT_EQ(values(*t.columns[2]), (std::vector<double>{4.5, 5.25}));

  // /d=$5: worksheet row 5 describes.
  Made a;
  // With the absolute flag the 5 is a worksheet row, index 4 in the grid, and the names are asked
  // for just above it in row 4.
  a.load.ctx.zks_description_row = 5;
  a.load.ctx.zks_description_abs = 1;
  a.store.read_description = 1;
  a.load.ctx.zks_names_row = 4;
  sheet& u = a.make(store_of({{"x", "y"}, {"x", "y"}, {"x", "y"}, {"Site", "Yield"}, {"where", 7.0}, {"North", 4.5}}));
  EXPECT_EQ(column_names(u), (std::vector<std::string>{"Site", "Yield"}));
  // A number in the description row is turned into text, 7.0 giving "7".
  EXPECT_EQ(u.columns[2]->extra.str(), " 7");
}

TEST(CellStoreSheet, AnEmptyMiddleRowIsDroppedOrKeptAsMissing) {
  const Rows rows = {{"Site", "Yield"}, {"North", 4.5}, {}, {"South", 5.25}};
  Made skip;
  // The empty row puts no cells in the grid but lies inside the extent, so whether it survives
  // depends on skip_empty_rows.
  EXPECT_EQ(values(*skip.make(store_of(rows)).columns[2]), (std::vector<double>{4.5, 5.25}));
  Made keep;
  keep.store.skip_empty_rows = 0;
  sheet& s = keep.make(store_of(rows));
  EXPECT_EQ(values(*s.columns[2]), (std::vector<double>{4.5, M, 5.25}));
  EXPECT_EQ(texts(*s.columns[1]), (std::vector<std::string>{"North", "", "South"}));
}

TEST(CellStoreSheet, StartAndEndTexts) {
  const Rows rows = {
      {"title", {}, {}, {}},
      {},
      {{}, "junk", {}, {}},
      {{}, {}, "Start", "Yield"},
      {{}, {}, 1.0, 4.5},
      {{}, {}, 2.0, 5.5},
      {{}, {}, "End", {}},
      {{}, {}, 9.0, 9.5},
  };
  Made m;
  // The start cell sets the corner of the block: its row gives the names, and the columns to its
  // left and the rows above are left out. The row with the end text and the rows after it are left
  // out too, so 9.5 is not read.
  m.load.ctx.zks_start_cell = "Start";
  m.load.ctx.zks_end_cell = "End";
  sheet& s = m.make(store_of(rows));
  EXPECT_EQ(column_names(s), (std::vector<std::string>{"Start", "Yield"}));
  EXPECT_EQ(values(*s.columns[2]), (std::vector<double>{4.5, 5.5}));
  EXPECT_NE(m.messages.text().find("Starting cell contents 'Start' found at column 3, row 4\n"), std::string::npos)
      << m.messages.text();
  EXPECT_NE(m.messages.text().find("Ending cell contents 'End' found at row 7\n"), std::string::npos);
  // The range covers the data without the names: grid rows 4 and 5 and columns 2 and 3 become
  // C5:D6.
  EXPECT_NE(m.messages.text().find("Data read from /data/plots.xls []C5:D6\n"), std::string::npos)
      << m.messages.text();

  Made none;
  // A start text that is not found brings a warning, but make() still expects a sheet.
  none.load.ctx.zks_start_cell = "Nowhere";
  none.make(store_of(kTrial));
  EXPECT_NE(none.messages.text().find("Warning: Starting cell contents 'Nowhere' not found\n"), std::string::npos);
}

TEST(CellStoreSheet, TextsInAVariateAreReadAsNumbersWithWarnings) {
  // The # asks for a variate, so the two texts put in below cannot turn the column into texts; it
  // is dropped from the name shown in the warnings.
  Rows rows = {{"Plot", "Yield#"}};
  for (int k = 1; k <= 12; ++k) rows.push_back({static_cast<double>(k), static_cast<double>(k) / 2});
  rows[11][1] = std::string("1,5");  // worksheet row 12, column C once shifted
  rows[12][1] = std::string("n/a");
  Made m;
  sheet& s = m.make(store_of(rows, 0, 1));
  ASSERT_EQ(s.columns[2]->column_type, kVariateColumn);
  // Grid row 11 is worksheet row 12, but it is the 11th row of data after the names and so cell
  // index 10. The comma is read as a decimal point.
  EXPECT_EQ(s.columns[2]->cells[10], 1.5);
  EXPECT_EQ(s.columns[2]->cells[11], M);
  EXPECT_NE(m.warnings.find("Column Yield Row   11 (From Cell C12): 1,5 read as 1.5\n"), std::string::npos)
      << m.warnings;
  EXPECT_NE(m.warnings.find("(From Cell C13): n/a read as *\n"), std::string::npos) << m.warnings;
  // The row here is the worksheet's, while the column is the sheet's own: 2, although the cells
  // lie in worksheet column C.
  EXPECT_NE(m.messages.text().find("Warning: Labels in numeric column at: R12C2, R13C2\n"), std::string::npos)
      << m.messages.text();
}

TEST(CellStoreSheet, DecorationsAndTheDateBase) {
  // Each heading ends in a decoration that is taken off the name: :2 fixes two decimals, :D makes
  // a date and :e an exponent form.
  const Rows rows = {{"Dose:2", "Date:D", "Rate:e"}, {1.234, 40000.0, 1e6}, {2.0, 40001.0, 2e6}};
  for (bool base : {false, true}) {
    Made m;
    m.base_1904 = base;
    sheet& s = m.make(store_of(rows));
    EXPECT_EQ(column_names(s), (std::vector<std::string>{"Dose", "Date", "Rate"}));
    EXPECT_EQ(s.columns[1]->representation, kFixedRepresentation);
    EXPECT_EQ(s.columns[1]->decimals, 2);
    EXPECT_EQ(s.columns[2]->representation, kDateRepresentation);
    EXPECT_EQ(s.columns[2]->date_format, 2);
    EXPECT_EQ(s.columns[3]->representation, kExponentRepresentation);
    // Dates counted from 1904 are moved to the 1900 count by adding 1462 days, so 40000 becomes
    // 41462.
    EXPECT_EQ(values(*s.columns[2]), (std::vector<double>{40000.0 + (base ? 1462 : 0), 40001.0 + (base ? 1462 : 0)}));
    // Two decimals affect only how the column is shown; the 1.234 is kept whole.
    EXPECT_EQ(values(*s.columns[1]), (std::vector<double>{1.234, 2.0}));
  }
}

// Found by fuzzing: a date column holding a number far beyond any date
// once overflowed the calendar arithmetic of the column's width.
TEST(CellStoreSheet, ADateColumnHoldingAHugeNumber) {
  Made m;
  sheet& s = m.make(store_of({{"Date:D"}, {1e300}, {40000.0}}));
  EXPECT_EQ(s.columns[1]->representation, kDateRepresentation);
  // The huge number is kept as it is, not replaced by a missing value.
  EXPECT_EQ(values(*s.columns[1]), (std::vector<double>{1e300, 40000.0}));
  EXPECT_GE(s.columns[1]->width, 11);
}

// Builds a comment on the heading row; the column counts from 0 as in the grid, so 1 means the
// second heading.
comment_entry heading_comment(std::int64_t c, const std::string& text) {
  comment_entry e;
  e.comment_row = 0;
  e.comment_column = c;
  e.comment_text = text;
  return e;
}

std::vector<std::string> labels_of(const column& c) {
  std::vector<std::string> out;
  for (const auto& l : c.labels) out.push_back(l.str());
  return out;
}

TEST(CellStoreSheet, FactorsFromDecorationsCommentsAndLevelLists) {
  const Rows rows = {
      {"Site!", "Block", "Nitrogen", "Yield#", "Note"},
      {"North", 1.0, "high", 2.0, "*"},
      {"South", 2.0, "low", 1.0, "wet"},
      {"North", 1.0, "medium", 2.0, "dry"},
  };
  Made m;
  // Site has its mark in the heading, the other four get theirs from a comment. A list in brackets
  // orders the levels, and the text on the next line becomes the column's description.
  m.comments = {heading_comment(1, "!"), heading_comment(2, "!(low, medium, high)\nNitrogen rate"),
                heading_comment(3, "!(2, 1)"), heading_comment(4, "!")};
  sheet& s = m.make(store_of(rows));
  EXPECT_EQ(column_names(s), (std::vector<std::string>{"Site", "Block", "Nitrogen", "Yield", "Note"}));
  for (int k = 1; k <= 5; ++k) EXPECT_EQ(s.columns[k]->column_type, kFactorColumn) << k;
  EXPECT_EQ(labels_of(*s.columns[3]), (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(s.columns[3]->extra.str(), "Nitrogen rate");
  // The list puts low, medium and high at 1, 2 and 3, so high, low, medium read as 3, 1, 2.
  EXPECT_EQ(values(*s.columns[3]), (std::vector<double>{3, 1, 2}));
  // Yield#: a factor by its comment, its level list dropped: the levels
  // keep the conversion's order (1, 2), so the cells keep their ordinals.
  EXPECT_EQ(s.columns[4]->nlevels, 2);
  EXPECT_EQ(s.columns[4]->cells, (std::vector<double>{2, 1, 2}));
  // Note: the "*" cell gets no level.
  EXPECT_EQ(s.columns[5]->nlevels, 2);
  EXPECT_EQ(s.columns[5]->cells[0], M);
}

TEST(CellStoreSheet, TheTypesRowAndTheSideFile) {
  Made m;
  // One code per column: 2 gives a factor and 3 gives texts, while the column with 0 comes out as
  // the variate its numbers suggest.
  m.load.ctx.zks_column_type = {2, 3, 0};
  sheet& s = m.make(store_of({{"A", "B", "C"}, {1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}));
  EXPECT_EQ(s.columns[1]->column_type, kFactorColumn);
  EXPECT_EQ(s.columns[2]->column_type, kTextColumn);
  EXPECT_EQ(texts(*s.columns[2]), (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(s.columns[3]->column_type, kVariateColumn);
}

TEST(CellStoreSheet, ColumnsBeyondTheLimitAreLeftOutWithAWarning) {
  Rows rows(2);
  for (int k = 0; k < 6; ++k) {
    rows[0].push_back("V" + std::to_string(k));
    rows[1].push_back(static_cast<double>(k));
  }
  // Adds a second row of data. Passing an element of the same vector is allowed, even when
  // push_back has to move the storage.
  rows.push_back(rows[1]);
  Made m;
  m.load.ctx.ZKSMAXCOLUMNS = 4;
  sheet& s = m.make(store_of(rows));
  EXPECT_EQ(s.ncolumns, 4);
  // The spelling is that of the message itself and has to match it.
  EXPECT_NE(m.messages.text().find("Warning Columns above 4 NOT transfered!\n"), std::string::npos);
  Made exact;
  // A count equal to the limit is still within it: six columns pass without the warning.
  exact.load.ctx.ZKSMAXCOLUMNS = 6;
  EXPECT_EQ(exact.make(store_of(rows)).ncolumns, 6);
  EXPECT_EQ(exact.messages.text().find("NOT transfered"), std::string::npos);
}

TEST(CellStoreSheet, TheLogbookLayout) {
  // Rows 1-3: Trial 12, Site Hill, Note (empty); the range column_row is
  // A4:A6 with variable_title in row 4 and variable_name in row 6.
  const Rows rows = {
      {"Trial", 12.0},
      {"Site", "Hill"},
      {"Note"},
      {"variable_title", "plot number", "grain yield"},
      {"ignored", "x", "y"},
      {"variable_name", "Plot", "Yield"},
      {1.0, 101.0, 4.5},
      {2.0, 102.0, 5.5},
      {3.0, 103.0, 6.5},
  };
  Made m;
  m.store.logbook_layout = 1;
  // The range is given in grid rows counted from 0, so 3 to 5 stand for worksheet rows 4 to 6.
  m.store.store_first_row = 3;
  m.store.store_last_row = 5;
  m.store.store_first_column = 0;
  m.store.store_last_column = 0;
  sheet& s = m.make(store_of(rows));
  EXPECT_EQ(column_names(s), (std::vector<std::string>{"variable_name", "Plot", "Yield"}));
  // The data starts below the range, leaving the last three rows; the row between the titles and
  // the names goes into neither.
  EXPECT_EQ(s.nrows, 3);
  EXPECT_EQ(s.columns[2]->extra.str(), " plot number");
  EXPECT_EQ(values(*s.columns[3]), (std::vector<double>{4.5, 5.5, 6.5}));
  // The first column, one level per row, becomes the row labels.
  EXPECT_EQ(s.columns[1]->column_type, kUnitsVariateColumn);
  EXPECT_EQ(s.description_lines, 3);
  EXPECT_NE(s.description.find("Trial: 12"), std::string::npos);
  EXPECT_NE(s.description.find("Site: Hill"), std::string::npos);
  // The explicit length takes in the zero byte, which shows that the line ends right after the
  // colon when the value is empty.
  EXPECT_NE(s.description.find(std::string("Note:\0", 6)), std::string::npos);
}

// ---- Level lists ----------------------------------------------------------------------

struct Factor {
  // Declared before the sheet, so the context it was made with is destroyed after it.
  CapturedLoad load;
  std::unique_ptr<sheet> s;
  // Points into the sheet, which owns the column.
  column* c = nullptr;
  // A factor from texts (labels) or from numbers (level values).
  explicit Factor(const std::vector<std::string>& cells, bool numbers = false) {
    const char* why = nullptr;
    s = create_vector_sheet(load.ctx, static_cast<std::int64_t>(cells.size()), why);
    c = create_column(load.ctx, s.get(), numbers ? kVariateColumn : kTextColumn, "F", 90);
    if (numbers) {
      for (const auto& t : cells) c->cells.push_back(std::stod(t));
      // Each conversion turns the cells into ordinals, so a list is applied to a factor just as a
      // load would leave it.
      convert_variate_to_factor(c, true, load.ctx);
    } else {
      for (const auto& t : cells) c->texts.push_back(cell_text(t));
      convert_text_to_factor(c, true, true, load.ctx);
    }
  }
  // Gives 1 when the list was applied and 0 when it was refused.
  int apply(std::string list) { return zks_reorder_levels_from_list(c, list, load.ctx); }
  std::vector<std::string> cell_labels() const {
    std::vector<std::string> out;
    // Ordinals count from 1 and labels from 0. This needs a label for each level used and no
    // missing cells.
    for (double v : c->cells) out.push_back(c->labels[static_cast<std::size_t>(v) - 1].str());
    return out;
  }
};

TEST(LevelLists, LabelsAreReorderedAndAdded) {
  Factor a({"high", "low", "medium", "low"});
  EXPECT_EQ(a.apply("!(low, medium, high)"), 1);
  EXPECT_EQ(labels_of(*a.c), (std::vector<std::string>{"low", "medium", "high"}));
  // The levels have moved, but the cells still show their old labels, so the ordinals were
  // renumbered along with them.
  EXPECT_EQ(a.cell_labels(), (std::vector<std::string>{"high", "low", "medium", "low"}));

  Factor q({"low", "medium, high", "x"});
  // Quotes keep the comma inside the label; without them it would split one label into two.
  EXPECT_EQ(q.apply("!(x, 'medium, high', low)"), 1);
  EXPECT_EQ(labels_of(*q.c), (std::vector<std::string>{"x", "medium, high", "low"}));

  Factor b({"A", "B"});
  // The list names both present levels, so the unknown C is added as a level that no cell uses.
  EXPECT_EQ(b.apply("!(B, A, C)"), 1);
  EXPECT_EQ(labels_of(*b.c), (std::vector<std::string>{"B", "A", "C"}));

  Factor c({"A", "B", "C"});
  // Here the list leaves out A and B. They follow the listed C in their old order, and the unknown
  // D and E are not added.
  EXPECT_EQ(c.apply("!(C, D, E)"), 1);
  EXPECT_EQ(labels_of(*c.c), (std::vector<std::string>{"C", "A", "B"}));
}

TEST(LevelLists, NumbersGiveLabelsValuesOrOrder) {
  Factor t({"1", "2", "3"}, true);
  t.c->labels.clear();
  t.c->level_values.clear();
  // The T makes the numbers labels, where a plain list of the same numbers would be taken as an
  // order.
  EXPECT_EQ(t.apply("!T(3, 1, 2)"), 1);
  EXPECT_EQ(labels_of(*t.c), (std::vector<std::string>{"3", "1", "2"}));

  Factor o({"1", "2", "3"}, true);
  o.c->level_values.clear();
  EXPECT_EQ(o.apply("!(3, 1, 2)"), 1);
  // The list uses each of 1 to 3 once and is read as an order: level 3 comes first, then 1, then
  // 2, so cells 1, 2, 3 become 2, 3, 1.
  EXPECT_EQ(o.c->cells, (std::vector<double>{2, 3, 1}));

  Factor v({"1", "2", "3"}, true);
  v.c->level_values.clear();
  // These numbers are not the ordinals 1 to 3, so they become the values of the levels in turn.
  EXPECT_EQ(v.apply("!(10, 20, 30)"), 1);
  EXPECT_EQ(v.c->level_values, (std::vector<double>{10, 20, 30}));

  Factor w({"5", "7", "5"}, true);
  EXPECT_EQ(w.apply("!(7, 5, 9)"), 1);
  EXPECT_EQ(w.c->level_values, (std::vector<double>{7, 5, 9}));
  // 7 is now level 1 and 5 level 2, so the ordinals are 2, 1, 2, yet the cells still read as 5, 7,
  // 5.
  EXPECT_EQ(values(*w.c), (std::vector<double>{5, 7, 5}));
}

TEST(LevelLists, Refusals) {
  Factor a({"A", "B"});
  // A mark without a bracketed list gives nothing to reorder.
  EXPECT_EQ(a.apply("!"), 0);
  Factor one({"A", "A"});
  // A factor with a single level and a list of one entry counts as a refusal too.
  EXPECT_EQ(one.apply("!(A)"), 0);
  Factor twice({"A", "B"});
  EXPECT_EQ(twice.apply("!(A, A)"), 0);
  // The repeated label is refused before the factor is altered: both levels keep their place.
  EXPECT_EQ(labels_of(*twice.c), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace kavrel::datafiles
