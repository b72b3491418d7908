// The block kernel on chains of rows against successive rank-1 eliminations
// of the structure's own matrix, computed here densely.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "absorb_fixture.h"
#include "elim_reference.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "sparse/blockabs.h"

namespace {

using absfix::System;
using absfix::Work;
using kvref::Mat;

TEST(BlockAbs, ChainIsEliminatedAsSuccessiveRankOneUpdates) {
  struct Case {
    const char* what;
    int neq, nb, nt, dup;
    int32_t low;  // r_low returned
  };
  const std::vector<Case> cases = {
      {"3 rows, 35 targets: matrix-vector products only", 130, 3, 35, 0, 128},
      {"5 rows, 41 targets: one product, two panels", 130, 5, 41, 0, 126},
      {"8 rows, 60 targets: three panels", 140, 8, 60, 0, 133},
      {"a chain of 100 rows gives a block of 96", 230, 100, 20, 0, 135},
      {"a failing pivot ends the block above it", 130, 9, 12, 124, 125},
  };
  for (const Case& k : cases) {
    const System sys = elimref::chain_system(k.neq, k.nb, k.nt, k.dup, 90 + uint64_t(k.nb));
    Work w(k.neq, 1, 400000);
    w.set_order(elimref::identity_order(k.neq));
    w.assemble(sys);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0) << k.what;
    const Mat b0 = elimref::structure_matrix(w);
    const SparseRows s = w.rows();
    const int32_t u = k.neq;
    // The driver's part: u transferred and accepted.
    int64_t t = w.a.maxlx;
    int32_t status = 0;
    const double du = zkvxilbll(s, t, u, false, status, 6);
    w.a.pivots(u) = 1.0 / du;
    double logdet = std::log(std::fabs(du));
    const std::vector<double> thresholds(w.pivots.begin(), w.pivots.end());

    std::vector<double> scratch(size_t(block_scratch_need(u)), -9.0);
    std::vector<int32_t> pattern(size_t(u), 0);
    int32_t e = u - 1;
    const int64_t misses = zkvxilaaall2(
        s, block_scratch(kv::RealView(scratch.data(), int64_t(scratch.size()), "scratch"), u),
        kv::IntView(pattern.data(), u, "pattern"), t, e, u, w.a.pivots, logdet, false, 6);
    EXPECT_EQ(misses, 0) << k.what;
    ASSERT_EQ(e, k.low) << k.what;

    // Pivots, log-determinant and factor rows of u .. r_low, one rank-1
    // elimination at a time.
    Mat b = b0;
    double want_logdet = 0.0;
    for (int r = u; r >= e; --r) {
      want_logdet += std::log(std::fabs(b(r, r)));
      EXPECT_NEAR(w.a.pivots(r), 1.0 / b(r, r), 1e-12 / std::fabs(b(r, r))) << k.what << " row " << r;
      if (r < u) {
        const int64_t f = w.a.factrow(r);
        const int64_t end = r > e ? w.a.factrow(r - 1) : t;
        EXPECT_EQ(f - end, w.a.rowstart(r) - w.a.rowstart(r - 1)) << k.what << " row " << r;
        for (int64_t n = f; n > end; --n)
          ASSERT_NEAR(w.a.values(n), b(r, w.a.pairs(1, n)), 1e-12 * std::max(1.0, std::fabs(b(r, r))))
              << k.what << " factor row " << r << " column " << w.a.pairs(1, n);
      }
      b = elimref::eliminate(b, {r});
    }
    EXPECT_NEAR(logdet, want_logdet, 1e-12 * std::fabs(want_logdet)) << k.what;
    // The rows left, a failing one included, carry the update of the block.
    elimref::expect_rows_below(w, b, e, 1e-12, k.what);
    // Rows below the block keep their thresholds.
    for (int r = w.a.neqd + 1; r < e; ++r) EXPECT_EQ(w.a.pivots(r), thresholds[size_t(r - 1)]);
  }
}

