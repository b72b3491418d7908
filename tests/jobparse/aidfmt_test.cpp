#include "jobparse/aidfmt.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace {

struct Compiled {
  int32_t status;
  std::vector<std::pair<int32_t, int32_t>> fields;
  std::string text;  // the text after the call
};

Compiled compile(std::string text, int32_t n) {
  std::vector<int32_t> table(1000, -1);
  Compiled c;
  c.status = aidfmt(text.data(), kv::IntView(table.data(), 1000), n,
                    static_cast<int32_t>(text.size()));
  for (int32_t k = 1; k <= n && k <= 500; ++k)
    if (table[2 * k - 2] != -1) c.fields.push_back({table[2 * k - 2], table[2 * k - 1]});
  c.text = text;
  return c;
}

class Aidfmt : public jptest::ParserTest {};

TEST_F(Aidfmt, FieldTables) {
  using F = std::vector<std::pair<int32_t, int32_t>>;
  struct Case {
    std::string format;
    int32_t n;
    F fields;
  };
  const std::vector<Case> cases = {
      // Width 8, 2 decimals, three times: start offsets 0, 8 and 16.
      {"(3F8.2)", 3, {{1, 802}, {1, 80802}, {1, 160802}}},
      {"(3f8.2)", 3, {{1, 802}, {1, 80802}, {1, 160802}}},
      // A new record between two fields.
      {"(F8.2,/,F4.0)", 2, {{1, 802}, {11, 400}}},
      {"(I2,2/I3)", 2, {{1, 200}, {21, 300}}},
      // Tabs and skips.
      {"(I2,T10,I3)", 2, {{1, 200}, {1, 100300}}},
      {"(I2,2X,I3,X,A1)", 3, {{1, 200}, {1, 40300}, {1, 80100}}},
      // Blank modes.
      {"(BZ,I2,BN,I3,BM,I1)", 3, {{0, 200}, {2, 20300}, {1, 50100}}},
      // A repeated group.
      {"(2(I1,F3.1))", 4, {{1, 100}, {1, 10301}, {1, 40100}, {1, 50301}}},
      // Descriptors run out: a new record and the last group again.
      {"(I2,(F3.1))", 4, {{1, 200}, {1, 20301}, {11, 301}, {11, 301}}},
      {"(I2,F3.1)", 3, {{1, 200}, {1, 20301}, {11, 200}}},
  };
  for (const auto& c : cases) {
    const Compiled r = compile(c.format, c.n);
    EXPECT_EQ(r.status, 0) << c.format;
    EXPECT_EQ(r.fields, c.fields) << c.format;
  }
  EXPECT_EQ(listing(), "");
}

TEST_F(Aidfmt, ReadTextIsBlankedUpToTheLastDescriptor) {
  Compiled r = compile("!FORMAT (3F8.2) !SKIP 1", 3);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, std::string(14, ' ') + ") !SKIP 1");
  r = compile("!FORMAT (3F8.2)", 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, std::string(9, ' ') + "3F8.2)");
}

TEST_F(Aidfmt, Errors) {
  const std::vector<std::pair<std::string, int32_t>> bad = {
      {"(I2, I3)", 2},       // a blank inside while fields remain
      {"(I2,Q3)", 2},        // an unknown descriptor
      {"(2(I1,3(I2)))", 3},  // a group inside a group
      {"(F2.5)", 1},         // decimals above the width
      {"(I2", 3},            // the text ends inside the format
      {"I2", 1},             // no format at all
      {"(3F8.2)", 501},      // too many fields
      {"(3F800.2)", 3},      // no room for the width in the table
      {"(T2040,I9)", 1},     // a record longer than 2048 characters
      {"(X)", 1},            // describes no field, however often reread
      {"(2/)", 1},
  };
  for (const auto& [format, n] : bad) EXPECT_EQ(compile(format, n).status, 1) << format;
  listing();
  compile("(I2, I3)", 2);
  EXPECT_EQ(listing(), " Error parsing !FORMAT qualifier at character  5\n (I2, I3)\n");
}

struct ListRead {
  std::vector<int32_t> ints;
  int32_t m = 0;
  int32_t pos = 1;
  std::string line;
};

ListRead ints(std::string line, int32_t size = 20) {
  ListRead r;
  r.ints.assign(size, -9);
  getintvec(line.data(), r.pos, kv::IntView(r.ints.data(), size), r.m,
            static_cast<int32_t>(line.size()));
  r.line = line;
  return r;
}

TEST_F(Aidfmt, IntegerLists) {
  ListRead r = ints("!HO 2:7 !VR");
  EXPECT_EQ(r.m, 2);
  EXPECT_EQ((std::vector<int32_t>(r.ints.begin(), r.ints.begin() + 3)),
            (std::vector<int32_t>{2, -7, 0}));
  EXPECT_EQ(r.pos, 9);  // on the "!" that ended it
  EXPECT_EQ(r.line, "    2 7 !VR");

  r = ints("!HOLD 3 5");
  EXPECT_EQ(r.m, 2);
  EXPECT_EQ((std::vector<int32_t>(r.ints.begin(), r.ints.begin() + 3)),
            (std::vector<int32_t>{3, 5, 0}));

  r = ints("!HO 1,4 , 6");
  EXPECT_EQ(r.m, 3);
  EXPECT_EQ((std::vector<int32_t>(r.ints.begin(), r.ints.begin() + 4)),
            (std::vector<int32_t>{1, 4, 6, 0}));

  // A letter ends the list without its closing 0.
  r = ints("!HO 1 2 abc");
  EXPECT_EQ(r.m, 2);
  EXPECT_EQ(r.ints[2], -9);

  // The list never runs past its vector.
  r = ints("!HO 1 2 3 4 5 6", 4);
  EXPECT_EQ(r.m, 3);
  EXPECT_EQ(r.ints[3], 0);
}

TEST_F(Aidfmt, RealLists) {
  std::string line = "!V 1.5 2:4.5 -1";
  std::vector<double> v(10, -9.0);
  int32_t m = 0, pos = 1;
  getdpvec(line.data(), pos, kv::RealView(v.data(), 10), m, 10,
           static_cast<int32_t>(line.size()));
  EXPECT_EQ(m, 4);
  EXPECT_EQ((std::vector<double>(v.begin(), v.begin() + 5)),
            (std::vector<double>{1.5, 2.0, -4.5, -1.0, 0.0}));

  line = "!V 1 2 3 4 5";
  v.assign(10, -9.0);
  pos = 1;
  getdpvec(line.data(), pos, kv::RealView(v.data(), 10), m, 3, static_cast<int32_t>(line.size()));
  EXPECT_EQ(m, 2);
  EXPECT_EQ((std::vector<double>(v.begin(), v.begin() + 4)),
            (std::vector<double>{1.0, 2.0, 0.0, -9.0}));
}

}  // namespace
