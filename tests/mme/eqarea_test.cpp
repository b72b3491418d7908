// The equation area's layout and the primitives on its sparse rows.
#include "mme/eqarea.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Fixture {
  std::vector<double> words;
  EqArea a;
  Fixture(int32_t neq, int32_t neqd, int64_t w = 200) : words(size_t(w), 9.0) {
    a = eqarea_layout(kv::RealView(words.data(), w), neq, neqd);
    eqarea_clear(a);
  }
  // The row of equation e as (column, value) in link order.
  std::vector<std::pair<int32_t, double>> row(int32_t e) const {
    std::vector<std::pair<int32_t, double>> r;
    const int32_t h = e - a.neqd;
    r.emplace_back(a.pairs(1, h), a.nodes(h));
    for (int32_t k = a.pairs(2, h); k > 0; k = a.pairs(2, k))
      r.emplace_back(a.pairs(1, k), a.nodes(k));
    return r;
  }
};

TEST(EqArea, LayoutAndReset) {
  Fixture f(10, 3, 101);
  EXPECT_EQ(f.a.ldense, 6);
  EXPECT_EQ(f.a.maxlx, (101 - 6 - 1) / 2);
  EXPECT_EQ(f.a.lx, 7);
  EXPECT_TRUE(eqarea_room(f.a));
  for (int64_t k = 1; k <= 6 + 10; ++k) EXPECT_EQ(f.a.value(k), 0.0);
  for (int32_t h = 1; h <= 8; ++h) {
    EXPECT_EQ(f.a.pairs(1, h), 1);
    EXPECT_EQ(f.a.pairs(2, h), -1);
  }
  // Node values follow the dense triangle in one value vector.
  EXPECT_EQ(&f.a.nodes(1), &f.a.value(7));
  // A NEQD of 0 or 1 still makes the response dense.
  Fixture g(5, 0);
  EXPECT_EQ(g.a.neqd, 1);
  EXPECT_EQ(g.a.ldense, 1);
}

TEST(EqArea, AppendAndSortedInsert) {
  Fixture f(10, 3);
  EqArea& a = f.a;
  const int32_t e = 8, h = e - 3;
  // Right-hand side only: the row stays unstarted, no diagonal position.
  int32_t pos = h;
  ASSERT_EQ(zkvlli(a.nodes, a.pairs, a.lx, pos, 1, 2.5), 0);
  EXPECT_EQ(a.pairs(2, h), -1);
  EXPECT_EQ(zkvxii(e, a.pairs, a.neqd, a.ldense), 0);
  // The diagonal goes behind the head; head column and value untouched.
  const int64_t before = a.lx;
  zkvlld(a.nodes, a.pairs, a.lx, h, e, 0.0);
  EXPECT_EQ(a.lx, before + 1);
  EXPECT_EQ(a.pairs(2, h), before + 1);
  EXPECT_EQ(a.pairs(1, h), 1);
  EXPECT_EQ(a.nodes(h), 2.5);
  // Inserts: before the diagonal, a smaller column in front, a repeat adds.
  pos = h;
  ASSERT_EQ(zkvlli(a.nodes, a.pairs, a.lx, pos, 6, 1.0), 0);
  EXPECT_EQ(a.pairs(1, pos), 6);
  int32_t p2 = h;
  ASSERT_EQ(zkvlli(a.nodes, a.pairs, a.lx, p2, 4, 2.0), 0);
  int32_t p3 = h;
  ASSERT_EQ(zkvlli(a.nodes, a.pairs, a.lx, p3, 6, 0.5), 0);
  ASSERT_EQ(zkvlli(a.nodes, a.pairs, a.lx, p3, 8, 3.0), 0);
  const auto r = f.row(e);
  const std::vector<std::pair<int32_t, double>> want{{1, 2.5}, {4, 2.0}, {6, 1.5}, {8, 3.0}};
  EXPECT_EQ(r, want);
  EXPECT_EQ(a.nodes(zkvxii(e, a.pairs, a.neqd, a.ldense) - a.ldense), 3.0);
  EXPECT_EQ(a.value(zkvxii(e, a.pairs, a.neqd, a.ldense)), 3.0);
  // A column beyond the diagonal: status 1, nothing stored, pos at the end link.
  const int64_t lx = a.lx;
  int32_t p4 = h;
  EXPECT_EQ(zkvlli(a.nodes, a.pairs, a.lx, p4, 9, 1.0), 1);
  EXPECT_EQ(a.lx, lx);
  EXPECT_EQ(p4, 0);
  // Dense equations: i(i+1)/2 whatever the pairs hold.
  EXPECT_EQ(zkvxii(3, a.pairs, a.neqd, a.ldense), 6);
}

TEST(EqArea, ElementLookupDownwards) {
  // A row at positions 5, 4, 3 with columns 2, 5, 7 (ascending downwards).
  std::vector<double> vals{0, 0, 30, 20, 10, 0};
  std::vector<int32_t> prs(12, 0);
  kv::PairView pairs{kv::IntView(prs.data(), 12)};
  pairs(1, 5) = 2;
  pairs(1, 4) = 5;
  pairs(1, 3) = 7;
  kv::RealView v(vals.data(), 6);
  int32_t status = 0;
  int64_t pos = 5;
  EXPECT_EQ(zkvxij(v, pairs, pos, 2, status), 10.0);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(zkvxij(v, pairs, pos, 3, status), 0.0);  // between 2 and 5: not stored
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(zkvxij(v, pairs, pos, 7, status), 30.0);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(status, 0);
  int64_t zero = 0;
  EXPECT_EQ(zkvxij(v, pairs, zero, 2, status), 0.0);
  EXPECT_EQ(status, 2664);
  status = 0;
  int64_t low = 3;
  EXPECT_EQ(zkvxij(v, pairs, low, 9, status), 0.0);  // runs below position 1
  EXPECT_EQ(status, 2664);
}

}  // namespace
