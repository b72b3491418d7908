// The absorption of prediction rows against the dense reference: canned
// models factorised by the built absorption, prediction rows written into
// the pool, and D b, D C^-1 D' and the estimability marks computed here by
// dense algebra.
#include "predict/absorb.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "absorb_fixture.h"
#include "foundation/blocks/comcount.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/capture.h"

namespace {

using kvref::Mat;
using praf::Call;
using praf::Design;
using praf::Factored;

// Prediction rows of the kinds a design writes: fixed-effect cells (an
// intercept and covariates at values), a random level included, a random
// term averaged, and mixed rows with coefficients spread over both.
Design make_design(const kvref::Model& m, int n, uint64_t seed) {
  kvref::Rng rng(seed);
  Design d(n);
  const int p = m.p();
  for (int k = 1; k <= n; ++k) {
    auto& row = d.rows[size_t(k)];
    for (int e = 2; e <= 1 + p; ++e) row[e] = e == 2 ? 1.0 : rng.uniform(-1, 1);
    const int kind = (k - 1) % 4;
    if (m.terms.empty() || kind == 0) continue;
    const int t = rng.below(int(m.terms.size()));
    const int e0 = m.term_first_eq(t + 1), q = m.terms[size_t(t)].z.cols;
    if (kind == 1) {
      row[e0 + rng.below(q)] += 1.0;
    } else if (kind == 2) {
      for (int l = 0; l < q; ++l) row[e0 + l] += 1.0 / q;
    } else {
      for (int e = 2; e <= m.neq(); ++e)
        if (rng.uniform() < 0.3) row[e] += rng.uniform(-1, 1);
    }
  }
  return d;
}

// The factor of a model: fixed effects dense (neqd = 1 + p) or not, the
// other equations in a shuffled order.
Factored factor_of(const kvref::Model& m, const kvref::Fit& f, bool dense_fixed, uint64_t seed) {
  const int nd = dense_fixed ? 1 + m.p() : 1;
  const absfix::System s = praf::system_of(f.m, nd);
  return Factored(s, absfix::random_order(m.neq(), nd, seed));
}

// Values and the variance elements of the profile against D b and D G D'
// (G the inverse, or the generalised inverse, of C), within rel.
void expect_dense(const Call& c, const Design& d, const Mat& g, const std::vector<double>& b, double rel,
                  const std::string& what) {
  const int neq = g.rows + 1;
  const Mat dm = praf::design_matrix(d, neq);
  const Mat v = dm * g * kvref::transpose(dm);
  double vs = 1.0, bs = 1.0;
  for (int p = 1; p <= d.n; ++p) vs = std::max(vs, std::fabs(v(p, p)));
  std::vector<double> val(size_t(d.n) + 1, 0.0);
  for (int p = 1; p <= d.n; ++p) {
    for (int e = 2; e <= neq; ++e) val[size_t(p)] += dm(p, e - 1) * b[size_t(e - 2)];
    bs = std::max(bs, std::fabs(val[size_t(p)]));
  }
  for (int p = 1; p <= d.n; ++p) {
    EXPECT_NEAR(c.pv[size_t(p - 1)], val[size_t(p)], rel * bs) << what << ": value " << p;
    const int fp = std::abs(c.first(p));
    const int lo = fp >= 1 && fp <= p - 1 ? fp : p;
    for (int q = lo; q <= p; ++q)
      EXPECT_NEAR(c.var(p, q), v(p, q), rel * vs) << what << ": V(" << p << "," << q << ")";
  }
}

// Solutions b = G r from the right-hand sides of the augmented matrix.
std::vector<double> solutions(const Mat& g, const Mat& m) {
  std::vector<double> b(size_t(g.rows), 0.0);
  for (int i = 1; i <= g.rows; ++i)
    for (int j = 1; j <= g.rows; ++j) b[size_t(i - 1)] += g(i, j) * m(j + 1, 1);
  return b;
}

class PredictAbsorb : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing, kv::units::kLog};
};

