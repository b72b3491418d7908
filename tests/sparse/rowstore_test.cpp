// Row extraction, store packing and the order scatter.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sparse/rowstore.h"

namespace {

// Parallel-array rows laid out by hand: heads 1..last-neqd, every other
// node free until a row puts an element there.
struct Store {
  int32_t neqd, last;
  std::vector<double> val;
  std::vector<int32_t> kw;
  int64_t lx;
  Store(int32_t nd, int32_t l, int64_t n) : neqd(nd), last(l), val(size_t(n), 0.0), kw(2 * size_t(n), 0) {
    lx = last - neqd;
    for (int64_t h = 1; h <= lx; ++h) {
      k()(1, h) = 1;
      k()(2, h) = -1;
      v()(h) = 1000.0 + double(h);
    }
  }
  kv::RealView v() { return {val.data(), int64_t(val.size()), "values"}; }
  kv::PairView k() { return {kv::IntView(kw.data(), int64_t(kw.size()), "pairs")}; }
  // Equation e's elements (column, node), ascending columns, diagonal last.
  void row(int32_t e, const std::vector<std::pair<int32_t, int64_t>>& els) {
    int64_t prev = e - neqd;
    for (auto [col, node] : els) {
      k()(2, prev) = int32_t(node);
      k()(1, node) = col;
      v()(node) = col + 0.5 * double(e);
      prev = node;
      lx = std::max(lx, node);
    }
    k()(2, prev) = 0;
  }
  // Equation e's row as (column, value) pairs after its head.
  std::vector<std::pair<int32_t, double>> read(int32_t e) {
    std::vector<std::pair<int32_t, double>> r;
    for (int64_t q = k()(2, e - neqd); q >= 1; q = k()(2, q)) r.push_back({k()(1, q), v()(q)});
    return r;
  }
};

// Row 200 long (nodes 200..349), row 150 a single diagonal at node 352,
// nodes 350-351 free.
Store long_row_store(int64_t size) {
  Store s(1, 200, size);
  std::vector<std::pair<int32_t, int64_t>> els;
  for (int32_t c = 2; c <= 150; ++c) els.push_back({c, 198 + c});
  els.push_back({200, 349});
  s.row(200, els);
  s.row(150, {{150, 352}});
  return s;
}

TEST(RowStore, ExtractsRowsToTheTopRegion) {
  Store s(2, 8, 40);
  s.row(5, {{2, 7}, {4, 9}, {5, 12}});
  s.row(8, {{3, 8}, {8, 10}});
  s.k()(2, 4) = 0;  // equation 6: its head alone
  int64_t lxz = 40, start = 0;
  int32_t status = 0;
  // Empty row: only START.
  EXPECT_EQ(zkvxil(s.v(), s.k(), s.lx, lxz, 2, 8, start, 7, false, status, 6), 0.0);
  EXPECT_EQ(start, 40);
  EXPECT_EQ(lxz, 40);
  // Head alone.
  EXPECT_EQ(zkvxil(s.v(), s.k(), s.lx, lxz, 2, 8, start, 6, false, status, 6), 1004.0);
  EXPECT_EQ(lxz, 39);
  // A row: head then its elements downward; non-head nodes freed.
  const double d = zkvxil(s.v(), s.k(), s.lx, lxz, 2, 8, start, 5, false, status, 6);
  EXPECT_EQ(d, 5 + 2.5);
  EXPECT_EQ(start, 39);
  EXPECT_EQ(lxz, 35);
  EXPECT_EQ(s.k()(1, 39), 1);
  EXPECT_EQ(s.v()(39), 1003.0);
  EXPECT_EQ(s.k()(1, 38), 2);
  EXPECT_EQ(s.k()(1, 36), 5);
  for (int64_t q : {7, 9, 12}) EXPECT_EQ(s.k()(1, q), 0);
  EXPECT_EQ(s.lx, 10);  // node 12 freed; 10 still holds equation 8's diagonal
  // The last non-head nodes go: LX falls to the heads but not into them.
  zkvxil(s.v(), s.k(), s.lx, lxz, 2, 8, start, 8, false, status, 6);
  EXPECT_EQ(s.lx, 7);
  EXPECT_EQ(status, 0);
}

TEST(RowStore, PacksWhenTheTopRegionNeedsRoom) {
  Store s = long_row_store(520);
  const auto row200 = s.read(200);
  int64_t lxz = 520, start = 0;
  int32_t status = 0;
  const double d = zkvxil(s.v(), s.k(), s.lx, lxz, 1, 200, start, 200, false, status, 6);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(d, 300.0);
  // Equation 150's diagonal moved down into the hole and relinked.
  EXPECT_EQ(s.k()(2, 149), 350);
  EXPECT_EQ(s.read(150), (std::vector<std::pair<int32_t, double>>{{150, 225.0}}));
  EXPECT_EQ(s.lx, 350);
  for (size_t i = 0; i < row200.size(); ++i) {
    EXPECT_EQ(s.k()(1, 519 - int64_t(i)), row200[i].first);
    EXPECT_EQ(s.v()(519 - int64_t(i)), row200[i].second);
  }
}

// Packing stops with the lowest free node within 100 of the top and reports
// success, but the row still does not fit: the copy would overwrite
// equation 150's diagonal.
TEST(RowStore, RowThatDoesNotFitAfterPackingIsRefused) {
  Store s = long_row_store(500);
  int64_t lxz = 500, start = 0;
  int32_t status = 0;
  EXPECT_EQ(zkvxil(s.v(), s.k(), s.lx, lxz, 1, 200, start, 200, false, status, 6), 0.0);
  EXPECT_EQ(status, fault::kTakeOutNoRoom);
  EXPECT_EQ(lxz, 500);
  EXPECT_EQ(s.read(150), (std::vector<std::pair<int32_t, double>>{{150, 225.0}}));
  EXPECT_EQ(s.read(200).size(), 150u);
  // The used part reaching the region is status 666.
  int64_t low = 300;
  status = 0;
  zkvxil(s.v(), s.k(), s.lx, low, 1, 200, start, 200, false, status, 6);
  EXPECT_EQ(status, fault::kTakeOutOverlap);
}

TEST(RowStore, PackingEndsAtARowHead) {
  Store s(1, 5, 30);  // heads 1..4, nothing else in use
  s.k()(2, 4) = -1;
  int64_t lx = 4;
  EXPECT_EQ(zkvllp(s.v(), s.k(), lx, 1, 5, 2, false, 6), 0);
  EXPECT_EQ(lx, 4);
}

TEST(RowStore, ScatterIntoEquationOrder) {
  std::vector<double> v{9.0, 20.0, 30.0, 40.0}, t(4);
  std::vector<int32_t> r{0, 1, 0, 4, 0, 2, 0, 3};  // positions 2,3,4 hold equations 4,2,3
  const kv::PairView rv{kv::IntView(r.data(), 8, "r")};
  zkvxxi({v.data(), 1, "v"}, {t.data(), 4, "t"}, rv, 1);
  EXPECT_EQ(v[0], 9.0);
  zkvxxi({v.data(), 4, "v"}, {t.data(), 4, "t"}, rv, 4);
  EXPECT_EQ(v, (std::vector<double>{9.0, 30.0, 40.0, 20.0}));
}

}  // namespace
