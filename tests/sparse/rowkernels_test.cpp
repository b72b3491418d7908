// The row transfer and the two-pivot step against rank-1 eliminations of
// the structure's own matrix, computed here densely.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "absorb_fixture.h"
#include "elim_reference.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "sparse/rowkernels.h"
#include "sparse/sparseelim.h"
#include "support/capture.h"

namespace {

using absfix::System;
using absfix::Work;
using kvref::Mat;
namespace units = kv::units;

class RowKernels : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kLog};
};

// Identity order, dense equations 1 and 2.  u = neq - 1 - top couples to
// e = u - 1, 7, 4 and 2; e couples to 7, 4, 2 and, unless aligned, also to
// 6, which u lacks.  Equation 10 has no row at all.  With top, equation neq
// (coupled to 3) is the last position, above u.
System pair_system(bool aligned, bool top) {
  const int neq = top ? 13 : 12;
  const int u = 12, e = 11;
  System s(neq, 2);
  s.m(1, 1) = 30.0;
  s.m(2, 2) = 9.0;
  s.set(2, 2, 9.0);
  s.m(2, 1) = s.m(1, 2) = 0.3;
  for (int q = 3; q <= neq; ++q) {
    s.m(q, 1) = s.m(1, q) = 0.2 * q - 1.0;
    if (q != 10) s.set(q, q, 4.0 + 0.5 * q);
  }
  s.set(u, e, 1.1);
  s.set(u, 7, -0.6);
  s.set(u, 4, 0.5);
  s.set(u, 2, 0.4);
  s.set(e, 7, 0.3);
  s.set(e, 4, -0.8);
  s.set(e, 2, 0.2);
  if (!aligned) s.set(e, 6, 0.9);
  s.set(7, 3, 0.25);
  if (top) s.set(13, 3, 0.35);
  return s;
}

struct PairSetup {
  Work w;
  Mat b0;
  SparseRows s;
  int64_t t0 = 0;  // factor cursor after u's copy
  double du = 0.0;

  PairSetup(const System& sys) : w(sys.neq, sys.neqd, 20000) {
    w.set_order(elimref::identity_order(sys.neq));
    w.assemble(sys);
    w.symbolic();
    EXPECT_EQ(w.a.status, 0);
    b0 = elimref::structure_matrix(w);
    s = w.rows();
    int64_t t = w.a.maxlx;
    int32_t status = 0;
    // Position 13 first, when there is one: its copy lies just above u's.
    if (sys.neq == 13) zkvxilbll(s, t, 13, false, status, 6);
    du = zkvxilbll(s, t, 12, false, status, 6);
    EXPECT_EQ(status, 0);
    t0 = t;
  }
};

TEST_F(RowKernels, TransferCopiesTheRowUpToItsDiagonal) {
  PairSetup k(pair_system(false, true));
  const SparseRows& s = k.s;
  // u's copy: the structure row, ascending columns downward, diagonal last.
  const absfix::Row r = absfix::structure_row(k.w, 12);
  EXPECT_EQ(k.w.a.factrow(12) - k.t0, int64_t(r.cols.size()) + 1);
  EXPECT_EQ(k.du, k.b0(12, 12));
  for (size_t i = 0; i < r.cols.size(); ++i) {
    EXPECT_EQ(s.pairs(1, k.w.a.factrow(12) - 1 - int64_t(i)), r.cols[i]);
    EXPECT_EQ(s.values(k.w.a.factrow(12) - 1 - int64_t(i)), r.vals[i]);
  }
  // A row that is its leading cell alone: one node of column 1, value kept.
  int64_t t = k.t0;
  int32_t status = 0;
  s.values(t) = 3.5;
  EXPECT_EQ(zkvxilbll(s, t, 10, false, status, 6), 0.0);
  EXPECT_EQ(t, k.t0 - 1);
  EXPECT_EQ(s.pairs(1, k.t0), 1);
  EXPECT_EQ(s.values(k.t0), 3.5);
  // The factor area reaching the row: nothing copied.
  t = s.lead(11) - 1;
  const int64_t before = t;
  EXPECT_EQ(zkvxilbll(s, t, 11, true, status, 6), 0.0);
  EXPECT_EQ(status, fault::kPivotRowOverlap);
  EXPECT_EQ(t, before);
  EXPECT_EQ(k.w.a.factrow(11), before);
  EXPECT_NE(units::take_memory(6).find("ZKVXILBLL overlap"), std::string::npos);
}

