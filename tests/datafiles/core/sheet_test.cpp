// The sheet model: constructors, defaults, name undecoration, the case-blind
// routines, and the load context's start values and message routes.
#include "datafiles/core/sheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "capture.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedMessages;
using testing::ScopedEnv;

using Load = testing::CapturedLoad;

// Checks a column against the values every column starts with.
void expect_fresh_column(const sheet& s, const column& c, std::int64_t position) {
  // The links must agree both ways: the column points to its sheet, and the sheet's list holds
  // this very object at the given position, not a copy.
  EXPECT_EQ(c.sheet, &s);
  EXPECT_EQ(c.position, position);
  EXPECT_EQ(s.columns[static_cast<std::size_t>(position)].get(), &c);
  // Id and position agree here because Row has id 0 and the sheet hands out ids from 1 as columns
  // are added.
  EXPECT_EQ(c.column_id, position);
  EXPECT_EQ(c.cell_cursor_index, -1);
  EXPECT_EQ(c.empty, 1);
  // The sum covers three flags at once.
  EXPECT_EQ(c.selected + c.modified + c.locked, 0);
  // The extremes start at the sheet's missing value, so a reader has to set that value before it
  // creates columns. Row is made together with the sheet, when the value is still 0.
  EXPECT_EQ(c.min_value, s.missing_value);
  EXPECT_EQ(c.max_value, s.missing_value);
  EXPECT_EQ(c.date_format, s.sheet_defaults.date_format);
  EXPECT_EQ(c.gregorian, s.sheet_defaults.gregorian);
  EXPECT_TRUE(c.heading_label.empty());
  EXPECT_TRUE(c.extra.empty());
}

