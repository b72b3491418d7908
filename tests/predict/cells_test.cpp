// The small routines of the cell walk and the cell-count lists: sorted
// insertion on every path with counts other than 1, a full list refused
// with nothing written past it, present weights, the ordinary and parallel
// walks of a 2 x 3 table, the turning of a table and the mixed-radix split
// of cell numbers.  Expected values are worked by hand.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "predict/cells.h"
#include "predict/request.h"

namespace {

namespace kp = kv::predict;
using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// A list of `capacity` pairs with a guard pair behind it.
struct CountList {
  explicit CountList(int32_t capacity) : words(static_cast<size_t>(2 * capacity + 2), 0) {
    words[words.size() - 2] = 777;
    words[words.size() - 1] = 777;
  }
  kv::IntView view() { return kv::IntView(words.data(), static_cast<int64_t>(words.size() - 2)); }
  Pairs used_pairs() const {
    Pairs p;
    for (int32_t k = 1; k <= used; ++k)
      if (words[static_cast<size_t>(2 * k - 2)] != 0)
        p.push_back({words[static_cast<size_t>(2 * k - 2)], words[static_cast<size_t>(2 * k - 1)]});
    return p;
  }
  bool guard_intact() const { return words[words.size() - 2] == 777 && words[words.size() - 1] == 777; }
  std::vector<int32_t> words;
  int32_t used = 0;
  int32_t empty = 0;
};

TEST(CellCounts, InsertionPathsKeepKeysSortedAndCounts) {
  struct Case {
    const char* what;
    Pairs adds;  // (key, count) in order
    Pairs expected;
    int32_t capacity;
  };
  const std::vector<Case> cases = {
      {"5, 3, 4 end sorted", {{5, 1}, {3, 1}, {4, 1}}, {{3, 1}, {4, 1}, {5, 1}}, 40},
      {"the same key twice adds", {{7, 2}, {7, 3}}, {{7, 5}}, 40},
      {"a key before the first, count 4", {{5, 1}, {6, 1}, {2, 4}}, {{2, 4}, {5, 1}, {6, 1}}, 40},
      {"middle insertion with count 3, gap rewrite",
       {{1, 1}, {3, 1}, {5, 1}, {7, 1}, {4, 3}},
       {{1, 1}, {3, 1}, {4, 3}, {5, 1}, {7, 1}},
       40},
      {"insertion into a gap left by the rewrite, count 6",
       {{1, 1}, {3, 1}, {5, 1}, {7, 1}, {4, 3}, {6, 6}},
       {{1, 1}, {3, 1}, {4, 3}, {5, 1}, {6, 6}, {7, 1}},
       40},
      {"shift into a gap ahead, count 9",
       {{10, 1}, {20, 1}, {30, 1}, {40, 1}, {25, 2}, {22, 9}},
       {{10, 1}, {20, 1}, {22, 9}, {25, 2}, {30, 1}, {40, 1}},
       40},
      {"many keys in falling order",
       {{20, 1}, {18, 2}, {16, 1}, {14, 2}, {12, 1}, {10, 2}, {8, 1}},
       {{8, 1}, {10, 2}, {12, 1}, {14, 2}, {16, 1}, {18, 2}, {20, 1}},
       80},
  };
  for (const Case& c : cases) {
    CountList l(c.capacity);
    for (auto [k, n] : c.adds) ASSERT_EQ(kp::zkvprds(l.view(), l.used, k, n, 0, l.empty), 0) << c.what;
    EXPECT_EQ(l.used_pairs(), c.expected) << c.what;
    // Squeezing keeps the order and drops the gaps.
    kp::zkvprdt(l.view(), l.used, l.empty);
    EXPECT_EQ(l.used, static_cast<int32_t>(c.expected.size())) << c.what;
    EXPECT_EQ(l.used_pairs(), c.expected) << c.what;
    for (auto [k, n] : c.expected) EXPECT_EQ(kp::prnumber(l.view(), l.used, k), n) << c.what << " key " << k;
    EXPECT_EQ(kp::prnumber(l.view(), l.used, 999), 0) << c.what;
  }
}

TEST(CellCounts, FullListIsReportedAndNothingWrittenPastIt) {
  // Appends need the pair and its terminator.
  CountList l(4);
  EXPECT_EQ(kp::zkvprds(l.view(), l.used, 1, 1, 0, l.empty), 0);
  EXPECT_EQ(kp::zkvprds(l.view(), l.used, 2, 1, 0, l.empty), 0);
  EXPECT_EQ(kp::zkvprds(l.view(), l.used, 3, 1, 0, l.empty), 0);
  EXPECT_EQ(kp::zkvprds(l.view(), l.used, 4, 1, 0, l.empty), 1);
  // A middle insertion whose gap rewrite would pass the end.
  EXPECT_EQ(kp::zkvprds(l.view(), l.used, 0 + 1, 1, 0, l.empty), 0);  // adds to key 1
  CountList m(5);
  for (int32_t k : {2, 4, 6}) ASSERT_EQ(kp::zkvprds(m.view(), m.used, k, 1, 0, m.empty), 0);
  EXPECT_EQ(kp::zkvprds(m.view(), m.used, 3, 1, 0, m.empty), 1);
  EXPECT_EQ(m.used_pairs(), (Pairs{{2, 1}, {4, 1}, {6, 1}}));
  // A dense list refuses a key beyond it.
  CountList d(3);
  d.words[1] = kp::kDenseMark;
  d.used = 3;
  EXPECT_EQ(kp::zkvprds(d.view(), d.used, 2, 5, 3, d.empty), 0);
  EXPECT_EQ(d.words[2], 5);
  EXPECT_EQ(kp::zkvprds(d.view(), d.used, 4, 1, 3, d.empty), 1);
  for (CountList* c : {&l, &m, &d}) EXPECT_TRUE(c->guard_intact());
}

TEST(CellCounts, PresentWeights) {
  CountList a(10), b(10);
  for (auto [k, n] : Pairs{{1, 2}, {3, 4}}) kp::zkvprds(a.view(), a.used, k, n, 0, a.empty);
  for (auto [k, n] : Pairs{{2, 5}, {4, 1}}) kp::zkvprds(b.view(), b.used, k, n, 0, b.empty);
  // Keys are 0-based here.
  EXPECT_DOUBLE_EQ(kp::getprwt(a.view(), a.used, 2, b.view(), b.used, 1), 1.0 / 20.0);
  EXPECT_EQ(kp::getprwt(a.view(), a.used, 1, b.view(), b.used, 1), 0.0);  // missing from the first list
  EXPECT_EQ(kp::getprwt(a.view(), a.used, 0, b.view(), b.used, 0), 0.0);  // a count of 0 in the second
  EXPECT_DOUBLE_EQ(kp::getprwt(a.view(), a.used, 0, b.view(), 1, 7), 0.5);  // second used count 1: 1/n1
}

TEST(CellNumbers, MixedRadixSplitAndTurnedTable) {
  // Present records (levels, -, -, record, list code, stride): A (2) and
  // B (3) in the first list, C (4) in neither, D (5) in the second.
  std::vector<int32_t> pr = {2, 0, 0, 1, -1, 0, 3, 0, 0, 2, -2, 0, 4, 0, 0, 3, 0, 0, 5, 0, 0, 4, -101, 0};
  kv::IntView present(pr.data(), static_cast<int64_t>(pr.size()));
  // Cell 1 + (a·3·4·5 + b·4·5 + c·5 + d) with a = 1, b = 2, c = 3, d = 4.
  const int64_t cell = 1 + (1 * 60 + 2 * 20 + 3 * 5 + 4);
  int64_t first = 0, second = 0;
  kp::zkvprdp(present, 4, cell, first, second);
  EXPECT_EQ(first, 1 + 1 * 3 + 2);
  EXPECT_EQ(second, 1 + 4);
  kp::zkvprdp(present, 4, 1, first, second);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  // A 2 x 3 table stored with dimension 1 fastest: cell (i, j) at
  // (j-1)·2 + i holds 10 i + j.  Order (2, 1) turns it into natural order.
  std::vector<double> t = {11, 21, 12, 22, 13, 23};
  std::vector<int32_t> order = {2, 1}, sizes = {2, 3};
  kp::zkvprdtr(2, kv::IntView(order.data(), 2), kv::IntView(sizes.data(), 2), kv::RealView(t.data(), 6));
  EXPECT_EQ(t, (std::vector<double>{11, 12, 13, 21, 22, 23}));
}

// The cell walk over the statement block 1 of a request with two factors
// in the base block.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    workin::nptabl.fill(0);
    workin::npfact.fill(0);
    workin::nfinmd = 2;
    // Base records: factors at data fields 1 and 2.
    kp::base_record(1).FACT() = 5;
    kp::base_record(1).ADDR() = 1;
    kp::base_record(2).FACT() = 6;
    kp::base_record(2).ADDR() = 2;
    // Values: factor 1 levels {1, 2} at 1; factor 2 levels {7, 8, 9} at 3.
    for (int32_t i = 1; i <= 5; ++i) workdp::pvals(i) = std::vector<double>{1, 2, 7, 8, 9}[static_cast<size_t>(i - 1)];
    set(1, 5, 1, 2);
    set(2, 6, 3, 3);
    kp::block_record(1, 1).SORT() = 1;
    kp::block_record(1, 2).SORT() = 2;
    pdata.assign(4, kv::kMissing);
  }
  static void set(int32_t k, int32_t fact, int32_t addr, int32_t levs) {
    kp::FactorRecord r = kp::block_record(1, k);
    r.FACT() = fact;
    r.ADDR() = addr;
    r.LEVS() = levs;
    r.field(kp::kCounterField) = 0;
  }
  // Walks to the end; each cell as (field 1, field 2, index).
  std::vector<std::vector<double>> walk(int32_t lead) {
    kp::CellWalk w;
    w.statement = 1;
    w.pvals = workdp::pvals.view();
    w.lead = lead;
    w.nfactors = 2;
    w.pdata = kv::RealView(pdata.data(), 4);
    std::vector<std::vector<double>> cells;
    do {
      kp::zkvprm(w);
      cells.push_back({pdata[1], pdata[2], static_cast<double>(w.index)});
    } while (w.done == 0 && cells.size() < 20);
    return cells;
  }
  std::vector<double> pdata;
};

