// The symbolic set-up of the absorption against structures computed here by
// dense boolean elimination of the permuted matrix, and against a fresh
// rebuild for the reuse path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absorb_fixture.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "sparse/absorb_phases.h"
#include "sparse/symbolic.h"
#include "sparse/zkvxxail.h"
#include "support/capture.h"

namespace {

using absfix::expected_rows;
using absfix::random_order;
using absfix::random_system;
using absfix::Row;
using absfix::structure_row;
using absfix::System;
using absfix::Work;
namespace units = kv::units;

// A pair of equations (a, b) that the structure of `rows` keeps apart:
// the first position p (from 3 up) with an earlier position q >= 3 missing
// from its row; (0, 0) when there is none.
std::pair<int, int> kept_apart(const std::vector<Row>& rows, const std::vector<int32_t>& order, int neq) {
  for (int p = 3; p <= neq; ++p)
    for (int q = 3; q < p; ++q) {
      const Row& r = rows[size_t(p)];
      if (std::find(r.cols.begin(), r.cols.end(), q) == r.cols.end()) return {order[size_t(p)], order[size_t(q)]};
    }
  return {0, 0};
}

class Symbolic : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kLog};
};

// Every sparse row of w equals the expected structure of its order, with
// thresholds from the diagonals.
void expect_structure(const Work& w, const System& s, const std::string& what) {
  const std::vector<Row> want = expected_rows(s, w.order());
  for (int p = w.a.neqd + 1; p <= w.neq; ++p) {
    const Row got = structure_row(w, p);
    ASSERT_EQ(got, want[size_t(p)]) << what << ": row of position " << p;
    if (!got.cols.empty()) {
      const int e = w.order()[size_t(p)];
      EXPECT_EQ(w.a.pivots(p), std::max(w.c.tol, w.c.tol * std::fabs(s.m(e, e)))) << what;
    }
  }
}

TEST_F(Symbolic, RebuildLaysOutTheEliminationFillOfThePermutedMatrix) {
  struct Case {
    const char* what;
    int neq, neqd;
    double per_row;
    int empty;
    uint64_t seed;
  };
  const std::vector<Case> cases = {
      {"one dense equation, sparse couplings", 60, 1, 3.0, 0, 11},
      {"four dense equations, denser rows", 80, 4, 6.0, 3, 12},
      {"rows that hold only a right-hand side", 40, 2, 2.0, 8, 13},
      {"chain-like fill across many rows", 150, 3, 2.5, 5, 14},
      {"three equations", 3, 1, 2.0, 0, 15},
  };
  for (const Case& k : cases) {
    const System s = random_system(k.neq, k.neqd, k.per_row, k.empty, k.seed);
    Work w(k.neq, k.neqd, 40000);
    w.set_order(random_order(k.neq, k.neqd, k.seed + 100));
    w.assemble(s, k.seed + 200);
    const int64_t lx_assembled = w.a.lx;
    w.symbolic();
    ASSERT_EQ(w.a.status, 0) << k.what;
    EXPECT_EQ(w.a.rowstart(0), 0) << k.what;
    EXPECT_GE(w.a.lx, lx_assembled) << k.what;  // fill nodes taken above the rows
    // The structure lies below the 2 NEQ nodes kept free at the top.
    EXPECT_EQ(w.a.rowstart(k.neq), w.a.maxlx - 2 * k.neq + 1) << k.what;
    expect_structure(w, s, k.what);
  }
}

TEST_F(Symbolic, RebuildTakesOneNodeForEveryFillElement) {
  // The fill waits in lists until its row is laid out; LX must still count
  // one node per element that elimination creates, no more.
  struct Case {
    int neq, neqd;
    double per_row;
    uint64_t seed;
  };
  for (const Case& k : {Case{120, 2, 3.0, 51}, Case{400, 3, 2.2, 52}, Case{250, 1, 6.0, 53}}) {
    const System s = random_system(k.neq, k.neqd, k.per_row, 2, k.seed);
    Work w(k.neq, k.neqd, 600000);
    w.set_order(random_order(k.neq, k.neqd, k.seed + 1));
    w.assemble(s);
    const int64_t lx_assembled = w.a.lx;
    w.symbolic();
    ASSERT_EQ(w.a.status, 0) << k.seed;
    int64_t nodes = 0, stored = 0;
    const std::vector<Row> want = expected_rows(s, w.order());
    for (int p = k.neqd + 1; p <= k.neq; ++p) nodes += int64_t(want[size_t(p)].cols.size());
    for (int e = k.neqd + 1; e <= k.neq; ++e)
      for (int c = 2; c <= e; ++c) stored += s.present(e, c) ? 1 : 0;
    ASSERT_GT(nodes, stored) << k.seed;  // the case has fill
    EXPECT_EQ(w.a.lx - lx_assembled, nodes - stored) << k.seed;
    expect_structure(w, s, "fill count case");
  }
}