TEST_F(RowKernels, TwoPivotStepEqualsTwoRankOneUpdates) {
  struct Case {
    const char* what;
    bool aligned;
    bool at_threshold;  // e's threshold set to |d| exactly: still passes
    int32_t threads;
  };
  const std::vector<Case> cases = {
      {"u holds e's columns: read in place", true, false, 1},
      {"u lacks one of e's columns: aligned copy", false, false, 1},
      {"pivot equal to its threshold", false, true, 1},
      {"parallel loop", false, false, 4},
  };
  for (const Case& c : cases) {
    PairSetup k(pair_system(c.aligned, true));
    const SparseRows& s = k.s;
    const Mat after_u = elimref::eliminate(k.b0, {12});
    const Mat want = elimref::eliminate(after_u, {11});
    // Nodes below the new cursor: a mark that an in-place read leaves alone.
    const int64_t len_e = k.w.a.rowstart(11) - k.w.a.rowstart(10);
    for (int64_t n = k.t0 - len_e; n > k.t0 - 2 * len_e; --n) s.values(n) = 777.0;
    double thr = k.w.a.pivots(11);
    if (c.at_threshold) {
      const double x = k.b0(12, 11);
      thr = std::fabs(k.b0(11, 11) - x / k.du * x);
    }
    int64_t t = k.t0;
    int32_t status = 0;
    const double d = zkvxilall(s, t, 11, thr, c.threads, false, status, 6);
    EXPECT_EQ(status, 0) << c.what;
    ASSERT_NE(d, 0.0) << c.what;
    EXPECT_NEAR(d, after_u(11, 11), 1e-13 * std::fabs(d)) << c.what;
    EXPECT_EQ(k.w.a.factrow(11), k.t0) << c.what;
    EXPECT_EQ(t, k.t0 - len_e) << c.what;
    // e's factor row: its row after u's update.
    for (int64_t n = k.t0; n > t; --n)
      EXPECT_NEAR(s.values(n), after_u(11, s.pairs(1, n)), 1e-13) << c.what << " column " << s.pairs(1, n);
    elimref::expect_rows_below(k.w, want, 11, 1e-13, c.what);
    if (c.aligned) {
      for (int64_t n = t; n > k.t0 - 2 * len_e; --n) EXPECT_EQ(s.values(n), 777.0) << c.what;
    }
  }
}

TEST_F(RowKernels, FailingSecondPivotAppliesUAloneAndWritesNothingAboveIt) {
  for (bool top : {true, false}) {
    const std::string what = top ? "u below the last position" : "u the last position";
    PairSetup k(pair_system(false, top));
    const SparseRows& s = k.s;
    const int64_t m = k.w.a.factrow(12);
    const double above = top ? s.values(m + 1) : 0.0;  // diagonal of 13's copy
    const absfix::Row row_e = absfix::structure_row(k.w, 11);
    int64_t t = k.t0;
    int32_t status = 0;
    EXPECT_EQ(zkvxilall(s, t, 11, 1e30, 4, false, status, 6), 0.0) << what;
    EXPECT_EQ(status, 0) << what;
    EXPECT_EQ(t, k.t0) << what;
    if (top) {
      EXPECT_EQ(s.values(m + 1), above) << what;
    }
    // The element (u, e) of u's copy is cleared; e drops out.
    EXPECT_EQ(s.pairs(1, k.t0 + 2), 11) << what;
    EXPECT_EQ(s.values(k.t0 + 2), 0.0) << what;
    EXPECT_EQ(absfix::structure_row(k.w, 11), row_e) << what;
    // T(1,1) lost u's term only; the rows below e carry u's update.
    elimref::expect_rows_below(k.w, elimref::eliminate(k.b0, {12}), 11, 1e-13, what.c_str());
  }
}

