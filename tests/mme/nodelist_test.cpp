// Node-list primitives: sorted insertion with accumulation and the hint,
// growth (and its failure), design rows times stored rows, the design-row
// dot product and the zero fills.
#include "mme/nodelist.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/messages.h"
#include "foundation/zkvzro.h"

namespace {

using Row = std::vector<std::pair<int32_t, double>>;

// Row r read from its head.
Row read(const NodeList& l, int32_t r) {
  Row out;
  if (l(r).column == 0) return out;
  for (int32_t n = r; n > 0; n = l(n).next) out.emplace_back(l(n).column, l(n).value);
  return out;
}

// Three heads; row 2 holds columns 4 and 9 (head, node 4).
struct Fixture {
  NodeList l;
  int32_t used = 3, length = 10;
  Fixture() {
    EXPECT_EQ(growll("TEST", l, 0, length, 10), 0);
    for (int r = 1; r <= 3; ++r) l(r) = {0, 0, 0.0};
    int32_t h = 0;
    zkvwvs(l, used, h, length, 2, 4, 1.0);
    zkvwvs(l, used, h, length, 2, 9, 2.0);
  }
};

TEST(NodeList, InsertionCases) {
  struct Case {
    const char* what;
    int32_t row, column;
    int32_t hint;  // on entry
    Row want;      // row afterwards
    int32_t used;  // afterwards
    int32_t hint_after;
    int32_t head_column;  // column held by node `row`
  };
  const std::vector<Case> cases = {
      {"empty head filled in place", 1, 7, 0, {{7, 0.5}}, 4, 0, 7},
      {"column below the head's", 2, 2, 0, {{2, 0.5}, {4, 1.0}, {9, 2.0}}, 5, 0, 2},
      {"existing column accumulates", 2, 9, 0, {{4, 1.0}, {9, 2.5}}, 4, 0, 4},
      {"append beyond the last", 2, 12, 0, {{4, 1.0}, {9, 2.0}, {12, 0.5}}, 5, 0, 4},
      {"hint followed", 2, 12, 4, {{4, 1.0}, {9, 2.0}, {12, 0.5}}, 5, 5, 4},
      {"hint beyond the column ignored", 2, 6, 4, {{4, 1.0}, {6, 0.5}, {9, 2.0}}, 5, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    int32_t hint = c.hint;
    zkvwvs(f.l, f.used, hint, f.length, c.row, c.column, 0.5);
    EXPECT_EQ(read(f.l, c.row), c.want);
    EXPECT_EQ(f.used, c.used);
    EXPECT_EQ(hint, c.hint_after);
    EXPECT_EQ(f.l(c.row).column, c.head_column);
    EXPECT_EQ(read(f.l, 3), Row{});  // other rows untouched
  }
}

TEST(NodeList, AscendingRunWithHintTakesOneNodePerColumn) {
  Fixture f;
  int32_t hint = 1;
  for (int32_t c : {3, 5, 8, 11}) zkvwvs(f.l, f.used, hint, f.length, 1, c, double(c));
  EXPECT_EQ(read(f.l, 1), (Row{{3, 3.0}, {5, 5.0}, {8, 8.0}, {11, 11.0}}));
  EXPECT_EQ(f.used, 4 + 3);
}

bool failing(NodeList&, int64_t, int64_t) { return false; }

TEST(NodeList, Growth) {
  // Long enough: nothing changes; an unallocated list is allocated whatever used says.
  {
    Fixture f;
    int32_t len = f.length;
    EXPECT_EQ(growll("X", f.l, f.used, len, 8), 0);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(f.l.size(), 10);
    NodeList fresh;
    int32_t flen = 0;
    EXPECT_EQ(growll("X", fresh, 999, flen, 6), 0);
    EXPECT_EQ(flen, 6);
    EXPECT_EQ(fresh.size(), 6);
  }
  // Growth keeps nodes 1..used.
  {
    Fixture f;
    EXPECT_EQ(growll("X", f.l, f.used, f.length, 40), 0);
    EXPECT_EQ(f.length, 40);
    EXPECT_EQ(read(f.l, 2), (Row{{4, 1.0}, {9, 2.0}}));
  }
  // Failures: injected allocation failure and a request beyond 32-bit
  // node indices leave everything as it was.
  for (bool inject : {true, false}) {
    SCOPED_TRACE(inject ? "injected" : "too long");
    Fixture f;
    zkverror("", 0);
    if (inject) set_node_growth(failing);
    const int64_t want = inject ? 20 : int64_t{1} << 31;
    EXPECT_EQ(growll("WVG_DG", f.l, f.used, f.length, want), 1);
    set_node_growth(nullptr);
    EXPECT_EQ(f.length, 10);
    EXPECT_EQ(f.l.size(), 10);
    EXPECT_EQ(read(f.l, 2), (Row{{4, 1.0}, {9, 2.0}}));
    EXPECT_EQ(zkverrlev(3), 2);
    zkverror("", 0);
  }
}

// Design rows: record 1 is (1, y) then columns 2 and 3; record 2 is (1, y)
// then column 3; an end entry of column 0.
TEST(NodeList, DesignRows) {
  std::vector<double> coef{9.0, 2.0, -1.0, 8.0, 4.0, 0.0};
  std::vector<int32_t> cols{1, 2, 3, 1, 3, 0};
  const kv::RealView cv(coef.data(), 6);
  const kv::IntView iv(cols.data(), 6);
  std::vector<double> vec{100.0, 10.0, 1.0};
  const kv::RealView vv(vec.data(), 3);
  EXPECT_DOUBLE_EQ(zkvybr(cv, iv, vv, 3, 1), 2.0 * 10.0 - 1.0);
  EXPECT_DOUBLE_EQ(zkvybr(cv, iv, vv, 2, 1), 20.0);  // stops at column 3
  EXPECT_DOUBLE_EQ(zkvybr(cv, iv, vv, 3, 4), 4.0);
  EXPECT_DOUBLE_EQ(zkvybr(cv, iv, vv, 3, 5), 0.0);   // empty run

  // Source rows: row 2 = {(1, 1.5), (3, 2)}, row 3 empty.
  NodeList src;
  int32_t slen = 0, sused = 3, h = 0;
  growll("S", src, 0, slen, 8);
  for (int r = 1; r <= 3; ++r) src(r) = {0, 0, 0.0};
  zkvwvs(src, sused, h, slen, 2, 1, 1.5);
  zkvwvs(src, sused, h, slen, 2, 3, 2.0);
  NodeList tgt;
  int32_t tlen = 0, tused = 2;
  growll("T", tgt, 0, tlen, 8);
  for (int r = 1; r <= 2; ++r) tgt(r) = {0, 0, 0.0};
  int32_t hint = 0;
  zkvwvz(tgt, 1, hint, tused, tlen, cv, iv, src, 1);  // 2 row2 - 1 row3
  EXPECT_EQ(read(tgt, 1), (Row{{1, 3.0}, {3, 4.0}}));
  zkvwvz(tgt, 2, hint, tused, tlen, cv, iv, src, 4);  // row 3 empty: nothing
  EXPECT_EQ(read(tgt, 2), Row{});
}

TEST(NodeList, ZeroFills) {
  std::vector<double> a{1, 2, 3, 4};
  const kv::RealView v(a.data(), 4);
  zkvzro(v, 0);
  zkvzr8(v, -3);
  EXPECT_EQ(a, (std::vector<double>{1, 2, 3, 4}));
  zkvzr8(v, 3);
  EXPECT_EQ(a, (std::vector<double>{0, 0, 0, 4}));
}

}  // namespace
