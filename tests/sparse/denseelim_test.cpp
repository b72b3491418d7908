// Dense elimination and solutions of the absorption, on systems whose
// equations are all dense (the sparse phase has nothing to do), against a
// dense solve with partial pivoting computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "absorb_fixture.h"
#include "elim_reference.h"
#include "sparse/denseelim.h"

namespace {

using kvref::Mat;

// Solution, log|det| of C = m(2..n, 2..n) and y'Py = m(1,1) - rhs'sol, with
// the equations in `drop` left out (their solutions 0).
struct Ref {
  std::vector<double> sol;  // by equation, [0] unused
  double logdet = 0.0, ypy = 0.0;
};

Ref dense_solve(const Mat& m, const std::vector<int>& drop = {}) {
  std::vector<int> keep;
  for (int e = 2; e <= m.rows; ++e)
    if (std::find(drop.begin(), drop.end(), e) == drop.end()) keep.push_back(e);
  const int k = int(keep.size());
  Mat a(k, k);
  std::vector<double> b(size_t(k) + 1);
  for (int i = 1; i <= k; ++i) {
    b[size_t(i)] = m(keep[size_t(i - 1)], 1);
    for (int j = 1; j <= k; ++j) a(i, j) = m(keep[size_t(i - 1)], keep[size_t(j - 1)]);
  }
  Ref r;
  std::vector<int> perm(size_t(k) + 1);
  std::iota(perm.begin(), perm.end(), 0);
  for (int c = 1; c <= k; ++c) {
    int piv = c;
    for (int i = c + 1; i <= k; ++i)
      if (std::fabs(a(i, c)) > std::fabs(a(piv, c))) piv = i;
    if (piv != c) {
      for (int j = 1; j <= k; ++j) std::swap(a(c, j), a(piv, j));
      std::swap(b[size_t(c)], b[size_t(piv)]);
    }
    r.logdet += std::log(std::fabs(a(c, c)));
    for (int i = c + 1; i <= k; ++i) {
      const double f = a(i, c) / a(c, c);
      for (int j = c; j <= k; ++j) a(i, j) -= f * a(c, j);
      b[size_t(i)] -= f * b[size_t(c)];
    }
  }
  std::vector<double> x(size_t(k) + 1);
  for (int i = k; i >= 1; --i) {
    double s = b[size_t(i)];
    for (int j = i + 1; j <= k; ++j) s -= a(i, j) * x[size_t(j)];
    x[size_t(i)] = s / a(i, i);
  }
  r.sol.assign(size_t(m.rows) + 1, 0.0);
  r.ypy = m(1, 1);
  for (int i = 1; i <= k; ++i) {
    r.sol[size_t(keep[size_t(i - 1)])] = x[size_t(i)];
    r.ypy -= m(keep[size_t(i - 1)], 1) * x[size_t(i)];
  }
  return r;
}

// An all-dense system in the fixture's work area, with the driver's
// thresholds, ready for the dense phase.
struct Dense {
  absfix::System s;
  absfix::Work w;
  Dense(const absfix::System& sys, int64_t extra_nodes = 64)
      : s(sys), w(sys.neq, sys.neq, int64_t(sys.neq) * (sys.neq + 1) / 2 + 4 * extra_nodes + 64) {}
  void prepare(bool keep_order = false) {
    const std::vector<int32_t> order = w.order();
    w.assemble(s);
    if (keep_order) w.set_order(order);
    w.c.tol = xxai_tolerance(0, 1, w.neq, 1);
    for (int i = 2; i <= w.neq; ++i)
      w.a.pivots(i) = std::max(w.c.tol, w.c.tol * std::fabs(w.a.dense(int64_t(i) * (i + 1) / 2)));
    w.a.logdet = 0.0;
    w.a.nsing = w.a.nswap = 0;
    std::fill(w.noeff.begin(), w.noeff.end(), 0);
    std::fill(w.yssqu.begin(), w.yssqu.end(), 0.0);
    w.c.cursor = w.a.maxlx;
    w.a.status = 0;
  }
  void run() {
    xxai_dense(w.a, w.c);
    xxai_solve(w.a, w.c);
  }
};

void expect_matches(const Dense& d, const Ref& r, double rel = 1e-10) {
  for (int e = 2; e <= d.s.neq; ++e)
    EXPECT_NEAR(d.w.sol[size_t(e - 1)], r.sol[size_t(e)], rel * (1.0 + std::fabs(r.sol[size_t(e)])))
        << "equation " << e;
  EXPECT_NEAR(d.w.a.logdet, r.logdet, rel * (1.0 + std::fabs(r.logdet)));
  EXPECT_NEAR(d.w.a.dense(1), r.ypy, rel * (1.0 + std::fabs(r.ypy)));
}

absfix::System spd(int n, uint64_t seed) { return absfix::random_system(n, n, 0, 0, seed); }

TEST(DenseElim, MatchesDenseSolveSerialAndParallelUpdates) {
  for (int n : {2, 3, 40, 180}) {
    Dense d(spd(n, 11 + n));
    d.w.a.nthreads = 2;
    d.prepare();
    d.run();
    EXPECT_EQ(d.w.a.nsing, 0);
    expect_matches(d, dense_solve(d.s.m));
  }
}

// Positions large enough for the rank-1 update to go to threads: the factor
// is the same bit for bit for any thread count.
TEST(DenseElim, RankOneUpdatesByThreadsAnyThreadCount) {
  const absfix::System s = spd(620, 23);
  const Ref ref = dense_solve(s.m);
  std::vector<double> first;
  for (int32_t threads : {1, 2, 3, 4}) {
    Dense d(s);
    d.w.a.nthreads = threads;
    d.w.a.snode = 1;
    d.prepare();
    d.run();
    EXPECT_EQ(d.w.a.nsing, 0);
    expect_matches(d, ref);
    std::vector<double> now(d.w.a.dense.data() + 1, d.w.a.dense.data() + 1 + d.w.a.ldense);
    for (int p = 1; p <= d.w.neq; ++p) now.push_back(d.w.a.pivots(p));
    now.insert(now.end(), d.w.sol.begin(), d.w.sol.end());
    now.push_back(d.w.a.logdet);
    if (threads == 1)
      first = now;
    else
      EXPECT_TRUE(now == first) << threads << " threads differ from one";
  }
}

TEST(DenseElim, SingularEquationHasZeroSolutionAndNegatedCode) {
  // Equation 3 repeats equation 12 (right-hand side included): after 12 is
  // eliminated its row is zero, and position 3 is below NEQD/2, so no
  // partner is sought.
  absfix::System s = spd(12, 5);
  for (int c = 1; c <= 12; ++c)
    if (c != 3 && c != 12) s.set(3, c, s.m(12, c));
  s.m(1, 3) = s.m(3, 1) = s.m(12, 1);
  s.set(3, 3, s.m(12, 12));
  s.set(3, 12, s.m(12, 12));
  for (int e = 2; e <= 12; ++e) s.group[size_t(e)] = 1;
  Dense d(s);
  d.prepare();
  d.run();
  EXPECT_EQ(d.w.a.nsing, 1);
  EXPECT_LT(d.w.group(3), 0);
  EXPECT_EQ(d.w.a.pivots(3), 0.0);
  EXPECT_EQ(d.w.sol[2], 0.0);
  EXPECT_EQ(d.w.noeff[0], 10);
  expect_matches(d, dense_solve(s.m, {3}), 1e-9);
}

// A constraint-like equation with a zero diagonal at a high position forces
// a dense swap; the exchange is kept in the records and made again at once
// in the next call.
TEST(DenseElim, DenseSwapGivesTheDenseSolutionAndIsRepeated) {
  const int n = 14, p = 12;
  absfix::System s = spd(n, 9);
  for (int c = 2; c <= n; ++c)
    if (c != p) s.set(p, c, 0.0);
  s.set(p, p, 0.0);
  s.set(p, 9, 1.0);  // the only coupling: its partner is position 9
  s.set(p, 4, 0.5);
  for (int e = 2; e <= n; ++e) s.group[size_t(e)] = e <= 9 ? 1 : 2;
  Dense d(s);
  d.prepare();
  d.run();
  EXPECT_EQ(d.w.a.nsing, 0);
  EXPECT_EQ(d.w.a.nswap, 1);
  EXPECT_EQ(d.w.eq_at(p), 9);
  EXPECT_EQ(d.w.eq_at(9), p);
  const Ref ref = dense_solve(s.m);
  expect_matches(d, ref);
  EXPECT_EQ(d.w.noeff[0] + d.w.noeff[1], n - 1);
  EXPECT_NEAR(d.w.yssqu[0] + d.w.yssqu[1], s.m(1, 1) - ref.ypy, 1e-9 * s.m(1, 1));

  // Next iteration: the records keep the exchange.
  d.prepare(/*keep_order=*/true);
  d.run();
  EXPECT_EQ(d.w.a.nswap, 1);
  EXPECT_EQ(d.w.a.nsing, 0);
  expect_matches(d, ref);
}

// Large dense part: the supernode blocks, and the rank-1 fallback when the
// block scratch does not fit below the factor area.  An exchange kept from an
// earlier call moves equations between terms; the per-term counts follow
// the equation at each position.
TEST(DenseElim, SupernodeBlocksAndScratchFallback) {
  const int n = 620;
  absfix::System s = spd(n, 3);
  for (int e = 2; e <= n; ++e) s.group[size_t(e)] = e <= 300 ? 1 : 2;
  const Ref ref = dense_solve(s.m);
  for (bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "block" : "fallback");
    Dense d(s, dense_block_scratch(n));
    std::vector<int32_t> order(size_t(n) + 1);
    std::iota(order.begin(), order.end(), 0);
    std::swap(order[250], order[550]);  // equation 250 at position 550
    d.w.set_order(order);
    d.prepare(/*keep_order=*/true);
    if (!fits) d.w.c.cursor = dense_block_scratch(500) - 1;
    std::fill(d.w.a.values.data(), d.w.a.values.data() + d.w.a.values.size(), -3.0);
    d.run();
    const bool touched = std::any_of(d.w.a.values.data(), d.w.a.values.data() + d.w.a.values.size(),
                                     [](double x) { return x != -3.0; });
    EXPECT_EQ(touched, fits);
    EXPECT_EQ(d.w.a.nswap, 1);
    expect_matches(d, ref, 1e-9);
    EXPECT_EQ(d.w.noeff[0], 299);
    EXPECT_EQ(d.w.noeff[1], 320);
    EXPECT_NEAR(d.w.yssqu[0] + d.w.yssqu[1], s.m(1, 1) - ref.ypy, 1e-9 * s.m(1, 1));
  }
}

}  // namespace

