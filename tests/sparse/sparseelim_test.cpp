// The elimination of the sparse positions against the Schur complement of
// the sparse part and log|C_SS| computed here by LAPACK, and against plain
// dense elimination for the pivots and the per-term sums of squares.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "absorb_fixture.h"
#include "elim_reference.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "sparse/denseelim.h"
#include "sparse/sparseelim.h"
#include "support/capture.h"

namespace {

using absfix::random_order;
using absfix::random_system;
using absfix::System;
using absfix::Work;
using kvref::Mat;
namespace units = kv::units;

class SparseElim : public ::testing::Test {
 protected:
  // The small systems here take the threaded pass, and their runs go to
  // threads, when more than one thread is asked for.
  void SetUp() override {
    least_threaded_pass_work = 0.0;
    least_threaded_run_work = 0.0;
  }
  void TearDown() override {
    least_threaded_pass_work = saved_;
    least_threaded_run_work = saved_run_;
    least_threaded_run_pivots = saved_pivots_;
  }
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kRes, kv::units::kLog};
  double saved_ = least_threaded_pass_work;
  double saved_run_ = least_threaded_run_work;
  int64_t saved_pivots_ = least_threaded_run_pivots;
};

// Group codes 1..3 over the sparse equations, so that per-term sums differ.
void spread_groups(System& s) {
  for (int e = s.neqd + 1; e <= s.neq; ++e) s.group[size_t(e)] = 1 + e % 3;
}

struct Outcome {
  std::vector<double> dense, pivots, yssqu;
  std::vector<int32_t> noeff;
  double logdet = 0.0;
  int32_t nsing = 0;
  int64_t nblocks = 0, blockrows = 0;
};

Outcome outcome(const Work& w) {
  Outcome o;
  for (int64_t k = 1; k <= w.a.ldense; ++k) o.dense.push_back(w.a.dense(k));
  for (int p = 1; p <= w.neq; ++p) o.pivots.push_back(w.a.pivots(p));
  o.yssqu = w.yssqu;
  o.noeff = w.noeff;
  o.logdet = w.a.logdet;
  o.nsing = w.a.nsing;
  o.nblocks = w.c.nblocks;
  o.blockrows = w.c.blockrows;
  return o;
}

void expect_same(const Outcome& a, const Outcome& b, double rel, const std::string& what) {
  const auto close = [&](double x, double y) { return std::fabs(x - y) <= rel * std::max(1.0, std::fabs(y)); };
  EXPECT_TRUE(close(a.logdet, b.logdet)) << what << ": logdet " << a.logdet << " " << b.logdet;
  EXPECT_EQ(a.nsing, b.nsing) << what;
  EXPECT_EQ(a.noeff, b.noeff) << what;
  for (size_t k = 0; k < a.dense.size(); ++k)
    ASSERT_TRUE(close(a.dense[k], b.dense[k])) << what << ": dense word " << k + 1;
  for (size_t k = 0; k < a.pivots.size(); ++k)
    ASSERT_TRUE(close(a.pivots[k], b.pivots[k])) << what << ": pivot " << k + 1;
  for (size_t k = 0; k < a.yssqu.size(); ++k)
    ASSERT_TRUE(close(a.yssqu[k], b.yssqu[k])) << what << ": yssqu " << k + 1;
}

// Runs the sparse phase on s in the given order and checks it against the
// references, with `dropped` the positions that must come out singular.
Outcome check_against_reference(const System& s, const std::vector<int32_t>& order,
                                const std::set<int>& dropped, int32_t snode, int32_t threads,
                                const std::string& what) {
  Work w(s.neq, s.neqd, 600000);
  w.set_order(order);
  w.assemble(s);
  elimref::run_sparse(w, snode, threads);
  EXPECT_EQ(w.a.status, 0) << what;
  EXPECT_EQ(w.a.lagr, 0) << what;
  EXPECT_EQ(elimref::zero_pivots(w), dropped) << what;
  EXPECT_EQ(w.a.nsing, int32_t(dropped.size())) << what;

  const Mat b = elimref::position_matrix(s, order);
  const elimref::Schur ref = elimref::schur(b, s.neqd, dropped);
  elimref::expect_dense_triangle(w, ref.d, 1e-11, what.c_str());
  EXPECT_NEAR(w.a.logdet, ref.logdet, 1e-11 * std::fabs(ref.logdet)) << what;

  // Pivots and per-term sums of squares and counts of plain elimination.
  const elimref::Pivots piv = elimref::dense_elimination(b, s.neqd, dropped);
  std::vector<double> yssqu(4, 0.0);
  std::vector<int32_t> noeff(4, 0);
  for (int p = s.neqd + 1; p <= s.neq; ++p) {
    if (dropped.count(p)) continue;
    EXPECT_NEAR(w.a.pivots(p), 1.0 / piv.pivot[size_t(p)], 1e-11 / std::fabs(piv.pivot[size_t(p)]))
        << what << ": position " << p;
    const int g = s.group[size_t(order[size_t(p)])];
    if (g <= 0) continue;
    yssqu[size_t(g - 1)] += piv.fall[size_t(p)];
    ++noeff[size_t(g - 1)];
  }
  for (int g = 1; g <= 3; ++g) {
    EXPECT_NEAR(w.a.yssqu(g), yssqu[size_t(g - 1)], 1e-11 * std::max(1.0, yssqu[size_t(g - 1)]))
        << what << ": term " << g;
    EXPECT_EQ(w.a.noeff(g), noeff[size_t(g - 1)]) << what << ": term " << g;
  }
  return outcome(w);
}