TEST_F(RowKernels, MissingTargetColumnIsAFaultNotAStop) {
  struct Case {
    const char* what;
    double thr;
    const char* tag;
  };
  const std::vector<Case> cases = {
      {"rank-2 update", 0.0, "XILA error_837"},
      {"rank-1 update after a failed second pivot", 1e30, "XILA error_785"},
  };
  for (const Case& c : cases) {
    zkverror("", 0);
    PairSetup k(pair_system(false, true));
    const SparseRows& s = k.s;
    // Row 7 loses its fill place for column 4 (column 5 is not in it).
    int64_t node = 0;
    for (int64_t n = s.lead(7); n <= s.last(7); ++n)
      if (s.pairs(1, n) == 4) node = n;
    ASSERT_NE(node, 0);
    s.pairs(1, node) = 5;
    int64_t t = k.t0;
    int32_t status = 0;
    zkvxilall(s, t, 11, c.thr, 4, false, status, 6);
    EXPECT_EQ(status, fault::kFillMissingBase + 1) << c.what;
    EXPECT_TRUE(kvtest::stored_containing(4, c.tag)) << c.what;
  }

  // A contribution of exactly 0 needs no place (the column of an equation
  // emptied by substitution holds zeros only): with both pivot rows holding
  // 0 in column 4, row 7 may lack it.
  for (const Case& c : cases) {
    zkverror("", 0);
    System sys = pair_system(false, true);
    sys.set(12, 4, 0.0);
    sys.set(11, 4, 0.0);
    PairSetup k(sys);
    const SparseRows& s = k.s;
    for (int64_t n = s.lead(7); n <= s.last(7); ++n)
      if (s.pairs(1, n) == 4) s.pairs(1, n) = 5;
    int64_t t = k.t0;
    int32_t status = 0;
    zkvxilall(s, t, 11, c.thr, 4, false, status, 6);
    EXPECT_EQ(status, 0) << c.what << ", zero contribution";
    EXPECT_FALSE(kvtest::stored_containing(4, c.tag)) << c.what << ", zero contribution";
  }
}

TEST_F(RowKernels, TwoPivotOverlapWritesNothing) {
  PairSetup k(pair_system(false, true));
  const SparseRows& s = k.s;
  const int64_t low = s.lead(11) + k.w.neq + 11 - 1;  // one node short of the room
  int64_t t = low;
  int32_t status = 0;
  const double keep = s.values(low);
  EXPECT_EQ(zkvxilall(s, t, 11, 0.0, 1, true, status, 6), 0.0);
  EXPECT_EQ(status, fault::kTwoRowOverlap);
  EXPECT_EQ(t, low);
  EXPECT_EQ(k.w.a.factrow(11), low);
  EXPECT_EQ(s.values(low), keep);
  EXPECT_NE(units::take_memory(6).find("ZKVXILALL overlap"), std::string::npos);
}

}  // namespace

// The directory's path into a target row (the columns before the row's
// final run walked, those in the run addressed directly) against the plain
// walk: the same bits in every row and the same count of missing columns,
// also in rows without a right-hand side and in emptied rows.
// What the direct paths (add_into_row, and subtract_into_row with the
// directory) do to row p, against the walk of the row (zkvllrssll, and
// subtract_into_row without the directory): the same misses, the same
// bits.  Returns whether the row's columns before its run were mapped.
struct DirectCase {
  double per_row;  // couplings a row of the random system
  int64_t mapped;  // rows whose columns before the run were mapped, at least
};