namespace {

// The whole absorption (sparse positions, then dense) through the driver.
struct Driven {
  absfix::System s;
  absfix::Work w;
  explicit Driven(const absfix::System& sys)
      : s(sys), w(sys.neq, sys.neqd, int64_t(sys.neqd) * (sys.neqd + 1) / 2 + 40 * int64_t(sys.neq) * sys.neq) {}
  void run(uint64_t order_seed) {
    w.assemble(s);
    w.set_order(absfix::random_order(s.neq, s.neqd, order_seed));
    w.a.nit = 1;
    w.rowstart[0] = -1;
    zkvxxail(w.a);
    ASSERT_EQ(w.a.status, 0);
  }
};

TEST(DenseElimDriven, SparseAndDensePartsGiveTheDenseSolve) {
  const absfix::System s = absfix::random_system(70, 9, 3.0, 2, 21);
  Driven d(s);
  d.run(4);
  EXPECT_EQ(d.w.a.nswap, 0);
  const Ref ref = dense_solve(s.m, [&] {
    std::vector<int> empty;
    for (int e = 2; e <= s.neq; ++e)
      if (!s.started(e)) empty.push_back(e);
    return empty;
  }());
  for (int e = 2; e <= s.neq; ++e)
    EXPECT_NEAR(d.w.sol[size_t(e - 1)], ref.sol[size_t(e)], 1e-10 * (1.0 + std::fabs(ref.sol[size_t(e)])))
        << "equation " << e;
  EXPECT_NEAR(d.w.a.logdet, ref.logdet, 1e-10 * std::fabs(ref.logdet));
  EXPECT_NEAR(d.w.a.dense(1), ref.ypy, 1e-10 * std::fabs(ref.ypy));
}

// A dense swap after a sparse part that refers to the swapped equation: the
// sparse factor rows name dense equations by number, so their solutions
// must be taken from the positions the equations moved to.
TEST(DenseElimDriven, DenseSwapWithASparsePartGivesTheDenseSolve) {
  const int neq = 60;
  const absfix::System s = elimref::dense_swap_system(neq, 8, 8, 5, 33);
  Driven d(s);
  d.run(8);
  EXPECT_EQ(d.w.a.nswap, 1);
  EXPECT_EQ(d.w.a.nsing, 0);
  const Ref ref = dense_solve(s.m);
  for (int e = 2; e <= neq; ++e)
    EXPECT_NEAR(d.w.sol[size_t(e - 1)], ref.sol[size_t(e)], 1e-10 * (1.0 + std::fabs(ref.sol[size_t(e)])))
        << "equation " << e;
  EXPECT_NEAR(d.w.a.logdet, ref.logdet, 1e-10 * std::fabs(ref.logdet));
  EXPECT_NEAR(d.w.a.dense(1), ref.ypy, 1e-10 * std::fabs(ref.ypy));
}

}  // namespace