TEST_F(SparseElim, DenseTriangleIsTheSchurComplementOfTheSparsePart) {
  struct Case {
    const char* what;
    int neq, neqd;
    double per_row;
    int empty;
    uint64_t seed;
    bool blocks;  // the fill makes chains long enough for the block kernel
  };
  const std::vector<Case> cases = {
      {"small, two-row steps only", 40, 2, 3.0, 0, 41, false},
      {"rows with only a right-hand side", 60, 3, 2.5, 6, 42, false},
      {"heavy fill, block kernel in the filled part", 300, 3, 4.0, 2, 43, true},
      {"one dense equation, heavy fill", 260, 1, 6.0, 0, 44, true},
  };
  for (const Case& k : cases) {
    System s = random_system(k.neq, k.neqd, k.per_row, k.empty, k.seed);
    spread_groups(s);
    const std::vector<int32_t> order = random_order(k.neq, k.neqd, k.seed + 1);
    std::set<int> dropped;
    for (int p = k.neqd + 1; p <= k.neq; ++p)
      if (!s.started(order[size_t(p)])) dropped.insert(p);
    const Outcome def = check_against_reference(s, order, dropped, 0, 1, k.what);
    const Outcome off = check_against_reference(s, order, dropped, 1, 1, std::string(k.what) + ", !SNODE 1");
    EXPECT_EQ(def.nblocks > 0, k.blocks) << k.what;
    EXPECT_EQ(off.nblocks, 0) << k.what;
    expect_same(def, off, 1e-12, std::string(k.what) + ": default against !SNODE 1");
  }
}

TEST_F(SparseElim, BlocksOfChosenSizesAndTargetCounts) {
  struct Case {
    const char* what;
    int neq, nb, nt, dup;
    int64_t nblocks, blockrows;
    std::set<int> dropped;
  };
  const std::vector<Case> cases = {
      {"two chained rows: the two-pivot step", 130, 2, 30, 0, 0, 0, {}},
      {"three rows, 35 targets (matrix-vector only)", 130, 3, 35, 0, 1, 3, {}},
      {"five rows, 41 targets (one, then two panels)", 130, 5, 41, 0, 1, 5, {}},
      {"eight rows, 60 targets (three panels)", 140, 8, 60, 0, 1, 8, {}},
      {"a chain of 100 rows: 96, then 4", 230, 100, 20, 0, 2, 100, {}},
      // Rows 130..125 form the block; 124 repeats 125 and fails there (then
      // singular); 123 and 122 follow as a pair.
      {"a failing pivot ends the block", 130, 9, 12, 124, 1, 6, {124}},
  };
  for (const Case& k : cases) {
    const System s = elimref::chain_system(k.neq, k.nb, k.nt, k.dup, 50 + uint64_t(k.nb));
    const std::vector<int32_t> order = elimref::identity_order(k.neq);
    const Outcome def = check_against_reference(s, order, k.dropped, 0, 1, k.what);
    EXPECT_EQ(def.nblocks, k.nblocks) << k.what;
    EXPECT_EQ(def.blockrows, k.blockrows) << k.what;
    const Outcome off = check_against_reference(s, order, k.dropped, 1, 1, std::string(k.what) + ", !SNODE 1");
    expect_same(def, off, 1e-12, std::string(k.what) + ": default against !SNODE 1");
  }
}

TEST_F(SparseElim, DependentEquationsAreSingular) {
  // Equation 30 repeats equation 31 (all couplings, and their own block is
  // [a a; a a]): whichever is eliminated second has no pivot left.
  System s = random_system(50, 2, 3.0, 0, 61);
  spread_groups(s);
  for (int c = 2; c <= 50; ++c) {
    if (c == 30 || c == 31) continue;
    if (s.present(31, c) || s.present(30, c)) s.set(30, c, s.m(31, c));
  }
  s.set(30, 30, s.m(31, 31));
  s.set(31, 30, s.m(31, 31));
  for (uint64_t seed : {62u, 63u, 64u}) {
    const std::vector<int32_t> order = random_order(50, 2, seed);
    int p30 = 0, p31 = 0;
    for (int p = 1; p <= 50; ++p) {
      if (order[size_t(p)] == 30) p30 = p;
      if (order[size_t(p)] == 31) p31 = p;
    }
    const std::set<int> dropped = {std::min(p30, p31)};
    for (int32_t snode : {0, 1}) {
      const std::string what = "order " + std::to_string(seed) + ", !SNODE " + std::to_string(snode);
      check_against_reference(s, order, dropped, snode, 1, what);
      Work w(50, 2, 200000);
      w.set_order(order);
      w.assemble(s);
      elimref::run_sparse(w, snode, 1);
      const int e = order[size_t(std::min(p30, p31))];
      EXPECT_EQ(w.group(e), -s.group[size_t(e)]) << what;
      EXPECT_EQ(w.a.sol(std::min(p30, p31)), 0.0) << what;
    }
  }
}

