// Rank table of the fixed terms, filled while the dense positions are
// eliminated, against ranks of Schur complements computed here by
// eigen-decomposition.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "absorb_fixture.h"
#include "foundation/lapack.h"
#include "sparse/ranktable.h"

namespace {

using kvref::Mat;

// Rank of a symmetric matrix: eigenvalues above 1e-9 of the largest.
int sym_rank(Mat a) {
  if (a.rows == 0) return 0;
  std::vector<double> w(size_t(a.rows));
  EXPECT_EQ(kv::la::dsyev('N', 'L', a.rows, a.v.data(), a.rows, w.data()), 0);
  double top = 0.0;
  for (double x : w) top = std::max(top, std::fabs(x));
  int r = 0;
  for (double x : w) r += std::fabs(x) > 1e-9 * top;
  return r;
}

// Moore-Penrose inverse of a symmetric matrix.
Mat pinv(Mat a) {
  const int n = a.rows;
  if (n == 0) return a;
  std::vector<double> w(static_cast<size_t>(n), 0.0);
  EXPECT_EQ(kv::la::dsyev('V', 'L', n, a.v.data(), n, w.data()), 0);
  double top = 0.0;
  for (double x : w) top = std::max(top, std::fabs(x));
  Mat r(n, n);
  for (int k = 1; k <= n; ++k) {
    if (std::fabs(w[size_t(k - 1)]) <= 1e-9 * top) continue;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) r(i, j) += a(i, k) * a(j, k) / w[size_t(k - 1)];
  }
  return r;
}

std::vector<int> range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

// Table entry (i, j): rank of term j's block in C after the equations past
// term i are absorbed.
std::vector<int32_t> reference_table(const Mat& m, const std::vector<int32_t>& counts) {
  const int g = int(counts.size()), n = m.rows;
  std::vector<int> first(size_t(g) + 1);
  first[0] = 2;
  for (int t = 0; t < g; ++t) first[size_t(t + 1)] = first[size_t(t)] + counts[size_t(t)];
  std::vector<int32_t> tab(size_t(g) * g, 0);
  for (int i = 1; i <= g; ++i) {
    const std::vector<int> a = range(2, first[size_t(i)] - 1), b = range(first[size_t(i)], n);
    Mat s = select(m, a, a);
    if (!b.empty()) s = s - select(m, a, b) * pinv(select(m, b, b)) * select(m, b, a);
    for (int j = 1; j <= i; ++j) {
      const std::vector<int> blk = range(first[size_t(j - 1)] - 1, first[size_t(j)] - 2);
      tab[size_t(i - 1) * g + (j - 1)] = sym_rank(select(s, blk, blk));
    }
  }
  return tab;
}

struct Case {
  const char* name;
  std::vector<int32_t> counts;
  bool confound;  // term 2's levels also sum to the intercept of term 1
};

TEST(RankTable, MatchesRanksOfSchurComplements) {
  const std::vector<Case> cases = {
      {"factors, covariate, random", {3, 4, 1, 5}, true},
      {"one term", {4}, false},
      {"unconfounded", {2, 3, 2}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int g = int(k.counts.size());
    int neq = 1;
    for (int c : k.counts) neq += c;
    // Design: terms 1 and 2 (when factors) are level indicators, others
    // covariates; the last term of the first case is random (diagonal added).
    kvref::Rng rng(17);
    const int nrec = 40;
    Mat w(nrec, neq);
    for (int r = 1; r <= nrec; ++r) {
      w(r, 1) = rng.normal();
      int col = 2;
      for (int t = 0; t < g; ++t) {
        const int c = k.counts[size_t(t)];
        const bool factor = k.confound ? t != 2 : t == 0;
        if (factor) {
          w(r, col + rng.below(c)) = 1.0;
        } else {
          for (int j = 0; j < c; ++j) w(r, col + j) = rng.normal();
        }
        col += c;
      }
    }
    Mat m = transpose(w) * w;
    if (k.confound)
      for (int e = neq - 4; e <= neq; ++e) m(e, e) += 0.5;
    absfix::System s(neq, neq);
    for (int e = 1; e <= neq; ++e)
      for (int c = 1; c <= e; ++c) s.set(e, c, m(e, c));
    absfix::Work wk(neq, neq, int64_t(neq) * (neq + 1) / 2 + 200);
    wk.assemble(s);
    wk.eqs_per_term = k.counts;
    wk.ranktab.assign(size_t(g) * g + 2, -113);
    wk.a.eqs_per_term = {wk.eqs_per_term.data(), g, "terms"};
    wk.a.ranktab = {wk.ranktab.data(), int64_t(wk.ranktab.size()), "ranktab"};
    wk.a.nfactp = g;
    wk.c.tol = xxai_tolerance(0, 1, neq, 1);
    for (int i = 2; i <= neq; ++i)
      wk.a.pivots(i) = std::max(wk.c.tol, wk.c.tol * std::fabs(wk.a.dense(int64_t(i) * (i + 1) / 2)));
    wk.c.cursor = wk.a.maxlx;
    // The driver's start of the table, the dense phase, and its closing call.
    wk.c.rank = true;
    xxai_rank_boundary(neq, neq, g, wk.a.eqs_per_term, wk.c.rank_b, wk.c.rank_g);
    for (int i = 1; i <= g * g; ++i) wk.ranktab[size_t(i - 1)] = 0;
    wk.ranktab[1] = g;
    xxai_dense(wk.a, wk.c);
    if (wk.c.rank_b == 1)
      zkvkam2(wk.a.dense, wk.a.ranktab, wk.a.values, wk.c.rank_b, wk.c.rank_g, wk.a.eqs_per_term,
              wk.a.pivots);
    EXPECT_EQ(wk.c.rank_b, 0);
    const std::vector<int32_t> ref = reference_table(m, k.counts);
    for (int i = 1; i <= g; ++i)
      for (int j = 1; j <= i; ++j) {
        EXPECT_EQ(wk.ranktab[size_t(i - 1) * g + (j - 1)], ref[size_t(i - 1) * g + (j - 1)])
            << "T(" << i << "," << j << ")";
      }
    if (k.confound) {
      // Term 2's levels span term 1's intercept: term 1 loses one rank only
      // once term 2 has been absorbed (row 1), not before (rows 2 and 3).
      EXPECT_EQ(ref[0], 2);
      EXPECT_EQ(ref[size_t(g)], 3);
      EXPECT_EQ(ref[size_t(2 * g)], 3);
    }
  }
}

}  // namespace
