// Column names: the repair of any text into a valid name (default names,
// prefixes, illegal characters, underscores, brackets and pointer
// suffixes) and unique names before a sheet is written.
#include "datafiles/core/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheetbuild.h"

namespace kavrel::datafiles {
namespace {

using testing::BuiltSheet;
using testing::CapturedLoad;

// Checks the repair of texts into column names and the numbering of duplicates. repaired puts a
// text through make_valid_dromax_name, which reads its settings from the context's defaults and
// draws numbers from two places: default names from the context's name_counter, pointer suffixes
// from counters in the library state. zks_make_unique_column_names works on a whole sheet and
// renames later duplicates in place. Since the counters move on, the order of calls within a test
// matters.
std::string repaired(const std::string& text, LoadContext& ctx) {
  name_text name(std::string_view{text});
  make_valid_dromax_name(name, ctx);
  return name.str();
}

TEST(NameRepair, TableOfRepairs) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "2nd year" starts with a digit, so the prefix goes in front and the blank becomes an
  // underscore. "_" leaves nothing usable and falls back to a default name. Inside brackets only
  // digits survive, so "x[1a2]" becomes "x[12]", and a missing closing bracket is added. The last
  // row has 52 letters and keeps 40.
  const Case cases[] = {
      {"Yield", "Yield"},        {"  two  words ", "two_words"}, {"2nd year", "%2nd_year"},
      {"a..b", "a_b"},           {"a__b", "a_b"},                {"a_", "a_"},
      {"a?", "a"},               {"a?_", "a_"},                  {"_", "C1"},
      {"x[]", "x"},              {"x[12]", "x[12]"},             {"x[1a2]", "x[12]"},
      {"x]1[", "x[1]"},          {"x[5", "x[5]"},                {"x]", "x_"},
      {"%p", "%p"},              {"é", "%"},                     {"a{b}", "a_b"},
      {"Height (cm)", "Height_cm"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
  };
  for (const Case& c : cases) {
    // A new load for each row restarts the counter; otherwise "_" would not be sure to give C1.
    CapturedLoad load;
    EXPECT_EQ(repaired(c.in, load.ctx), c.out) << c.in;
  }
}

TEST(NameRepair, DefaultNamesCountOn) {
  CapturedLoad load;
  EXPECT_EQ(repaired("", load.ctx), "C1");
  EXPECT_EQ(repaired("   ", load.ctx), "C2");
  load.ctx.defaults.bracketed_names = 1;
  EXPECT_EQ(repaired("", load.ctx), "C[3]");
  // Here the number comes from the argument, not from the counter, which is why the counter is
  // still 3 at the end.
  EXPECT_EQ(zks_def_column_name(17, load.ctx), "C[17]");
  load.ctx.defaults.bracketed_names = 0;
  load.ctx.defaults.name_stem = "Column99";
  EXPECT_EQ(zks_def_column_name(5, load.ctx), "Column5");  // the stem cut to 6
  EXPECT_EQ(load.ctx.defaults.name_counter, 3);
}

TEST(NameRepair, PrefixAndDots) {
  CapturedLoad load;
  load.ctx.defaults.name_prefix = "X";
  EXPECT_EQ(repaired("2nd year", load.ctx), "X2nd_year");
  // An empty prefix is replaced by "%", and the replacement is written back into the defaults, as
  // the check two lines on shows.
  load.ctx.defaults.name_prefix = "";
  EXPECT_EQ(repaired("9", load.ctx), "%9");
  EXPECT_EQ(load.ctx.defaults.name_prefix, "%");
  EXPECT_EQ(repaired("a..b", load.ctx), "a_b");
  load.ctx.zks_dot_in_name = 1;
  EXPECT_EQ(repaired("a..b", load.ctx), "a..b");
}

TEST(NameRepair, PointerSuffixesTakeTheCounters) {
  CapturedLoad load;
  EXPECT_EQ(repaired("x[ab]", load.ctx), "x[1]");
  EXPECT_EQ(repaired("y[ab]", load.ctx), "y[2]");
  EXPECT_EQ(repaired("z['a b']", load.ctx), "z[1]");  // the quoted-pointer counter
  // After two names this counter holds 3, the next number to give, whereas the counter for quoted
  // pointers holds 1, the number just given.
  EXPECT_EQ(load.state.pointer_number_counter, 3);
  EXPECT_EQ(load.state.quoted_pointer_counter, 1);
  load.state.pointer_number_counter = 99;
  // The empty brackets use up no number, so the next name still gets 99.
  EXPECT_EQ(repaired("w[]]", load.ctx), "w_");
  EXPECT_EQ(repaired("v[q]", load.ctx), "v[99]");
  EXPECT_EQ(repaired("u[q]", load.ctx), "u[1]");  // back to 1 after 99

  // The counters live for the process: a second load goes on counting.
  LoadContext second(load.state);
  EXPECT_EQ(repaired("t[q]", second), "t[2]");
}

// The first column of a name keeps it. A second "x_1" becomes "x_2" because its number is counted
// up, "long_name_" gets no second underscore, and "p" counts as a duplicate of "p[1]".
TEST(UniqueNames, LaterDuplicatesAreNumbered) {
  BuiltSheet b(1);
  for (const char* n : {"a", "a", "a", "x_1", "x_1", "long_name_", "long_name_", "p[1]", "p", "ab_c"})
    b.numbers(n, {1});
  // Column 2 has no extra text and receives its old name after a blank; column 3 has one, which
  // must survive.
  b.col(2).extra = "";
  b.col(3).extra = "old";
  zks_make_unique_column_names(*b.s);
  std::vector<std::string> names;
  // The loop starts at 1 because position 0 holds the Row column.
  for (std::size_t p = 1; p < b.s->columns.size(); ++p) names.push_back(b.s->columns[p]->column_name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a_1", "a_2", "x_1", "x_2", "long_name_", "long_name_1", "p[1]",
                                             "p_1", "ab_c"}));
  EXPECT_EQ(b.col(2).extra, " a");
  EXPECT_EQ(b.col(3).extra, "old");  // a short old name leaves a given extra
  EXPECT_TRUE(b.col(1).extra.empty());

  // In a matrix sheet equal names are allowed to stay.
  BuiltSheet matrix(1, kMatrixSheet);
  matrix.numbers("m", {1}, kMatrixColumn);
  matrix.numbers("m", {1}, kMatrixColumn);
  zks_make_unique_column_names(*matrix.s);
  EXPECT_EQ(matrix.col(2).column_name, "m");
}

TEST(UniqueNames, LongNamesMakeRoomForTheNumber) {
  BuiltSheet b(1);
  const std::string long_name(36, 'n');
  for (int i = 0; i < 12; ++i) b.numbers(long_name, {1});
  zks_make_unique_column_names(*b.s);
  // The stem is shortened so that stem and number come to 32 characters: 31 and one digit here, 30
  // and two digits for column 11.
  EXPECT_EQ(b.col(2).column_name, std::string(31, 'n') + "1");
  EXPECT_EQ(b.col(11).column_name, std::string(30, 'n') + "10");
  EXPECT_EQ(b.col(2).extra, " " + long_name);
}

}  // namespace
}  // namespace kavrel::datafiles