// Y (position 5, diagonal 1) and X (position 4, diagonal 4, coupled to Y by
// 2) leave X a pivot of exactly 0; X's coupling to Z (position 3) decides
// whether it is mended by a swap or singular.
System constraint_system(double xz) {
  System s(6, 1);
  s.m(1, 1) = 10.0;
  for (int e = 2; e <= 6; ++e) s.m(e, 1) = s.m(1, e) = 0.5 * e;
  s.set(2, 2, 3.0);
  s.set(3, 3, 10.0);
  s.set(4, 4, 4.0);
  s.set(5, 5, 1.0);
  s.set(5, 4, 2.0);
  s.set(4, 3, xz);
  s.set(6, 6, 2.0);
  s.set(6, 2, 0.5);
  return s;
}

TEST_F(SparseElim, ZeroPivotOfAConstraintIsMendedBySwapOrSingular) {
  {
    const System s = constraint_system(0.5);
    Work w(6, 1, 20000);
    w.set_order(elimref::identity_order(6));
    w.assemble(s);
    elimref::run_sparse(w, 0, 1);
    EXPECT_EQ(w.a.status, 0);
    ASSERT_EQ(w.a.lagr, 1);
    EXPECT_EQ(w.swaps[0], 4);
    EXPECT_EQ(w.swaps[1], 3);
    EXPECT_EQ(w.a.nsing, 0);
    // The stand-in pivot 2 v^2 / |d_Z| lets the pass go on.
    EXPECT_DOUBLE_EQ(w.a.pivots(4), 1.0 / (2.0 * 0.25 / 10.0));
    EXPECT_NE(units::take_memory(6).find(" Move 4 [4] to 3 [3]"), std::string::npos);
  }
  {
    const System s = constraint_system(1e-9);  // no usable partner
    Work w(6, 1, 20000);
    w.set_order(elimref::identity_order(6));
    w.assemble(s);
    elimref::run_sparse(w, 0, 1);
    EXPECT_EQ(w.a.status, 0);
    EXPECT_EQ(w.a.lagr, 0);
    EXPECT_EQ(w.a.nsing, 1);
    EXPECT_EQ(w.a.pivots(4), 0.0);
    EXPECT_EQ(w.group(4), -1);
  }
}

TEST_F(SparseElim, RowEmptiedBySubstitutionIsLeftOut) {
  // Equation 5's row was folded into other rows: its head carries column 0.
  // Rows 9 and 8 (a chained pair) still couple to it; it takes their
  // updates, though it has no right-hand-side cell for them, and passes
  // nothing on: group 0, solution and pivot 0, not singular.
  System s(10, 2);
  s.m(1, 1) = 15.0;
  s.set(2, 2, 6.0);
  for (int e = 2; e <= 10; ++e) s.m(e, 1) = s.m(1, e) = 0.3 * e - 1.2;
  for (int e = 3; e <= 10; ++e) s.set(e, e, 3.0 + 0.25 * e);
  s.set(10, 6, 0.4);
  s.set(9, 8, 0.9);
  s.set(9, 5, -0.5);
  s.set(9, 2, 0.3);
  s.set(8, 5, 0.6);
  s.set(8, 2, -0.2);
  s.set(7, 6, 0.5);
  s.set(7, 3, 0.2);
  s.set(5, 2, 0.7);
  s.set(4, 3, -0.4);
  const std::vector<int32_t> order = elimref::identity_order(10);
  for (int32_t snode : {0, 1}) {
    const std::string what = "!SNODE " + std::to_string(snode);
    Work w(10, 2, 20000);
    w.set_order(order);
    w.assemble(s);
    w.area.pairs(1, 5 - 2) = 0;
    elimref::run_sparse(w, snode, 1);
    ASSERT_EQ(w.a.status, 0) << what;
    EXPECT_EQ(w.a.nsing, 0) << what;
    EXPECT_EQ(w.group(5), 0) << what;
    EXPECT_EQ(elimref::zero_pivots(w), std::set<int>{5}) << what;
    const elimref::Schur ref = elimref::schur(elimref::position_matrix(s, order), 2, {5});
    elimref::expect_dense_triangle(w, ref.d, 1e-12, what.c_str());
    EXPECT_NEAR(w.a.logdet, ref.logdet, 1e-12 * std::fabs(ref.logdet)) << what;
  }
}

