// Column type conversions: each conversion's cells, levels and labels, the
// warnings of unreadable numbers, the units refusal, validate_cell, and
// the dispatcher against the direct calls it names.  Expected values are
// worked by hand from the cells given.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datafiles/core/convert.h"
#include "datafiles/core/sheetedit.h"
#include "sheetbuild.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
// Checks that columns change type in place with the right cells, levels, labels and counts. Each
// test builds a small sheet, converts a column and compares its fields with values worked out by
// hand; a return of 1 means converted and 0 refused. The last test runs the dispatcher and the
// direct calls on two sheets built alike and requires equal results. Sorting and warnings are
// governed by the load context, so tests set these before converting.
constexpr double M = zks_missing;

// Copies the labels into standard strings, which a vector comparison can match and print on
// failure.
std::vector<std::string> labels_of(const column& c) {
  std::vector<std::string> out;
  for (const auto& l : c.labels) out.push_back(l.str());
  return out;
}
std::vector<std::string> texts_of(const column& c) {
  std::vector<std::string> out;
  for (const auto& t : c.texts) out.push_back(t.str());
  return out;
}

TEST(Convert, TextToVariateWarnsOfUnreadableCells) {
  BuiltSheet b(3);
  std::string warnings;
  // Takes the warnings into a local text, where they can be compared as a whole.
  b.load.ctx.warnings = [&](std::string_view t) { warnings += t; };
  column& c = b.texts("Dose", {"abc", "2", ""});
  ASSERT_EQ(convert_text_to_variate(&c, b.load.ctx), 1);
  EXPECT_EQ(c.column_type, kVariateColumn);
  // Both the unreadable text and the empty one become missing.
  EXPECT_EQ(c.cells, (std::vector<double>{M, 2, M}));
  EXPECT_EQ(c.decimals, -1);
  EXPECT_EQ(c.modified, 0);
  // Only "abc" is reported, as an empty cell is missing without a warning. Rows are counted from 1
  // in the message.
  EXPECT_EQ(warnings, "Text to Number Conversion Warnings\n \nColumn Dose Row    1: abc read as *\n");
}

TEST(Convert, VariateToFactorTable) {
  // One conversion: the cells and two switches going in, then the ordinals, level values and
  // number of levels expected.
  struct Case {
    std::vector<double> cells;
    bool distinct;
    bool sort;
    std::vector<double> ordinals;
    std::vector<double> values;
    std::int64_t nlevels;
  };
  // In the first row the distinct values 1 and 3 become levels 1 and 2, so 3 turns into ordinal 2.
  // In the second the values equal their ordinals and no level values are stored. Unsorted, 5 and
  // 2 keep their order of appearance. Without the distinct switch the numbers themselves give the
  // ordinals: 0.2 becomes 1, 2.5 becomes 3, and the largest, 7, sets the number of levels. All
  // missing still gives two levels.
  const Case cases[] = {
      {{3, 1, 3, M}, true, true, {2, 1, 2, M}, {1, 3}, 2},
      {{2, 1, 2}, true, true, {2, 1, 2}, {}, 2},
      {{5, 2}, true, false, {1, 2}, {5, 2}, 2},
      {{0.2, 2.5, 7}, false, true, {1, 3, 7}, {}, 7},
      {{M, M}, true, true, {M, M}, {}, 2},
  };
  for (const Case& k : cases) {
    BuiltSheet b(static_cast<std::int64_t>(k.cells.size()));
    // The order of the levels is a default of the load and not an argument, so it has to be set
    // before the call.
    b.load.ctx.defaults.sort_levels = k.sort;
    column& c = b.numbers("V", k.cells);
    ASSERT_EQ(convert_variate_to_factor(&c, k.distinct, b.load.ctx), 1);
    EXPECT_EQ(c.column_type, kFactorColumn);
    EXPECT_EQ(c.cells, k.ordinals);
    EXPECT_EQ(c.level_values, k.values);
    EXPECT_EQ(c.nlevels, k.nlevels);
    EXPECT_EQ(c.factor_representation, k.values.empty() ? 0 : 1);
  }
  // Without the distinct switch and nothing above missing: refused, unchanged.
  BuiltSheet b(2);
  column& c = b.numbers("V", {M, M});
  EXPECT_EQ(convert_variate_to_factor(&c, false, b.load.ctx), 0);
  EXPECT_EQ(c.column_type, kVariateColumn);
  column& huge = b.numbers("H", {1e300, 1});
  // Here the value itself would have to serve as the ordinal, and 1e300 is far too large for a
  // number of levels. The refusal comes before any cell is changed.
  EXPECT_EQ(convert_variate_to_factor(&huge, false, b.load.ctx), 0);
  EXPECT_EQ(huge.cells, (std::vector<double>{1e300, 1}));
}

