// The absorption of prediction rows with an XFA term whose first trait has
// a zero specific variance: the factor leaves that trait's rows void, and
// the rows' prediction coefficients must reach the factor equations with
// the loadings as weights.  Expected: the dense model with the loadings
// substituted into the design.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absorb_fixture.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/termcode.h"
#include "foundation/units.h"
#include "mme/ginverse.h"
#include "predict/absorb.h"
#include "support/capture.h"
#include "support/xfa_zero_psi.h"

namespace {

using namespace xfazp;

// Terms: the environment means (2 equations), the XFA(1) x I(3) term (9),
// the blocks (2); structure entries 1 (XFA over 3 = 2 traits + 1 factor)
// and 2 (identity over the genotypes).  The three-way form declares the
// same equations as XFA(1) x I(3) x I(1): a third component of one level.
struct Terms {
  std::vector<int32_t> rlevel{2, 9, 2}, tyfact{0, 2 * 10000 + 1, 0};
  std::vector<int32_t> struc = std::vector<int32_t>(3 * kv::StructEntry::kWords, 0);
  std::vector<double> gammas;
  explicit Terms(const Params& p, bool three_way = false) {
    const kv::IntView st(struc.data(), int64_t(struc.size()), "struc");
    kv::StructEntry x(st, 1), i(st, 2), one(st, 3);
    x.size() = kTraits + 1;
    x.model() = vmodel::kXfa;
    x.first() = 1;
    x.option() = 1;
    i.size() = kLevels;
    one.size() = 1;
    if (three_way) tyfact[1] = kv::termcode::pack(3, 1);
    gammas = {p.psi[0], p.psi[1], p.lambda[0], p.lambda[1], p.block_var, p.sigma2};
  }
  void bind(kv::predict::PraArgs& a) {
    a.nfactp = 3;
    a.rlevel = kv::IntView(rlevel.data(), 3, "rlevel");
    a.tyfact = kv::IntView(tyfact.data(), 3, "tyfact");
    a.struc = kv::IntView(struc.data(), int64_t(struc.size()), "struc");
    a.lstruc = kv::StructEntry::kWords;
    a.gammas = kv::RealView(gammas.data(), int64_t(gammas.size()), "gammas");
  }
};

// The emptied trait rows last, as the absorption of such a term orders them.
std::vector<int32_t> xfa_order() {
  std::vector<int32_t> o(size_t(kNeq) + 1);
  for (int q = 0; q <= kNeqd; ++q) o[size_t(q)] = q;
  const std::vector<int32_t> rest = {factor_eq(1),   block_eq(1),    trait_eq(2, 1), factor_eq(2),
                                     block_eq(2),    factor_eq(3),   trait_eq(2, 2), trait_eq(2, 3),
                                     trait_eq(1, 2), trait_eq(1, 1), trait_eq(1, 3)};
  for (size_t i = 0; i < rest.size(); ++i) o[size_t(kNeqd) + 1 + i] = rest[i];
  return o;
}

class PredictAbsorbXfa : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing, kv::units::kLog};
};