TEST_F(Symbolic, ReuseScattersNewCoefficientsLikeARebuild) {
  // First iteration with one set of coefficients, second with another of
  // the same pattern (some of them now exactly 0, the right-hand sides
  // changed too).
  const System first = random_system(90, 3, 4.0, 4, 21);
  System second = first;
  kvref::Rng rng(22);
  for (int e = 2; e <= second.neq; ++e) {
    second.m(e, 1) = second.m(1, e) = rng.uniform(-3, 3);
    for (int c = 2; c <= e; ++c)
      if (second.present(e, c)) second.m(e, c) = second.m(c, e) = c == e ? 20.0 + e : rng.uniform(-1, 1);
  }
  for (int e = 10, done = 0; e <= second.neq && !done; ++e)
    for (int c = 4; c < e && !done; ++c)
      if (second.present(e, c)) {
        second.m(e, c) = second.m(c, e) = 0.0;  // stored, with value 0
        done = 1;
      }
  const std::vector<int32_t> order = random_order(90, 3, 23);

  Work reused(90, 3, 30000);
  reused.set_order(order);
  reused.assemble(first);
  reused.symbolic();
  ASSERT_EQ(reused.a.status, 0);
  reused.assemble(second, 99);  // the next iteration assembles afresh
  reused.symbolic();
  ASSERT_EQ(reused.a.status, 0);
  EXPECT_FALSE(reused.c.remapped);

  Work rebuilt(90, 3, 30000);
  rebuilt.set_order(order);
  rebuilt.assemble(second);
  rebuilt.symbolic();
  ASSERT_EQ(rebuilt.a.status, 0);

  for (int p = 4; p <= 90; ++p) {
    const Row r = structure_row(reused, p), b = structure_row(rebuilt, p);
    EXPECT_EQ(reused.a.rowstart(p), rebuilt.a.rowstart(p));
    EXPECT_EQ(reused.a.factrow(p), reused.a.rowstart(p));
    if (b.cols.empty()) {
      // A row that holds only its right-hand side: column p, value 0, no
      // threshold.
      EXPECT_EQ(r.lead_col, p);
      EXPECT_EQ(r.lead_val, 0.0);
      EXPECT_EQ(reused.a.pivots(p), 0.0);
      continue;
    }
    ASSERT_EQ(r, b) << "position " << p;
    EXPECT_EQ(reused.a.pivots(p), rebuilt.a.pivots(p)) << "position " << p;
  }
  EXPECT_TRUE(kvtest::stored_messages().empty());
}

// The reuse scatter shared among threads: rows taken in any order, rows
// without coefficients written after the others.  Every structure row, its
// leading cell and every threshold equal one thread's, bit for bit.
TEST_F(Symbolic, ReuseByThreadsScattersAsOneThread) {
  const System first = random_system(400, 3, 5.0, 30, 31);
  System second = first;
  kvref::Rng rng(32);
  for (int e = 2; e <= second.neq; ++e)
    for (int c = 1; c <= e; ++c)
      if (c == 1 || second.present(e, c))
        second.m(e, c) = second.m(c, e) = c == e ? 30.0 + e : rng.uniform(-1, 1);
  const std::vector<int32_t> order = random_order(400, 3, 33);
  const int32_t saved = reuse_rows_per_thread;
  std::vector<Row> rows[2];
  std::vector<double> thresholds[2];
  for (int k = 0; k < 2; ++k) {
    Work w(400, 3, 200000);
    w.a.nthreads = k == 0 ? 1 : 4;
    reuse_rows_per_thread = k == 0 ? saved : 16;
    w.set_order(order);
    w.assemble(first);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0);
    w.assemble(second, 99);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0);
    for (int p = 4; p <= 400; ++p) {
      rows[k].push_back(structure_row(w, p));
      thresholds[k].push_back(w.a.pivots(p));
    }
  }
  reuse_rows_per_thread = saved;
  int blank = 0;
  for (size_t i = 0; i < rows[0].size(); ++i) {
    ASSERT_EQ(rows[1][i], rows[0][i]) << "position " << i + 4;
    EXPECT_EQ(thresholds[1][i], thresholds[0][i]) << "position " << i + 4;
    blank += rows[0][i].cols.empty() ? 1 : 0;
  }
  EXPECT_GT(blank, 0);  // the case has rows without coefficients
}