TEST_F(SparseElim, ParallelAndSerialAgree) {
  System s = random_system(320, 2, 8.0, 3, 71);
  spread_groups(s);
  const std::vector<int32_t> order = random_order(320, 2, 72);
  for (int32_t snode : {0, 1}) {
    Outcome runs[2];
    const int32_t threads[2] = {1, 4};
    for (int i = 0; i < 2; ++i) {
      Work w(320, 2, 1200000);
      w.set_order(order);
      w.assemble(s);
      elimref::run_sparse(w, snode, threads[i]);
      ASSERT_EQ(w.a.status, 0);
      // Rows long enough for the parallel single-row update.
      int64_t longest = 0;
      for (int p = 3; p <= 320; ++p) longest = std::max(longest, w.a.rowstart(p) - w.a.rowstart(p - 1));
      EXPECT_GT(longest, 50);
      runs[i] = outcome(w);
      if (snode == 0) {
        EXPECT_GT(runs[i].nblocks, 0);
      }
    }
    expect_same(runs[1], runs[0], 1e-13, "4 threads against 1, !SNODE " + std::to_string(snode));
  }
}

// Single-row elimination (!SNODE 1) against the same arithmetic on the
// laid-out rows held as plain arrays, pivot by pivot: every element takes
// its updates in pivot order, so pivots, log|C| and the dense triangle
// agree bit for bit, for any thread count.  With random orders many rows
// are reached by pivots far above them (whose updates of the row's final
// run are held back and applied together) and later by pivots close above
// (applied at once), so the held updates must come first.
System crossed_system(int nb, int na, int k, uint64_t seed);

// The third system is crossed: once its larger term is eliminated, the rows
// of its smaller term are long and not chained, and each long pivot row
// holds back its updates of the rows just below it as well as of those far
// below.
TEST_F(SparseElim, SingleRowUpdatesGiveTheBitsOfPivotByPivotElimination) {
  for (int sys = 0; sys < 3; ++sys) {
    const System s = sys == 0   ? random_system(400, 3, 10.0, 0, 11)
                     : sys == 1 ? absfix::herd_system(1040, 420, 24, 12)
                                : crossed_system(330, 400, 60, 13);
    const int n = s.neq, nd = s.neqd;
    const uint64_t seed = uint64_t(11 + sys);
    const std::vector<int32_t> order =
        sys == 0 ? random_order(n, nd, 111) : elimref::identity_order(n);
    // The laid-out rows: pattern and values, the leading cell first.
    Work ref(n, nd, 4000000);
    ref.set_order(order);
    ref.assemble(s);
    ref.symbolic();
    ASSERT_EQ(ref.a.status, 0);
    std::vector<std::vector<int32_t>> cols(size_t(n) + 1);
    std::vector<double> b(size_t(n + 1) * (n + 1), 0.0);
    std::vector<char> has(size_t(n + 1) * (n + 1), 0);
    const auto at = [&](int p, int c) { return size_t(p) * (n + 1) + size_t(c); };
    for (int p = nd + 1; p <= n; ++p) {
      const absfix::Row r = absfix::structure_row(ref, p);
      ASSERT_EQ(r.lead_col, 1);
      cols[size_t(p)].push_back(1);
      b[at(p, 1)] = r.lead_val;
      for (size_t k = 0; k < r.cols.size(); ++k) {
        cols[size_t(p)].push_back(r.cols[k]);
        b[at(p, r.cols[k])] = r.vals[k];
      }
      for (int32_t c : cols[size_t(p)]) has[at(p, c)] = 1;
    }
    std::vector<double> t(ref.a.dense.begin(), ref.a.dense.begin() + ref.a.ldense);
    std::vector<double> inv(size_t(n) + 1, 0.0);
    double logdet = 0.0;
    for (int p = n; p > nd; --p) {
      const std::vector<int32_t>& cp = cols[size_t(p)];
      ASSERT_EQ(cp.back(), p);
      const double d = b[at(p, p)];
      logdet += std::log(std::fabs(d));
      inv[size_t(p)] = 1.0 / d;
      for (size_t j = 0; j + 1 < cp.size(); ++j) {
        const int32_t cj = cp[j];
        const double f = inv[size_t(p)] * b[at(p, cj)];
        if (std::fabs(f) < 1e-17) continue;
        for (size_t k = 0; k <= j; ++k) {
          const double x = b[at(p, cp[k])];
          if (cj <= nd) {
            t[size_t(int64_t(cj) * (cj - 1) / 2 + cp[k] - 1)] -= f * x;
          } else if (x != 0.0) {
            ASSERT_TRUE(has[at(cj, cp[k])]) << "row " << cj << " lacks " << cp[k];
            b[at(cj, cp[k])] += -f * x;
          }
        }
      }
    }
    for (int32_t threads : {1, 2, 3, 4}) {
      Work w(n, nd, 4000000);
      w.set_order(order);
      w.assemble(s);
      elimref::run_sparse(w, 1, threads);
      ASSERT_EQ(w.a.status, 0);
      ASSERT_EQ(w.a.nsing, 0);
      const std::string what = "seed " + std::to_string(seed) + ", " + std::to_string(threads) + " threads";
      for (int p = nd + 1; p <= n; ++p)
        ASSERT_EQ(w.a.pivots(p), inv[size_t(p)]) << what << ": position " << p;
      EXPECT_EQ(w.a.logdet, logdet) << what;
      for (int64_t k = 1; k <= w.a.ldense; ++k)
        ASSERT_EQ(w.a.dense(k), t[size_t(k - 1)]) << what << ": dense word " << k;
    }
  }
}