TEST_F(PredictAbsorb, ValuesAndVariancesEqualTheDenseModel) {
  const std::vector<kvref::Canned> models = {kvref::Canned::scalar_diag, kvref::Canned::two_terms,
                                             kvref::Canned::pedigree_term, kvref::Canned::ar1xar1,
                                             kvref::Canned::bivariate_ped};
  struct Shape {
    const char* what;
    int n;
    bool table;  // one common first(p): the full lower triangle
  };
  const std::vector<Shape> shapes = {{"one prediction", 1, false},
                                     {"variances only", 9, false},
                                     {"one table", 9, true},
                                     {"two tables and a single", 9, false}};
  for (kvref::Canned which : models) {
    const kvref::Model m = kvref::canned(which);
    const kvref::Fit f = kvref::fit(m);
    for (bool dense_fixed : {false, true}) {
      const Factored fa = factor_of(m, f, dense_fixed, 11);
      for (const Shape& s : shapes) {
        const std::string what =
            std::string(kvref::canned_name(which)) + (dense_fixed ? ", dense fixed, " : ", ") + s.what;
        SCOPED_TRACE(what);
        Design d = make_design(m, s.n, 5 + s.n);
        if (s.table) d.table(1, s.n);
        if (std::string(s.what) == "two tables and a single") {
          d.table(1, 4);
          d.table(6, 9);
        }
        for (int32_t tail : {256, 2}) {
          SCOPED_TRACE(tail == 2 ? "dense finish" : "nodes only");
          Call c(fa, d);
          c.a.dense_tail_min = tail;
          ASSERT_EQ(kv::predict::zkvpra(c.a), 0);
          if (s.n > 1) {
            EXPECT_EQ(c.a.dense_tail > 0, tail == 2);
          }
          // base(p) follows the variable-band layout without gaps.
          int64_t used = 0;
          for (int p = 1; p <= d.n; ++p) {
            const int fp = d.first[size_t(p)];
            EXPECT_EQ(c.base(p), used - fp + 1) << "base " << p;
            used += fp >= 1 && fp <= p - 1 ? p - fp + 1 : 1;
            EXPECT_GT(c.first(p), 0) << "estimable " << p;
          }
          EXPECT_EQ(used, c.profile_size);
          for (size_t k = size_t(used); k < c.profile.size(); ++k)
            EXPECT_EQ(c.profile[k], 0.0) << "profile beyond its size";
          EXPECT_EQ(c.pv[size_t(d.n)], 99.0) << "nothing past the vector";
          std::vector<double> b(f.sol.begin(), f.sol.end());
          expect_dense(c, d, f.cinv, b, 1e-9, what);
        }
      }
    }
  }
}

TEST_F(PredictAbsorb, ASecondCallChangesNothing) {
  const kvref::Model m = kvref::canned(kvref::Canned::two_terms);
  const kvref::Fit f = kvref::fit(m);
  const Factored fa = factor_of(m, f, true, 3);
  for (int n : {1, 6}) {
    Design d = make_design(m, n, 9);
    d.table(1, n);
    Call c(fa, d);
    ASSERT_EQ(kv::predict::zkvpra(c.a), 0);
    const std::vector<double> pv = c.pv, prof = c.profile;
    const std::vector<int32_t> pcode = c.pcode;
    const int32_t used = c.a.used;
    ASSERT_EQ(kv::predict::zkvpra(c.a), 0);
    EXPECT_EQ(c.pv, pv);
    EXPECT_EQ(c.profile, prof);
    EXPECT_EQ(c.pcode, pcode);
    EXPECT_EQ(c.a.used, used);
  }
}

// A model with an intercept and all three levels of a factor (one fixed
// equation aliased), an empty fixed level, and a random term.
struct Confounded {
  kvref::Model m;
  kvref::Fit f;
  int levels0 = 3;  // equations 3..5 the factor's levels, 6 the empty level
  Confounded() {
    m = kvref::canned(kvref::Canned::scalar_diag);
    kvref::Rng rng(17);
    const int n = m.nrec();
    Mat x(n, 5);
    for (int r = 1; r <= n; ++r) {
      x(r, 1) = 1.0;
      x(r, 2 + (r - 1) % 3) = 1.0;
    }
    m.x = x;
    f = kvref::fit(m);
  }
};