// Predictions through the absorption against the dense reference, for
// one prediction and for a table of five.
void check_predictions(bool three_way) {
  const Data d = records();
  const Params p{{0.0, 0.7}, {1.2, -0.8}, 1.5, 0.6};
  const praf::Factored fa(kNeq, kNeqd, xfa_order(), [&](Work& w) { assemble(w, d, p); });
  ASSERT_EQ(fa.fac().pairs(1, fa.fac().last(kNeq)), 0) << "the last row is void";
  const Ref ref = reference(d, p);
  // The reference over equations 2..neq, the substituted trait left out.
  Mat c(kNeq - 1, kNeq - 1);
  for (int i = 2; i <= kNeq; ++i)
    for (int j = 2; j <= kNeq; ++j) c(i - 1, j - 1) = ref.c(i, j);
  std::set<int> out;
  for (int l = 1; l <= kLevels; ++l) out.insert(trait_eq(1, l));
  const Mat g = praf::ginverse(c, out);

  for (int n : {1, 5}) {
    SCOPED_TRACE("n " + std::to_string(n));
    // Genotype means in each environment, a trait-1 level alone, a block.
    praf::Design dsg(n);
    const std::vector<std::map<int, double>> rows = {
        {{2, 1.0}, {trait_eq(1, 1), 1.0}, {factor_eq(1), 0.5}},
        {{3, 1.0}, {trait_eq(2, 2), 1.0}, {factor_eq(2), -0.8}},
        {{trait_eq(1, 3), 1.0}},
        {{2, 0.5}, {3, 0.5}, {trait_eq(1, 2), 0.5}, {trait_eq(2, 2), 0.5}},
        {{block_eq(1), 1.0}, {trait_eq(1, 1), 0.25}},
    };
    for (int k = 1; k <= n; ++k) dsg.rows[size_t(k)] = rows[size_t(k - 1)];
    if (n > 1) dsg.table(1, n);
    // The substituted rows.
    praf::Design sub = dsg;
    for (int k = 1; k <= n; ++k) {
      auto& r = sub.rows[size_t(k)];
      for (int l = 1; l <= kLevels; ++l)
        if (auto it = r.find(trait_eq(1, l)); it != r.end()) {
          r[factor_eq(l)] += p.lambda[0] * it->second;
          r.erase(it);
        }
    }
    Terms t(p, three_way);
    praf::Call call(fa, dsg);
    t.bind(call.a);
    ASSERT_EQ(kv::predict::zkvpra(call.a), 0);
    const Mat dm = praf::design_matrix(sub, kNeq);
    const Mat v = dm * g * kvref::transpose(dm);
    for (int k = 1; k <= n; ++k) {
      double val = 0.0;
      for (const auto& [e, cf] : sub.rows[size_t(k)]) val += cf * ref.sol[size_t(e)];
      EXPECT_NEAR(call.pv[size_t(k - 1)], val, 1e-9 * std::max(1.0, std::fabs(val))) << k;
      EXPECT_GT(call.first(k), 0) << k;
      for (int q = n > 1 ? 1 : k; q <= k; ++q)
        EXPECT_NEAR(call.var(k, q), v(k, q), 1e-9 * std::max(1.0, v(k, k))) << k << "," << q;
    }
  }
}

TEST_F(PredictAbsorbXfa, ZeroPsiTraitPredictsThroughItsFactor) { check_predictions(false); }

// A three-way product with the XFA component first moves its rows as the
// two-way one does; the rows of the zero-variance trait are not dropped.
TEST_F(PredictAbsorbXfa, ThreeWayTermWithXfaFirstMovesItsRows) { check_predictions(true); }

// The rewrite takes its nodes at used + 1: a pool without room for them
// fails with status 6 and the abort marker, writing nothing past the pool.
TEST_F(PredictAbsorbXfa, RewriteChecksItsTakes) {
  const Data d = records();
  const Params p{{0.0, 0.7}, {1.2, -0.8}, 1.5, 0.6};
  const praf::Factored fa(kNeq, kNeqd, xfa_order(), [&](Work& w) { assemble(w, d, p); });
  praf::Design dsg(2);
  dsg.rows[1] = {{trait_eq(1, 1), 1.0}, {factor_eq(1), 1.0}};
  dsg.rows[2] = {{trait_eq(1, 1), 1.0}, {trait_eq(1, 2), 1.0}};
  Terms t(p);
  // The design fills the pool (14 heads and one node); the rewrite needs
  // one node more, for prediction 2 in the row of genotype 1's factor.
  praf::Call call(fa, dsg, kNeq + 1);
  ASSERT_EQ(call.a.used, kNeq + 1);
  t.bind(call.a);
  EXPECT_EQ(kv::predict::zkvpra(call.a), kv::predict::kPredictNoRoom);
  EXPECT_EQ(call.base(1), kv::predict::kPredictAbort);
  for (int64_t i = kNeq + 2; i <= call.pool.size(); ++i) EXPECT_EQ(call.pool(i).column, -77) << "node " << i;
}

}  // namespace