// From the third iteration on, a reuse whose assembled nodes, order and
// structure are those of the pass before moves the values to the places
// that pass found; a different layout of the assembled nodes goes the long
// way.  Either way every row, leading cell and threshold equals a fresh
// layout's.
TEST_F(Symbolic, KeptPlacesRefillLikeAFreshLayout) {
  struct Case {
    const char* what;
    int threads;
    uint64_t third_seed;  // the third assembly's node order
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same assembled layout, one thread", 1, 99, true},
      {"same assembled layout, threads", 4, 99, true},
      {"the nodes assembled in another order", 1, 98, false},
      {"another order, threads", 4, 98, false},
  };
  const System first = random_system(400, 3, 5.0, 30, 41);
  const auto revalued = [&](uint64_t seed) {
    System s = first;
    kvref::Rng rng(seed);
    for (int e = 2; e <= s.neq; ++e)
      for (int c = 1; c <= e; ++c)
        if (c == 1 || s.present(e, c))
          s.m(e, c) = s.m(c, e) = c == e ? 30.0 + e + rng.uniform(0, 1) : rng.uniform(-1, 1);
    return s;
  };
  const System second = revalued(42), third = revalued(43);
  const std::vector<int32_t> order = random_order(400, 3, 44);
  const int32_t saved = reuse_rows_per_thread;
  for (const Case& k : cases) {
    Work w(400, 3, 200000);
    w.a.nthreads = k.threads;
    reuse_rows_per_thread = k.threads > 1 ? 16 : saved;
    w.set_order(order);
    w.assemble(first);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0) << k.what;
    w.assemble(second, 99);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0) << k.what;
    EXPECT_FALSE(w.c.kept_places) << k.what;  // nothing kept yet
    w.assemble(third, k.third_seed);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0) << k.what;
    EXPECT_EQ(w.c.kept_places, k.kept) << k.what;
    EXPECT_FALSE(w.c.remapped) << k.what;
    reuse_rows_per_thread = saved;

    Work fresh(400, 3, 200000);
    fresh.set_order(order);
    fresh.assemble(third);
    fresh.symbolic();
    ASSERT_EQ(fresh.a.status, 0);
    int blank = 0;
    for (int p = 4; p <= 400; ++p) {
      const Row r = structure_row(w, p), b = structure_row(fresh, p);
      EXPECT_EQ(w.a.factrow(p), w.a.rowstart(p)) << k.what;
      if (b.cols.empty()) {
        ++blank;
        EXPECT_EQ(r.lead_col, p) << k.what;
        EXPECT_EQ(r.lead_val, 0.0) << k.what;
        EXPECT_EQ(w.a.pivots(p), 0.0) << k.what;
        continue;
      }
      ASSERT_EQ(r, b) << k.what << ": position " << p;
      EXPECT_EQ(w.a.pivots(p), fresh.a.pivots(p)) << k.what << ": position " << p;
    }
    EXPECT_GT(blank, 0) << k.what;  // the case has rows without coefficients
  }
  EXPECT_TRUE(kvtest::stored_messages().empty());
}

// The layout notes where each assembled coefficient went, so the call after
// it refills the structure at once; that refill must equal the pass that
// searches the rows (the places forgotten before the second call), bit for
// bit, and a layout that cannot vouch for its places (a row without
// coefficients, which the pass lays out otherwise) notes none.
TEST_F(Symbolic, PlacesNotedByTheLayoutRefillAsThePassWould) {
  struct Case {
    const char* what;
    int threads;
    int blank;               // equations without coefficients
    uint64_t second_seed;    // the second assembly's node order
    bool kept;
  };
  const std::vector<Case> cases = {
      {"one thread", 1, 0, 99, true},
      {"threads", 4, 0, 99, true},
      {"the nodes assembled in another order", 1, 0, 98, false},
      {"a row without coefficients", 1, 2, 99, false},
  };
  const int32_t saved = reuse_rows_per_thread;
  for (const Case& k : cases) {
    const System first = random_system(600, 4, 5.0, k.blank, 51);
    System second = first;
    kvref::Rng rng(52);
    for (int e = 2; e <= second.neq; ++e)
      for (int c = 1; c <= e; ++c)
        if (c == 1 || second.present(e, c))
          second.m(e, c) = second.m(c, e) = c == e ? 40.0 + e + rng.uniform(0, 1) : rng.uniform(-1, 1);
    const std::vector<int32_t> order = random_order(600, 4, 53);
    std::vector<Row> rows[2];
    std::vector<double> thresholds[2];
    for (int forget = 0; forget < 2; ++forget) {
      Work w(600, 4, 300000);
      w.a.nthreads = k.threads;
      reuse_rows_per_thread = k.threads > 1 ? 16 : saved;
      w.set_order(order);
      w.assemble(first, 99);
      w.symbolic();
      ASSERT_EQ(w.a.status, 0) << k.what;
      w.assemble(second, k.second_seed);
      if (forget == 1) xxai_forget_refill();
      w.symbolic();
      ASSERT_EQ(w.a.status, 0) << k.what;
      EXPECT_FALSE(w.c.remapped) << k.what;
      EXPECT_EQ(w.c.kept_places, forget == 0 && k.kept) << k.what;
      for (int p = 5; p <= 600; ++p) {
        EXPECT_EQ(w.a.factrow(p), w.a.rowstart(p)) << k.what;
        rows[forget].push_back(structure_row(w, p));
        thresholds[forget].push_back(w.a.pivots(p));
      }
    }
    reuse_rows_per_thread = saved;
    for (size_t i = 0; i < rows[0].size(); ++i) {
      ASSERT_EQ(rows[0][i], rows[1][i]) << k.what << ": position " << i + 5;
      EXPECT_EQ(thresholds[0][i], thresholds[1][i]) << k.what << ": position " << i + 5;
    }
  }
  EXPECT_TRUE(kvtest::stored_messages().empty());
}

