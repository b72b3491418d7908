// The absorption of prediction rows as the final iteration reaches it: the
// prediction area of the cycle (PCODE table at workdp::lpcode, values at
// workdp::lxbvrb, the profile behind them), the design pool
// ecode::pvdsgn, and the variances put in the residual scale afterwards.
#include "analysis/predict_absorb_wiring.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/blocks/ecode.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "predict/absorb_fixture.h"
#include "support/capture.h"

namespace {

using praf::Call;
using praf::Design;
using praf::Factored;

// The cycle's prediction bookkeeping back to its load values.
struct Reset {
  ~Reset() {
    workdp::lpcode = workdp::lxbvrb = 0;
    workin::lenpd = workin::mxlenpd = 0;
    workin::lenprc = 0;
    ecode::pvdsgn.release();
  }
};

struct Cycle {
  std::vector<double> xs = std::vector<double>(4000, -9.0);
  std::vector<int64_t> opt = std::vector<int64_t>(80, 0);
  std::vector<int32_t> rgm{0}, sections{30, 1, 0};
  ItrArgs a;
  ItrFactor fac;

  // The design of `c` (pool and PCODE firsts) laid into the cycle's area.
  Cycle(const Factored& f, const Call& c, int32_t code) {
    const int32_t n = c.a.n;
    workdp::lpcode = 2 * 100 - 1;
    workdp::lxbvrb = 300;
    workin::lenpd = c.a.used;
    workin::lenprc = c.profile_size;
    workin::mxlenpd = c.a.capacity;
    EXPECT_TRUE(ecode::pvdsgn.grow(c.pool.size()));
    for (int64_t i = 1; i <= c.pool.size(); ++i) ecode::pvdsgn(i) = c.pool(i);
    a.x = kv::RealView(xs.data(), int64_t(xs.size()), "x");
    a.xi = kv::IntView(reinterpret_cast<int32_t*>(xs.data()), 2 * int64_t(xs.size()), "xi");
    for (int32_t k = 1; k <= 2 * n; ++k) a.xi(workdp::lpcode + k - 1) = c.pcode[size_t(k - 1)];
    a.x(workdp::lxbvrb) = kv::predict::kPredictSentinel;
    opt[optslot::kPredictions - 1] = n;
    opt[24 - 1] = c.profile_size;
    a.aiopt = kv::Int64View(opt.data(), 80, "aiopt");
    rgm[0] = code;
    a.params.rgmstr = kv::IntView(rgm.data(), 1, "rgmstr");
    a.structs.sections = kv::IntView(sections.data(), 3, "sections");
    a.results.sigma2 = 2.5;
    fac = ItrFactor{f.fac(), f.w.a.eqrec, StructRows{}, 0, nullptr,
                    kv::PairView{kv::IntView(const_cast<int32_t*>(f.codes.data()), int64_t(f.codes.size()))}};
    a.factor = &fac;
  }
};

TEST(PredictAbsorbWiring, ValuesAndScaledVariancesInTheCyclesArea) {
  kvtest::Capture capture{kv::units::kListing, kv::units::kLog};
  const Reset reset;
  const kvref::Model m = kvref::canned(kvref::Canned::two_terms);
  const kvref::Fit fit = kvref::fit(m);
  const Factored f(praf::system_of(fit.m, 1), absfix::random_order(m.neq(), 1, 3));
  Design d(5);
  for (int p = 1; p <= 5; ++p) {
    d.rows[size_t(p)][2] = 1.0;
    d.rows[size_t(p)][m.term_first_eq(1) + p] = 1.0;
  }
  d.table(1, 3);
  // The same design absorbed directly gives the values and the equations'
  // variances.
  Call direct(f, d);
  ASSERT_EQ(kv::predict::zkvpra(direct.a), 0);
  for (int32_t code : {pcode::kFixed, 0}) {
    SCOPED_TRACE(code == 0 ? "residual estimated" : "residual fixed");
    const Call c(f, d);
    Cycle cy(f, c, code);
    EXPECT_EQ(kv::analysis::wired_zkvpra(cy.a), 0);
    const double scale = code == 0 ? 2.5 : 1.0;
    for (int p = 1; p <= 5; ++p) EXPECT_EQ(cy.a.x(300 + p - 1), direct.pv[size_t(p - 1)]) << p;
    for (int64_t k = 1; k <= direct.profile_size; ++k)
      EXPECT_DOUBLE_EQ(cy.a.x(300 + 5 + k - 1), scale * direct.profile[size_t(k - 1)]) << k;
    EXPECT_EQ(cy.a.x(300 + 5 + direct.profile_size), -9.0) << "nothing past the profile";
    // A second call of the same fit leaves everything as it is.
    const std::vector<double> before = cy.xs;
    EXPECT_EQ(kv::analysis::wired_zkvpra(cy.a), 0);
    EXPECT_EQ(cy.xs, before);
  }
}

TEST(PredictAbsorbWiring, StatementsWithLostPredictionsAreAbandoned) {
  kvtest::Capture capture{kv::units::kListing};
  workin::npred = 4;
  const int32_t last[4] = {3, 0, 7, 9}, status[4] = {0, -1, 0, 0};
  for (int s = 1; s <= 4; ++s) {
    workin::nptabl((s - 1) * 18 + 15) = last[s - 1];
    workin::nptabl((s - 1) * 18 + 16) = status[s - 1];
  }
  kv::analysis::abandon_lost_statements({5, 6});
  EXPECT_EQ(workin::nptabl(16), 0);
  EXPECT_EQ(workin::nptabl(18 + 16), -1);
  EXPECT_EQ(workin::nptabl(2 * 18 + 16), -4);
  EXPECT_EQ(workin::nptabl(3 * 18 + 16), 0);
  EXPECT_TRUE(kvtest::stored_starting(3, "PREDICT statement 3 abandoned"));
  workin::npred = 0;
}

}  // namespace