TEST(SheetModel, ConstructorsFollowTheEdgeCases) {
  struct Case {
    const char* what;
    // A failed ASSERT inside a check leaves only that function, so the remaining cases still run.
    std::function<void(Load&)> check;
  };
  const Case cases[] = {
      {"a fresh sheet holds only Row",
       [](Load& load) {
         auto s = create_sheet(load.ctx);
         ASSERT_TRUE(s);
         // This must stop the case on failure, because the next line reads the first element.
         ASSERT_EQ(s->columns.size(), 1u);
         const column& row = *s->columns[0];
         EXPECT_EQ(row.column_name, "Row");
         EXPECT_EQ(row.column_type, kRowColumn);
         EXPECT_EQ(row.representation, kFixedRepresentation);
         EXPECT_EQ(row.decimals, 0);
         EXPECT_EQ(row.width, 4);
         EXPECT_EQ(row.max_chars, 25);
         EXPECT_EQ(row.nvalues(), 0);
         expect_fresh_column(*s, row, 0);
         // Row is in the columns list but is not counted here, so ncolumns is one less than the
         // size of the list. It does count as a row label column.
         EXPECT_EQ(s->ncolumns, 0);
         EXPECT_EQ(s->nrow_label_columns, 1);
         EXPECT_EQ(s->sheet_type, kVectorSheet);
         EXPECT_EQ(s->source_format, 1);
         EXPECT_EQ(s->next_column_id, 1);
         EXPECT_EQ(s->margin_label, "Margin");
         EXPECT_EQ(s->column_cursor_index, -1);
         EXPECT_EQ(s->row_attr_cursor_index, -1);
         EXPECT_EQ(s->missing_value, 0.0);  // each reader sets its own
         EXPECT_EQ(s->nrows, 0);
         EXPECT_TRUE(s->rows.empty());
         EXPECT_TRUE(s->sheet_name.empty());
         EXPECT_EQ(load.messages, "");
       }},
      {"ZKSMAXCOLUMNS columns, Row not counted, refuse one more and leave the sheet",
       [](Load& load) {
         // With a limit of 3 the list may grow to 4 entries, Row included.
         load.ctx.ZKSMAXCOLUMNS = 3;
         auto s = create_sheet(load.ctx);
         for (const char* name : {"a", "b", "c"})
           ASSERT_NE(create_column(load.ctx, s.get(), kVariateColumn, name, 25), nullptr) << name;
         // A refusal is a null return, which callers have to test before using the column.
         EXPECT_EQ(create_column(load.ctx, s.get(), kVariateColumn, "d", 25), nullptr);
         EXPECT_EQ(create_column_with_memory(load.ctx, s.get(), kTextColumn, "e", 5), nullptr);
         EXPECT_EQ(s->columns.size(), 4u);
         EXPECT_EQ(s->ncolumns, 3);
         // Ids 1 to 3 are taken. The two refused calls used up none, so the next id is 4.
         EXPECT_EQ(s->next_column_id, 4);
         EXPECT_EQ(s->nrow_label_columns, 1);
         EXPECT_EQ(s->columns.back()->column_name, "c");
       }},
      {"a null sheet or name is refused",
       [](Load& load) {
         EXPECT_EQ(create_column(load.ctx, nullptr, kVariateColumn, "x", 25), nullptr);
         EXPECT_EQ(create_column_with_memory(load.ctx, nullptr, kVariateColumn, "x", 3), nullptr);
         auto s = create_sheet(load.ctx);
         // The sheet is valid here, so the null name alone causes the refusal, and no half-made
         // column is left in the list.
         EXPECT_EQ(create_column_with_memory(load.ctx, s.get(), kVariateColumn, nullptr, 3), nullptr);
         EXPECT_EQ(s->columns.size(), 1u);
         EXPECT_EQ(create_row_attr(nullptr), 0);
       }},
      {"a name of 50 characters is cut to 40",
       [](Load& load) {
         const std::string fifty = "Abcdefghij1234567890Abcdefghij1234567890Abcdefghij";
         auto s = create_sheet(load.ctx);
         const column* c = create_column(load.ctx, s.get(), kVariateColumn, fifty.c_str(), 25);
         ASSERT_TRUE(c);
         // Cutting is silent: the column is created and the first 40 characters are kept.
         EXPECT_EQ(c->column_name.view(), fifty.substr(0, 40));
       }},
      {"a text column named Site has empty 90-character cells",
       [](Load& load) {
         auto s = create_sheet(load.ctx);
         s->missing_value = zks_missing;
         const column* c = create_column_with_memory(load.ctx, s.get(), kTextColumn, "Site", 3);
         ASSERT_TRUE(c);
         EXPECT_EQ(c->width, 6);
         EXPECT_EQ(c->decimals, 0);
         EXPECT_EQ(c->nlevels, 0);
         EXPECT_EQ(c->max_chars, 90);
         EXPECT_EQ(c->representation, kTextRepresentation);
         EXPECT_EQ(c->nvalues(), 3);
         // Text columns keep their data in texts and leave cells empty; variates do the reverse.
         // nvalues() counts whichever list the column type uses.
         EXPECT_TRUE(c->cells.empty());
         for (const cell_text& t : c->texts) EXPECT_TRUE(t.empty());
         EXPECT_EQ(cell_text::capacity, 90u);
         expect_fresh_column(*s, *c, 1);
         EXPECT_EQ(s->ncolumns, 1);
         EXPECT_EQ(s->nrow_label_columns, 1);
       }},
      {"a variate has every cell missing",
       [](Load& load) {
         auto s = create_sheet(load.ctx);
         s->missing_value = zks_missing;
         const column* c = create_column_with_memory(load.ctx, s.get(), kVariateColumn, "Yield", 4);
         ASSERT_TRUE(c);
         EXPECT_EQ(c->width, 6);
         // -1 goes with the general representation of a variate, while Row and text columns have 0
         // decimals.
         EXPECT_EQ(c->decimals, -1);
         EXPECT_EQ(c->max_chars, 25);
         EXPECT_EQ(c->representation, kGeneralRepresentation);
         ASSERT_EQ(c->nvalues(), 4);
         for (double v : c->cells) EXPECT_EQ(v, zks_missing);
         EXPECT_TRUE(c->texts.empty());
         expect_fresh_column(*s, *c, 1);
       }},
      {"a new factor has two levels and neither level values nor labels",
       [](Load& load) {
         auto s = create_sheet(load.ctx);
         // A missing value other than zks_missing shows that new cells are filled from the sheet
         // and not from the library's constant.
         s->missing_value = -5.0;
         const column* c = create_column_with_memory(load.ctx, s.get(), kFactorColumn, "Block", 2);
         ASSERT_TRUE(c);
         // The level count and the lists of level values and labels are separate, so code must not
         // index those lists by nlevels.
         EXPECT_EQ(c->nlevels, 2);
         EXPECT_EQ(c->nlevel_values(), 0);
         EXPECT_EQ(c->nlabels(), 0);
         EXPECT_EQ(c->cells, (std::vector<double>{-5.0, -5.0}));
         EXPECT_EQ(s->nrow_label_columns, 1);  // not a table
       }},
      {"a count of 0 or less gives no cells",
       [](Load& load) {
         auto s = create_sheet(load.ctx);
         // The column itself is still created, so the returned pointer can be used at once; only
         // its cells are absent.
         EXPECT_EQ(create_column_with_memory(load.ctx, s.get(), kVariateColumn, "v", 0)->nvalues(), 0);
         EXPECT_EQ(create_column_with_memory(load.ctx, s.get(), kTextColumn, "t", -2)->nvalues(), 0);
       }},
      {"row records and the Row width follow the row count",
       [](Load& load) {
         // The width grows just above a power of ten: 1000 rows keep width 4 and 1001 rows get 5,
         // though both numbers have four digits.
         for (const auto& [n, width] : {std::pair{1000, 4}, std::pair{1001, 5}, std::pair{10000, 5},
                                        std::pair{10001, 6}}) {
           auto s = create_sheet(load.ctx);
           // The row count has to be in place before create_row_attr is called, since both the row
           // records and the Row cells are made from it.
           s->nrows = n;
           ASSERT_EQ(create_row_attr(s.get()), 1);
           const column& row = *s->columns[0];
           EXPECT_EQ(row.width, width) << n;
           ASSERT_EQ(row.nvalues(), n);
           ASSERT_EQ(s->rows.size(), static_cast<std::size_t>(n));
           for (std::int64_t i = 0; i < n; ++i) {
             // Row cells count from 1 for display, while row_index counts from 0.
             ASSERT_EQ(row.cells[i], static_cast<double>(i + 1));
             ASSERT_EQ(s->rows[i].row_index, i);
             ASSERT_EQ(s->rows[i].row_empty, 1);
             ASSERT_EQ(s->rows[i].row_restricted + s->rows[i].row_selected, 0);
           }
           EXPECT_EQ(row.decimals, 0);
         }
         auto empty = create_sheet(load.ctx);
         // With nrows still 0 the call returns 0 and builds nothing.
         EXPECT_EQ(create_row_attr(empty.get()), 0);
         EXPECT_TRUE(empty->rows.empty());
         EXPECT_EQ(empty->columns[0]->nvalues(), 0);
       }},
      {"units columns label rows in any sheet, factors only in tables",
       [](Load& load) {
         for (const std::int32_t sheet_type : {kVectorSheet, kTableSheet}) {
           auto s = create_sheet(load.ctx);
           s->sheet_type = sheet_type;
           create_column(load.ctx, s.get(), kUnitsTextColumn, "units", 90);
           create_column(load.ctx, s.get(), kUnitsVariateColumn, "unitv", 25);
           create_column(load.ctx, s.get(), kFactorColumn, "f", 25);
           create_column(load.ctx, s.get(), kTextColumn, "t", 90);
           create_column(load.ctx, s.get(), kVariateColumn, "v", 25);
           // In a table Row, the two units columns and the factor make 4; in a vector sheet the
           // factor drops out and leaves 3. The text column and the variate count in neither.
           EXPECT_EQ(s->nrow_label_columns, sheet_type == kTableSheet ? 4 : 3) << sheet_type;
           EXPECT_EQ(s->ncolumns, 5);
           EXPECT_EQ(s->columns[1]->representation, kTextRepresentation);
           EXPECT_EQ(s->columns[2]->representation, kGeneralRepresentation);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new load for each case keeps the column limit of 3 set above from reaching later cases.
    Load load;
    c.check(load);
  }
}

TEST(SheetModel, TextsAreCutAtTheirWidthAndAtANul) {
  fixed_text<4> t("abcdefg");
  EXPECT_EQ(t, "abcd");
  EXPECT_EQ(t.size(), 4u);
  // The terminator sits behind the four characters, so a full text is still a valid C string.
  EXPECT_EQ(t.c_str()[4], '\0');
  // The explicit length of 4 carries the NUL into the constructor argument; a plain literal would
  // have ended at x before the class saw the rest.
  t = std::string_view("x\0yz", 4);
  EXPECT_EQ(t, "x");
  t = nullptr;
  EXPECT_TRUE(t.empty());
  // 90 characters and the terminator make 91 bytes, with no pointer or length field beside them.
  EXPECT_EQ(sizeof(cell_text), 91u);  // in place: a vector of cells is one block
}

TEST(SheetModel, FreeMemoryReleasesTheListItsLetterNames) {
  // A text column (longest text 12) that also has level values and labels,
  // to see that each letter releases one list and resets its own counts.
  auto filled = [] {
    column c;
    c.column_type = kTextColumn;
    c.texts.resize(4);
    // In a text column nlevels holds the length of the longest text, not a number of levels.
    c.nlevels = 12;
    c.level_values = {1, 2};
    c.labels.resize(2);
    return c;
  };
  struct Expect {
    char which;
    std::int64_t nvalues, nlevels, nlevel_values, nlabels;
  };
  // Z releases the level values and [ the labels. A and the zero character both release the cell
  // values, which also resets nlevels to 0 here because it described the released texts.
  for (const Expect e : {Expect{'Z', 4, 12, 0, 2}, Expect{'[', 4, 12, 2, 0}, Expect{'A', 0, 0, 2, 2},
                         Expect{'\0', 0, 0, 2, 2}}) {
    // Each letter gets a newly filled column, since a release cannot be undone for the next one.
    column c = filled();
    free_memory(c, e.which);
    EXPECT_EQ(c.nvalues(), e.nvalues) << e.which;
    EXPECT_EQ(c.nlevels, e.nlevels) << e.which;
    EXPECT_EQ(c.nlevel_values(), e.nlevel_values) << e.which;
    EXPECT_EQ(c.nlabels(), e.nlabels) << e.which;
  }
  // A factor's level count is not a text length: releasing its cells keeps it.
  column factor;
  factor.column_type = kFactorColumn;
  factor.nlevels = 3;
  factor.cells.assign(5, 1.0);
  // C is one more letter that releases the cell values.
  free_memory(factor, 'C');
  EXPECT_EQ(factor.nvalues(), 0);
  EXPECT_EQ(factor.nlevels, 3);
}

TEST(Defaults, MissingValueAndTheDefaultsTable) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(zks_missing), 0xFFAC7B1F3CAC7433ull);

  Load load;
  // The counter and stem are changed first, so the checks below can tell a real reset from values
  // that were right already.
  load.ctx.defaults.name_counter = 17;
  load.ctx.defaults.name_stem = "Z";
  zks_init(load.ctx);
  const defaults_record& d = zks_get_global_defaults(load.ctx);
  // The call returns the load's own record and not a copy, so later changes to the defaults are
  // seen through it.
  EXPECT_EQ(&d, &load.ctx.defaults);
  EXPECT_EQ(d.name_counter, 0);
  EXPECT_EQ(d.delete_empty_rows, 1);
  EXPECT_EQ(d.labels_ignore_case, 1);
  EXPECT_EQ(d.strip_cell_blanks, 1);
  EXPECT_EQ(d.bracketed_names, 0);
  EXPECT_EQ(d.sort_levels, 1);
  EXPECT_EQ(d.gregorian, 0);
  EXPECT_EQ(d.csv_quote_texts, 1);
  EXPECT_EQ(d.text_title_line, 1);
  EXPECT_EQ(d.excel_version, 5);
  EXPECT_EQ(d.date_format, 1);
  EXPECT_EQ(d.unique_items_limit, 50);
  EXPECT_EQ(d.name_stem, "C");
  EXPECT_EQ(d.name_prefix, "%");
  // The names stand at their calendar numbers, January at 1 and December at 12; slots 0 and 13
  // hold the filler.
  const char* months[14] = {"***", "January", "February", "March",     "April",   "May",      "June",
                            "July", "August", "September", "October", "November", "December", "***"};
  const char* abbreviations[14] = {"***", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec", "***"};
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(d.month_names[i], months[i]) << i;
    EXPECT_EQ(d.month_abbreviations[i], abbreviations[i]) << i;
  }
  // The week runs from Monday at 1 to Sunday at 7, with filler at both ends.
  const char* days[9] = {"***", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday", "***"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(d.day_names[i], days[i]) << i;

  // The name counter can be set without running zks_init again and losing the other settings.
  zks_set_defaults_colno(load.ctx, 41);
  EXPECT_EQ(load.ctx.defaults.name_counter, 41);
}

TEST(Defaults, SheetCopyTakesExactlyTheListedFields) {
  // Every field of the load's record changed from its default.
  defaults_record global{};
  // The record is filled with the defaults first, and then each field is given another value, so a
  // field that is copied cannot pass for one left alone.
  set_default_spread_options(global);
  global.name_counter = 9;
  global.delete_empty_rows = 0;
  global.labels_ignore_case = 0;
  global.strip_cell_blanks = 0;
  global.bracketed_names = 1;
  global.sort_levels = 0;
  global.gregorian = 1;
  global.csv_quote_texts = 0;
  global.text_title_line = 0;
  global.excel_version = 8;
  global.date_format = 7;
  global.unique_items_limit = 3;
  global.name_stem = "Var";
  for (int i = 0; i < 14; ++i) {
    global.month_names[i] = "Mois" + std::to_string(i);
    // This marker does not match the month names, so it would show up in the target if
    // abbreviations were copied directly.
    global.month_abbreviations[i] = "xyz";
  }
  for (int i = 0; i < 9; ++i) global.day_names[i] = "Jour" + std::to_string(i);
  global.name_prefix = "X";

  // A sheet's record holding values of its own.
  defaults_record target{};
  // These values differ both from the defaults and from those in global, so either kind of
  // overwriting would be noticed.
  target.csv_quote_texts = 5;
  target.text_title_line = 6;
  target.unique_items_limit = 77;
  target.name_prefix = "P";
  for (int i = 0; i < 9; ++i) target.day_names[i] = "Day" + std::to_string(i);

  // The target comes first and the source second. Swapping them would still compile, as both are
  // records of the same type.
  zks_set_defaults(target, global);
  // Copied.
  EXPECT_EQ(target.name_counter, 9);
  EXPECT_EQ(target.delete_empty_rows, 0);
  EXPECT_EQ(target.labels_ignore_case, 0);
  EXPECT_EQ(target.strip_cell_blanks, 0);
  EXPECT_EQ(target.bracketed_names, 1);
  EXPECT_EQ(target.sort_levels, 0);
  EXPECT_EQ(target.gregorian, 1);
  EXPECT_EQ(target.excel_version, 8);
  EXPECT_EQ(target.date_format, 7);
  EXPECT_EQ(target.name_stem, "Var");
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(target.month_names[i], "Mois" + std::to_string(i));
    // "Mois0" to "Mois13" all begin with the same three letters, hence one expected text for the
    // fourteen slots.
    EXPECT_EQ(target.month_abbreviations[i], "Moi");  // from the names, not the abbreviations
  }
  // Kept.
  EXPECT_EQ(target.csv_quote_texts, 5);
  EXPECT_EQ(target.text_title_line, 6);
  EXPECT_EQ(target.unique_items_limit, 77);
  EXPECT_EQ(target.name_prefix, "P");
  for (int i = 0; i < 9; ++i) EXPECT_EQ(target.day_names[i], "Day" + std::to_string(i));

  // A new sheet's record starts empty, so what is not copied stays empty.
  Load load;
  // The context's defaults are replaced before the sheet is created, because create_sheet takes
  // its copy from them.
  load.ctx.defaults = global;
  auto s = create_sheet(load.ctx);
  EXPECT_EQ(s->sheet_defaults.name_stem, "Var");
  EXPECT_EQ(s->sheet_defaults.unique_items_limit, 0);
  EXPECT_TRUE(s->sheet_defaults.name_prefix.empty());
  EXPECT_TRUE(s->sheet_defaults.day_names[1].empty());
  // New columns take the sheet's date settings.
  const column* c = create_column(load.ctx, s.get(), kVariateColumn, "v", 25);
  // 7 has travelled from the load's defaults to the sheet's record and from there to the column.
  EXPECT_EQ(c->date_format, 7);
  EXPECT_EQ(c->gregorian, 1);
}

// The marks !, # and $ vanish wherever they stand. A colon takes the next character with it in
// "Date:D", "A:12" and "d:E1", giving "Date", "A2" and "d1"; before a character that is no type
// mark it becomes an underscore, as in "a:b".
TEST(Names, UndecorateRemovesTypeMarks) {
  const std::pair<const char*, const char*> cases[] = {
      {"Yield#", "Yield"}, {"Site!x", "Sitex"}, {"Date:D", "Date"},  {"a:b", "a_b"},
      {"A:12", "A2"},      {"Block!", "Block"}, {"", ""},            {"x$y#z:", "xyz"},
      {"T:e!", "T"},       {"a::b", "a__b"},    {"d:E1", "d1"},      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) {
    // Both overloads run on each case and must agree: one edits a std::string, the other a C
    // buffer in place.
    std::string name = in;
    zks_undecorate_name(name);
    EXPECT_EQ(name, out) << in;
    char buffer[41] = {};
    std::strcpy(buffer, in);
    zks_undecorate_name(buffer);
    EXPECT_STREQ(buffer, out) << in;
  }
  // The cast selects the buffer overload; a bare nullptr would not say which one is meant.
  zks_undecorate_name(static_cast<char*>(nullptr));  // nothing to do
}

TEST(Names, CreateColumnRepairsTheName) {
  Load load;
  auto s = create_sheet(load.ctx);
  EXPECT_EQ(create_column(load.ctx, s.get(), kVariateColumn, "Yield_2%", 25)->column_name, "Yield_2%");
  // A column is created under the repaired name, so code that looks it up by the original text
  // will not find it. The percent sign is legal, as the name before shows.
  EXPECT_EQ(create_column(load.ctx, s.get(), kVariateColumn, "2nd year", 25)->column_name, "%2nd_year");
  EXPECT_EQ(load.messages, "");
}

TEST(CaseBlind, ComparisonsAndConversionsAreAsciiOnly) {
  char upper[] = "ABC";
  char lower[] = "abc";
  EXPECT_EQ(stricmp(upper, lower), 0);
  // The comparison folds case without changing its arguments, unlike _strlwr and _strupr below.
  EXPECT_STREQ(upper, "ABC");
  EXPECT_STREQ(lower, "abc");
  EXPECT_LT(stricmp("abc", "ABD"), 0);
  EXPECT_GT(stricmp("b", "A"), 0);
  EXPECT_LT(stricmp("ab", "ABC"), 0);  // a text ends before the other
  EXPECT_GT(stricmp("a_", "A"), 0);
  // The sign shows that letters are folded to lower case: a is 0x61 and lies above 0x5B, while
  // folding to upper case would compare with 0x41 and turn the result round.
  EXPECT_LT(stricmp("[", "a"), 0);  // '[' (0x5B) below 'a', though above 'A'
  EXPECT_NE(stricmp("\xC4", "\xE4"), 0);  // no case outside ASCII
  EXPECT_EQ(strnicmp("ABCx", "abcy", 3), 0);
  EXPECT_NE(strnicmp("ABCx", "abcy", 4), 0);
  // A limit beyond the end of both texts is harmless, because the comparison stops at their
  // terminators.
  EXPECT_EQ(_strnicmp("ab", "AB", 10), 0);
  EXPECT_EQ(strnicmp("x", "y", 0), 0);

  // An array is needed here, as the conversions write into the text and a string literal may not
  // be modified.
  char text[] = "Mixed Case 1\xC4";
  // The function returns the pointer it was given, so calls can be nested.
  EXPECT_EQ(_strlwr(text), text);
  EXPECT_STREQ(text, "mixed case 1\xC4");
  EXPECT_EQ(_strupr(text), text);
  EXPECT_STREQ(text, "MIXED CASE 1\xC4");
  EXPECT_EQ(_strlwr(nullptr), nullptr);
}

TEST(CaseBlind, DateIsMonthDayYearOfTheClock) {
  std::tm day{};
  // std::tm counts years from 1900 and months from 0.
  day.tm_year = 2026 - 1900;
  day.tm_mon = 2;  // March
  day.tm_mday = 7;
  // Noon keeps the date clear of a clock change near midnight, and -1 below lets mktime find out
  // whether summer time applies.
  day.tm_hour = 12;
  day.tm_isdst = -1;
  const std::time_t now = std::mktime(&day);
  char buffer[19];
  // The filler makes a missing terminator visible: without one, the comparison would run on into
  // the x characters.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(_strdate(buffer, now), buffer);
  EXPECT_STREQ(buffer, "03/07/2026");
  // Without a time argument the current date is used, so only the length can be checked: two
  // digits, two digits, four digits and two slashes.
  EXPECT_EQ(std::strlen(_strdate(buffer)), 10u);  // today's
}

TEST(LoadContext, StartValues) {
  // TMP has to be set before the context is built, because the name of the warnings file is made
  // from it there.
  ScopedEnv tmp("TMP", "/scratch/x");
  LibraryState state;
  EXPECT_EQ(state.zks_instat_missing, (std::array<double, 3>{-9999.0, -9999.0, -9999.0}));
  EXPECT_EQ(state.zks_instat_nmv, 0);
  EXPECT_EQ(state.zks_read_print, 1);
  EXPECT_EQ(state.zks_inst_drop_factors + state.zks_end_break + state.zks_no_return, 0);
  EXPECT_FALSE(state.instat_extras);

  LoadContext ctx(state);
  // The context refers to the state it was given and does not copy it, so the state must outlive
  // it.
  EXPECT_EQ(&ctx.library, &state);
  EXPECT_EQ(ctx.ZKSMAXCOLUMNS, 250);
  EXPECT_EQ(ctx.zks_txt_to_num_mode, 3);
  EXPECT_EQ(ctx.zks_xls_mv, "*");
  EXPECT_EQ(ctx.zks_separate_bmpwav, 1);
  EXPECT_EQ(ctx.zks_logbook_nfactors, 1);
  EXPECT_EQ(ctx.zks_warn_file, "/scratch/x/TxtToNum.ERR");
  EXPECT_EQ(ctx.file_size_limit, kDefaultFileSizeLimit);
  EXPECT_EQ(ctx.defaults.unique_items_limit, 50);  // zks_init has run
  for (const auto* text : {&ctx.worksheet_name, &ctx.worksheet_used, &ctx.cell_range, &ctx.zks_name_file,
                           &ctx.zks_excel_sheet_name})
    EXPECT_TRUE(text->empty());
  EXPECT_TRUE(ctx.zks_start_cell.empty() && ctx.zks_end_cell.empty() && ctx.pointer.empty() &&
              ctx.GTEMPFILE.empty());
  // The switches are added up, so a failure here tells only that one of them is not 0.
  EXPECT_EQ(ctx.zks_use_column_names + ctx.zks_no_column_names + ctx.zks_name_dump + ctx.zks_read_description +
                ctx.zks_description_abs + ctx.zks_keep_empty_columns + ctx.zks_logbook_in_format +
                ctx.zks_fixed_decimals + ctx.zks_logbook_out_format + ctx.zks_no_names_in_txt +
                ctx.zks_plain_names + ctx.zks_add_to_excel + ctx.zks_dms_read_tmissing,
            0);
  EXPECT_EQ(ctx.zks_names_row + ctx.zks_description_row + ctx.zks_logbook_match_no, 0);
  EXPECT_EQ(ctx.zks_n_column_types(), 0);
  EXPECT_FALSE(ctx.warnings_file_open());
}

TEST(LoadContext, MessagesAndWarningsGoWhereTheyAreSent) {
  // The directory is declared first and therefore destroyed last, after the contexts whose
  // warnings file lies in it.
  PrivateTempDir dir;
  ScopedEnv tmp("TMP", dir.path().string());
  LibraryState state;
  {
    // Without a sink of its own the load writes to the library's.
    LoadContext ctx(state);
    // The capture is installed after the context was built and still receives the text, so the
    // route is looked up when a message is sent.
    CapturedMessages library;
    ctx.message("one\n");
    EXPECT_EQ(library.text(), "one\n");
    std::string own;
    ctx.messages = [&](std::string_view t) { own += t; };
    ctx.message("two\n");
    EXPECT_EQ(own, "two\n");
    // The load's own sink replaces the library's; a message does not go to both.
    EXPECT_EQ(library.text(), "one\n");

    // Warnings go to the warnings file, opened by the first.
    EXPECT_FALSE(std::filesystem::exists(ctx.zks_warn_file));
    ctx.warn("first\n");
    EXPECT_TRUE(ctx.warnings_file_open());
    ctx.warn("second\n");
    // The file is closed before it is read, so that buffered text has reached it.
    ctx.close_warnings_file();
    // Binary mode keeps the line ends as they were written, which the exact comparison needs.
    std::ifstream in(ctx.zks_warn_file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first\nsecond\n");

    // A sink of their own takes them instead.
    std::string captured;
    ctx.warnings = [&](std::string_view t) { captured += t; };
    ctx.warn("third\n");
    EXPECT_EQ(captured, "third\n");
    // The sink took the third warning, so the file was not opened again.
    EXPECT_FALSE(ctx.warnings_file_open());
  }
  {
    // A warnings file that cannot be written is reported once.
    LoadContext ctx(state);
    // The directory named here does not exist, so opening the file must fail.
    ctx.zks_warn_file = (dir.path() / "absent" / "TxtToNum.ERR").string();
    std::string own;
    ctx.messages = [&](std::string_view t) { own += t; };
    ctx.warn("a\n");
    ctx.warn("b\n");
    // rfind from position 0 tests only whether the text begins this way; the reason behind the
    // colon depends on the system.
    EXPECT_EQ(own.rfind("Warning: the warnings file " + ctx.zks_warn_file + " cannot be written: ", 0), 0u) << own;
    // Two warnings were sent but one line arrived, so the second failure stayed silent.
    EXPECT_EQ(std::count(own.begin(), own.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace kavrel::datafiles
