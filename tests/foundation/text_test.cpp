#include <gtest/gtest.h>

#include "foundation/text.h"
#include "foundation/views.h"

TEST(Text, PadsCutsAndComparesWithoutTrailingBlanks) {
  kv::Text<5> t = "abcdefg";
  EXPECT_EQ(t.view(), "abcde");
  t = "ab";
  EXPECT_EQ(t.view(), "ab   ");
  EXPECT_TRUE(t == "ab");
  EXPECT_TRUE(t == "ab      ");
  EXPECT_EQ(t.len_trim(), 2);
  t.put(4, "xyz");
  EXPECT_EQ(t.view(), "ab xy");
  EXPECT_EQ(t.index("xy"), 4);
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
  far.replace(355, 3, "!ab");
  kv::upcase_qualifier_names(far.data(), static_cast<int>(far.size()));
  EXPECT_EQ(far.substr(355, 3), "!ab");
}

TEST(Views, OneBasedAndColumnMajor) {
  double buf[6] = {1, 2, 3, 4, 5, 6};
  kv::RealView v(buf, 6);
  EXPECT_EQ(v(1), 1);
  EXPECT_EQ(v.sub(3)(1), 3);
  kv::Fixed2<int, 2, 3> a;
  a(2, 3) = 7;
  EXPECT_EQ(a.data()[5], 7);
}