// A coefficient left out as negligible by the pass whose places are kept:
// while it stays negligible the places serve; once it is not, it is
// reported and the structure laid out anew, as without kept places.
TEST_F(Symbolic, NegligibleCoefficientOutsideTheKeptPlaces) {
  struct Case {
    const char* what;
    double third;  // its value in the third iteration
    bool rebuilt;
  };
  const std::vector<Case> cases = {
      {"stays negligible", -3e-11, false},
      {"grows", 0.25, true},
  };
  const System first = random_system(50, 2, 2.0, 0, 31);
  const std::vector<int32_t> order = random_order(50, 2, 32);
  const std::vector<Row> old_rows = expected_rows(first, order);
  const auto [a, b] = kept_apart(old_rows, order, 50);
  ASSERT_NE(a, 0);
  for (const Case& k : cases) {
    zkverror("", 0);
    System second = first, third = first;
    second.set(std::max(a, b), std::min(a, b), 1e-12);
    third.set(std::max(a, b), std::min(a, b), k.third);
    for (int e = 3; e <= 50; ++e) third.m(e, e) = second.m(e, e) + 0.5 * e;
    Work w(50, 2, 20000);
    w.set_order(order);
    w.assemble(first);
    w.symbolic();
    w.assemble(second, 5);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0) << k.what;
    ASSERT_FALSE(w.c.remapped) << k.what;
    w.assemble(third, 5);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0) << k.what;
    EXPECT_EQ(w.c.remapped, k.rebuilt) << k.what;
    EXPECT_EQ(w.c.kept_places, !k.rebuilt) << k.what;
    EXPECT_EQ(kvtest::stored_containing(0, "XXAI PutXij remap error"), k.rebuilt) << k.what;
    if (k.rebuilt) {
      expect_structure(w, third, k.what);
      continue;
    }
    // The old structure with the third iteration's values, the negligible
    // one left out.
    for (int p = 3; p <= 50; ++p) {
      const Row& want = old_rows[size_t(p)];
      const Row got = structure_row(w, p);
      ASSERT_EQ(got.cols, want.cols) << k.what;
      const int e = order[size_t(p)];
      for (size_t i = 0; i < want.cols.size(); ++i) {
        const int f = order[size_t(want.cols[i])];
        EXPECT_EQ(got.vals[i], first.present(e, f) ? third.m(e, f) : 0.0) << k.what;
      }
      EXPECT_EQ(w.a.pivots(p), std::max(w.c.tol, w.c.tol * std::fabs(third.m(e, e)))) << k.what;
    }
  }
}

TEST_F(Symbolic, CoefficientWithoutAPlaceInTheReusedStructure) {
  struct Case {
    const char* what;
    double value;
    bool rebuilt;
  };
  const std::vector<Case> cases = {
      {"a coefficient of the new pattern is reported and the structure rebuilt", 0.25, true},
      {"a negligible one is dropped without a message", 1e-12, false},
  };
  for (const Case& k : cases) {
    zkverror("", 0);
    const System first = random_system(50, 2, 2.0, 0, 31);
    // The second iteration couples two equations that the first structure
    // keeps apart.
    std::vector<int32_t> order = random_order(50, 2, 32);
    Work w(50, 2, 20000);
    w.set_order(order);
    w.assemble(first);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0);
    const std::vector<Row> old_rows = expected_rows(first, order);
    const auto [a, b] = kept_apart(old_rows, order, 50);
    ASSERT_NE(a, 0);
    System second = first;
    second.set(std::max(a, b), std::min(a, b), k.value);
    w.assemble(second, 5);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0) << k.what;
    EXPECT_EQ(w.a.rowstart(0), 0) << k.what;
    EXPECT_EQ(w.c.remapped, k.rebuilt) << k.what;
    EXPECT_EQ(kvtest::stored_containing(0, "XXAI PutXij remap error"), k.rebuilt) << k.what;
    if (k.rebuilt) {
      expect_structure(w, second, k.what);
    } else {
      // The old structure with the new values, the negligible one left out.
      second.pres[size_t(a - 1) * 50 + (b - 1)] = second.pres[size_t(b - 1) * 50 + (a - 1)] = 0;
      second.m(a, b) = second.m(b, a) = 0.0;
      for (int p = 3; p <= 50; ++p) {
        Row want = old_rows[size_t(p)];
        const Row got = structure_row(w, p);
        ASSERT_EQ(got.cols, want.cols) << k.what;
        for (size_t i = 0; i < want.cols.size(); ++i) {
          const int e = order[size_t(p)], f = order[size_t(want.cols[i])];
          EXPECT_EQ(got.vals[i], second.present(e, f) ? second.m(e, f) : 0.0);
        }
      }
    }
  }
}

TEST_F(Symbolic, PutxijStoresOrReportsAMiss) {
  // Leading cell, then columns 3, 5, 8 (the diagonal), both fields.
  std::vector<int32_t> pw = {1, 1, 3, 3, 5, 5, 8, 8};
  std::vector<double> vals(4, 0.0);
  kv::PairView pairs{kv::IntView(pw.data(), 8, "pairs")};
  kv::RealView v(vals.data(), 4, "values");
  EXPECT_EQ(putxij(5, 2.5, pairs, v, 1, 4, 19), 0);
  EXPECT_EQ(putxij(1, -1.0, pairs, v, 1, 4, 19), 0);
  EXPECT_EQ(putxij(8, 9.0, pairs, v, 1, 4, 19), 0);
  EXPECT_EQ(vals, (std::vector<double>{-1.0, 0.0, 2.5, 9.0}));
  EXPECT_TRUE(units::take_memory(19).empty());
  EXPECT_EQ(putxij(4, 1e-11, pairs, v, 1, 4, 19), 1);
  const std::string small = units::take_memory(19);
  EXPECT_NE(small.find("XXAI_PUTXij"), std::string::npos);
  EXPECT_EQ(small.find("Remap"), std::string::npos);
  EXPECT_EQ(putxij(4, 0.5, pairs, v, 1, 4, 19), 2);
  EXPECT_NE(units::take_memory(19).find(" Remap"), std::string::npos);
  EXPECT_EQ(putxij(4, 0.5, pairs, v, 1, 4, 6), 2);
  EXPECT_TRUE(units::take_memory(19).empty());
  EXPECT_EQ(vals, (std::vector<double>{-1.0, 0.0, 2.5, 9.0}));
}