// Marks against the dense test D (I - G C) != 0, and the 1e-5 rule on the
// aliased equation itself.
TEST_F(PredictAbsorb, EstimabilityMarksFollowTheDenseTest) {
  const Confounded k;
  const int neq = k.m.neq();
  for (bool dense_fixed : {false, true}) {
    for (uint64_t seed : {2u, 7u, 13u}) {
      const Factored fa = factor_of(k.m, k.f, dense_fixed, seed);
      std::set<int> al = fa.aliased();
      ASSERT_EQ(al.size(), 2u) << "the confounded level and the empty one";
      ASSERT_TRUE(al.count(6));
      al.erase(6);
      const int e = *al.begin();
      const int rnd = k.m.term_first_eq(1);
      for (int n : {1, 10}) {
        SCOPED_TRACE(std::string(dense_fixed ? "dense fixed" : "sparse fixed") + ", seed " +
                     std::to_string(seed) + ", n " + std::to_string(n));
        // Candidate rows; with n = 1 each is absorbed alone.
        std::vector<std::map<int, double>> rows = {
            {{e, 1e-5}},             // stays estimable
            {{e, 1.5e-5}},           // marked
            {{e, 0.0}, {rnd, 1.0}},  // a zero coefficient never marks
            {{2, 1.0}, {3, 1.0}},    // mean + level 1: estimable
            {{3, 1.0}},              // level 1 alone: not
            {{3, 1.0}, {4, -1.0}},   // a difference: estimable
            {{2, 1.0}, {3, 1.0 / 3}, {4, 1.0 / 3}, {5, 1.0 / 3}, {rnd + 1, 1.0}},
            {{2, 1.0}},  // the mean alone: not
            {{2, 1.0}, {4, 0.5}, {5, 0.5}, {rnd, 0.5}, {rnd + 2, -0.25}},
            {{rnd + 3, 1.0}},
        };
        const std::vector<bool> marked_1e5 = {false, true, false};
        std::set<int> out{6, e};
        const Mat g = praf::ginverse(k.f.c, out);
        const Mat gc = g * k.f.c;
        const std::vector<double> b = solutions(g, k.f.m);
        const int cases = n == 1 ? int(rows.size()) : 1;
        for (int r = 0; r < cases; ++r) {
          Design d(n == 1 ? 1 : int(rows.size()));
          if (n == 1) {
            d.rows[1] = rows[size_t(r)];
          } else {
            for (size_t i = 0; i < rows.size(); ++i) d.rows[i + 1] = rows[i];
            d.table(4, int(rows.size()));
          }
          for (int32_t tail : {256, 2}) {
            SCOPED_TRACE(tail == 2 ? "dense finish" : "nodes only");
            Call c(fa, d);
            c.a.dense_tail_min = tail;
            ASSERT_EQ(kv::predict::zkvpra(c.a), 0);
            for (int p = 1; p <= d.n; ++p) {
              const int idx = n == 1 ? r : p - 1;
              bool expect;
              if (idx < 3) {
                expect = marked_1e5[size_t(idx)];
              } else {
                // Estimable when D (I - G C) = 0.
                double worst = 0.0;
                for (int j = 1; j <= neq - 1; ++j) {
                  double s = 0.0;
                  for (const auto& [eq, cf] : rows[size_t(idx)])
                    s += cf * ((eq - 1 == j ? 1.0 : 0.0) - gc(eq - 1, j));
                  worst = std::max(worst, std::fabs(s));
                }
                expect = worst > 1e-8;
              }
              EXPECT_EQ(c.first(p) < 0, expect) << "row " << idx;
            }
            // Every value and variance is that of the model without the
            // aliased equations.
            expect_dense(c, d, g, b, 1e-9, "confounded");
          }
        }
      }
    }
  }
}

