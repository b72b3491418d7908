// Column statistics and the column summary: the summary of a sheet holding
// every kind of line equals a file checked by hand; statistics, level
// values, type names, fixed decimals and the factor-candidate test against
// values worked by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "datafiles/core/sheetedit.h"
#include "datafiles/core/summary.h"
#include "sheetbuild.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
// A missing cell is an ordinary double that compares equal to itself, so EXPECT_EQ can check for
// it in cells, levels and whole vectors.
constexpr double M = zks_missing;

// Reads the file in binary, so line ends take part in the comparison unchanged. A file that cannot
// be opened gives an empty string, and the failure then shows up as a text that differs.
std::string golden(const char* name) {
  std::ifstream in(std::string(DATAFILES_FIXTURES) + "/summary/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ColumnSummary, EveryKindOfLineMatchesTheFileCheckedByHand) {
  // Each column below holds nine cells, one for each row, and differs from the others in what the
  // summary has to print for it.
  BuiltSheet b(9);
  zks_add_line_to_description(*b.s, "Trial 1");
  zks_add_line_to_description(*b.s, "Sown in May");
  // A factor with an unused level, labels and values.
  column& site = b.factor("Site", {1, 2, 1, 2, 1, 2, M, 1, 2}, 3, {"North", "South", "East"}, {1.5, 2, 10});
  site.extra = "field site";
  // One present value of nine: the value is minimum and maximum, the mean
  // is missing.
  column& yield = b.numbers("Yield", {M, M, M, M, 12.5, M, M, M, M});
  // With one present value the statistics have a minimum and maximum but no mean; the decimals and
  // the lock are set so that the summary of this column has them to deal with.
  yield.decimals = 2;
  yield.locked = 1;
  column& note = b.texts("Note", {"ok", "", "late sowing", "", "", "", "", "", ""});
  // Eleven is the length of the longest text, "late sowing".
  note.nlevels = 11;
  column& margin = b.numbers("Margin", {2, 4, M, M, M, M, M, M, M}, kTableMarginColumn);
  margin.calculation = "Yield/2";
  // With no present value at all, the column has nothing to take a minimum, maximum or mean from.
  b.numbers("Empty", std::vector<double>(9, M));
  // The next three factors vary what comes with the ordinals: Dose has neither labels nor values,
  // Block has labels but uses only the first of its two levels, and Rate has values without
  // labels.
  b.factor("Dose", {1, 2, 2, 2, 2, 2, 2, 2, 2}, 2);
  b.factor("Block", std::vector<double>(9, 1), 2, {"I", "II"});
  b.factor("Rate", {1, 1, 1, 1, 1, 2, 2, 2, 2}, 2, {}, {0.25, 0.5});

  // The capture must exist before the call, because the summary is sent out as messages and
  // said.text() is what gets compared with the stored file.
  testing::CapturedMessages said;
  ASSERT_EQ(zks_output_column_summary(b.s.get(), "trial.dms"), 1);
  EXPECT_EQ(said.text(), golden("standard.txt"));
  EXPECT_EQ(zks_output_column_summary(nullptr, "x"), 0);
}

TEST(ColumnSummary, StatisticsOfColumns) {
  BuiltSheet b(4);
  column& v = b.numbers("v", {3, M, -1, 7});
  column& f = b.factor("f", {2, 0, 1, 2}, 2, {}, {10, 30});
  column& bare = b.factor("g", {2, M, 1, 2}, 2);
  column& t = b.texts("t", {"a", "b", "c", "d"});
  // The same four variables serve every call, so each group of checks must follow its own call
  // directly.
  double lo = 0, hi = 0, mean = 0;
  std::int64_t nmv = 0;
  ASSERT_EQ(zks_get_stats(&v, &lo, &hi, &mean, &nmv), 1);
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, 7);
  EXPECT_EQ(mean, 3);  // (3 - 1 + 7) / 3
  EXPECT_EQ(nmv, 1);
  // A factor counts its level values; ordinal 0 is missing.
  ASSERT_EQ(zks_get_stats(&f, &lo, &hi, &mean, &nmv), 1);
  EXPECT_EQ(lo, 10);
  EXPECT_EQ(hi, 30);
  // The ordinals 2, 0, 1, 2 stand for 30, missing, 10 and 30, so the mean is 70 / 3. It is checked
  // within a tolerance because that quotient has no exact double.
  EXPECT_NEAR(mean, 70.0 / 3, 1e-12);
  EXPECT_EQ(nmv, 1);
  // The count of missing values may be left out by passing null, and the call still succeeds.
  ASSERT_EQ(zks_get_stats(&bare, &lo, &hi, &mean, nullptr), 1);
  EXPECT_NEAR(mean, 5.0 / 3, 1e-12);  // ordinals stand for themselves
  // Refusals.
  EXPECT_EQ(zks_get_stats(&t, &lo, &hi, &mean, &nmv), 0);
  // With no place given for any result the call is refused, although the column itself is a good
  // one.
  EXPECT_EQ(zks_get_stats(&v, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(zks_get_stats(nullptr, &lo, nullptr, nullptr, nullptr), 0);
  // This column has a numeric type but belongs to no sheet and is given no cells, so its type
  // alone is not enough for statistics.
  column loose;
  loose.column_type = kVariateColumn;
  EXPECT_EQ(zks_get_stats(&loose, &lo, nullptr, nullptr, nullptr), 0);

  // Level values of ordinals.
  struct Case {
    const column* c;
    double v;
    double level;
  };
  // Ordinals are cut, not rounded: 2.7 gives ordinal 2 and so 30, while rounding to 3 would be out
  // of range. For the same reason 0.99995 does not count as ordinal 1 and gives missing. A factor
  // without values returns the ordinal itself, and a variate has no levels, so its result is
  // missing.
  const std::vector<Case> cases = {
      {&f, 1, 10}, {&f, 2.7, 30}, {&f, 0.99995, M}, {&f, 0.5, M}, {&f, 3, M}, {&bare, 2, 2}, {&v, 1, zks_missing},
  };
  for (const Case& c : cases) EXPECT_EQ(zks_get_factor_level(c.c, c.v), c.level) << c.v;
}

TEST(ColumnSummary, TypeNames) {
  BuiltSheet b(1);
  column& c = b.numbers("x", {1});
  // The code 99 is no known column type; the function then leaves the buffer as it was, which is
  // why the buffer is filled with a marker before each call.
  const std::vector<std::pair<std::int32_t, const char*>> columns = {
      {kScalarColumn, "Scalar"}, {kFactorColumn, "Factor"}, {kTextColumn, "Text"}, {kVariateColumn, "Variate"},
      {kMatrixColumn, "Matrix"}, {kDiagonalMatrixColumn, "Diagonal Matrix"},
      {kSymmetricMatrixColumn, "Symmetric Matrix"}, {kTableColumn, "Table"}, {kTableMarginColumn, "Table Margin"},
      {kUnitsTextColumn, "Units Text"}, {kUnitsVariateColumn, "Units Variate"}, {99, "unchanged"}};
  for (const auto& [type, name] : columns) {
    c.column_type = type;
    std::string buffer = "unchanged";
    EXPECT_EQ(zks_get_column_type(&c, buffer), name) << type;
  }
  const std::vector<std::pair<std::int32_t, const char*>> sheets = {
      {kVectorSheet, "Vector"}, {kMatrixSheet, "Matrix"}, {kSymmetricMatrixSheet, "Symmetric Matrix"},
      {kDiagonalMatrixSheet, "Diagonal Matrix"}, {kTableSheet, "2-way Table"}, {kScalarSheet, "Scalar"},
      {0, "unchanged"}};
  // The number of classifiers is part of a table's name: 2 gives "2-way Table".
  b.s->nclassifiers = 2;
  for (const auto& [type, name] : sheets) {
    b.s->sheet_type = type;
    std::string buffer = "unchanged";
    EXPECT_EQ(zks_get_sheet_type(b.s.get(), buffer), name) << type;
  }
}

TEST(ColumnSummary, FixedDecimals) {
  BuiltSheet b(3);
  struct Case {
    std::vector<double> cells;
    std::int32_t representation;
    std::int64_t decimals;
    std::int32_t after;
  };
  // The decimals are those left after writing each value with 12 places and dropping trailing
  // zeros, and the largest count in the column wins. For 1.5 and 2.25 that is 2; 1e-13 writes as
  // zero, so 0.5 decides and gives 1; a third fills all 12 places.
  const std::vector<Case> cases = {
      {{1.5, 2.25, M}, kGeneralRepresentation, 2, kFixedRepresentation},
      {{1, 20, -3}, kGeneralRepresentation, 0, kFixedRepresentation},
      {{0.1 + 0.2, 1, 1}, kGeneralRepresentation, 1, kFixedRepresentation},  // 0.300000000000
      {{1e-13, 0.5, 1}, kGeneralRepresentation, 1, kFixedRepresentation},    // 0.000000000000
      {{1.0 / 3, 1, 1}, kGeneralRepresentation, 12, kFixedRepresentation},
      {{1.5, 2.25, 1}, kExponentRepresentation, -1, kExponentRepresentation},  // not general: untouched
  };
  // All columns are built first and checked after one call over the whole sheet, so the references
  // returned by numbers must stay valid while later columns are added.
  std::vector<column*> cols;
  for (const Case& c : cases) {
    column& col = b.numbers("c", c.cells);
    col.representation = c.representation;
    cols.push_back(&col);
  }
  // The value 0.125 needs three decimals, while the ordinals 1 and 2 would need none.
  column& f = b.factor("f", {1, 2, 1}, 2, {}, {0.125, 4});
  f.representation = kGeneralRepresentation;
  zks_fix_decimals(b.s.get());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cols[i]->decimals, cases[i].decimals) << i;
    EXPECT_EQ(cols[i]->representation, cases[i].after) << i;
  }
  EXPECT_EQ(f.decimals, 3);  // from its level values, not its ordinals
}