TEST(Convert, TextToFactorCaseAndEmptyTexts) {
  BuiltSheet b(4);
  b.load.ctx.defaults.sort_levels = 1;
  column& blind = b.texts("T", {"b", "A", "a", "B"});
  ASSERT_EQ(convert_text_to_factor(&blind, true, false, b.load.ctx), 1);
  // With case ignored, each level keeps the spelling met first, "b" and "A", and the labels are
  // then sorted.
  EXPECT_EQ(labels_of(blind), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(blind.cells, (std::vector<double>{2, 1, 1, 2}));
  EXPECT_EQ(blind.factor_representation, 2);
  EXPECT_EQ(blind.representation, kTextRepresentation);

  column& exact = b.texts("U", {"b", "A", "a", "B"});
  ASSERT_EQ(convert_text_to_factor(&exact, false, false, b.load.ctx), 1);
  // With case respected, all four texts are levels, and capitals sort before small letters.
  EXPECT_EQ(labels_of(exact), (std::vector<std::string>{"A", "B", "a", "b"}));
  EXPECT_EQ(exact.cells, (std::vector<double>{4, 1, 3, 2}));

  column& empty = b.texts("E", {"", "", "", ""});
  ASSERT_EQ(convert_text_to_factor(&empty, true, true, b.load.ctx), 1);
  // Empty texts make no level, so every cell is missing; the column still gets two levels, as an
  // all-missing variate does.
  EXPECT_EQ(empty.nlevels, 2);
  EXPECT_TRUE(empty.labels.empty());
  EXPECT_EQ(empty.cells, (std::vector<double>{M, M, M, M}));

  // Blanks stripped, then the calendar order: months in the year's order.
  column& months = b.texts("Mo", {" March", "January ", "", "March"});
  ASSERT_EQ(convert_text_to_factor(&months, true, true, b.load.ctx), 1);
  EXPECT_EQ(labels_of(months), (std::vector<std::string>{"January", "March"}));
  // " March" and "March" share level 2 once the blank is gone, and the empty text stays missing.
  EXPECT_EQ(months.cells, (std::vector<double>{2, 1, M, 2}));
}

TEST(Convert, FactorToTextAndVariate) {
  BuiltSheet b(2);
  column& labelled = b.factor("L", {2, 1}, 2, {"Low", "High"});
  ASSERT_EQ(convert_factor_to_text(&labelled), 1);
  // The ordinal picks the label counting from 1, so 2 gives "High".
  EXPECT_EQ(texts_of(labelled), (std::vector<std::string>{"High", "Low"}));
  EXPECT_TRUE(labelled.labels.empty());
  EXPECT_EQ(labelled.modified, 1);

  column& valued = b.factor("V", {2, 1}, 2, {}, {10, 20});
  ASSERT_EQ(convert_factor_to_text(&valued), 1);
  // Without labels, the level values are written out as text instead.
  EXPECT_EQ(texts_of(valued), (std::vector<std::string>{"20", "10"}));

  column& back = b.factor("W", {2, M}, 2, {}, {10, 20});
  ASSERT_EQ(convert_factor_to_variate(&back, true), 1);
  // Ordinal 2 becomes its level value 20, and a missing cell stays missing.
  EXPECT_EQ(back.cells, (std::vector<double>{20, M}));
  EXPECT_TRUE(back.level_values.empty());
  // A column that is not a factor is refused.
  EXPECT_EQ(convert_factor_to_variate(&b.numbers("N", {1, 2}), true), 0);
}

// A units column stands among the row label columns, so making one moves it forward and raises
// their count. A second is refused while the first exists.
TEST(Convert, OneUnitsColumnPerSheet) {
  BuiltSheet b(2);
  b.numbers("A", {1, 2});
  column& second = b.numbers("B", {3, 4});
  column& third = b.texts("C", {"x", "y"});
  ASSERT_EQ(convert_variate_to_units(&second), 1);
  EXPECT_EQ(second.position, 1);
  EXPECT_EQ(second.column_type, kUnitsVariateColumn);
  EXPECT_EQ(b.s->nrow_label_columns, 2);
  EXPECT_EQ(convert_text_to_units(&third), 0);
  EXPECT_EQ(third.column_type, kTextColumn);
  // Turning the units column back into a variate takes it out of the count again.
  ASSERT_EQ(convert_units_to_variate(&second), 1);
  EXPECT_EQ(b.s->nrow_label_columns, 1);
}

TEST(Convert, ValidateCell) {
  BuiltSheet b(2);
  column& v = b.numbers("V", {0, 0});
  column& t = b.texts("T", {"", ""});
  struct Case {
    const char* text;
    double value;
  };
  // The leading number is used and the rest ignored, so "12abc" gives 12. Text with no number, and
  // a number too large for a double, become missing; 1e308 is a valid double but is held down to
  // 9.99999e307.
  for (const Case& k : {Case{"12abc", 12}, Case{"*x", M}, Case{"", M}, Case{"abc", M}, Case{"1e999", M},
                        Case{"1e308", 9.99999e307}, Case{"-2.5", -2.5}}) {
    ASSERT_EQ(validate_cell(&v, 1, k.text), 1);
    EXPECT_EQ(v.cells[1], k.value) << k.text;
  }
  // Rows count from 0 here, so 2 is past the end of a two-row sheet.
  EXPECT_EQ(validate_cell(&v, 2, "1"), 0);
  EXPECT_EQ(validate_cell(&v, 0, nullptr), 0);
  ASSERT_EQ(validate_cell(&t, 0, "a longer text"), 1);
  EXPECT_EQ(t.texts[0], "a longer text");
  // For a text column this field holds a text width, and the new text has 13 characters.
  EXPECT_EQ(t.nlevels, 13);
}

// Every pair of the dispatcher's table gives what the direct calls give.
TEST(Convert, DispatcherMatchesDirectCalls) {
  using Direct = std::function<void(column*, LoadContext&)>;
  // A pair of type codes and the calls that the dispatcher has to equal for it.
  struct Case {
    std::int32_t from, to;
    Direct direct;
  };
  // A negative code is the units form of the same type. Pairs without a single conversion go
  // through an intermediate type, and the order matters: a factor becomes text before it can
  // become units text.
  const Case cases[] = {
      {4, 2, [](column* c, LoadContext& x) { convert_variate_to_factor(c, true, x); }},
      {4, 3, [](column* c, LoadContext&) { convert_variate_to_text(c); }},
      {4, -4, [](column* c, LoadContext&) { convert_variate_to_units(c); }},
      {1, 3, [](column* c, LoadContext&) { c->column_type = 4; convert_variate_to_text(c); }},
      {4, 5, [](column* c, LoadContext&) { c->column_type = 5; }},
      {2, 3, [](column* c, LoadContext&) { convert_factor_to_text(c); }},
      {2, 4, [](column* c, LoadContext&) { convert_factor_to_variate(c, true); }},
      {2, -4, [](column* c, LoadContext&) { convert_factor_to_variate(c, false); convert_variate_to_units(c); }},
      {2, -3, [](column* c, LoadContext&) { convert_factor_to_text(c); convert_text_to_units(c); }},
      {3, 2, [](column* c, LoadContext& x) { convert_text_to_factor(c, true, true, x); }},
      {3, 4, [](column* c, LoadContext& x) { convert_text_to_variate(c, x); }},
      {3, -4, [](column* c, LoadContext& x) { convert_text_to_variate(c, x); convert_variate_to_units(c); }},
      {3, -3, [](column* c, LoadContext&) { convert_text_to_units(c); }},
      {-4, 3, [](column* c, LoadContext&) { convert_units_to_variate(c); convert_variate_to_text(c); }},
      {-4, 4, [](column* c, LoadContext&) { convert_units_to_variate(c); }},
      {-4, 2, [](column* c, LoadContext& x) { convert_units_to_variate(c); convert_variate_to_factor(c, true, x); }},
      {-3, 3, [](column* c, LoadContext&) { convert_units_to_text(c); }},
      {-3, 4, [](column* c, LoadContext& x) { convert_units_to_text(c); convert_text_to_variate(c, x); }},
      {-3, 2, [](column* c, LoadContext& x) { convert_units_to_text(c); convert_text_to_factor(c, true, true, x); }},
  };
  // A sheet holding a column of the present type at position 2.
  auto make = [](BuiltSheet& b, std::int32_t type) -> column& {
    b.numbers("First", {7, 8, 9});
    column* c = nullptr;
    if (type == 2) {
      c = &b.factor("X", {2, 1, M}, 2, {}, {5, 6});
    } else if (holds_texts(type)) {
      // A readable number, an unreadable text with a leading blank, and a number with a tail, so
      // both warnings and blank handling come into play.
      c = &b.texts("X", {"3", " b", "1x"});
    } else {
      c = &b.numbers("X", {3.5, M, 1});
    }
    c->column_type = type;
    // Setting the code alone does not make a units column; it must also stand first and be
    // counted, or converting it back would leave a wrong count.
    if (type < 0) {
      move_column(*b.s, c->position, 1);
      ++b.s->nrow_label_columns;
    }
    return *c;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.from) + " -> " + std::to_string(k.to));
    // Conversions alter the column in place, so each side needs its own sheet.
    BuiltSheet direct(3), dispatched(3);
    std::string warned_direct, warned_dispatched;  // kept out of the warnings file
    direct.load.ctx.warnings = [&](std::string_view t) { warned_direct += t; };
    dispatched.load.ctx.warnings = [&](std::string_view t) { warned_dispatched += t; };
    column& a = make(direct, k.from);
    column& c = make(dispatched, k.from);
    k.direct(&a, direct.load.ctx);
    convert_column(&c, k.from, k.to, true, true, dispatched.load.ctx);
    // Compared with the table first, because two columns left equally unconverted would pass the
    // comparisons below.
    EXPECT_EQ(c.column_type, k.to);
    EXPECT_EQ(c.column_type, a.column_type);
    EXPECT_EQ(c.position, a.position);
    EXPECT_EQ(c.cells, a.cells);
    EXPECT_EQ(texts_of(c), texts_of(a));
    EXPECT_EQ(labels_of(c), labels_of(a));
    EXPECT_EQ(c.level_values, a.level_values);
    EXPECT_EQ(c.nlevels, a.nlevels);
    EXPECT_EQ(dispatched.s->nrow_label_columns, direct.s->nrow_label_columns);
    EXPECT_EQ(warned_dispatched, warned_direct);
  }
}

}  // namespace
}  // namespace kavrel::datafiles