// Identity order; equation 10 couples to 9 (optionally), 5 and 3, equation
// 9 to 5 and 3: the fill (5, 3) lies in row 5.
System fill_system(bool chained) {
  System s(12, 1);
  s.m(1, 1) = 20.0;
  for (int e = 2; e <= 12; ++e) {
    s.m(e, 1) = s.m(1, e) = 0.1 * e;
    s.set(e, e, 5.0 + e);
  }
  if (chained) s.set(10, 9, 0.7);
  s.set(10, 5, 0.4);
  s.set(10, 3, 0.3);
  s.set(9, 5, 0.2);
  s.set(9, 3, -0.3);
  return s;
}

TEST_F(SparseElim, MissingFillElementIsAFault) {
  struct Case {
    const char* what;
    bool chained;
    int32_t snode;
  };
  const std::vector<Case> cases = {
      {"single-row update", false, 0},
      {"single-row update, !SNODE 1", true, 1},
      {"two-pivot step", true, 0},
  };
  for (const Case& k : cases) {
    zkverror("", 0);
    const System s = fill_system(k.chained);
    Work w(12, 1, 20000);
    w.set_order(elimref::identity_order(12));
    w.assemble(s);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0);
    // Take the fill place (5, 3) out of row 5: column 4 is not in it.
    int64_t node = 0;
    for (int64_t k5 = w.a.rowstart(4); k5 < w.a.rowstart(5); ++k5)
      if (w.a.pairs(1, k5) == 3) node = k5;
    ASSERT_NE(node, 0) << k.what;
    w.a.pairs(1, node) = 4;
    w.a.snode = k.snode;
    w.a.nthreads = 1;
    w.c.cursor = w.a.maxlx;
    w.a.logdet = 0.0;
    xxai_sparse(w.a, w.c);
    EXPECT_GT(w.a.status, 1000) << k.what;
    EXPECT_LE(w.a.status, 1002) << k.what;
    EXPECT_GE(w.c.last_pos, 9) << k.what;  // the pass ended where the fault arose
    EXPECT_EQ(zkverrlev(4), 1) << k.what;
    if (k.chained && k.snode == 0) {
      EXPECT_TRUE(kvtest::stored_containing(4, "XILA error_837")) << k.what;
    } else {
      EXPECT_TRUE(kvtest::stored_containing(4, "IL insertion error XXAO 683")) << k.what;
    }
  }
}

// A pedigree-like system: the mean dense, herds and parents sparse, then
// many animals each coupled to the mean, a herd, a sire and a dam.  In the
// identity order the animals come first and none is a column of another,
// so their single-row updates form long runs that the pass shares among
// threads by target row; the parents, filled in by their progeny, end in
// two-row steps and blocks.  Two animals have nothing beyond the
// right-hand side, one has a negligible pivot (singular).
// With `twins`, animals come in coupled pairs (each a two-pivot step among
// the animals' single pivots); in eight pairs the two rows are equal, so
// the chain test sees the second singular and the pair goes one pivot at a
// time.
System pedigree_system(int nherd, int nparent, int nanimal, uint64_t seed, bool twins = false) {
  kvref::Rng rng(seed);
  const int herd0 = 3, parent0 = herd0 + nherd, animal0 = parent0 + nparent;
  System s(animal0 + nanimal - 1, 2);
  s.m(1, 1) = 1e4;
  for (int e = 2; e <= s.neq; ++e) s.m(e, 1) = s.m(1, e) = rng.uniform(-3, 3);
  s.m(2, 2) = double(s.neq);
  // Couplings keep every row diagonally dominant.
  const auto add = [&](int e, int c, double v) {
    s.set(e, c, s.m(e, c) + v);
    s.set(e, e, s.m(e, e) + std::fabs(v));
    if (c > 2) s.set(c, c, s.m(c, c) + std::fabs(v));
  };
  for (int e = herd0; e < animal0; ++e) s.set(e, e, 1.0);
  for (int e = parent0; e < animal0; ++e) {
    add(e, herd0 + rng.below(nherd), rng.uniform(0.2, 1.0));
    if (e > parent0 + 20) add(e, parent0 + rng.below(e - parent0), -0.5);
  }
  const int empty1 = animal0 + 7, empty2 = s.neq - 11, tiny = animal0 + 100;
  for (int e = animal0; e <= s.neq; ++e) {
    if (e == empty1 || e == empty2) continue;
    if (e == tiny) {
      s.set(e, e, 1e-14);
      continue;
    }
    add(e, 2, 1.0);
    add(e, herd0 + rng.below(nherd), 1.0);
    add(e, parent0 + rng.below(nparent / 3), -0.5);
    add(e, parent0 + nparent / 3 + rng.below(nparent - nparent / 3), -0.5);
  }
  if (twins) {
    for (int e = animal0 + 1; e <= s.neq; e += 2) {
      if (e == empty1 || e - 1 == empty1 || e == empty2 || e - 1 == empty2 || e == tiny ||
          e - 1 == tiny)
        continue;
      add(e, e - 1, 0.7);
    }
    for (int q = animal0 + 301; q < animal0 + 1100; q += 100) {
      for (int c = 2; c < q - 1; ++c)
        if (s.present(q, c) || s.present(q - 1, c)) s.set(q - 1, c, s.m(q, c));
      s.m(q - 1, 1) = s.m(1, q - 1) = s.m(q, 1);
      s.set(q - 1, q - 1, s.m(q, q));
      s.set(q, q - 1, s.m(q, q));
    }
  }
  for (int e = 2; e <= s.neq; ++e) s.group[size_t(e)] = 1 + e % 3;
  return s;
}