#include "foundation/blocks/zkkcrn.h"
#include "foundation/blocks/zkvcrv.h"
#include "foundation/random.h"

namespace {

// Seeds the normal-variate stream the draws come from.
void seed_draws(int32_t seed) {
  int32_t used = 0;
  zkursi(seed, 4, used);
  zkkcrn::irseq = 4;
  zkvcrv::state.fill(2);
}

// The random deviations of an imputation step, for equations of sparse and
// dense positions alike, against the deviations formed here from a dense
// elimination of the same matrix in the same position order: eliminating
// positions n .. 2 leaves row k's Schur complement entries S(k, j), j < k,
// and its pivot d_k; in ascending position order the deviation is
// draw_k = -sum_j S(k, j) draw_j / d_k + z_k / sqrt(d_k), with z_k the next
// variate of variance sigma^2 from the same stream (so that its covariance
// is sigma^2 C^-1).  Equations outside the window draw nothing and take no
// variate; equations without elements neither.  Some sparse equations have a
// zero right-hand side.
TEST(DenseElimDriven, ImputationDrawsCoverSparseAndDenseEquations) {
  struct Window {
    const char* name;
    int32_t lo, hi;
  };
  const Window windows[] = {{"every equation", 1, 70}, {"a window of sparse and dense equations", 5, 40}};
  for (const Window& win : windows) {
    SCOPED_TRACE(win.name);
    absfix::System s = absfix::random_system(70, 9, 3.0, 2, 29);
    for (int e : {20, 33, 51}) s.m(e, 1) = s.m(1, e) = 0.0;
    Driven d(s);
    d.w.impute = {win.lo, win.hi};
    d.w.a.sigma2 = 2.5;
    seed_draws(4711);
    d.run(6);
    ASSERT_EQ(d.w.a.nswap, 0);
    const int n = s.neq;
    std::vector<int32_t> eq(size_t(n) + 1);  // equation at position p
    for (int p = 1; p <= n; ++p) eq[size_t(p)] = d.w.eq_at(p);
    // The matrix in position order, equations without elements left out.
    Mat m(n, n);
    for (int p = 2; p <= n; ++p)
      for (int q = 2; q <= n; ++q) m(p, q) = s.m(eq[size_t(p)], eq[size_t(q)]);
    std::vector<double> piv(size_t(n) + 1, 0.0);
    Mat S(n, n);
    for (int k = n; k >= 2; --k) {
      if (!s.started(eq[size_t(k)])) continue;
      piv[size_t(k)] = m(k, k);
      for (int j = 2; j < k; ++j) S(k, j) = m(k, j);
      for (int i = 2; i < k; ++i) {
        const double f = m(i, k) / m(k, k);
        for (int j = 2; j < k; ++j) m(i, j) -= f * m(k, j);
      }
    }
    seed_draws(4711);
    std::vector<double> draw(size_t(n) + 1, 0.0);  // by position
    for (int k = 2; k <= n; ++k) {
      const int e = eq[size_t(k)];
      if (piv[size_t(k)] == 0.0 || e <= win.lo || e > win.hi) continue;
      double t = 0.0;
      for (int j = 2; j < k; ++j) t -= S(k, j) * draw[size_t(j)];
      draw[size_t(k)] = t / piv[size_t(k)] + zkvnrv(2.5) / std::sqrt(piv[size_t(k)]);
    }
    int drawn = 0, sparse_drawn = 0;
    for (int p = 2; p <= n; ++p) {
      const int e = eq[size_t(p)];
      const double got = d.w.sol[size_t(n + e - 1)];
      EXPECT_NEAR(got, draw[size_t(p)], 1e-10 * (1.0 + std::fabs(draw[size_t(p)]))) << "equation " << e;
      if (draw[size_t(p)] != 0.0) ++drawn, sparse_drawn += p > s.neqd ? 1 : 0;
    }
    EXPECT_GT(sparse_drawn, 10);
    EXPECT_GT(drawn, sparse_drawn);
  }
}

}  // namespace