TEST_F(Walk, OrdinaryWalkStepsTheLastFactorFastest) {
  const auto cells = walk(0);
  ASSERT_EQ(cells.size(), 6u);
  const std::vector<std::vector<double>> expected = {{1, 7, 1}, {1, 8, 2}, {1, 9, 3},
                                                     {2, 7, 4}, {2, 8, 5}, {2, 9, 6}};
  EXPECT_EQ(cells, expected);
  // The walk has wrapped: a new walk starts again at the first cell.
  EXPECT_EQ(kp::block_record(1, 1).field(kp::kCounterField), 0);
  EXPECT_EQ(kp::block_record(1, 2).field(kp::kCounterField), 0);
}

TEST_F(Walk, SwappedOrderStepsTheOtherFactorFastest) {
  kp::block_record(1, 1).SORT() = 2;
  kp::block_record(1, 2).SORT() = 1;
  const auto cells = walk(0);
  ASSERT_EQ(cells.size(), 6u);
  EXPECT_EQ(cells[1], (std::vector<double>{2, 7, 2}));
  EXPECT_EQ(cells[2], (std::vector<double>{1, 8, 3}));
}

TEST_F(Walk, ParallelWalkEndsAfterTheCommonLength) {
  set(1, 5, 1, 3);
  workdp::pvals(1) = 1;
  workdp::pvals(2) = 2;
  workdp::pvals(3) = 3;
  set(2, 6, 4, 3);
  for (int32_t i = 4; i <= 6; ++i) workdp::pvals(i) = 6 + i;
  const auto cells = walk(-1);
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0][0], 1);
  EXPECT_EQ(cells[0][1], 10);
  EXPECT_EQ(cells[2][0], 3);
  EXPECT_EQ(cells[2][1], 12);
}

}  // namespace