struct Snapshot {
  std::vector<double> values, dense, pivots, yssqu;
  std::vector<int32_t> cols, noeff;
  std::vector<int64_t> factrow;
  double logdet = 0.0;
  int32_t nsing = 0, status = 0, last_pos = 0;
  int64_t cursor = 0, nblocks = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Work& w) {
  Snapshot o;
  for (int64_t k = w.c.cursor + 1; k <= w.a.maxlx; ++k) {
    o.values.push_back(w.a.values(k));
    o.cols.push_back(w.a.pairs(1, k));
  }
  for (int64_t k = 1; k <= w.a.rowstart(w.neq); ++k) o.values.push_back(w.a.values(k));
  for (int64_t k = 1; k <= w.a.ldense; ++k) o.dense.push_back(w.a.dense(k));
  for (int p = 1; p <= w.neq; ++p) o.pivots.push_back(w.a.pivots(p));
  o.yssqu = w.yssqu;
  o.noeff = w.noeff;
  o.factrow = w.factrow;
  o.logdet = w.a.logdet;
  o.nsing = w.a.nsing;
  o.status = w.a.status;
  o.last_pos = w.c.last_pos;
  o.cursor = w.c.cursor;
  o.nblocks = w.c.nblocks;
  return o;
}

TEST_F(SparseElim, RunsOfIndependentPivotsGiveTheSameFactorForAnyThreadCount) {
  // With twins, two-pivot steps lie inside the runs (!SNODE 0).  By count:
  // the runs go to threads for their number of pivots alone, the long
  // pivot rows one at a time with their updates held, as in a large pass.
  for (const bool by_count : {false, true}) {
  least_threaded_run_work = by_count ? saved_run_ : 0.0;
  least_threaded_run_pivots = by_count ? 64 : saved_pivots_;
  for (const bool twins : {false, true}) {
  const System s = pedigree_system(40, 240, 2600, 91, twins);
  const std::vector<int32_t> order = elimref::identity_order(s.neq);
  for (int32_t snode : {0, 1}) {
    Snapshot first;
    for (int32_t threads : {1, 2, 3, 4}) {
      const std::string what = "!SNODE " + std::to_string(snode) + ", " + std::to_string(threads) +
                               " threads" + (twins ? ", twins" : "") + (by_count ? ", by count" : "");
      Work w(s.neq, 2, 2000000);
      w.set_order(order);
      w.assemble(s);
      elimref::run_sparse(w, snode, threads);
      ASSERT_EQ(w.a.status, 0) << what;
      // The two animals without couplings and the negligible one (and the
      // eight twins equal to their pairs).
      EXPECT_EQ(w.a.nsing, twins ? 11 : 3) << what;
      EXPECT_EQ(w.c.nblocks > 0, snode == 0) << what;
      const Snapshot now = snapshot(w);
      if (threads == 1) {
        first = now;
        continue;
      }
      EXPECT_TRUE(now == first) << what << ": differs from one thread";
      EXPECT_EQ(now.logdet, first.logdet) << what;
      EXPECT_EQ(now.yssqu, first.yssqu) << what;
    }
  }
  }
  }
}

