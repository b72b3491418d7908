// Absorption of a model whose XFA term has a zero specific variance: the
// trait's equations are substituted out (emptied) in the area, and the whole
// absorption must give the log-determinant and the solutions of the dense
// model whose design has the loadings put in for that trait, computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "absorb_fixture.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "mme/ginverse.h"
#include "mme/gupdate.h"
#include "sparse/zkvxxail.h"
#include "support/capture.h"
#include "support/xfa_zero_psi.h"

namespace {

using absfix::Row;
using absfix::structure_row;
namespace units = kv::units;
using namespace xfazp;

// Block 1 first (position 14), then genotype 1's trait of environment 1
// (position 13), then genotype 1's factor, the rest after them.
std::vector<int32_t> fill_path_order() {
  std::vector<int32_t> o(size_t(kNeq) + 1);
  for (int p = 0; p <= kNeqd; ++p) o[size_t(p)] = p;
  const std::vector<int32_t> top_down = {block_eq(1), trait_eq(1, 1), factor_eq(1),
                                         trait_eq(2, 2), factor_eq(2), trait_eq(1, 2),
                                         trait_eq(2, 1), block_eq(2), factor_eq(3),
                                         trait_eq(1, 3), trait_eq(2, 3)};
  for (size_t i = 0; i < top_down.size(); ++i) o[size_t(kNeq) - i] = top_down[i];
  return o;
}

class ZeroSpecificVariance : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kRes};
};

// The fixture puts the emptied equation on a fill path: block 1's row has it
// as its largest off-diagonal column, and its columns below include the
// factors of genotypes 1 and 2, which no coefficient couples.  The fill of
// block 1 must reach genotype 1's factor row around the emptied equation.
TEST_F(ZeroSpecificVariance, FillPassesAroundTheEmptiedEquation) {
  const Data d = records();
  const Params p{{0.0, 0.7}, {1.2, -0.8}, 1.5, 0.6};
  const std::vector<int32_t> order = fill_path_order();
  Work w(kNeq, kNeqd, 20000);
  w.set_order(order);
  assemble(w, d, p);
  w.symbolic();
  ASSERT_EQ(w.a.status, 0);

  const Ref ref = reference(d, p);
  ASSERT_EQ(ref.c(factor_eq(1), factor_eq(2)), 0.0);  // no coefficient: fill only
  const Row top = structure_row(w, kNeq);
  ASSERT_GE(top.cols.size(), 3u);
  EXPECT_EQ(top.cols[top.cols.size() - 2], kNeq - 1);  // the emptied equation
  EXPECT_EQ(order[size_t(kNeq - 1)], trait_eq(1, 1));
  int pos_f2 = 0;
  for (int q = 1; q <= kNeq; ++q)
    if (order[size_t(q)] == factor_eq(2)) pos_f2 = q;
  const Row f1 = structure_row(w, kNeq - 2);
  EXPECT_TRUE(std::find(f1.cols.begin(), f1.cols.end(), pos_f2) != f1.cols.end())
      << "genotype 1's factor row lacks the fill of block 1";
  // The emptied row takes none of the fill.
  const Row emptied = structure_row(w, kNeq - 1);
  EXPECT_EQ(emptied.lead_col, 0);
  EXPECT_TRUE(std::find(emptied.cols.begin(), emptied.cols.end(), pos_f2) == emptied.cols.end());
}

// The whole absorption in the first iteration (rebuild) and in the next with
// new values (reuse of the structure, or a rebuild when the specific
// variance has reached 0 only now), against the dense reference.
TEST_F(ZeroSpecificVariance, AbsorptionEqualsTheSubstitutedDenseModel) {
  struct Case {
    const char* what;
    Params first, second;
    bool reused;  // the second call keeps the structure of the first
  };
  const std::vector<Case> cases = {
      {"psi 0 in both calls", {{0.0, 0.7}, {1.2, -0.8}, 1.5, 0.6},
       {{0.0, 0.45}, {0.9, -1.1}, 1.1, 0.9}, true},
      {"psi reaches 0 in the second call", {{0.3, 0.7}, {1.2, -0.8}, 1.5, 0.6},
       {{0.0, 0.45}, {0.9, -1.1}, 1.1, 0.9}, false},
  };
  const Data d = records();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Work w(kNeq, kNeqd, 20000);
    w.set_order(fill_path_order());
    w.rowstart[0] = -1;
    int call = 0;
    for (const Params& p : {k.first, k.second}) {
      ++call;
      zkverror("", 0);
      assemble(w, d, p);
      const int64_t assembled = w.a.lx;
      w.a.nit = call;
      zkvxxail(w.a);
      ASSERT_EQ(w.a.status, 0) << "call " << call;
      EXPECT_EQ(w.a.nsing, 0) << "call " << call;
      EXPECT_FALSE(kvtest::stored_containing(0, "PutXij")) << "call " << call;
      if (call == 2) {
        EXPECT_EQ(w.a.lx == assembled, k.reused) << "no fill taken: structure reused";
      }

      const Ref ref = reference(d, p);
      EXPECT_NEAR(w.a.logdet, ref.logdet, 1e-10 * std::fabs(ref.logdet)) << "call " << call;
      EXPECT_NEAR(w.a.dense(1), ref.ypy, 1e-10 * std::fabs(ref.ypy)) << "call " << call;
      for (int e = 2; e <= kNeq; ++e)
        EXPECT_NEAR(w.sol[size_t(e - 1)], ref.sol[size_t(e)],
                    1e-10 * std::max(1.0, std::fabs(ref.sol[size_t(e)])))
            << "call " << call << ", equation " << e;
    }
  }
}

}  // namespace