// Many targets: the panel products cover them in panels of several widths
// (the last narrower); some target rows hold columns of their own besides
// the block's, so they are updated by matching columns; a failing pivot
// ends one block early, its rows' target columns formed after the pivots
// all the same.  The result does not depend on the thread count, bit for
// bit, nor on whether the rows' directory is there (with it, a row with
// columns of its own takes the part in its final run directly).
TEST(BlockAbs, ManyTargetsInWidePanelsAnyThreadCount) {
  struct Case {
    const char* what;
    int neq, nb, nt;
    bool extra;  // even target rows couple to the odd column below them
    int dup;     // a chain row that repeats the next: the block ends above it
  };
  const std::vector<Case> cases = {
      {"530 targets: 10 one at a time, five panels, the last narrower", 1072, 12, 530, false, 0},
      {"171 targets, rows with columns of their own", 380, 30, 171, true, 0},
      {"a failing pivot ends a block of 300 targets", 700, 40, 300, false, 680},
  };
  for (const Case& k : cases) {
    System sys = elimref::chain_system(k.neq, k.nb, k.nt, k.dup, 300 + uint64_t(k.nt));
    if (k.extra)
      for (int c = 4; c < 2 * k.nt; c += 6) {
        sys.set(c, c - 1, 0.25);
        sys.set(c, c, sys.m(c, c) + 0.25);
        sys.set(c - 1, c - 1, sys.m(c - 1, c - 1) + 0.25);
      }
    std::vector<double> result[4];
    for (int run = 0; run < 4; ++run) {
      const int32_t threads = run % 2 == 0 ? 1 : 4;
      const bool with_dir = run >= 2;
      Work w(k.neq, 1, 1500000);
      w.set_order(elimref::identity_order(k.neq));
      w.assemble(sys);
      w.symbolic();
      ASSERT_EQ(w.a.status, 0) << k.what;
      const Mat b0 = elimref::structure_matrix(w);
      RowDirectory dir(k.neq, threads);
      const SparseRows s = w.rows(with_dir ? &dir : nullptr);
      const int32_t u = k.neq;
      int64_t t = w.a.maxlx;
      int32_t status = 0;
      const double du = zkvxilbll(s, t, u, false, status, 6);
      w.a.pivots(u) = 1.0 / du;
      double logdet = std::log(std::fabs(du));
      std::vector<double> scratch(size_t(block_scratch_need(u)), -9.0);
      std::vector<int32_t> pattern(size_t(u), 0);
      int32_t e = u - 1;
      const int64_t misses = zkvxilaaall2(
          s, block_scratch(kv::RealView(scratch.data(), int64_t(scratch.size()), "scratch"), u),
          kv::IntView(pattern.data(), u, "pattern"), t, e, u, w.a.pivots, logdet, false, 6,
          threads);
      EXPECT_EQ(misses, 0) << k.what;
      ASSERT_EQ(e, k.dup > 0 ? k.dup + 1 : u - k.nb + 1) << k.what;
      Mat b = b0;
      double want_logdet = 0.0;
      for (int r = u; r >= e; --r) {
        want_logdet += std::log(std::fabs(b(r, r)));
        EXPECT_NEAR(w.a.pivots(r), 1.0 / b(r, r), 1e-12 / std::fabs(b(r, r))) << k.what;
        b = elimref::eliminate(b, {r});
      }
      EXPECT_NEAR(logdet, want_logdet, 1e-12 * std::fabs(want_logdet)) << k.what;
      elimref::expect_rows_below(w, b, e, 1e-12, k.what);
      result[run].assign(w.a.values.data() + 1, w.a.values.data() + w.a.maxlx);
      result[run].push_back(logdet);
    }
    EXPECT_TRUE(result[0] == result[1]) << k.what << ": 4 threads differ from 1";
    EXPECT_TRUE(result[0] == result[2]) << k.what << ": the directory changes the factor";
    EXPECT_TRUE(result[0] == result[3]) << k.what << ": the directory and 4 threads";
  }
}

}  // namespace