void direct_path_case(const DirectCase& dc) {
  const int n = 150;
  Work w(n, 2, 400000);
  w.set_order(absfix::random_order(n, 2, 31));
  w.assemble(absfix::random_system(n, 2, dc.per_row, 0, 30));
  w.symbolic();
  ASSERT_EQ(w.a.status, 0);
  RowDirectory dir(n, 1);
  const SparseRows s = w.rows(&dir);
  const SparseRows plain = w.rows(nullptr);
  // Every seventh row emptied; every fifth without a right-hand side where
  // its columns allow (the leading cell then takes column 2).
  for (int p = 3; p <= n; ++p) {
    const int64_t lead = s.lead(p);
    if (p % 7 == 0) s.pairs(1, lead) = 0;
    else if (p % 5 == 0 && lead < s.last(p) && s.pairs(1, lead + 1) > 2) s.pairs(1, lead) = 2;
  }
  // The rows' nodes lo .. lo + len - 1; the source lies above them.
  const int64_t top = w.a.maxlx, lo = s.lead(3), len = s.last(n) - lo + 1;
  double* const rows = &s.values(lo);
  const auto snapshot = [&] { return std::vector<double>(rows, rows + len); };
  const auto restore = [&](const std::vector<double>& v) { std::memcpy(rows, v.data(), sizeof(double) * size_t(len)); };
  const auto same_as = [&](const std::vector<double>& v) { return std::memcmp(rows, v.data(), sizeof(double) * size_t(len)) == 0; };
  kvref::Rng rng(32);
  int64_t walked = 0, missed = 0, mapped = 0;
  for (int p = 3; p <= n; ++p) {
    // A source of the row's columns (some left out) and columns it lacks,
    // ascending, some values 0, written downward from the top node.
    std::vector<int32_t> cols;
    std::vector<double> vals;
    std::vector<char> in(size_t(p) + 1, 0);
    for (int64_t k = s.lead(p) + 1; k <= s.last(p); ++k) in[size_t(s.pairs(1, k))] = 1;
    for (int32_t c = 1; c <= p; ++c) {
      if (in[size_t(c)] ? rng.uniform() < 0.8 : rng.uniform() < 0.15) {
        cols.push_back(c);
        vals.push_back(rng.uniform() < 0.1 ? 0.0 : rng.uniform(-1, 1));
      }
    }
    if (cols.empty()) continue;
    const int64_t m = int64_t(cols.size());
    for (int64_t k = 0; k < m; ++k) {
      s.pairs(1, top - k) = cols[size_t(k)];
      s.values(top - k) = vals[size_t(k)];
    }
    const double f = rng.uniform(-2, 2);
    const std::vector<double> before = snapshot();
    const int64_t m1 = zkvllrssll(s.values, s.pairs, s.lead(p), s.last(p), top, top - m + 1, f);
    const std::vector<double> walk = snapshot();
    restore(before);
    std::vector<int32_t> nzc;
    std::vector<double> nzv;
    for (int64_t k = 0; k < m; ++k)
      if (vals[size_t(k)] != 0.0) {
        nzc.push_back(cols[size_t(k)]);
        nzv.push_back(vals[size_t(k)]);
      }
    const int64_t m2 = add_into_row(s, p, nzc.data(), nzv.data(), int64_t(nzc.size()), f);
    EXPECT_EQ(m2, m1) << "row " << p;
    ASSERT_TRUE(same_as(walk)) << "row " << p;
    // The subtraction of the source (zeros and all) with the directory and
    // by the walk of the row.
    const auto col_at = [&](int64_t k) { return cols[size_t(k)]; };
    const auto val_at = [&](int64_t k) { return f * vals[size_t(k)]; };
    restore(before);
    const int64_t m3 = subtract_into_row(plain, p, m, col_at, val_at);
    const std::vector<double> walked_sub = snapshot();
    restore(before);
    const int64_t m4 = subtract_into_row(s, p, m, col_at, val_at);
    const RowDirectory::Entry& e = dir.rows[size_t(p)];
    if (!e.emptied) {  // the walk without the directory knows nothing of emptied rows
      EXPECT_EQ(m4, m3) << "row " << p;
      ASSERT_TRUE(same_as(walked_sub)) << "row " << p;
    }
    restore(walk);
    missed += m1;
    if (!e.emptied && e.from > 3) walked += e.from;
    mapped += e.mapped ? 1 : 0;
  }
  // Both paths ran: rows whose run starts late, and missing columns.
  EXPECT_GT(missed, 0);
  EXPECT_GT(walked, 1000);
  EXPECT_GE(mapped, dc.mapped);
}

// A sparse system (rows searched column by column) and one whose fill
// spreads long rows before their runs (rows looked up in their maps).
TEST_F(RowKernels, DirectPathAddsWhatTheWalkAdds) {
  for (const DirectCase& dc : {DirectCase{1.2, 0}, DirectCase{6.0, 10}}) {
    SCOPED_TRACE(dc.per_row);
    direct_path_case(dc);
  }
}

// The herd system laid out in position order, its last row accepted as
// the first pivot of a two-pivot step (the kernels keep pointers into w, so
// the set-up stays where it was made).
struct HerdStep {
  Work w;
  RowDirectory dir;
  SparseRows s;
  int64_t t = 0;
  int32_t status = 0;