// An aliased equation whose factor row holds only its diagonal (an empty
// level) marks a prediction in the one-prediction method; in the block
// method only when the equation belongs to the current sub-model.
TEST_F(PredictAbsorb, AnEmptyAliasedRowMarksByMethod) {
  const Confounded k;
  const Factored fa = factor_of(k.m, k.f, false, 2);
  ASSERT_EQ(fa.row_length(6), 1);
  struct Case {
    const char* what;
    int n;
    int32_t code, submod;
    bool marked;
  };
  const std::vector<Case> cases = {{"one prediction", 1, 0, 1, true},
                                   {"block, other sub-model", 2, 0, 1, false},
                                   {"block, current sub-model", 2, 1, 1, true}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    Factored g = fa;
    for (int e = 1; e <= k.m.neq(); ++e) g.codes[2 * size_t(e - 1) + 1] = e == 6 ? cs.code : 0;
    Design d(cs.n);
    d.rows[1] = {{2, 1.0}, {3, 1.0}, {6, 1.0}};
    if (cs.n == 2) d.rows[2] = {{2, 1.0}, {4, 1.0}};
    Call c(g, d);
    c.a.submod = cs.submod;
    ASSERT_EQ(kv::predict::zkvpra(c.a), 0);
    EXPECT_EQ(c.first(1) < 0, cs.marked);
    if (cs.n == 2) {
      EXPECT_GT(c.first(2), 0);
    }
  }
}

}  // namespace
namespace {

// C and the right-hand sides of a fixture system as the reference reads
// them.
Mat coefficients(const absfix::System& s) {
  Mat c(s.neq - 1, s.neq - 1);
  for (int i = 2; i <= s.neq; ++i)
    for (int j = 2; j <= s.neq; ++j) c(i - 1, j - 1) = s.m(i, j);
  return c;
}

// Out of nodes: status 6 and the abort marker in either method, the
// Warning only in the block method, and nothing written past the pool.
TEST_F(PredictAbsorb, PoolOverflowAbortsEachMethod) {
  const kvref::Model m = kvref::canned(kvref::Canned::two_terms);
  const kvref::Fit f = kvref::fit(m);
  const Factored fa = factor_of(m, f, false, 3);
  for (int n : {1, 6}) {
    SCOPED_TRACE("n " + std::to_string(n));
    zkverror("", 0);
    Design d = make_design(m, n, 21);
    d.table(1, n);
    const Call probe(fa, d);
    // The one-prediction method stops at 0.995 of the capacity, the block
    // method when its blocks pass the capacity less n.
    Call c(fa, d, probe.a.used + (n == 1 ? 2 : 4));
    EXPECT_EQ(kv::predict::zkvpra(c.a), kv::predict::kPredictNoRoom);
    EXPECT_EQ(c.base(1), kv::predict::kPredictAbort);
    EXPECT_EQ(kvtest::stored(3, "Out of PREDICT workspace!"), n > 1);
    for (int64_t i = c.a.capacity + 1; i <= c.pool.size(); ++i)
      ASSERT_EQ(c.pool(i).column, -77) << "node " << i;
    // With room the same design goes through.
    Call ok(fa, d);
    EXPECT_EQ(kv::predict::zkvpra(ok.a), 0);
  }
}

// A prediction number missing from the block of a target equation (here:
// the factor positions cut short, so that the top rows pass nothing to
// their parents in the symbolic pass) loses contributions: the Warning is
// stored, the predictions concerned are reported lost and marked, and the
// others keep the dense values.
TEST_F(PredictAbsorb, PredictionsMissingFromABlockAreReportedLost) {
  const absfix::System sy = absfix::random_system(40, 1, 1.5, 0, 1);
  const Factored fa(sy, absfix::random_order(40, 1, 1));
  const FactorView v = fa.fac();
  const Mat g = praf::ginverse(coefficients(sy), {});
  std::vector<double> b(39, 0.0);
  for (int i = 1; i <= 39; ++i)
    for (int j = 1; j <= 39; ++j) b[size_t(i - 1)] += g(i, j) * sy.m(j + 1, 1);
  kvref::Rng rng(1);
  Design d(12);
  for (int p = 1; p <= 12; ++p) {
    d.rows[size_t(p)][2 + rng.below(39)] = 1.0;
    d.rows[size_t(p)][2 + rng.below(39)] = 0.5;
  }
  d.table(1, 12);
  const Mat dm = praf::design_matrix(d, 40);
  const Mat vv = dm * g * kvref::transpose(dm);
  std::vector<int64_t> seconds;
  for (int i = 2; i <= 40; ++i) seconds.push_back(v.first(i) + 1);
  std::sort(seconds.begin(), seconds.end());
  zkverror("", 0);
  Call c(fa, d);
  c.a.npos = seconds[seconds.size() - 2] - 1;
  ASSERT_EQ(kv::predict::zkvpra(c.a), 0);
  ASSERT_FALSE(c.a.lost.empty());
  EXPECT_TRUE(kvtest::stored(3, "Internal Predict Absorb error A; please report.") ||
              kvtest::stored(3, "Internal Predict Absorb error B; please report."));
  const std::set<int> lost(c.a.lost.begin(), c.a.lost.end());
  for (int p = 1; p <= 12; ++p) {
    if (lost.count(p)) {
      EXPECT_LT(c.first(p), 0) << p;
      continue;
    }
    double val = 0.0;
    for (const auto& [e, cf] : d.rows[size_t(p)]) val += cf * b[size_t(e - 2)];
    EXPECT_NEAR(c.pv[size_t(p - 1)], val, 1e-9 * std::max(1.0, std::fabs(val))) << p;
    for (int q = 1; q <= p; ++q) {
      if (lost.count(q)) continue;
      EXPECT_NEAR(c.var(p, q), vv(p, q), 1e-9 * std::max(1.0, vv(p, p))) << p << "," << q;
    }
  }
}

// A factor row of 200 stored positions takes the serial path, one of 201
// the parallel loop; both give what the serial path gives, with one and
// with four threads, and the dense values.
TEST_F(PredictAbsorb, LongRowsAgreeSeriallyAndInParallel) {
  const int saved = omp_get_max_threads();
  for (int len : {200, 201}) {
    const int neq = 240, k = len - 2;  // off-diagonal columns of the top row
    kvref::Rng rng{uint64_t(len)};
    absfix::System s(neq, 1);
    s.m(1, 1) = 100.0;
    for (int e = 2; e <= neq; ++e) s.m(e, 1) = s.m(1, e) = rng.uniform(-2, 2);
    for (int j = 2; j <= k + 1; ++j) s.set(neq, j, rng.uniform(-1, 1));
    for (int j = 2; j <= 30; ++j)
      for (int i = j + 1; i <= 30; ++i)
        if (rng.uniform() < 0.2) s.set(i, j, rng.uniform(-1, 1));
    for (int e = 2; e <= neq; ++e) s.dominant_diagonal(e, rng);
    std::vector<int32_t> order(size_t(neq) + 1);
    for (int p = 0; p <= neq; ++p) order[size_t(p)] = p;
    const Factored fa(s, order);
    ASSERT_EQ(fa.fac().last(neq) - fa.fac().first(neq) + 1, len);
    Design d(8);
    for (int p = 1; p <= 8; ++p) {
      d.rows[size_t(p)][neq] = rng.uniform(0.5, 1.5);
      for (int t = 0; t < 5; ++t) d.rows[size_t(p)][2 + rng.below(neq - 2)] += rng.uniform(-1, 1);
    }
    d.table(1, 8);
    d.first[8] = 8;
    Call serial(fa, d);
    serial.a.parallel_above = INT64_MAX;
    ASSERT_EQ(kv::predict::zkvpra(serial.a), 0);
    const Mat g = praf::ginverse(coefficients(s), {});
    std::vector<double> b(size_t(neq - 1), 0.0);
    for (int i = 1; i <= neq - 1; ++i)
      for (int j = 1; j <= neq - 1; ++j) b[size_t(i - 1)] += g(i, j) * s.m(j + 1, 1);
    expect_dense(serial, d, g, b, 1e-9, "serial");
    for (int threads : {1, 4}) {
      SCOPED_TRACE("length " + std::to_string(len) + ", threads " + std::to_string(threads));
      omp_set_num_threads(threads);
      Call c(fa, d);
      ASSERT_EQ(kv::predict::zkvpra(c.a), 0);
      for (int p = 1; p <= 8; ++p) {
        EXPECT_NEAR(c.pv[size_t(p - 1)], serial.pv[size_t(p - 1)],
                    1e-13 * std::max(1.0, std::fabs(serial.pv[size_t(p - 1)])));
        for (int q = std::abs(c.first(p)); q <= p; ++q)
          EXPECT_NEAR(c.var(p, q), serial.var(p, q), 1e-13 * std::max(1.0, serial.var(p, p)));
      }
    }
  }
  omp_set_num_threads(saved);
}

}  // namespace