TEST(ColumnSummary, FactorCandidates) {
  testing::CapturedLoad load;
  BuiltSheet b(6);
  struct Case {
    const char* what;
    const column* c;
    int result;
  };
  std::vector<double> many;
  // The values run from 0 to 50 and then start again, so 60 rows hold 51 different values and nine
  // repeats.
  for (int i = 0; i < 60; ++i) many.push_back(i % 51);
  BuiltSheet wide(60);
  // A candidate needs values that repeat. In the text case, "a" with "A" and "b" with "B" make two
  // values, each twice; if case counted, nothing but the empty cells would repeat.
  const std::vector<Case> cases = {
      {"two values, each three times", &b.numbers("a", {1, 1, 2, 2, 1, 2}), 1},
      {"six different values", &b.numbers("b", {1, 2, 3, 4, 5, 6}), 0},
      {"ratio within 1e-12 is one value", &b.numbers("c", {1, 1 + 1e-13, 2, 2, 1, 2}), 1},
      {"zero equals only zero", &b.numbers("d", {0, 0, 1e-300, 1e-300, 0, M}), 1},
      {"texts, case ignored", &b.texts("e", {"a", "A", "b", "B", "", ""}), 1},
      {"one present value", &b.numbers("g", {5, M, M, M, M, M}), 0},
      {"a factor", &b.factor("h", {1, 1, 2, 2, 1, 2}, 2), 0},
      {"51 values pass the limit of 50", &wide.numbers("i", many), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(zks_column_unique_items(c.c, load.ctx), c.result) << c.what;
}

}  // namespace
}  // namespace kavrel::datafiles