// A constraint equation: zero diagonal, coupled to two equations only
// through their rows (they have the larger numbers), so that the pre-pass,
// which reads the constraint's own row, cannot see the coupling.
System constraint_system() {
  System s(10, 1);
  s.m(1, 1) = 30.0;
  for (int e = 2; e <= 10; ++e) {
    s.m(e, 1) = s.m(1, e) = 0.5 * e;
    if (e != 5) s.set(e, e, 4.0 + e);
  }
  s.set(5, 5, 0.0);  // the constraint
  s.set(6, 5, 1.0);
  s.set(8, 5, 1.0);
  s.set(7, 3, 0.5);
  s.set(9, 7, -0.5);
  s.set(10, 2, 0.25);
  return s;
}

TEST_F(Symbolic, LagrangianRestartAppliesTheRecordedSwaps) {
  const System s = constraint_system();
  // The constraint is eliminated first (position 10), before the equations
  // it constrains (8 at position 4, 6 at position 3).
  std::vector<int32_t> order = {0, 1, 2, 6, 8, 3, 4, 7, 9, 10, 5};
  Work w(10, 1, 4000);
  w.a.verbose = true;
  w.set_order(order);
  w.assemble(s);
  w.symbolic();
  ASSERT_EQ(w.a.status, 0);
  ASSERT_EQ(w.order(), order);  // the pre-pass cannot move it
  const std::vector<double> before = absfix::sparse_pivots(w);
  ASSERT_EQ(before[10], 0.0);  // the zero pivot the numeric phase meets

  // What the numeric phase records: the zero pivot at 10 with its largest
  // usable off-diagonal column, position 4; then the iteration reruns, the
  // caller asking for a rebuild.
  w.swaps[0] = 10;
  w.swaps[1] = 4;
  w.a.lagr = 1;
  w.a.rowstart(0) = -1;
  units::take_memory(6);
  w.assemble(s);
  w.symbolic();
  ASSERT_EQ(w.a.status, 0);
  EXPECT_EQ(w.a.rowstart(0), 0);

  // Equation 8 takes position 10, the ones between move down one, and the
  // constraint is eliminated right after it.
  const std::vector<int32_t> moved = {0, 1, 2, 6, 3, 4, 7, 9, 10, 5, 8};
  EXPECT_EQ(w.order(), moved);
  for (int e = 1; e <= 10; ++e) EXPECT_EQ(w.order()[size_t(w.posrec[2 * size_t(e - 1)])], e);
  EXPECT_NE(units::take_memory(6).find("Notice: Lagrangian swap: 4 [8] absorbed into 5 [10]"),
            std::string::npos);
  expect_structure(w, s, "after the swap");
  const std::vector<double> after = absfix::sparse_pivots(w);
  for (int p = 2; p <= 10; ++p) EXPECT_GT(std::fabs(after[size_t(p)]), 1e-3) << "position " << p;
  // The constraint's pivot is what eliminating its partner leaves: -1/d_8.
  EXPECT_NEAR(after[9], -1.0 / 12.0, 1e-15);
}

TEST_F(Symbolic, DriverRebuildsWithTheRecordedSwapsOnTheRestart) {
  // The rerun of an iteration whose absorption recorded a swap: the driver
  // itself must apply it before laying the structure out.
  const System s = constraint_system();
  Work w(10, 1, 4000);
  w.set_order({0, 1, 2, 6, 8, 3, 4, 7, 9, 10, 5});
  w.assemble(s);
  w.swaps[0] = 10;
  w.swaps[1] = 4;
  w.a.lagr = 1;
  w.a.rowstart(0) = -1;
  w.a.unit = 19;
  w.a.nit = 2;
  w.tolslots = {2, 1};
  zkvxxail(w.a);
  for (int32_t bad : {fault::kXxaiNoStructure, fault::kXxaiSetupOverflow, fault::kXxaiShuffleOverflow})
    EXPECT_NE(w.a.status, bad);
  EXPECT_EQ(w.order(), (std::vector<int32_t>{0, 1, 2, 6, 3, 4, 7, 9, 10, 5, 8}));
  EXPECT_EQ(w.a.lagr, 0);
  EXPECT_NE(units::take_memory(19).find("Singularity Tests Value"), std::string::npos);
}