// A crossed system: the mean dense, nb levels of a smaller term, then na
// levels of a larger one, each coupled to the mean and to k levels of the
// smaller term (whose rows the fill makes dense).  The last level is also
// coupled to the one before it.  In the identity order with single-row
// pivots, that last level goes alone, one pivot at a time (the level
// before it waits for its update): its updates of the smaller term's rows,
// long and far below, are held back.  The other levels form one run that
// goes to threads, each sharing those rows: the held updates must reach
// every row before the run's.
System crossed_system(int nb, int na, int k, uint64_t seed) {
  kvref::Rng rng(seed);
  const int b0 = 3, a0 = b0 + nb;
  System s(a0 + na - 1, 2);
  s.m(1, 1) = 1e4;
  for (int e = 2; e <= s.neq; ++e) s.m(e, 1) = s.m(1, e) = rng.uniform(-3, 3);
  for (int e = a0; e <= s.neq; ++e) {
    s.set(e, 2, rng.uniform(0.5, 1.0));
    std::vector<int> levels(static_cast<size_t>(nb), 0);
    for (int j = 0; j < nb; ++j) levels[size_t(j)] = b0 + j;
    for (int j = 0; j < k; ++j) {  // k distinct levels, drawn without repeats
      const int pick = j + rng.below(nb - j);
      std::swap(levels[size_t(j)], levels[size_t(pick)]);
      s.set(e, levels[size_t(j)], rng.uniform(-1.0, 1.0));
    }
  }
  s.set(s.neq, s.neq - 1, 0.3);
  for (int e = 3; e <= s.neq; ++e) s.dominant_diagonal(e, rng);
  double off = 0.0;
  for (int c = 3; c <= s.neq; ++c) off += std::fabs(s.m(2, c));
  s.set(2, 2, off + 1.0);
  spread_groups(s);
  return s;
}

TEST_F(SparseElim, UpdatesHeldBeforeAThreadedRunReachItsRowsFirst) {
  const System s = crossed_system(200, 320, 150, 95);
  const std::vector<int32_t> order = elimref::identity_order(s.neq);
  for (int32_t snode : {1, 0}) {
    Snapshot first;
    for (int32_t threads : {1, 2, 3, 4}) {
      const std::string what = "!SNODE " + std::to_string(snode) + ", " + std::to_string(threads) + " threads";
      Work w(s.neq, 2, 600000);
      w.set_order(order);
      w.assemble(s);
      elimref::run_sparse(w, snode, threads);
      ASSERT_EQ(w.a.status, 0) << what;
      EXPECT_EQ(w.a.nsing, 0) << what;
      const Snapshot now = snapshot(w);
      if (threads == 1) {
        first = now;
        // The sparse part against its dense Schur complement.
        const Mat b = elimref::position_matrix(s, order);
        const elimref::Schur ref = elimref::schur(b, s.neqd, {});
        elimref::expect_dense_triangle(w, ref.d, 1e-11, what.c_str());
        EXPECT_NEAR(w.a.logdet, ref.logdet, 1e-11 * std::fabs(ref.logdet)) << what;
        continue;
      }
      EXPECT_TRUE(now == first) << what << ": differs from one thread";
    }
  }
}

// Long pivot rows of a crossed system (the smaller term's, over 256 values
// once the larger term is eliminated) hold back their updates of the rows
// just below them, which are then copied as pivots, tested for chains and
// eliminated singly, two at a time or in blocks: the held updates must
// reach each row first.  Against the dense Schur complement and plain
// elimination, and the same bits for any thread count.
TEST_F(SparseElim, LongPivotRowsHoldTheirUpdatesOfTheRowsJustBelow) {
  const System s = crossed_system(330, 400, 60, 97);
  const std::vector<int32_t> order = elimref::identity_order(s.neq);
  for (int32_t snode : {1, 0}) {
    Outcome first;
    for (int32_t threads : {1, 2, 3, 4}) {
      const std::string what = "!SNODE " + std::to_string(snode) + ", " + std::to_string(threads) + " threads";
      const Outcome now = check_against_reference(s, order, {}, snode, threads, what);
      if (threads == 1) {
        first = now;
        EXPECT_EQ(now.nblocks > 0, snode == 0) << what;
        continue;
      }
      expect_same(now, first, 0.0, what + " against 1 thread");
    }
  }
}