  HerdStep(const System& sys, bool with_dir) : w(sys.neq, sys.neqd, 4000000), dir(sys.neq, 1) {
    w.set_order(elimref::identity_order(sys.neq));
    w.assemble(sys);
    w.symbolic();
    EXPECT_EQ(w.a.status, 0);
    s = w.rows(with_dir ? &dir : nullptr);
    t = w.a.maxlx;
    zkvxilbll(s, t, sys.neq, false, status, 6);
  }
  HerdStep(const HerdStep&) = delete;
  HerdStep& operator=(const HerdStep&) = delete;

  std::vector<double> nodes() const { return {&w.a.values(1), &w.a.values(1) + w.a.maxlx}; }
  std::vector<double> dense() const { return {&w.a.dense(1), &w.a.dense(1) + w.a.ldense}; }
};

// The two-pivot step with the directory (updates of long rows far below
// held back, then applied) against the same step without it: every node
// and the dense triangle equal bit for bit.
TEST_F(RowKernels, TwoPivotStepWithHeldUpdatesEqualsThePlainStep) {
  const System sys = absfix::herd_system(1040, 420, 24, 13);
  const int n = sys.neq;
  std::vector<double> nodes[2], dense[2];
  size_t held = 0;
  for (int run = 0; run < 2; ++run) {
    HerdStep k(sys, run == 1);
    ASSERT_EQ(k.w.a.status, 0);
    EXPECT_NE(zkvxilall(k.s, k.t, n - 1, 0.0, 1, false, k.status, 6), 0.0);
    ASSERT_EQ(k.status, 0);
    if (run == 1) {
      held = k.dir.held.size();
      apply_held(k.s);
    }
    nodes[run] = k.nodes();
    dense[run] = k.dense();
  }
  EXPECT_GT(held, 0u);
  EXPECT_EQ(std::memcmp(nodes[0].data(), nodes[1].data(), nodes[0].size() * sizeof(double)), 0);
  EXPECT_EQ(dense[0], dense[1]);
}

// The step with its update kept (as a run of pivots keeps it) and applied
// afterwards row by row, T(1,1) first, or with the failing second pivot
// finished by zkvxilall_second_fails: the same nodes, triangle, cursor and
// result as the plain step, bit for bit, with and without the directory.
TEST_F(RowKernels, KeptTwoPivotStepEqualsThePlainStep) {
  const System sys = absfix::herd_system(1040, 420, 24, 13);
  const int n = sys.neq;
  for (const double thr : {0.0, 1e300}) {
    for (const bool with_dir : {false, true}) {
      std::vector<double> nodes[2], dense[2];
      int64_t cursor[2] = {0, 0};
      double d[2] = {0.0, 0.0};
      for (int kept = 0; kept < 2; ++kept) {
        HerdStep k(sys, with_dir);
        ASSERT_EQ(k.w.a.status, 0);
        const SparseRows& s = k.s;
        if (kept == 0) {
          d[0] = zkvxilall(s, k.t, n - 1, thr, 1, false, k.status, 6);
        } else {
          Rank2Store store;
          Rank2Wait wait;
          wait.store = &store;
          d[1] = zkvxilall(s, k.t, n - 1, thr, 1, false, k.status, 6, &wait);
          ASSERT_EQ(wait.failed, thr > 0.0);
          if (wait.failed) {
            d[1] = zkvxilall_second_fails(s, k.t, n - 1, 1, k.status);
          } else {
            EXPECT_GT(wait.n, 0);
            s.t(1, 1) -= wait.fall11;
            for (int64_t i = 1; i <= wait.n; ++i) EXPECT_EQ(rank2_row(s, wait, i), 0);
          }
        }
        ASSERT_EQ(k.status, 0);
        if (with_dir) apply_held(s);
        cursor[kept] = k.t;
        nodes[kept] = k.nodes();
        dense[kept] = k.dense();
      }
      const std::string what = std::string(thr > 0.0 ? "fail" : "pass") + (with_dir ? ", directory" : "");
      EXPECT_EQ(d[1], d[0]) << what;
      EXPECT_EQ(cursor[1], cursor[0]) << what;
      EXPECT_EQ(std::memcmp(nodes[0].data(), nodes[1].data(), nodes[0].size() * sizeof(double)), 0)
          << what;
      EXPECT_EQ(dense[1], dense[0]) << what;
    }
  }
}

