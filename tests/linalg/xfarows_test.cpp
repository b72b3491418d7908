// Which XFA terms move their rows, where their equations lie, and the row
// heads put into elimination order.  Expected values are worked by hand
// from the equation layouts: a product term's first component varies
// slowest, so an XFA component first puts (trait or factor t, level k) at
// h + L (t - 1) + k and an XFA component last at h + (P + F)(k - 1) + t.
#include "linalg/xfarows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/termcode.h"

namespace {

using kv::xfarows::XfaTerm;

struct Comp {
  int32_t size, model, factors, first;
};
constexpr int32_t kIden = 0, kUs = vmodel::kUs;
Comp xfa(int32_t size, int32_t factors, int32_t first = 1) { return {size, vmodel::kXfa, factors, first}; }
Comp iden(int32_t size) { return {size, kIden, 0, 0}; }

// A structure table holding the components in entries 1.., padded to its
// words per entry with a marker so that a read past an entry shows.
struct Table {
  std::vector<int32_t> w;
  int32_t ld;
  Table(const std::vector<Comp>& comps, int32_t words = kv::StructEntry::kWords)
      : w(size_t(words) * (comps.size() + 1), -9), ld(words) {
    const kv::IntView v = view();
    for (size_t c = 0; c < comps.size(); ++c) {
      kv::StructEntry e(v, int64_t(c) + 1, ld);
      e.size() = comps[c].size;
      e.model() = comps[c].model;
      e.option() = comps[c].factors;
      e.first() = comps[c].first;
    }
  }
  kv::IntView view() { return kv::IntView(w.data(), int64_t(w.size()), "struc"); }
};

TEST(XfaTerm, LayoutOfEachProduct) {
  struct Case {
    std::string name;
    std::vector<Comp> comps;
    int32_t code;  // 0: the product of all components from entry 1
    int32_t layout, levels, size, factors, first;
  };
  const std::vector<Case> cases = {
      {"XFA first of two", {xfa(3, 1, 4), iden(5)}, 0, 1, 5, 3, 1, 4},
      {"XFA last of two", {iden(4), xfa(5, 2, 7)}, 0, 2, 4, 5, 2, 7},
      // Three-way products keep the XFA component first or last: the other
      // two components together supply the levels.
      {"XFA first of three", {xfa(3, 1), iden(4), iden(2)}, 0, 1, 8, 3, 1, 1},
      {"XFA last of three", {iden(2), iden(4), xfa(3, 1)}, 0, 2, 8, 3, 1, 1},
      {"XFA first of three with a single level", {xfa(3, 1), iden(3), iden(1)}, 0, 1, 3, 3, 1, 1},
      // Nothing moves for a lone XFA component, XFA in the middle, or no XFA.
      {"XFA alone", {xfa(4, 1)}, 0, 0, 0, 0, 0, 0},
      {"XFA in the middle", {iden(2), xfa(3, 1), iden(4)}, 0, 0, 0, 0, 0, 0},
      {"no XFA", {{3, kUs, 0, 1}, iden(4)}, 0, 0, 0, 0, 0, 0},
      {"a scaled identity", {xfa(3, 1), iden(4)}, 7, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t ld : {kv::StructEntry::kWords, 20}) {
      Table t(c.comps, ld);
      const int32_t code = c.code != 0 ? c.code : kv::termcode::pack(int32_t(c.comps.size()), 1);
      const XfaTerm x = kv::xfarows::xfa_term(code, t.view(), ld, 11);
      EXPECT_EQ(x.layout, c.layout);
      if (c.layout == 0) continue;
      EXPECT_EQ(x.h, 11);
      EXPECT_EQ(x.levels, c.levels);
      EXPECT_EQ(x.size, c.size);
      EXPECT_EQ(x.factors, c.factors);
      EXPECT_EQ(x.traits(), c.size - c.factors);
      EXPECT_EQ(x.first, c.first);
    }
  }
}

// The walk over the terms: each XFA term with its first equation minus 1
// (equation 1 is the response row), in term order; a false return stops it.
TEST(XfaTerm, WalkCountsTheEquationsOfEveryTerm) {
  // Entries: 1 XFA(3) x 2 I(4); 3 I(2) x 4 XFA(4); 5 US(2) x 6 I(2).
  Table t({xfa(3, 1), iden(4), iden(2), xfa(4, 2), {2, kUs, 0, 1}, iden(2)});
  std::vector<int32_t> rlevel{2, 12, 3, 8, 4}, tyfact{0, kv::termcode::pack(2, 1), 5, kv::termcode::pack(2, 3),
                                                     kv::termcode::pack(2, 5)};
  const kv::IntView rl(rlevel.data(), 5, "rlevel"), ty(tyfact.data(), 5, "tyfact");
  std::vector<std::pair<int32_t, int32_t>> seen;  // (h, layout)
  EXPECT_TRUE(kv::xfarows::xfa_moves(5, rl, ty, t.view(), kv::StructEntry::kWords, [&](const XfaTerm& x) {
    seen.push_back({x.h, x.layout});
    return true;
  }));
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1 + 2, 1}, {1 + 2 + 12 + 3, 2}};
  EXPECT_EQ(seen, expected);
  seen.clear();
  EXPECT_FALSE(kv::xfarows::xfa_moves(5, rl, ty, t.view(), kv::StructEntry::kWords, [&](const XfaTerm& x) {
    seen.push_back({x.h, x.layout});
    return false;
  }));
  EXPECT_EQ(seen.size(), 1u);
}

// Row heads into elimination order: a 3-cycle, a 2-cycle, fixed points and
// position 1 (the response row) left alone; the nodes past the heads keep
// their place, so every row still follows its own links.
TEST(HeadsIntoOrder, RotatesEachCycleOnce) {
  constexpr int32_t neq = 8;
  // order(2, p): the equation at position p.
  const std::vector<int32_t> at = {0, 1, 4, 2, 3, 6, 5, 7, 8};
  std::vector<int32_t> pairs(2 * size_t(neq));
  for (int32_t p = 1; p <= neq; ++p) pairs[size_t(2 * p - 1)] = at[size_t(p)];
  const kv::PairView order{kv::IntView(pairs.data(), int64_t(pairs.size()), "order")};
  kv::Grow1<tylinklist> list;
  ASSERT_TRUE(list.grow(2 * neq));
  // Row e: head (column 10 e, next neq + e), tail (column 10 e + 1).
  for (int32_t e = 1; e <= neq; ++e) {
    list(e) = {10 * e, neq + e, double(e)};
    list(neq + e) = {10 * e + 1, 0, -double(e)};
  }
  kv::xfarows::heads_into_order(list, order, neq);
  for (int32_t p = 1; p <= neq; ++p) {
    const int32_t e = at[size_t(p)];
    EXPECT_EQ(list(p).column, 10 * e) << p;
    EXPECT_EQ(list(p).value, double(e)) << p;
    ASSERT_EQ(list(p).next, neq + e) << p;
    EXPECT_EQ(list(list(p).next).column, 10 * e + 1) << p;
  }
}

}  // namespace
