// The working variables of the residual sections: zkvwvv on the
// cross-product rows, zkvwv1, zkvwvx and zkvwvc called directly on small
// hand-worked rows, and the W'DW triangle and cross-product rows that one
// iteration leaves, against the dense reference: W'R^-1W and [y X Z]'R^-1W
// with W the reference's working variables dV/dtheta P y (the scale
// parameter's column replaced by y).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/ecode.h"
#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "mme/assembly_fixture.h"
#include "mme/nodelist.h"
#include "reml/iteration.h"
#include "reml/wvrows.h"
#include "reml/wvsections.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"

namespace {

using kvref::Canned;
using kvref::Component;
using kvref::Mat;
using kvref::Structure;
namespace units = kv::units;

struct Node {
  int32_t at = 0, column = 0;
  double value = 0.0;
  bool operator==(const Node&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Node& n) {
  return o << "(" << n.at << ": " << n.column << ", " << n.value << ")";
}

// Row r as (node, column, value) along its chain.
std::vector<Node> row_nodes(const NodeList& l, int32_t r) {
  std::vector<Node> v;
  if (l(r).column == 0) return v;
  for (int32_t p = r; p > 0; p = l(p).next) v.push_back({p, l(p).column, l(p).value});
  return v;
}

// Rows 1..neq of a cross-product list as a dense neq x k matrix.
Mat dense_rows(const NodeList& l, int32_t neq, int32_t k) {
  Mat m(neq, k);
  for (int32_t e = 1; e <= neq; ++e)
    for (const Node& n : row_nodes(l, e)) m(e, n.column) += n.value;
  return m;
}

bool refuse_growth(NodeList&, int64_t, int64_t) { return false; }

// ---------------------------------------------------------------------------
// zkvwvv.

// One table: row 2 of a list set up for three equations (free-chain start
// node 4) is filled with `before`, the counts are forced, and `vec` is
// added with `scale`.
TEST(CrossRows, AddingAVectorIntoARow) {
  struct Case {
    const char* what;
    int32_t capacity;
    std::vector<double> before;  // added into row 2 first (scale 1)
    int32_t used;                // forced before the call (0: as it stands)
    int32_t chain;               // a free chain of chain + 1 nodes ending at `used`
    int32_t nfree;               // the free count then claimed
    std::vector<double> vec;
    double scale;
    bool refuse;
    std::vector<Node> after;
    int32_t used_after, capacity_after, nfree_after;
    bool grew;
  };
  const std::vector<Case> cases = {
      {"a scale below 1e-15 changes nothing, even on a full list", 8, {1.0}, 8, 0, 0,
       {1.0, 2.0, 3.0}, 9e-16, false, {{2, 1, 1.0}}, 8, 8, 0, false},
      {"a zero scale changes nothing", 8, {1.0}, 8, 0, 0, {1.0, 2.0, 3.0}, 0.0, false,
       {{2, 1, 1.0}}, 8, 8, 0, false},
      {"a value of 1e-15 or less creates no node and leaves a node alone", 40, {0.0, 5.0}, 0, 0, 0,
       {1e-15, 1e-16, 0.0, 3.0}, 1.0, false, {{2, 2, 5.0}, {5, 4, 3.0}}, 5, 40, 0, false},
      {"an empty head takes the first column, used grows from the second", 40, {}, 0, 0, 0,
       {0.0, 2.0, 3.0, 4.0}, 1.0, false, {{2, 2, 2.0}, {5, 3, 3.0}, {6, 4, 4.0}}, 6, 40, 0, false},
      {"a column below the head's keeps the head at node r", 40, {0.0, 0.0, 1.0}, 0, 0, 0, {7.0},
       1.0, false, {{2, 1, 7.0}, {5, 3, 1.0}}, 5, 40, 0, false},
      {"a sum that cancels to 0 keeps its node", 40, {2.0, 0.0, 1.0}, 0, 0, 0, {4.0}, -0.5, false,
       {{2, 1, 0.0}, {5, 3, 1.0}}, 5, 40, 0, false},
      {"used = capacity - 2n: no growth", 20, {}, 14, 0, 0, {1.0, 2.0, 3.0}, 1.0, false,
       {{2, 1, 1.0}, {15, 2, 2.0}, {16, 3, 3.0}}, 16, 20, 0, false},
      {"used = capacity - 2n + 1: one doubling", 20, {}, 15, 0, 0, {1.0, 2.0, 3.0}, 1.0, false,
       {{2, 1, 1.0}, {16, 2, 2.0}, {17, 3, 3.0}}, 17, 40, 0, true},
      {"n nodes on the free chain: no growth, the nodes come from the chain", 10, {}, 10, 3, 3,
       {1.0, 2.0, 3.0}, 1.0, false, {{2, 1, 1.0}, {7, 2, 2.0}, {8, 3, 3.0}}, 10, 10, 1, false},
      {"one node short on the chain: one doubling", 10, {}, 10, 3, 2, {1.0, 2.0, 3.0}, 1.0, false,
       {{2, 1, 1.0}, {7, 2, 2.0}, {8, 3, 3.0}}, 10, 20, 0, true},
      {"a refused growth leaves the row unchanged", 20, {0.0, 4.0}, 20, 0, 0, {1.0, 2.0, 3.0}, 1.0,
       true, {{2, 2, 4.0}}, 20, 20, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::Capture capture{units::kLog};
    NodeList l;
    ASSERT_TRUE(l.grow(c.capacity));
    int32_t cap = c.capacity;
    CrossCounts counts;
    setup_cross(l, 3, counts);
    ASSERT_EQ(counts.used, 4);
    ASSERT_EQ(counts.chain, 4);
    std::vector<double> before = c.before;
    if (!before.empty()) {
      ASSERT_EQ(zkvwvv(l, counts, cap, 2, 1.0, kv::RealView(before.data(), int64_t(before.size())),
                       int32_t(before.size())),
                0);
    }
    if (c.used > 0) counts.used = c.used;
    if (c.chain > 0) {
      for (int32_t p = c.used - c.chain; p < c.used; ++p) l(p) = {0, p + 1, 0.0};
      l(c.used) = {0, 0, 0.0};
      counts.chain = c.used - c.chain;
      counts.nfree = c.nfree;
    }
    capture.take(units::kLog);
    std::vector<double> vec = c.vec;
    if (c.refuse) set_node_growth(&refuse_growth);
    const int32_t st =
        zkvwvv(l, counts, cap, 2, c.scale, kv::RealView(vec.data(), int64_t(vec.size())), int32_t(vec.size()));
    set_node_growth(nullptr);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(row_nodes(l, 2), c.after);
    EXPECT_EQ(counts.used, c.used_after);
    EXPECT_EQ(cap, c.capacity_after);
    EXPECT_EQ(counts.nfree, c.nfree_after);
    const std::string log = capture.take(units::kLog);
    EXPECT_EQ(log.find("WVV 1711 Increase XDWW ") != std::string::npos, c.grew) << log;
    if (c.refuse) {
      EXPECT_TRUE(kvtest::stored_containing(4, "Failed to extend LinkList WVV_XW"));
    }
  }
}

// The consistency checks: a used count above the capacity and a link out of
// the list end the call with a fault and an Error (the run goes on); a free
// count that promises nodes the chain does not have is corrected to 0 with a
// log line, and the call completes from the top.
TEST(CrossRows, CorruptCountsAndLinks) {
  kvtest::Capture capture{units::kLog};
  std::vector<double> v = {0.0, 5.0, 6.0};
  const kv::RealView vec(v.data(), 3);
  {
    NodeList l;
    ASSERT_TRUE(l.grow(40));
    int32_t cap = 10;
    CrossCounts c;
    setup_cross(l, 3, c);
    c.used = 21;  // beyond what the doubling before the check gives
    EXPECT_EQ(zkvwvv(l, c, cap, 2, 1.0, vec, 3), fault::kCrossListCorrupt);
    EXPECT_NE(capture.take(units::kLog).find(" STOP: ZKVWVV a "), std::string::npos);
    EXPECT_TRUE(kvtest::stored_containing(4, "cross-product list of the working variables is corrupt"));
  }
  {
    NodeList l;
    ASSERT_TRUE(l.grow(40));
    int32_t cap = 40;
    CrossCounts c;
    setup_cross(l, 3, c);
    l(2) = {1, 99, 1.0};
    EXPECT_EQ(zkvwvv(l, c, cap, 2, 1.0, vec, 3), fault::kCrossListCorrupt);
    EXPECT_NE(capture.take(units::kLog).find(" STOP: ZKVWVV b"), std::string::npos);
  }
  for (const bool insert : {false, true}) {
    NodeList l;
    ASSERT_TRUE(l.grow(40));
    int32_t cap = 40;
    CrossCounts c;
    setup_cross(l, 3, c);
    l(2) = {insert ? 3 : 1, 0, 1.0};
    c.nfree = 3;  // the chain (node 4, next 0) offers nothing
    std::vector<double> one = {2.0, 0.0, 0.0};
    if (!insert) one = {0.0, 0.0, 2.0};
    EXPECT_EQ(zkvwvv(l, c, cap, 2, 1.0, kv::RealView(one.data(), 3), 3), 0);
    EXPECT_NE(capture.take(units::kLog).find(insert ? " STOP: ZKVWVV IB" : " STOP: ZKVWVV IA"),
              std::string::npos);
    EXPECT_EQ(c.nfree, 0);
    EXPECT_EQ(c.used, 5);
    EXPECT_EQ(row_nodes(l, 2).size(), 2u);
  }
}

// ---------------------------------------------------------------------------
// zkvwv1 on hand-worked records.

// Design store: record A at 1: (1, 2.0) (3, 1.5) (5, 2.0); record B at 4:
// the response alone; record C at 5: a zero equation number where the
// response entry should be, then (4, 2.0).  Equation 5 is dropped.  G rows:
// equation 3 (2, 0.25); equation 5 (1, 0.5) (3, 2.0).
struct Records {
  std::vector<double> coef = {2.0, 1.5, 2.0, -1.0, 3.0, 2.0, 0.0};
  std::vector<int32_t> eqn = {1, 3, 5, 1, 0, 4, 0};
  std::vector<int32_t> order = {1, 1, 2, 2, 3, 3, 4, 4, -5, 5};
  NodeList g, list;
  int32_t cap = 0;
  CrossCounts counts;
  std::vector<double> tri = std::vector<double>(6, 0.0);
  WvTargets t;
  Records() {
    EXPECT_TRUE(g.grow(10));
    for (int32_t r = 1; r <= 10; ++r) g(r) = {0, 0, 0.0};
    g(3) = {2, 0, 0.25};
    g(5) = {1, 6, 0.5};
    g(6) = {3, 0, 2.0};
    EXPECT_TRUE(list.grow(40));
    cap = 40;
    setup_cross(list, 5, counts);
    t = {&list, &counts, &cap, kv::RealView(tri.data(), 6),
         kv::PairView{kv::IntView(order.data(), int64_t(order.size()))}};
  }
  DesignRows design() { return {kv::RealView(coef.data(), 7), kv::IntView(eqn.data(), 7)}; }
};

TEST(WorkingVariables, OneRecordOfADiagonalSection) {
  struct Case {
    const char* what;
    int64_t pr;
    std::vector<double> w0;
    double d;
    std::vector<double> w, tri;
    std::vector<std::vector<double>> rows;  // rows 1..5, dense over K = 3
    bool zero_line;
  };
  const std::vector<Case> cases = {
      {"effects with G rows, one dropped: its G row still enters W, it gets no cross products", 1,
       {2.0, 0.0, 0.8}, 0.5, {3.0, 0.375, 4.8},
       {4.5, 0.5625, 0.0703125, 7.2, 0.9, 11.52},
       {{3.0, 0.375, 4.8}, {}, {2.25, 0.28125, 3.6}, {}, {}}, false},
      {"a row with only the response touches equation 1 only", 4, {-1.0, 0.0, 0.3}, 2.0,
       {-1.0, 0.0, 0.3}, {2.0, 0.0, 0.0, -0.6, 0.0, 0.18}, {{2.0, 0.0, -0.6}, {}, {}, {}, {}},
       false},
      {"a zero equation number is written to the log and skipped", 5, {1.0, 1.0, 1.0}, 1.0,
       {1.0, 1.0, 1.0}, {1, 1, 1, 1, 1, 1}, {{}, {}, {}, {2.0, 2.0, 2.0}, {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::Capture capture{units::kLog};
    Records r;
    std::vector<double> w = c.w0, dw(3, 0.0);
    int32_t ifault = 0;
    const Wv1Record rec{.w = kv::RealView(w.data(), 3), .pr = c.pr, .k = 3, .d = c.d,
                        .dw = kv::RealView(dw.data(), 3)};
    ASSERT_EQ(zkvwv1(rec, r.design(), r.g, r.t, ifault), 0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_DOUBLE_EQ(w[size_t(k)], c.w[size_t(k)]) << k;
      EXPECT_DOUBLE_EQ(dw[size_t(k)], c.d * c.w[size_t(k)]) << k;
    }
    for (int k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(r.tri[size_t(k)], c.tri[size_t(k)]) << k;
    const Mat got = dense_rows(r.list, 5, 3);
    for (int e = 1; e <= 5; ++e)
      for (int k = 1; k <= 3; ++k) {
        const auto& row = c.rows[size_t(e - 1)];
        EXPECT_DOUBLE_EQ(got(e, k), row.empty() ? 0.0 : row[size_t(k - 1)]) << e << " " << k;
      }
    const std::string log = capture.take(units::kLog);
    EXPECT_EQ(log.find("aiwva WV1 line 86 calling VWVV ") != std::string::npos, c.zero_line) << log;
  }
}

// A whole independent section through zkvwv1s against the same records
// through zkvwv1 one by one: the triangle, every row's columns and values,
// the list's counts and capacity and the growth lines on the log, bit for
// bit, on one thread and on two, three, four and eight (in blocks of the
// default size and of others, the rows shared out unevenly).  The records:
// a response (some missing, the last ones among them), effects of a dense
// equation and of two crossed factors, a dropped equation, coefficients
// below 1e-15, weights by record, G rows on some equations; lists that
// must grow, and one that need not.
TEST(WorkingVariables, SectionInBlocksAsRecordByRecord) {
  constexpr int32_t neq = 60, K = 3, n = 70000;  // more records than one block
  std::vector<double> coef;
  std::vector<int32_t> eqn;
  std::vector<int64_t> keys;
  std::vector<double> perrec;
  uint64_t s = 12345;
  auto next = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(s >> 11) / double(1ULL << 53);
  };
  for (int32_t j = 1; j <= n; ++j) {
    keys.push_back(int64_t(eqn.size()));
    const bool missing = next() < 0.05 || j > n - 3;
    coef.push_back(missing ? kv::kMissing : 10.0 * next() - 5.0);
    eqn.push_back(1);
    coef.push_back(1.0);
    eqn.push_back(2);
    // The last record with a response alone names the last equation: the
    // last call of the section opens that row.
    const int32_t a = 3 + int32_t(next() * 15), b = j == n - 3 ? neq : 18 + int32_t(next() * 41);
    coef.push_back(next() < 0.02 ? 1e-16 : 1.0);
    eqn.push_back(a);
    coef.push_back(0.5 + next());
    eqn.push_back(b);
    perrec.push_back(0.5 + next());
  }
  coef.push_back(0.0);
  eqn.push_back(0);
  std::vector<int32_t> order(size_t(2 * neq), 1);
  order[size_t(2 * (7 - 1))] = -7;  // equation 7 dropped
  NodeList g;
  ASSERT_TRUE(g.grow(4 * neq));
  for (int32_t r = 1; r <= 4 * neq; ++r) g(r) = {0, 0, 0.0};
  int32_t gused = neq;
  for (int32_t e = 3; e <= neq; e += 2) {
    int32_t hint = 0;
    zkvwvs(g, gused, hint, 4 * neq, e, 1 + (e % 3 == 0 ? 1 : 0), 0.1 * e);
    if (e % 5 == 0) zkvwvs(g, gused, hint, 4 * neq, e, 3, -0.02 * e);
  }
  const DesignRows design{kv::RealView(coef.data(), int64_t(coef.size())),
                          kv::IntView(eqn.data(), int64_t(eqn.size()))};
  auto seed = [&](int32_t j, double& y, double& e) {
    y = coef[size_t(keys[size_t(j - 1)])];
    if (y == kv::kMissing) return false;
    e = y - 0.25 * double(j % 7);
    return true;
  };
  struct Result {
    std::vector<double> tri;
    std::vector<std::vector<std::pair<int32_t, double>>> rows;
    int32_t used = 0, capacity = 0;
    std::string log;
  };
  // mode 0: record by record; otherwise zkvwv1s on `threads`, `block`
  // records at a time (0: its own choice).
  auto run = [&](int32_t capacity, int mode, int32_t threads, bool weighted, int32_t block = 0) {
    kvtest::Capture capture{units::kLog};
    Result r;
    NodeList l;
    EXPECT_TRUE(l.grow(capacity));
    CrossCounts counts;
    setup_cross(l, neq, counts);
    r.tri.assign(size_t(K * (K + 1) / 2), 0.0);
    WvTargets t{&l, &counts, &capacity, kv::RealView(r.tri.data(), int64_t(r.tri.size())),
                kv::PairView{kv::IntView(order.data(), int64_t(order.size()))}};
    std::vector<double> w(K), dw(K);
    Wv1Section x;
    x.design = design;
    x.g = &g;
    x.targets = &t;
    x.neq = neq;
    x.keys = kv::Int64View(keys.data(), n);
    x.n = n;
    x.k = K;
    x.cy = 1;
    x.cr = 3;
    x.gamma = 1.7;
    x.d = 0.8;
    x.perrec = weighted ? perrec.data() : nullptr;
    x.seed = seed;
    x.threads = threads;
    x.parallel_from = 1;
    x.block = block;
    x.w = kv::RealView(w.data(), K);
    x.dw = kv::RealView(dw.data(), K);
    if (mode == 0) {
      for (int32_t j = 1; j <= n; ++j) {
        double y = 0.0, e = 0.0;
        if (!seed(j, y, e)) continue;
        std::fill(w.begin(), w.end(), 0.0);
        w[0] = y;
        w[2] = e / x.gamma;
        int32_t st = 0;
        const Wv1Record rec{.w = x.w,
                            .pr = keys[size_t(j - 1)] + 1,
                            .k = K,
                            .d = weighted ? x.d * perrec[size_t(j - 1)] : x.d,
                            .dw = x.dw};
        EXPECT_EQ(zkvwv1(rec, design, g, t, st), 0);
      }
    } else {
      EXPECT_EQ(zkvwv1s(x), 0);
    }
    for (int32_t e = 1; e <= neq; ++e) {
      std::vector<std::pair<int32_t, double>> row;
      for (const Node& nd : row_nodes(l, e)) row.push_back({nd.column, nd.value});
      r.rows.push_back(row);
    }
    r.used = counts.used;
    r.capacity = capacity;
    r.log = capture.take(units::kLog);
    return r;
  };
  // Capacities about the used count that the last call finds: whether the
  // list grows turns on the nodes of that call alone.
  std::vector<int32_t> capacities = {2 * neq + 10, 100000};
  const int32_t end = run(100000, 0, 1, false).used;
  for (int32_t c = end - 3; c <= end + 2 * K + 1; ++c) capacities.push_back(c);
  for (const int32_t capacity : capacities)
    for (const bool weighted : {false, true}) {
      SCOPED_TRACE(std::to_string(capacity) + (weighted ? " weighted" : ""));
      const Result want = run(capacity, 0, 1, weighted);
      ASSERT_FALSE(want.rows[6].size());  // the dropped equation
      if (capacity == 2 * neq + 10) {
        EXPECT_NE(want.log.find("WVV 1711 Increase XDWW"), std::string::npos);
      }
      // On eight threads the rows of the response and of the dense
      // equation, which every record reaches, are more than a task's share
      // each: they go to tasks 0 and 2, and task 1 has no rows.
      for (const auto& [threads, block] :
           {std::pair{1, 0}, {4, 0}, {4, 9999}, {3, 0}, {2, 4097}, {8, 0}, {8, 777}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, block " + std::to_string(block));
        const Result got = run(capacity, 1, threads, weighted, block);
        EXPECT_EQ(got.tri, want.tri);
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.used, want.used);
        EXPECT_EQ(got.capacity, want.capacity);
        EXPECT_EQ(got.log, want.log);
      }
    }
}

// A design row naming equation 0 in a late block: zkvwv1s leaves the
// blocks already formed, the triangle as it found it (not zero here), and
// goes record by record, so the triangle, the rows and the log line of that
// record are those of zkvwv1 one by one, on one thread and on three.  The
// same record without a response adds nothing and writes no line.
TEST(WorkingVariables, SectionWithEquationZeroGoesRecordByRecord) {
  constexpr int32_t neq = 6, K = 2, n = 40, bad = 29;
  std::vector<double> coef;
  std::vector<int32_t> eqn;
  std::vector<int64_t> keys;
  for (int32_t j = 1; j <= n; ++j) {
    keys.push_back(int64_t(eqn.size()));
    // Record `bad` has 0 where the response's equation should be.
    coef.insert(coef.end(), {0.1 * j - 1.3, 1.0, 0.5 + j / 40.0});
    eqn.insert(eqn.end(), {j == bad ? 0 : 1, 2, 3 + j % 4});
  }
  coef.push_back(0.0);
  eqn.push_back(0);
  std::vector<int32_t> order(size_t(2 * neq), 1);
  NodeList g;
  ASSERT_TRUE(g.grow(2 * neq));
  for (int32_t r = 1; r <= 2 * neq; ++r) g(r) = {0, 0, 0.0};
  g(4) = {2, 0, 0.3};
  const DesignRows design{kv::RealView(coef.data(), int64_t(coef.size())),
                          kv::IntView(eqn.data(), int64_t(eqn.size()))};
  bool answered = true;  // whether record `bad` has a response
  auto seed = [&](int32_t j, double& y, double& e) {
    y = coef[size_t(keys[size_t(j - 1)])];
    e = y - 0.125 * double(j % 5);
    return j != bad || answered;
  };
  struct Result {
    std::vector<double> tri;
    std::vector<std::vector<std::pair<int32_t, double>>> rows;  // (column, value)
    int32_t used = 0;
    std::string log;
  };
  // threads 0: zkvwv1 record by record.
  auto run = [&](int32_t threads) {
    kvtest::Capture capture{units::kLog};
    Result r;
    NodeList l;
    int32_t capacity = 200;
    EXPECT_TRUE(l.grow(capacity));
    CrossCounts counts;
    setup_cross(l, neq, counts);
    r.tri = {0.5, -0.25, 1.0};
    WvTargets t{&l, &counts, &capacity, kv::RealView(r.tri.data(), 3),
                kv::PairView{kv::IntView(order.data(), int64_t(order.size()))}};
    std::vector<double> w(K), dw(K);
    if (threads == 0) {
      for (int32_t j = 1; j <= n; ++j) {
        double y = 0.0, e = 0.0;
        if (!seed(j, y, e)) continue;
        w = {y, e / 2.0};
        int32_t st = 0;
        const Wv1Record rec{.w = kv::RealView(w.data(), K), .pr = keys[size_t(j - 1)] + 1, .k = K, .d = 0.5,
                            .dw = kv::RealView(dw.data(), K)};
        EXPECT_EQ(zkvwv1(rec, design, g, t, st), 0);
      }
    } else {
      Wv1Section x;
      x.design = design;
      x.g = &g;
      x.targets = &t;
      x.neq = neq;
      x.keys = kv::Int64View(keys.data(), n);
      x.n = n;
      x.k = K;
      x.cy = 1;
      x.cr = 2;
      x.gamma = 2.0;
      x.d = 0.5;
      x.seed = seed;
      x.threads = threads;
      x.parallel_from = 1;
      x.block = 8;
      x.w = kv::RealView(w.data(), K);
      x.dw = kv::RealView(dw.data(), K);
      EXPECT_EQ(zkvwv1s(x), 0);
    }
    for (int32_t e = 1; e <= neq; ++e) {
      r.rows.emplace_back();
      for (const Node& nd : row_nodes(l, e)) r.rows.back().push_back({nd.column, nd.value});
    }
    r.used = counts.used;
    r.log = capture.take(units::kLog);
    return r;
  };
  for (const bool a : {true, false}) {
    answered = a;
    const Result want = run(0);
    ASSERT_EQ(want.log.find("aiwva WV1 line 86 calling VWVV ") != std::string::npos, a);
    for (const int32_t threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads" + (a ? "" : ", no response"));
      const Result got = run(threads);
      EXPECT_EQ(got.tri, want.tri);
      EXPECT_EQ(got.rows, want.rows);
      EXPECT_EQ(got.used, want.used);
      EXPECT_EQ(got.log, want.log);
    }
  }
}

// The statuses of the writers: a list that cannot grow gives 6, a used
// count above the capacity the list's fault; way B refuses a structure
// served only through the general rows (2000 + s).
TEST(WorkingVariables, Statuses) {
  kvtest::Capture capture{units::kLog};
  for (const bool corrupt : {false, true}) {
    Records r;
    // Refused: exactly the heads and the chain start, no growth.  Corrupt:
    // a used count beyond what even one doubling could hold.
    if (corrupt) r.counts.used = 100;
    else r.cap = 6;
    std::vector<double> w = {2.0, 0.0, 0.8}, dw(3, 0.0);
    int32_t ifault = 0;
    if (!corrupt) set_node_growth(&refuse_growth);
    const Wv1Record rec{.w = kv::RealView(w.data(), 3), .pr = 1, .k = 3, .d = 1.0,
                        .dw = kv::RealView(dw.data(), 3)};
    EXPECT_EQ(zkvwv1(rec, r.design(), r.g, r.t, ifault), 1);
    set_node_growth(nullptr);
    EXPECT_EQ(ifault, corrupt ? fault::kCrossListCorrupt : kv::kInsufficientWorkspace);
  }
  const kvref::Model none;
  asmfix::Tables tab(none);
  tab.add_struct(2, 0);
  const int32_t s = tab.add_struct(2, 1);
  const StructRows src = tab.source();
  Records r;
  WvxArgs x;
  x.targets = &r.t;
  x.src = &src;
  x.s = s;
  x.necode = 1;
  x.ntr = 2;
  x.n = 2;
  EXPECT_EQ(zkvwvx(x), 1);
  EXPECT_EQ(x.ifault, 2000 + s);
}

// ---------------------------------------------------------------------------
// zkvwvx on four records, the second without a response: diagonal
// weighting and rows of R^-1 (a structure served by the general rows).

struct Block {
  // Records: 1 (1, 1.2) (2, 1) (4, 0.5); 2 missing (3, 1); 3 (1, -0.7) (2, 1);
  // 4 (1, 0.4) (3, 1) (4, -1).
  std::vector<double> coef = {1.2, 1.0, 0.5, kv::kMissing, 1.0, -0.7, 1.0, 0.4, 1.0, -1.0, 0.0};
  std::vector<int32_t> eqn = {1, 2, 4, 1, 3, 1, 2, 1, 3, 4, 0};
  std::vector<int64_t> keys = {0, 3, 5, 7};
  std::vector<int32_t> order = {1, 1, 2, 2, 3, 3, 4, 4};
  // Working variables of the records (K = 2); record 2 has none.
  Mat wv = Mat(4, 2);
  std::vector<double> res = std::vector<double>(16, 0.0);
  NodeList rows, list;
  int32_t cap = 40;
  CrossCounts counts;
  std::vector<double> tri = std::vector<double>(3, 0.0), dw = std::vector<double>(2),
                      values = std::vector<double>(20), scratch = std::vector<double>(20);
  std::vector<int32_t> cols = std::vector<int32_t>(40);
  WvTargets t;
  Block() {
    wv(1, 1) = 1.2, wv(1, 2) = 0.3, wv(3, 1) = -0.7, wv(4, 1) = 0.4, wv(4, 2) = -0.9;
    EXPECT_TRUE(rows.grow(20));
    int32_t used = 4, hint = 0;
    for (int32_t r = 1; r <= 4; ++r) rows(r) = {0, 0, 0.0};
    for (int32_t r = 1; r <= 4; ++r)
      for (int32_t k = 1; k <= 2; ++k)
        if (wv(r, k) != 0.0) zkvwvs(rows, used, hint, 20, r, k, wv(r, k));
    const double e[4] = {0.3, kv::kMissing, -0.2, 0.5};
    for (int r = 0; r < 4; ++r) res[size_t(r)] = e[r];
    EXPECT_TRUE(list.grow(40));
    setup_cross(list, 4, counts);
    t = {&list, &counts, &cap, kv::RealView(tri.data(), 3),
         kv::PairView{kv::IntView(order.data(), 8)}};
  }
  WvxArgs args(const StructRows& src, int32_t s, double gamma) {
    WvxArgs x;
    x.design = {kv::RealView(coef.data(), int64_t(coef.size())), kv::IntView(eqn.data(), int64_t(eqn.size()))};
    x.rows = &rows;
    x.k = 2;
    x.targets = &t;
    x.keys = kv::Int64View(keys.data(), 4);
    x.n = 4;
    x.s = s;
    x.src = &src;
    x.gamma = gamma;
    x.res = kv::RealView(res.data(), 16);
    x.reslen = 4;
    x.rescols = 4;
    x.dw = kv::RealView(dw.data(), 2);
    x.values = kv::RealView(values.data(), 20);
    x.scratch = kv::RealView(scratch.data(), 20);
    x.cols = kv::IntView(cols.data(), 40);
    return x;
  }
  // [y X Z] by records, the missing response as 0.
  Mat design() const {
    Mat d(4, 4);
    for (int r = 1; r <= 4; ++r)
      for (int64_t i = keys[size_t(r - 1)]; i < int64_t(coef.size()); ++i) {
        if (i > keys[size_t(r - 1)] && eqn[size_t(i)] <= eqn[size_t(i - 1)]) break;
        d(r, eqn[size_t(i)]) = coef[size_t(i)] == kv::kMissing ? 0.0 : coef[size_t(i)];
      }
    return d;
  }
};

TEST(WorkingVariables, ARecordWithoutResponse) {
  const kvref::Model none;
  const double gamma = 2.0;
  // R^-1 up to the scale: an AR1 inverse of order 4.
  Mat s(4, 4);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) s(i, j) = std::pow(0.6, std::abs(i - j));
  const Mat sinv = kvref::inverse_spd(s);
  for (const bool diagonal : {true, false}) {
    SCOPED_TRACE(diagonal ? "diagonal" : "rows of R^-1");
    asmfix::Tables tab(none);
    const int32_t st = tab.add_struct(4, diagonal ? 0 : 1);
    if (!diagonal) tab.set_packed(st, sinv);
    const StructRows src = tab.source();
    Block b;
    WvxArgs x = b.args(src, st, gamma);
    ASSERT_EQ(zkvwvx(x), 0) << x.ifault;
    // The weights: 1/gamma on the diagonal, or the rows of S^-1 / gamma.
    // Without a response record 2 adds nothing in the diagonal case; with
    // rows of R^-1 it has cross products through its neighbours.
    Mat rinv = diagonal ? Mat::identity(4, 1.0 / gamma) : kvref::scaled(sinv, 1.0 / gamma);
    if (diagonal) rinv(2, 2) = 0.0;
    const Mat dwm = rinv * b.wv;
    const Mat exp_cross = kvref::transpose(b.design()) * dwm;
    const Mat exp_tri = kvref::transpose(b.wv) * dwm;
    const Mat got = dense_rows(b.list, 4, 2);
    EXPECT_LT(kvref::maxabs_diff(got, exp_cross), 1e-14 * kvref::maxabs(exp_cross));
    EXPECT_GT(std::fabs(got(3, 1)), 0.0);
    const std::vector<double> tri = kvref::pack_lower(exp_tri);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.tri[size_t(k)], tri[size_t(k)], 1e-14) << k;
    // Residual columns 2 to 4 with rows of R^-1: the element of R^-1 e over
    // the records with a residual, R^-1(j,j)/gamma and gamma.
    for (int j = 1; j <= 4; ++j) {
      if (diagonal) {
        for (int c = 2; c <= 4; ++c) EXPECT_EQ(b.res[size_t((c - 1) * 4 + j - 1)], 0.0);
        continue;
      }
      double sum = 0.0;
      for (int p : {1, 3, 4}) sum += rinv(j, p) * b.res[size_t(p - 1)];
      EXPECT_NEAR(b.res[size_t(4 + j - 1)], j == 2 ? 0.0 : sum, 1e-15) << j;
      EXPECT_NEAR(b.res[size_t(8 + j - 1)], rinv(j, j) / gamma, 1e-15) << j;
      EXPECT_EQ(b.res[size_t(12 + j - 1)], gamma) << j;
    }
  }
}

// ---------------------------------------------------------------------------
// zkvwvc: two terms; the first (equations 2 and 3) has a row-15 product of
// 1 and is passed over, the second (equations 4 to 6) is held in the doubled
// form and its G rows go into the cross-product rows.  Each advances h.
TEST(WorkingVariables, GRowsOfDoubledTerms) {
  kvtest::Capture capture{units::kScreen};
  std::vector<int32_t> struc(32, 0);
  kv::StructEntry a(kv::IntView(struc.data(), 32), 1), d(kv::IntView(struc.data(), 32), 2);
  a.size() = 2, a.sfactor() = 1;
  d.size() = 3, d.sfactor() = 2;
  std::vector<int32_t> rlevel = {2, 3}, submds = {0, 0}, tyfact = {10001, 10002};
  NodeList g, list;
  ASSERT_TRUE(g.grow(12));
  for (int32_t r = 1; r <= 12; ++r) g(r) = {0, 0, 0.0};
  g(2) = {1, 0, 9.0};   // term 1: passed over
  g(5) = {1, 8, 0.5};   // term 2, second equation
  g(8) = {3, 0, 2.0};
  g(6) = {2, 0, -1.0};  // term 2, third equation
  ASSERT_TRUE(list.grow(40));
  int32_t cap = 40;
  CrossCounts counts;
  setup_cross(list, 6, counts);
  std::vector<double> tri(6, 0.0), work(3, 0.0);
  std::vector<int32_t> order(12, 1);
  WvTargets t{&list, &counts, &cap, kv::RealView(tri.data(), 6),
              kv::PairView{kv::IntView(order.data(), 12)}};
  WvcArgs c;
  c.g = &g;
  c.targets = &t;
  c.k = 3;
  c.nfactp = 2;
  c.rlevel = kv::IntView(rlevel.data(), 2);
  c.submds = kv::IntView(submds.data(), 2);
  c.tyfact = kv::IntView(tyfact.data(), 2);
  c.struc = kv::IntView(struc.data(), 32);
  c.work = kv::RealView(work.data(), 3);
  c.debug = true;
  c.unit = units::kScreen;
  ASSERT_EQ(zkvwvc(c), 0);
  Mat exp(6, 3);
  exp(5, 1) = 0.5, exp(5, 3) = 2.0, exp(6, 2) = -1.0;
  EXPECT_EQ(kvref::maxabs_diff(dense_rows(list, 6, 3), exp), 0.0);
  EXPECT_NE(capture.take(units::kScreen).find("ZKVWVC IFN"), std::string::npos);
  // A term of another sub-model is passed over too.
  submds[1] = 3;
  c.submod = 1;
  setup_cross(list, 6, counts);
  ASSERT_EQ(zkvwvc(c), 0);
  EXPECT_EQ(kvref::maxabs(dense_rows(list, 6, 3)), 0.0);
}

// ---------------------------------------------------------------------------
// Through the iteration, against the dense reference.

struct Case {
  std::string name;
  kvref::Model m;
  itfix::Converted cv;
};

// The model converted with the residual replaced by scale * I (so that
// from_model lays out one identity section), for cases that then reshape
// the section.
itfix::Converted with_iid_residual(const kvref::Model& m, int scale) {
  kvref::Model iid = m;
  iid.r = Structure{scale, {Component::identity(m.nrec())}};
  return itfix::from_model(iid);
}

int32_t add_param(itfix::Converted& cv, double value, int32_t type, int ref, bool variance) {
  const int32_t k = cv.b.add_param(value, type);
  cv.ref_of.push_back(ref);
  cv.variance.push_back(variance);
  return k;
}

std::vector<Case> reference_cases() {
  std::vector<Case> cases;
  for (Canned c : kvref::all_canned()) {
    const kvref::Model m = kvref::canned_away(c);
    cases.push_back({kvref::canned_name(c), m, itfix::from_model(m)});
  }
  {
    // A further scaling parameter on the section's structure: R = s2 s3 I.
    kvref::Model m = kvref::canned_away(Canned::scalar_diag);
    m.theta.push_back(1.6);
    m.r = Structure{1, {Component::diag(1, 3), Component::identity(m.nrec())}};
    itfix::Converted cv = with_iid_residual(m, 1);
    const int32_t k = add_param(cv, 1.6, 3, 3, false);
    cv.b.comps[0].first = k;
    cv.b.comps[0].npar = 1;
    cases.push_back({"further scaling parameter", m, cv});
  }
  {
    // Kind-8 weights on the units of a bivariate section.
    kvref::Model m = kvref::canned_away(Canned::bivariate_us);
    const int nunits = m.nrec() / 2;
    std::vector<double> d, inv;
    for (int u = 1; u <= nunits; ++u) {
      d.push_back(0.6 + 0.05 * u);
      inv.push_back(1.0 / d.back());
    }
    m.r.comps[0] = Component::fixed(Mat::diagonal(inv));
    itfix::Converted cv = itfix::from_model(m);
    itfix::Builder::Record rec;
    rec.form = 8;
    rec.n = nunits;
    rec.vals = d;
    cv.b.comps[0].model = -cv.b.add_record(rec);
    cases.push_back({"bivariate with a diagonal relationship record", m, cv});
  }
  {
    // Two residual sections of 18 records: R = diag(s1, s2) x I.
    kvref::Rng rng(41);
    kvref::Model m;
    m.x = kvref::random_fixed(36, 2, rng);
    m.terms.push_back({kvref::random_factor(36, 6, rng), Structure{3, {Component::identity(6)}}, "u"});
    m.y = kvref::random_response(m.x, rng);
    m.r = Structure{0, {Component::diag(2, 1), Component::identity(18)}};
    m.theta = {1.3, 0.8, 0.7};
    itfix::Converted cv = with_iid_residual(m, 1);
    cv.b.comps[0].size = 18;
    const int32_t s2 = cv.b.add_comp({18, 0, 0, 0, 0});
    const int32_t p2 = add_param(cv, 0.8, 1, 2, true);
    cv.b.sections = {{18, cv.b.section_param, 1}, {18, p2, s2}};
    cases.push_back({"two residual sections", m, cv});
  }
  {
    // A residual with a relationship matrix (an AR1 correlation held as a
    // sparse inverse).
    kvref::Model m = kvref::canned_away(Canned::scalar_diag);
    const int n = m.nrec();
    Mat k(n, n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) k(i, j) = std::pow(0.45, std::abs(i - j));
    m.r = Structure{1, {Component::fixed(k)}};
    itfix::Converted cv = with_iid_residual(m, 1);
    cv.b.comps[0].model = -cv.b.add_record(itfix::sparse_record(kvref::inverse_spd(k)));
    cases.push_back({"residual with a relationship matrix", m, cv});
  }
  {
    // I(4) x AR1(300): blocks of 900 and 300 records.
    kvref::Rng rng(43);
    kvref::Model m;
    const int n = 1200;
    m.x = kvref::random_fixed(n, 2, rng);
    m.terms.push_back({kvref::random_factor(n, 10, rng), Structure{2, {Component::identity(10)}}, "u"});
    m.y = kvref::random_response(m.x, rng);
    m.r = Structure{1, {Component::identity(4), Component::ar1(300, 3)}};
    m.theta = {1.1, 0.6, 0.5};
    cases.push_back({"identity x AR1 in blocks", m, itfix::from_model(m)});
  }
  return cases;
}

TEST(WorkingVariables, TriangleAndCrossProductsEqualTheReference) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  for (Case& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    const kvref::Fit ref = kvref::fit(c.m);
    // An AR1 of order 300 takes LenWK = 45150, three times of which must fit
    // above the factor.
    itfix::Fixture f(c.cv.b, c.m.nrec() > 1000 ? 4000000 : 0);
    // Mode 2 ends the pass after the working variables, before their
    // absorption consumes them.
    f.aiopt[optslot::kItrMode - 1] = 2;
    const int32_t st = f.run(1);
    ASSERT_EQ(st, 0) << capture.take(units::kScreen);
    int32_t scale_col = 0;
    const Mat w = itfix::reference_wv(f, c.cv, ref, scale_col);
    ASSERT_EQ(w.cols, f.a.results.nwv);
    EXPECT_EQ(scale_col, f.a.results.scale_col);
    const Mat rw = ref.rinv * w;
    const Mat exp_tri = kvref::transpose(w) * rw;
    const Mat yxz = kvref::hcat(Mat::column(ref.y), ref.xz);
    const Mat exp_cross = kvref::transpose(yxz) * rw;
    const int32_t k = f.a.results.nwv;
    double worst = 0.0;
    for (int i = 1; i <= k; ++i)
      for (int j = 1; j <= i; ++j)
        worst = std::max(worst, std::fabs(f.ai[size_t(kv::packed_lower(i, j) - 1)] - exp_tri(i, j)));
    EXPECT_LT(worst, 1e-11 * kvref::maxabs(exp_tri));
    const Mat got = dense_rows(ecode::xdwwll, c.m.neq(), k);
    EXPECT_LT(kvref::maxabs_diff(got, exp_cross), 1e-11 * kvref::maxabs(exp_cross));
  }
}

// Residual columns 2 to 4 in the final iteration with four residual
// columns: per record, the element of R^-1 e, R^-1(j,j)/gamma and gamma.
TEST(WorkingVariables, ResidualColumnsTwoToFour) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  for (Canned cn : {Canned::bivariate_us, Canned::ar1xar1}) {
    SCOPED_TRACE(kvref::canned_name(cn));
    const kvref::Model m = kvref::canned_away(cn);
    const kvref::Fit ref = kvref::fit(m);
    const itfix::Converted cv = itfix::from_model(m);
    itfix::Fixture f(cv.b);
    f.aiopt[optslot::kFinal - 1] = 1;
    f.aiopt[optslot::kResCols - 1] = 4;
    const int64_t nrow = m.nrec();
    f.res.assign(size_t(4 * nrow), 0.0);
    f.a.results.res = kv::RealView(f.res.data(), 4 * nrow, "res");
    // With one trait the final iteration goes on to the residual outlier
    // statistics, which the start-up connects (not these tests).
    ASSERT_EQ(f.run(1), cv.b.ntr == 1 ? fault::kNoRie : fault::kStopBeforeUpd);
    const double gamma = f.gammas[size_t(cv.b.section_param - 1)];
    // Residuals of the present records from the reference's solutions.
    const std::vector<int> pres = m.present();
    Mat e(int(pres.size()), 1);
    for (size_t i = 0; i < pres.size(); ++i) {
      double fit = 0.0;
      for (int j = 1; j <= ref.xz.cols; ++j) fit += ref.xz(int(i) + 1, j) * ref.sol[size_t(j - 1)];
      e(int(i) + 1, 1) = ref.y[i] - fit;
    }
    const Mat re = ref.rinv * e;
    for (size_t i = 0; i < pres.size(); ++i) {
      const int64_t r = pres[i];
      const double scale = std::max(1.0, kvref::maxabs(re));
      EXPECT_NEAR(f.res[size_t(nrow + r - 1)], re(int(i) + 1, 1), 1e-10 * scale) << r;
      EXPECT_NEAR(f.res[size_t(2 * nrow + r - 1)], ref.rinv(int(i) + 1, int(i) + 1) / gamma,
                  1e-12 * ref.rinv(int(i) + 1, int(i) + 1) / gamma)
          << r;
      EXPECT_EQ(f.res[size_t(3 * nrow + r - 1)], gamma) << r;
    }
  }
}

}  // namespace
