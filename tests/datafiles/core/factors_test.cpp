// Factor levels and labels: the calendar and compass ordering of labels,
// reordering levels with their cells, adding a level, default labels.
// Expected orders are worked by hand from the reference lists (compass
// points N..NNW, Monday..Sunday, January..December).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datafiles/core/factors.h"
#include "sheetbuild.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;

// Plain strings let the label lists be compared as whole vectors.
std::vector<std::string> labels_of(const column& c) {
  std::vector<std::string> out;
  for (const auto& l : c.labels) out.push_back(l.str());
  return out;
}

TEST(FactorOrdering, CalendarAndCompassTable) {
  struct Case {
    std::vector<std::string> labels;
    std::vector<std::string> ordered;
    int recognised_by;  // the kind zks_fac_order_by_calendar applies; -1 none
  };
  // Case is ignored in matching, but the labels keep their own spelling. One label that does not
  // fit, such as Holiday among days, leaves the whole list unrecognised.
  const Case cases[] = {
      {{"s", "N", "e", "W"}, {"N", "e", "s", "W"}, 0},
      {{"South", "North"}, {"South", "North"}, -1},  // a compass label must equal a point
      {{"Tue", "monday", "SUN"}, {"monday", "Tue", "SUN"}, 1},
      {{"Sept", "February", "January"}, {"January", "February", "Sept"}, 3},
      {{"Mar", "Jan", "Feb"}, {"Jan", "Feb", "Mar"}, 2},
      {{"Tue", "Mon", "Holiday"}, {"Tue", "Mon", "Holiday"}, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.labels.front());
    BuiltSheet b(static_cast<std::int64_t>(k.labels.size()));
    std::vector<double> cells;
    // Cell i starts out naming label i, which lets the check after the ordering go by position.
    for (std::size_t i = 0; i < k.labels.size(); ++i) cells.push_back(static_cast<double>(i + 1));
    column& f = b.factor("F", cells, static_cast<std::int64_t>(k.labels.size()), k.labels);
    int first = -1;
    // The kinds are tried in this order, 3 before 2, and the first that fits is taken.
    for (int kind : {0, 1, 3, 2}) {
      if (zks_fac_labels_of_type(&f, kind, b.load.ctx)) {
        first = kind;
        break;
      }
    }
    EXPECT_EQ(first, k.recognised_by);
    // The result is 1 even when no kind fits and the order stays as it was.
    EXPECT_EQ(zks_fac_order_by_calendar(&f, b.load.ctx), 1);
    // For Mar, Jan, Feb the labels become Jan, Feb, Mar and the cells 1, 2, 3 become 3, 1, 2.
    EXPECT_EQ(labels_of(f), k.ordered);
    // Each cell still names its own text.
    for (std::size_t i = 0; i < k.labels.size(); ++i)
      EXPECT_EQ(f.labels[static_cast<std::size_t>(f.cells[i]) - 1].str(), k.labels[i]);
  }
  // Sept is recognised as a month name (four letters) though it takes no
  // month's place; Jan, Feb and Mar are not month names.
  BuiltSheet b(3);
  EXPECT_EQ(zks_fac_labels_of_type(&b.factor("M", {1, 2, 3}, 3, {"January", "February", "Sept"}), 3, b.load.ctx), 1);
  EXPECT_EQ(zks_fac_labels_of_type(&b.factor("A", {1, 2, 3}, 3, {"Jan", "Feb", "Mar"}), 3, b.load.ctx), 0);
  // A kind outside the known ones recognises nothing.
  EXPECT_EQ(zks_fac_labels_of_type(&b.factor("X", {1, 2, 3}, 3, {"Jan", "Feb", "Mar"}), 7, b.load.ctx), 0);
}

TEST(FactorOrdering, SortIsStableOnEqualKeys) {
  // Three labels on one entry keep their former order, unknown ones go last.
  const std::vector<double> keys = {5, 1, 5, 0, 1, 5};
  // The result lists former positions, counted from 0, by rising key: position 3 with key 0, then
  // 1 and 4 with key 1, then 0, 2 and 5 with key 5.
  EXPECT_EQ(xsort_order(keys), (std::vector<std::int64_t>{3, 1, 4, 0, 2, 5}));
}

