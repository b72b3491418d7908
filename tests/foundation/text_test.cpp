/*
 * Checks the fixed-length text type, the views, the number and word readers and the
 * packed-triangle index formulas by comparing results with values worked out by hand. Positions
 * and indices count from 1 throughout, except where a raw buffer or std::string is inspected. An
 * ordinary build clips text positions outside the buffer; the index checks that end the process
 * are tested only when KV_CHECK_BOUNDS is defined.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/packed.h"
#include "foundation/views.h"

TEST(Text, PadsCutsAndComparesWithoutTrailingBlanks) {
  kv::Text<5> t = "abcdefg";
  EXPECT_EQ(t.view(), "abcde");
  t = "ab";
  EXPECT_EQ(t.view(), "ab   ");
  EXPECT_TRUE(t == "ab");
  EXPECT_TRUE(t == "ab      ");
  EXPECT_EQ(t.len_trim(), 2);
  // Only positions 4 and 5 remain, so x and y are stored and z is dropped; the text never grows.
  t.put(4, "xyz");
  EXPECT_EQ(t.view(), "ab xy");
  EXPECT_EQ(t.index("xy"), 4);
  // 0 can mean "not found" because positions start at 1.
  EXPECT_EQ(t.index("q"), 0);
  t.blank_range(1, 2);
  EXPECT_EQ(t.view(), "   xy");
  EXPECT_EQ(t.sub(4, 9), "xy");
}

TEST(Text, UpcasesOnlyQualifierNamesWithin350) {
  std::string s = "!a!b x !skip 3 abc";
  kv::upcase_qualifier_names(s.data(), static_cast<int>(s.size()));
  EXPECT_EQ(s, "!A!B x !SKIP 3 abc");
  std::string far(360, ' ');
  // Offset 355 is column 356, past the 350 columns that are scanned, so the name must keep its
  // lower case.
  far.replace(355, 3, "!ab");
  kv::upcase_qualifier_names(far.data(), static_cast<int>(far.size()));
  EXPECT_EQ(far.substr(355, 3), "!ab");
}

TEST(Views, OneBasedAndColumnMajor) {
  double buf[6] = {1, 2, 3, 4, 5, 6};
  kv::RealView v(buf, 6);
  EXPECT_EQ(v(1), 1);
  // A sub-view starts at the given element and counts from 1 again, so its first element is v(3).
  EXPECT_EQ(v.sub(3)(1), 3);
  kv::Fixed2<int, 2, 3> a;
  a(2, 3) = 7;
  // Column-major offset: (2 - 1) + (3 - 1) * 2 = 5, the last of the six cells.
  EXPECT_EQ(a.data()[5], 7);
}

// The text and number helpers the readers stand on, one table each.
TEST(TextHelpers, FreeRealReadsDecimalNumbersWithBlanksAround) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"1.5", true, 1.5},     {"  -2 ", true, -2.0},   {"\t3.25\t", true, 3.25},
      {"+.5", true, 0.5},     {"7.", true, 7.0},       {"1e3", true, 1000.0},
      {"2.5D-1", true, 0.25}, {"-4d+2", true, -400.0}, {"1E+02 ", true, 100.0},
      {"0x10", false, 0},     {"0x1p3", false, 0},     {"inf", false, 0},
      {"nan", false, 0},      {"", false, 0},          {"   ", false, 0},
      {".", false, 0},        {"-", false, 0},         {"1e", false, 0},
      {"1.2.3", false, 0},    {"1 2", false, 0},       {"12a", false, 0},
      {"1e999", false, 0},
  };
  for (const Case& c : cases) {
    // The starting value matches no expected result, so a call that reports success without
    // storing a number fails the comparison below. After a refusal v is not examined.
    double v = -99.0;
    EXPECT_EQ(kv::free_real(c.text, v), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << "'" << c.text << "'";
    }
  }
}

TEST(TextHelpers, WordsAndItemsSplitOnTheirSeparators) {
  using W = std::vector<std::string>;
  struct Case {
    const char* text;
    // Each character is a separator by itself, and a run of them yields no empty items.
    const char* seps;  // nullptr: words_of
    W want;
  };
  const Case cases[] = {
      {"  a bb  c ", nullptr, W{"a", "bb", "c"}},
      {"", nullptr, W{}},
      {"    ", nullptr, W{}},
      {"a,b,,c", ",", W{"a", "b", "c"}},
      {" 1, 2\t3 ", " ,\t", W{"1", "2", "3"}},
      {",,,", ",", W{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.seps ? kv::items_of(c.text, c.seps) : kv::words_of(c.text), c.want) << c.text;
}

TEST(TextHelpers, TextPositionsOutsideTheBufferAreClipped) {
  kv::Text<4> t = "abcd";
  EXPECT_EQ(t.sub(0, 2), "ab");
  EXPECT_EQ(t.sub(3, 9), "cd");
  EXPECT_EQ(t.sub(5, 9), "");
  t.put(3, "xyz");
  EXPECT_EQ(t.view(), "abxy");
  // Q falls on position 0 and is lost, while R keeps its own place at position 1: clipping drops
  // characters and does not shift the rest.
  t.set_sub(0, 1, "QR");
  EXPECT_EQ(t.view(), "Rbxy");
  EXPECT_EQ(t[1], 'R');
  EXPECT_EQ(t[4], 'y');
}

#if defined(KV_CHECK_BOUNDS)
// The checked build stops at the first index outside a view, a text or a
// packed triangle, naming what was indexed.
TEST(BoundsCheckDeathTest, FiresOnAnIndexOutsideItsExtent) {
  double buf[3] = {1, 2, 3};
  kv::RealView v(buf, 3, "weights");
  kv::Text<4> t = "abcd";
  // The death checks run the statement in a child process and match its error output, so this test
  // carries on afterwards.
  EXPECT_DEATH(v(4), "index 4 outside weights of extent 3");
  EXPECT_DEATH(v(0), "index 0 outside weights");
  EXPECT_DEATH(t[5], "index 5 outside text of extent 4");
  EXPECT_DEATH(kv::packed_lower(3, 4), "index 4 outside packed triangle row of extent 3");
  // Rows of the lower triangle are stored one after another: row 3 starts after 3 * 2 / 2 = 3
  // entries, so (3, 3) is entry 6.
  EXPECT_EQ(kv::packed_lower(3, 3), 6);
  // Row 2, column 3 lies above the diagonal, so its mirror (3, 2) is used: 3 + 2 = 5.
  EXPECT_EQ(kv::packed_sym(2, 3), 5);
  EXPECT_EQ(kv::packed_size(3), 6);
  EXPECT_EQ(kv::packed_row_base(3), 3);
}
#endif