TEST_F(Symbolic, LagrangianPrepassMovesAConstraintBehindItsLowestPartner) {
  // Equation 9 is a constraint on 3 and 6 (in its own row); equation 10 is
  // one on 2 and 4, which both stand above it.
  System s(10, 1);
  for (int e = 2; e <= 10; ++e) s.set(e, e, 5.0 + e);
  s.set(9, 9, 0.0);
  s.set(9, 3, 1.0);
  s.set(9, 6, 1.0);
  s.set(10, 10, 0.0);
  s.set(10, 2, 1.0);
  s.set(10, 4, 1.0);
  // positions:            1  2  3  4  5  6  7  8  9 10
  std::vector<int32_t> order = {0, 1, 5, 6, 7, 3, 8, 9, 10, 2, 4};
  Work w(10, 1, 4000);
  w.set_order(order);
  w.assemble(s);
  w.symbolic();
  ASSERT_EQ(w.a.status, 0);
  // 9 stood at 7 with 6 at 3 and 3 at 5: 6 takes position 7, 9 ends at 6.
  // 10 (at 8) is coupled to 2 and 4 at 9 and 10 and stays pending; as the
  // only one pending it goes behind the lowest partner of the moved ones,
  // 6, which takes its position 8.
  const std::vector<int32_t> want = {0, 1, 5, 7, 3, 8, 9, 10, 6, 2, 4};
  EXPECT_EQ(w.order(), want);
  expect_structure(w, s, "after the pre-pass");
  const std::vector<double> piv = absfix::sparse_pivots(w);
  for (int p = 2; p <= 10; ++p) EXPECT_NE(piv[size_t(p)], 0.0) << "position " << p;
}

TEST_F(Symbolic, OneOrTwoEquationsTakeTheSmallLayout) {
  struct Case {
    const char* what;
    bool started;
  };
  for (const Case& k : {Case{"a started row", true}, Case{"a row with only its right-hand side", false}}) {
    System s(2, 1);
    s.m(1, 1) = 3.0;
    s.m(2, 1) = s.m(1, 2) = 1.5;
    if (k.started) s.set(2, 2, 4.0);
    Work w(2, 1, 200);
    w.assemble(s);
    w.symbolic();
    ASSERT_EQ(w.a.status, 0) << k.what;
    EXPECT_EQ(w.a.rowstart(1), 1) << k.what;
    EXPECT_NE(w.a.rowstart(0), 0) << k.what;  // never reused
    const Row r = structure_row(w, 2);
    if (k.started) {
      EXPECT_EQ(r, (Row{1, 1.5, {2}, {4.0}})) << k.what;
      EXPECT_EQ(w.a.pivots(2), 4.0 * w.c.tol);
    } else {
      EXPECT_EQ(r, (Row{2, 0.0, {}, {}})) << k.what;
      EXPECT_EQ(w.a.pivots(2), 0.0);
    }
    // Two keys past the last column close the structure.
    const int64_t end = w.a.rowstart(2);
    EXPECT_EQ(w.a.pairs(1, end), 3);
    EXPECT_EQ(w.a.pairs(1, end + 1), 3);
  }
}

TEST_F(Symbolic, ShuffleeReportsWhenTheNodesRunOut) {
  const System s = random_system(60, 1, 8.0, 0, 41);
  // Room for the assembled rows and the scratch, not for the fill.
  Work w(60, 1, 2 * (1400 + 1));
  w.assemble(s);
  ASSERT_LT(w.a.lx + 240, w.a.maxlx);
  w.symbolic();
  EXPECT_EQ(w.a.status, fault::kXxaiShuffleOverflow);
  EXPECT_TRUE(kvtest::stored_containing(0, "Workspace overflow during shuffleE 2283"));
  EXPECT_NE(units::take_memory(6).find("Error: Insufficient workspace for symbolic absorbtion."),
            std::string::npos);
}

// Where the layout must run out of room, and with which numbers, replayed
// from the expected structure: rows from the last position down, each
// checked before it is laid out (LX + NEQ reaching K), each sending its
// columns below its parent to the parent row, where every column the row
// does not hold yet takes one node.
struct Overflow {
  int64_t d = 0, lx = 0, k = 0;
};
Overflow expected_overflow(const Work& w, const System& s, int64_t lx0) {
  const std::vector<int32_t> order = w.order();
  const std::vector<Row> want = expected_rows(s, order);
  const int n = w.neq, nd = w.a.neqd;
  std::vector<std::vector<char>> held(size_t(n) + 1, std::vector<char>(size_t(n) + 1, 0));
  for (int p = nd + 1; p <= n; ++p)
    for (int q = 2; q <= p; ++q) held[size_t(p)][size_t(q)] = s.present(order[size_t(p)], order[size_t(q)]);
  int64_t lx = lx0, k = w.a.maxlx - 2 * n;
  for (int d = n; d > nd; --d) {
    const std::vector<int32_t>& cols = want[size_t(d)].cols;
    if (s.started(order[size_t(d)])) {
      if (lx + n >= k) return {d, lx, k};
      const size_t u = cols.size();
      if (u > 1 && cols[u - 2] > nd) {
        const int parent = cols[u - 2];
        for (size_t t = 0; t + 2 < u; ++t) {
          char& h = held[size_t(parent)][size_t(cols[t])];
          if (!h) ++lx;
          h = 1;
        }
      }
    }
    k -= int64_t(cols.size()) + 1;
  }
  return {};
}