// The solve after the elimination shares out the stretches of sparse rows
// that read none of one another's solutions (the larger term of a crossed
// system, each of its rows reading only levels of the smaller one): the
// solutions are the same bits for any thread count, and they solve the
// equations.
TEST_F(SparseElim, RowsReadingNoneOfOneAnotherAreSolvedOnThreads) {
  const System s = crossed_system(120, 1800, 40, 71);
  std::vector<double> first;
  for (int32_t threads : {1, 2, 3, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Work w(s.neq, s.neqd, 4000000);
    w.set_order(elimref::identity_order(s.neq));
    w.assemble(s);
    elimref::run_sparse(w, 0, threads);
    ASSERT_EQ(w.a.status, 0);
    xxai_dense(w.a, w.c);
    ASSERT_EQ(w.a.status, 0);
    w.a.factrow(w.a.neqd) = w.c.cursor;
    xxai_solve(w.a, w.c);
    const std::vector<double> sol(w.sol.begin(), w.sol.begin() + s.neq);
    if (threads > 1) {
      EXPECT_TRUE(sol == first);
      continue;
    }
    first = sol;
    // Equation e: the sum over j of m(e, j) x(j) is m(e, 1).
    for (int e = 2; e <= s.neq; ++e) {
      double lhs = 0.0, scale = 0.0;
      for (int j = 2; j <= s.neq; ++j) {
        lhs += s.m(e, j) * sol[size_t(j - 1)];
        scale += std::fabs(s.m(e, j) * sol[size_t(j - 1)]);
      }
      ASSERT_NEAR(lhs, s.m(e, 1), 1e-10 * (scale + std::fabs(s.m(e, 1)))) << "equation " << e;
    }
  }
}

// A target row of the runs lacks a column: the pass ends at the same pivot
// with the same status and lines for any thread count.
// The sparse pass of pedigree system s (pedigree_system(40, 240, 2600, 93))
// on threads, after the layout lost a column: in the first dam's row with
// room for it, the mean's column (filled in by the dam's progeny) moved up
// by one, so that the progeny's updates of that place miss, in the first
// run of animals.
void pass_missing_a_column(Work& w, const System& s, int32_t threads) {
  w.set_order(elimref::identity_order(s.neq));
  w.assemble(s);
  w.symbolic();
  ASSERT_EQ(w.a.status, 0);
  int64_t node = 0;
  for (int dam = 123; dam < 283 && node == 0; ++dam)
    for (int64_t k = w.a.rowstart(dam - 1) + 1; k < w.a.rowstart(dam) - 1; ++k)
      if (w.a.pairs(1, k) == 2 && w.a.pairs(1, k + 1) > 3) node = k;
  ASSERT_NE(node, 0);
  ++w.a.pairs(1, node);
  w.a.snode = 0;
  w.a.nthreads = threads;
  w.c.cursor = w.a.maxlx;
  w.a.logdet = 0.0;
  xxai_sparse(w.a, w.c);
}

TEST_F(SparseElim, MissingColumnInARunIsReportedAtTheSamePivot) {
  const System s = pedigree_system(40, 240, 2600, 93);
  std::string lines[2];
  int32_t status[2] = {0, 0}, last[2] = {0, 0};
  for (int run = 0; run < 2; ++run) {
    zkverror("", 0);
    capture_.take(units::kLog);
    Work w(s.neq, 2, 2000000);
    pass_missing_a_column(w, s, run == 0 ? 1 : 4);
    status[run] = w.a.status;
    last[run] = w.c.last_pos;
    lines[run] = capture_.take(units::kLog);
    EXPECT_TRUE(kvtest::stored_containing(4, "IL insertion error XXAO 683"));
  }
  EXPECT_GT(status[0], 1000);
  EXPECT_GT(last[0], 283);  // an animal
  EXPECT_EQ(status[1], status[0]);
  EXPECT_EQ(last[1], last[0]);
  EXPECT_NE(lines[0].find("RSSLL"), std::string::npos);
  EXPECT_EQ(lines[1], lines[0]);
}

// The row directory is kept from one pass to the next: a pass that ends at
// a fault with updates held, and a pass of another system, leave nothing
// that changes the next pass's factor.
TEST_F(SparseElim, TheDirectoryKeptBetweenPassesCarriesNothingOver) {
  const System crossed = crossed_system(200, 320, 150, 95);
  const System pedigree = pedigree_system(40, 240, 2600, 93);
  const auto crossed_pass = [&](int32_t threads) {
    Work w(crossed.neq, 2, 600000);
    w.set_order(elimref::identity_order(crossed.neq));
    w.assemble(crossed);
    elimref::run_sparse(w, 0, threads);
    EXPECT_EQ(w.a.status, 0);
    return snapshot(w);
  };
  for (int32_t threads : {1, 4}) {
    const Snapshot first = crossed_pass(threads);
    {
      // A dam's row lacks a column the animals' updates reach: the pass
      // ends at a fault.
      zkverror("", 0);
      Work w(pedigree.neq, 2, 2000000);
      pass_missing_a_column(w, pedigree, threads);
      EXPECT_GT(w.a.status, 1000);
      zkverror("", 0);
    }
    EXPECT_TRUE(crossed_pass(threads) == first) << threads << " threads";
  }
}

TEST_F(SparseElim, BlockScratchThatDoesNotFitIsReported) {
  const System s = elimref::chain_system(130, 5, 10, 0, 81);
  Work w(130, 1, 32000);
  w.set_order(elimref::identity_order(130));
  w.assemble(s);
  elimref::run_sparse(w, 0, 1);
  EXPECT_EQ(w.a.status, fault::kXxaiBlockScratch);
  EXPECT_TRUE(kvtest::stored_containing(4, "Need to increase workspace"));
  EXPECT_TRUE(kvtest::stored_containing(4, "% or use !SNODE to proceed"));
  // Without blocks the same workspace is enough.
  zkverror("", 0);
  Work w1(130, 1, 32000);
  w1.set_order(elimref::identity_order(130));
  w1.assemble(s);
  elimref::run_sparse(w1, 1, 1);
  EXPECT_EQ(w1.a.status, 0);
}

}  // namespace