TEST(FactorReorder, CellsLabelsAndValuesFollow) {
  BuiltSheet b(3);
  column& f = b.factor("F", {1, 2, zks_missing}, 2, {"a", "b"}, {10, 20});
  // Positions count from 0, while the cells count levels from 1.
  const std::vector<std::int64_t> swap = {1, 0};
  ASSERT_EQ(zks_factor_reorder(&f, swap), 1);
  // Cells, labels and level values must move together, or a cell would name another level. A
  // missing cell stays missing.
  EXPECT_EQ(f.cells, (std::vector<double>{2, 1, zks_missing}));
  EXPECT_EQ(labels_of(f), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(f.level_values, (std::vector<double>{20, 10}));
  EXPECT_EQ(f.modified, 0);
}

TEST(FactorReorder, RefusalsChangeNothing) {
  // An order must name each level exactly once: this one repeats 0, and the last one below names a
  // third level of a factor that has two.
  const std::vector<std::int64_t> bad = {0, 0};
  const std::vector<std::int64_t> swap = {1, 0};
  const std::vector<std::int64_t> out_of_range = {1, 2};
  {
    BuiltSheet b(3);
    column& f = b.factor("F", {1, 2, zks_missing}, 2, {"a", "b"}, {10, 20});
    EXPECT_EQ(zks_factor_reorder(&f, bad), 0);
    EXPECT_EQ(zks_factor_reorder(&f, out_of_range), 0);
    // Checking after both refusals shows that nothing was moved before the order was found bad.
    EXPECT_EQ(f.cells, (std::vector<double>{1, 2, zks_missing}));
    EXPECT_EQ(labels_of(f), (std::vector<std::string>{"a", "b"}));
    // The order is valid here; the column is refused because it is no factor.
    EXPECT_EQ(zks_factor_reorder(&b.numbers("V", {1, 2, 3}), swap), 0);
  }
  {
    BuiltSheet b(2);
    column& f = b.factor("F", {1, 2}, 2);
    b.s->locked = 1;
    EXPECT_EQ(zks_factor_reorder(&f, swap), 0);
    EXPECT_EQ(f.cells, (std::vector<double>{1, 2}));
    // The sheet's lock is lifted so that the column's own lock is tested alone. Either one is
    // enough to refuse.
    b.s->locked = 0;
    f.locked = 1;
    EXPECT_EQ(zks_factor_reorder(&f, swap), 0);
  }
}

TEST(FactorReorder, MarginLevelOfATableAndStrayCells) {
  const std::vector<std::int64_t> swap = {1, 0};
  BuiltSheet table(5, kTableSheet);
  table.s->has_margins = 1;
  // With margins the number after the last level, here 3, stands for the margin and keeps its
  // place. 4 lies beyond it and 0.5 below the first level, so both become missing.
  column& f = table.factor("F", {1, 2, 3, 4, 0.5}, 2);
  ASSERT_EQ(zks_factor_reorder(&f, swap), 1);
  EXPECT_EQ(f.cells, (std::vector<double>{2, 1, 3, zks_missing, zks_missing}));

  BuiltSheet plain(3);
  // 2.7 counts as level 2 and moves to 1. Without margins 3 is no level, and 1e300 is too large
  // for an integer, so the range has to be checked before any conversion.
  column& g = plain.factor("G", {2.7, 3, 1e300}, 2);
  ASSERT_EQ(zks_factor_reorder(&g, swap), 1);
  EXPECT_EQ(g.cells, (std::vector<double>{1, zks_missing, zks_missing}));
}

TEST(FactorItems, AddLevelAndDefaultLabels) {
  struct Case {
    const char* text;
    std::int64_t levels;
  };
  // A factor of two levels grows to 7 for the text 7, but by a single level for 250 or for a text
  // that is no number.
  for (const Case& k : {Case{"7", 7}, Case{"250", 3}, Case{"x", 3}, Case{"3", 3}}) {
    BuiltSheet b(2);
    EXPECT_EQ(zks_add_new_factor_item(&b.factor("F", {1, 2}, 2), k.text, false), k.levels) << k.text;
  }
  BuiltSheet b(2);
  column& labelled = b.factor("L", {1, 2}, 2, {"a", "b"}, {5, 6});
  EXPECT_EQ(zks_add_new_factor_item(&labelled, "new", false), 3);
  EXPECT_EQ(labels_of(labelled), (std::vector<std::string>{"a", "b", "new"}));
  // A level added by its label gets its ordinal, 3, as its value.
  EXPECT_EQ(labelled.level_values, (std::vector<double>{5, 6, 3}));
  // With true the text is read as the level's value instead; the result is the new number of
  // levels.
  EXPECT_EQ(zks_add_new_factor_item(&labelled, "2.5", true), 4);
  EXPECT_EQ(labelled.level_values.back(), 2.5);
  EXPECT_EQ(zks_add_new_factor_item(&b.numbers("V", {1, 2}), "1", false), 0);

  column& bare = b.factor("B", {1, 2}, 3);
  // Making labels also switches the factor to showing them and records the longest length.
  ASSERT_EQ(zks_fac_default_labels(&bare, b.load.ctx), 1);
  EXPECT_EQ(labels_of(bare), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(bare.factor_representation, 2);
  EXPECT_EQ(bare.representation, kTextRepresentation);
  EXPECT_EQ(bare.max_label_length, 1);

  // Level values are written as the factor shows them; levels beyond the
  // value list get their ordinal.
  column& valued = b.factor("W", {1, 2}, 3, {}, {0.5, 12});
  ASSERT_EQ(zks_fac_default_labels(&valued, b.load.ctx), 1);
  // Two values are given for three levels, so the third label is its ordinal.
  EXPECT_EQ(labels_of(valued), (std::vector<std::string>{"0.5", "12", "3"}));
  EXPECT_EQ(zks_fac_default_labels(&b.numbers("N", {1, 2}), b.load.ctx), 0);

  column& levels = b.factor("D", {1, 2}, 2);
  // The counterpart for values: they become 1 up to the number of levels, and the factor is set to
  // show levels.
  ASSERT_EQ(zks_fac_default_levels(&levels), 1);
  EXPECT_EQ(levels.level_values, (std::vector<double>{1, 2}));
  EXPECT_EQ(levels.factor_representation, 1);
}

}  // namespace
}  // namespace kavrel::datafiles