// The four-column run kernels against the plain loops, bit for bit: every
// tail length, a start inside the sources, columns out of order in the run,
// and the pair kernel's differences of +0 and -0 (passed over, so a -0
// target stays -0).
TEST(RowKernelsWide, RunKernelsEqualThePlainLoops) {
  if (!kWideRunKernels) GTEST_SKIP() << "no AVX2";
  const int32_t cols[] = {7, 2, 11, 0, 5, 9, 3, 12, 1, 8, 4, 10};
  std::vector<double> src(32);
  for (size_t k = 0; k < src.size(); ++k) src[k] = std::sin(0.7 * double(k) + 0.3) * 1e3;
  // Differences of exactly +0 and -0 at sources 2 and 3 (a[k] and a[k + 12]).
  src[2] = 0.0;
  src[14] = 0.0;
  src[3] = -0.0;
  src[15] = 0.0;
  const auto bits = [](const std::vector<double>& v) {
    std::vector<uint64_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
    return b;
  };
  for (int64_t first : {0, 1, 3}) {
    for (int64_t n = first; n <= first + 9 && n <= 12; ++n) {
      std::vector<double> run(13), plain;
      for (size_t c = 0; c < run.size(); ++c) run[c] = c % 3 == 0 ? -0.0 : 0.1 * double(c) - 0.5;
      plain = run;
      std::vector<double> wide = run;
      add_into_run_wide(wide.data(), cols, src.data(), first, n, -0.37);
      for (int64_t k = first; k < n; ++k) plain[size_t(cols[k])] += -0.37 * src[size_t(k)];
      EXPECT_EQ(bits(wide), bits(plain)) << "add, first " << first << " n " << n;
      subtract_pair_run_wide(wide.data(), cols, src.data(), first, n, 1.25, -0.8, 12);
      for (int64_t k = first; k < n; ++k) {
        const double x = src[size_t(k)] * 1.25 + src[size_t(k + 12)] * -0.8;
        if (x != 0.0) plain[size_t(cols[k])] -= x;
      }
      EXPECT_EQ(bits(wide), bits(plain)) << "pair, first " << first << " n " << n;
    }
  }
}

// The two-pivot step's update of a run against its plain loop, bit for bit:
// sources running down the factor area (e' from t0, u from ub), columns
// consecutive (four at a time) or not, every tail length, and differences
// of +0 and -0 passed over.
TEST(RowKernelsWide, PairIntoRunEqualsThePlainLoop) {
  constexpr int64_t kNodes = 200, t0 = 60, ub = 120, base = 140;
  std::vector<double> store(kNodes);
  std::vector<int32_t> pair_words(2 * kNodes);
  const kv::RealView values(store.data(), kNodes);
  const kv::PairView pairs{kv::IntView(pair_words.data(), 2 * kNodes)};
  const auto bits = [](const std::vector<double>& v) {
    std::vector<uint64_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
    return b;
  };
  for (const bool consecutive : {true, false}) {
    for (int64_t first : {0, 2}) {
      for (int64_t n = first; n <= first + 11; ++n) {
        for (int64_t k = 0; k < kNodes; ++k)
          store[size_t(k)] = k % 5 == 0 ? -0.0 : std::cos(0.9 * double(k) + 0.2) * 50.0;
        for (int64_t k = 0; k <= 20; ++k) {
          pairs(1, t0 - k) = consecutive ? int32_t(3 + k) : int32_t(3 + 2 * k + k % 2);
          values(t0 - k) = std::sin(0.4 * double(k) + 1.0);
          values(ub - k) = std::sin(0.6 * double(k) - 0.5);
        }
        // Differences of exactly +0 and -0 at k = 1 and 4.
        values(t0 - 1) = 0.0;
        values(ub - 1) = 0.0;
        values(t0 - 4) = -0.0;
        values(ub - 4) = 0.0;
        std::vector<double> plain = store;
        const double me = 0.75, mu = -1.3;
        for (int64_t k = first; k < n; ++k) {
          const double x = values(t0 - k) * me + values(ub - k) * mu;
          if (x != 0.0) plain[size_t(base + pairs(1, t0 - k) - 1)] -= x;
        }
        subtract_pair_into_run(values, base, pairs, t0, ub, first, n, me, mu);
        EXPECT_EQ(bits(store), bits(plain))
            << (consecutive ? "consecutive" : "scattered") << ", first " << first << " n " << n;
      }
    }
  }
}