TEST_F(Symbolic, LayoutRunsOutAtTheRowWhereTheFillNodesMeetIt) {
  const System s = random_system(160, 2, 3.0, 3, 61);
  const std::vector<int32_t> order = random_order(160, 2, 62);
  int overflows = 0;
  for (int64_t words = 3000; words <= 16000; words += 350) {
    Work w(160, 2, words);
    w.set_order(order);
    w.assemble(s);
    const int64_t lx0 = w.a.lx;
    if (lx0 + 4 * 160 > w.a.maxlx) continue;  // no room for the scratch: another message
    const Overflow want = expected_overflow(w, s, lx0);
    w.symbolic();
    const std::string out = units::take_memory(6);
    zkverror("", 0);  // the stored Error, before the next size
    if (want.d == 0) {
      EXPECT_EQ(w.a.status, 0) << words;
      continue;
    }
    ++overflows;
    ASSERT_EQ(w.a.status, fault::kXxaiShuffleOverflow) << words;
    EXPECT_EQ(w.a.lx, want.lx) << words;
    const std::string text = "absorbtion.";
    const size_t at = out.find(text);
    ASSERT_NE(at, std::string::npos) << words;
    std::istringstream line(out.substr(at + text.size()));
    int64_t d = 0, zero = -1, lx = 0, k = 0, maxlx = 0;
    std::string still, to, absorb;
    line >> d >> still >> to >> absorb >> zero >> lx >> k >> maxlx;
    EXPECT_EQ(d, want.d) << words;
    EXPECT_EQ(zero, 0) << words;
    EXPECT_EQ(lx, want.lx) << words;
    EXPECT_EQ(k, want.k) << words;
    EXPECT_EQ(maxlx, w.a.maxlx) << words;
  }
  EXPECT_GT(overflows, 5);  // the sweep crosses many rows
}

TEST(XxaiTolerance, PowersOfTenScaledBySizeAndIteration) {
  struct Case {
    int32_t s40, s41, neq, nit;
    double want;
  };
  const std::vector<Case> cases = {
      {0, 0, 100, 1, 1e-8},
      {2, 0, 100, 1, 100.0 * 1e-8},
      {-1, 0, 100, 1, double(0.1f) * 1e-8},
      {0, 0, 1000001, 1, 5e-8},
      {0, 0, 1000000, 1, 1e-8},
      {0, 3, 100, 1, 1e-8},           // slot 41 counts from the second iteration
      {0, 3, 100, 2, 100.0 * 1e-8},
      {1, 0, 100, 4, 10.0 * 1e-8 * double(0.1f)},
  };
  for (const Case& k : cases)
    EXPECT_DOUBLE_EQ(xxai_tolerance(k.s40, k.s41, k.neq, k.nit), k.want)
        << k.s40 << " " << k.s41 << " " << k.neq << " " << k.nit;
}

TEST(XxaiRankBoundary, LastDenseTermAndItsEnd) {
  struct Case {
    int32_t neq, neqd;
    std::vector<int32_t> counts;
    int32_t b, g;
  };
  const std::vector<Case> cases = {
      // Terms of 3, 4 and 20 equations after the response: the sparse term
      // goes, the boundary is the end of the second term.
      {28, 8, {3, 4, 20}, 8, 2},
      // NEQD falls inside the second term: the boundary is the end of the first.
      {28, 6, {3, 4, 20}, 4, 1},
      // A term without equations before the sparse one is passed over.
      {28, 8, {3, 4, 0, 20}, 8, 2},
      {10, 10, {3, 6}, 10, 2},  // all dense
  };
  for (const Case& k : cases) {
    std::vector<int32_t> c = k.counts;
    int32_t b = 0, g = 0;
    xxai_rank_boundary(k.neq, k.neqd, int32_t(c.size()), kv::IntView(c.data(), int64_t(c.size())),
                       b, g);
    EXPECT_EQ(b, k.b) << k.neq << " " << k.neqd;
    EXPECT_EQ(g, k.g) << k.neq << " " << k.neqd;
  }
}

}  // namespace

// After running out, the layout counts the rest of the rows: the capacity
// it reports is the smallest that holds the whole layout (one node less
// runs out again), the same whichever row ran out first, and the node count
// is that of the rows laid out with it.
TEST_F(Symbolic, LayoutThatRunsOutSaysWhatItNeeds) {
  const System s = random_system(160, 2, 3.0, 3, 61);
  const std::vector<int32_t> order = random_order(160, 2, 62);
  std::vector<LayoutNeed> needs;
  for (int64_t words = 3000; words <= 16000; words += 350) {
    Work w(160, 2, words);
    w.set_order(order);
    w.assemble(s);
    if (w.a.lx + 4 * 160 > w.a.maxlx) continue;
    w.symbolic();
    units::take_memory(6);
    zkverror("", 0);
    if (w.a.status == fault::kXxaiShuffleOverflow) needs.push_back(w.a.need);
  }
  ASSERT_GT(needs.size(), 5u);
  for (const LayoutNeed& n : needs) {
    EXPECT_EQ(n.maxlx, needs[0].maxlx);
    EXPECT_EQ(n.nodes, needs[0].nodes);
  }
  for (const int64_t cut : {int64_t{0}, int64_t{1}}) {
    Work w(160, 2, 40000);
    w.set_order(order);
    w.assemble(s);
    w.a.maxlx = needs[0].maxlx - cut;  // the area seen as that much smaller
    w.symbolic();
    units::take_memory(6);
    zkverror("", 0);
    if (cut == 1) {
      EXPECT_EQ(w.a.status, fault::kXxaiShuffleOverflow);
      continue;
    }
    ASSERT_EQ(w.a.status, 0);
    EXPECT_EQ(w.a.rowstart(160) - w.a.rowstart(2), needs[0].nodes);
  }
}