namespace {

// The same model in the dense reference: the environment means fixed, the
// XFA term over (environment, genotype) with environment slowest, the
// blocks and the residual each scaled by a parameter.
kvref::Model reference_model(const Data& d, const Params& p) {
  kvref::Model m;
  const int n = d.w.rows;
  m.y = d.y;
  m.x = Mat(n, 2);
  kvref::RandomTerm g, b;
  g.z = Mat(n, kTraits * kLevels);
  b.z = Mat(n, 2);
  for (int r = 1; r <= n; ++r) {
    m.x(r, 1) = d.w(r, 2);
    m.x(r, 2) = d.w(r, 3);
    for (int t = 1; t <= kTraits; ++t)
      for (int l = 1; l <= kLevels; ++l) g.z(r, (t - 1) * kLevels + l) = d.w(r, trait_eq(t, l));
    for (int k = 1; k <= 2; ++k) b.z(r, k) = d.w(r, block_eq(k));
  }
  g.g.comps = {kvref::Component::xfa(kTraits, 1, 1), kvref::Component::identity(kLevels)};
  b.g.scale = 5;
  b.g.comps = {kvref::Component::identity(2)};
  m.terms = {g, b};
  m.r.scale = 6;
  m.r.comps = {kvref::Component::identity(n)};
  m.theta = {p.psi[0], p.psi[1], p.lambda[0], p.lambda[1], p.block_var, p.sigma2};
  return m;
}

// The model absorbed with the emptied trait rows ordered last, as the
// forward substitution over them requires.
struct Absorbed {
  Data d = records();
  Params p{{0.0, 0.7}, {1.2, -0.8}, 1.5, 0.6};
  Work w{kNeq, kNeqd, 20000};
  std::vector<double> sol;  // the absorption's solutions, equation order

  Absorbed() {
    std::vector<int32_t> o(size_t(kNeq) + 1);
    for (int q = 0; q <= kNeqd; ++q) o[size_t(q)] = q;
    const std::vector<int32_t> rest = {factor_eq(1),    block_eq(1),    trait_eq(2, 1),
                                       factor_eq(2),    block_eq(2),    factor_eq(3),
                                       trait_eq(2, 2),  trait_eq(2, 3), trait_eq(1, 2),
                                       trait_eq(1, 1),  trait_eq(1, 3)};
    for (size_t i = 0; i < rest.size(); ++i) o[size_t(kNeqd) + 1 + i] = rest[i];
    w.set_order(o);
    w.rowstart[0] = -1;
    assemble(w, d, p);
    w.a.nit = 1;
    zkvxxail(w.a);
    sol.assign(w.sol.begin(), w.sol.begin() + kNeq);
  }
  // Forward substitution over the absorption's own factor-row table.
  int32_t substitute() {
    return zkvwve(kv::RealView(w.sol.data(), kNeq), w.area.nodes, w.area.pairs, 0, kNeqd, kNeq,
                  w.a.factrow, kv::PairView{kv::IntView(w.eqrec.data(), 2 * kNeq)});
  }
};

bool zero_trait_eq(int e) { return e >= trait_eq(1, 1) && e <= trait_eq(1, kLevels); }

// The forward substitution reads the emptied rows where the absorption left
// them (its factor-row table by position) and changes no other solution.
TEST_F(ZeroSpecificVariance, ForwardSubstitutionReadsTheAbsorbedFactorRows) {
  Absorbed m;
  ASSERT_EQ(m.w.a.status, 0);
  EXPECT_EQ(m.substitute(), 0);
  EXPECT_EQ(zkverrlev(1), 0);
  for (int e = 2; e <= kNeq; ++e) {
    if (zero_trait_eq(e)) continue;
    EXPECT_EQ(m.w.sol[size_t(e - 1)], m.sol[size_t(e - 1)]) << e;
  }
}

// The zero-psi trait's solutions after the substitution are its
// multipliers Z_t'Py, which the G update list takes as the trait's share:
// the emptied rows keep their one-sided substituted couplings through the
// absorption.
TEST_F(ZeroSpecificVariance, ForwardSubstitutionGivesTheMultipliers) {
  Absorbed m;
  ASSERT_EQ(m.w.a.status, 0);
  const kvref::Fit f = kvref::fit(reference_model(m.d, m.p));
  Mat y(int(m.d.y.size()), 1);
  for (size_t r = 0; r < m.d.y.size(); ++r) y(int(r) + 1, 1) = m.d.y[r];
  const Mat py = f.p * y;
  ASSERT_EQ(m.substitute(), 0);
  for (int e = trait_eq(1, 1); e <= trait_eq(1, kLevels); ++e) {
    double expect = 0.0;
    for (int r = 1; r <= py.rows; ++r) expect += m.d.w(r, e) * py(r, 1);
    EXPECT_NEAR(m.w.sol[size_t(e - 1)], expect, 1e-10 * std::max(1.0, std::fabs(expect))) << e;
  }
}

}  // namespace