// A pedigree-shaped system: a mean and a sex effect dense, a few herds,
// then animals, each coupled to its herd, its parents (some unknown) and,
// through the inverse relationship matrix, the parents to each other.
System pedigree_system(int nherd, int nanimal, uint64_t seed) {
  const int nd = 2, first = nd + nherd + 1, n = nd + nherd + nanimal;
  kvref::Rng rng(seed);
  System s(n, nd);
  s.m(1, 1) = 50.0;
  for (int e = 2; e <= n; ++e) s.m(e, 1) = s.m(1, e) = rng.uniform(-2, 2);
  for (int e = first; e <= n; ++e) {
    s.set(e, 2, rng.uniform(-1, 1));
    s.set(e, nd + 1 + rng.below(nherd), rng.uniform(-1, 1));
    const int known = e - first;
    const int sire = known > 20 && rng.uniform() < 0.8 ? first + rng.below(known) : 0;
    const int dam = known > 20 && rng.uniform() < 0.7 ? first + rng.below(known) : 0;
    if (sire > 0) s.set(e, sire, rng.uniform(-1, 1));
    if (dam > 0 && dam != sire) s.set(e, dam, rng.uniform(-1, 1));
    if (sire > 0 && dam > 0 && dam != sire) s.set(sire, dam, rng.uniform(-0.5, 0.5));
  }
  for (int e = 2; e <= n; ++e) s.dominant_diagonal(e, rng);
  return s;
}

TEST_F(Symbolic, LayoutOnThreadsEqualsTheSerialLayoutWordForWord) {
  // The rows' lists are read ahead of the layout by as many threads as
  // there are; everything the layout leaves (the whole area, LX, row
  // starts, thresholds, the order, the status, what it says it needs, its
  // lines) must be what one thread leaves, for any number of threads, also
  // when the nodes run out part way (the rows counted after).
  struct Case {
    const char* what;
    System s;
    double room;  // of the nodes the full layout takes; 0: ample
  };
  const std::vector<Case> cases = {
      {"pedigree", pedigree_system(30, 600, 61), 0.0},
      {"crossed", random_system(600, 3, 6.0, 6, 62), 0.0},
      {"pedigree, nodes run out", pedigree_system(30, 600, 63), 0.6},
      {"crossed, nodes run out", random_system(600, 3, 6.0, 6, 64), 0.6},
  };
  for (const Case& k : cases) {
    const int n = k.s.neq, nd = k.s.neqd;
    const std::vector<int32_t> order = random_order(n, nd, 65);
    int64_t maxlx = 0;
    if (k.room > 0.0) {
      Work full(n, nd, 400000);
      full.set_order(order);
      full.assemble(k.s);
      const int64_t lx0 = full.a.lx;
      full.symbolic();
      ASSERT_EQ(full.a.status, 0) << k.what;
      const int64_t nodes = full.a.rowstart(n) - full.a.rowstart(nd);
      maxlx = lx0 + 4 * n + static_cast<int64_t>(k.room * static_cast<double>(full.a.lx - lx0 + nodes));
    }
    // Each thread count as set, then with the lists read ahead by one
    // thread too (and before the moves of step 2).
    std::vector<Work> runs;
    runs.reserve(8);
    std::vector<std::string> lines, how;
    const int64_t long_lists = layout_long_lists;
    for (const int64_t setting : {long_lists, int64_t{0}})
      for (const int threads : {1, 2, 3, 4}) {
        layout_long_lists = setting;
        runs.emplace_back(n, nd, 400000);
        Work& w = runs.back();
        w.set_order(order);
        w.assemble(k.s);
        if (maxlx > 0) w.a.maxlx = maxlx;
        w.a.nthreads = threads;
        w.symbolic();
        layout_long_lists = long_lists;
        lines.push_back(units::take_memory(6));
        how.push_back(std::to_string(threads) + (setting == 0 ? " threads, read ahead" : " threads"));
        zkverror("", 0);
      }
    const Work& one = runs[0];
    if (k.room > 0.0) {
      ASSERT_EQ(one.a.status, fault::kXxaiShuffleOverflow) << k.what;
      EXPECT_GT(one.a.need.maxlx, maxlx) << k.what;
    } else {
      ASSERT_EQ(one.a.status, 0) << k.what;
      expect_structure(one, k.s, k.what);
    }
    for (size_t r = 1; r < runs.size(); ++r) {
      const Work& other = runs[r];
      const std::string what = std::string(k.what) + ", " + how[r];
      EXPECT_EQ(other.a.status, one.a.status) << what;
      EXPECT_EQ(other.a.lx, one.a.lx) << what;
      EXPECT_EQ(other.a.need.maxlx, one.a.need.maxlx) << what;
      EXPECT_EQ(other.a.need.nodes, one.a.need.nodes) << what;
      EXPECT_EQ(other.rowstart, one.rowstart) << what;
      EXPECT_EQ(other.eqrec, one.eqrec) << what;
      EXPECT_EQ(other.swaps, one.swaps) << what;
      EXPECT_EQ(lines[r], lines[0]) << what;
      ASSERT_EQ(other.words.size(), one.words.size());
      EXPECT_EQ(std::memcmp(other.words.data(), one.words.data(), one.words.size() * sizeof(double)), 0)
          << what << ": the areas differ";
      EXPECT_EQ(std::memcmp(other.pivots.data(), one.pivots.data(), one.pivots.size() * sizeof(double)), 0)
          << what << ": the thresholds differ";
    }
  }
}
