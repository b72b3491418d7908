// The AI matrix and the sparse inverse through the iteration, against the
// dense reference model: the AI triangle after step 24 is 1/(2 sigma^2)
// (1/2 with the residual parameter fixed) times W'PW, its scale column then
// divided by sigma^2 for the scores, and Ci is C^-1 on the factor's pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ci_check.h"
#include "foundation/faultcodes.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "mme/eqarea.h"
#include "reml/iteration.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"
#include "xfa_models.h"

namespace {

namespace units = kv::units;
using kvref::Canned;
using kvref::Mat;

// Ci of a fixture after a pass: the equation area lies at the bottom of W,
// its pairs starting at the word that the pass leaves in rowptr(NEQ+1).
cicheck::CiRows ci_of(itfix::Fixture& f) {
  const int32_t neq = f.a.eqs.neq, neqd = std::max(f.a.eqs.neqd, 1);
  const int64_t ltri = kv::packed_size(int64_t{neqd});
  const int64_t maxlx = f.rowptr[size_t(neq)] - ltri - 1;
  const EqArea area = eqarea_layout(f.a.w.sub(1, 2 * maxlx + ltri + 1), neq, neqd);
  cicheck::CiRows c;
  c.dense = area.value.sub(1, ltri);
  c.values = area.nodes;
  c.pairs = area.pairs;
  c.ptr = f.a.eqs.rowptr.sub(1, neq);
  c.d = f.a.results.pev;
  c.neqd = neqd;
  c.neq = neq;
  return c;
}

// C^-1 of the reference by equation (equation 1, the response, zero).
Mat cinv_by_equation(const kvref::Fit& ref) {
  const int n = ref.cinv.rows + 1;
  Mat c(n, n);
  for (int i = 2; i <= n; ++i)
    for (int j = 2; j <= n; ++j) c(i, j) = ref.cinv(i - 1, j - 1);
  return c;
}

TEST(AiMatrix, AiAndCiOfEveryCannedModelEqualTheReference) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  for (Canned cn : kvref::all_canned()) {
    const kvref::Model m = kvref::canned_away(cn);
    const kvref::Fit ref = kvref::fit(m);
    const Mat cinv = cinv_by_equation(ref);
    for (int32_t neqd : {1, 1 + m.p()}) {
      for (bool fixed : {true, false}) {
        if (!fixed && m.ntr >= 2) continue;
        SCOPED_TRACE(std::string(kvref::canned_name(cn)) + " NEQD " + std::to_string(neqd) +
                     (fixed ? " residual fixed" : " residual profiled"));
        itfix::Converted cv = itfix::from_model(m, neqd);
        if (m.ntr == 1) cv.b.codes[size_t(cv.b.section_param - 1)] = fixed ? 4 : 1;
        itfix::Fixture f(cv.b);
        ASSERT_EQ(f.run(1), fault::kStopBeforeUpd) << capture.take(units::kScreen);
        // AI: the scale applied at step 24 times W'PW.
        int32_t scale_col = 0;
        const Mat w = itfix::reference_wv(f, cv, ref, scale_col);
        ASSERT_EQ(w.cols, f.a.results.nwv);
        const Mat wpw = kvref::transpose(w) * ref.p * w;
        const double factor = fixed || m.ntr >= 2 ? 0.5 : 0.5 / f.a.results.sigma2;
        const double scale = kvref::maxabs(wpw) * factor;
        // The quadratic part of the scores then divides the scale column by
        // sigma^2 (its diagonal twice).
        const int32_t c = f.a.results.scale_col;
        for (int i = 1; i <= w.cols; ++i)
          for (int j = 1; j <= i; ++j) {
            const double by = (i == c ? f.a.results.sigma2 : 1.0) * (j == c ? f.a.results.sigma2 : 1.0);
            EXPECT_NEAR(f.ai[size_t(kv::packed_lower(i, j) - 1)], factor * wpw(i, j) / by,
                        1e-9 * scale / std::min(by, 1.0))
                << "AI (" << i << "," << j << ")";
          }
        // Ci: on the factor's pattern, by equation, and its diagonal.
        const int64_t n = cicheck::expect_ci(ci_of(f), cinv, 1e-10 * kvref::maxabs(cinv), "Ci");
        if (neqd == 1) {
          EXPECT_GT(n, 0);
        }
      }
    }
  }
}

// XFA terms with one and two zero specific variances, the XFA first and
// last, crossed with I and with A: the rows of the zero-psi trait move onto the factor,
// and the AI matrix is the reference's but for the zero psi's own row and
// column (the parameter is fixed at its boundary: no working variable).
TEST(AiMatrix, XfaTermsWithAZeroSpecificVarianceEqualTheReference) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  for (const xfamodels::XfaModel& x : xfamodels::xfa_models()) {
    const kvref::Fit ref = kvref::fit(x.m);
    for (bool fixed : {true, false}) {
      SCOPED_TRACE(x.name + (fixed ? " residual fixed" : " residual profiled"));
      itfix::Converted cv = itfix::from_model(x.m);
      cv.b.codes[size_t(cv.b.section_param - 1)] = fixed ? 4 : 1;
      itfix::Fixture f(cv.b);
      ASSERT_EQ(f.run(1), fault::kStopBeforeUpd) << capture.take(units::kScreen);
      int32_t scale_col = 0, scale = 0;
      const Mat w = itfix::reference_wv(f, cv, ref, scale_col);
      const std::vector<int32_t> params = itfix::wv_params(f, scale);
      ASSERT_EQ(w.cols, f.a.results.nwv);
      auto zero_psi = [&](int i) {
        const int rk = cv.ref_of[size_t(params[size_t(i - 1)] - 1)];
        return std::find(x.zero_psi.begin(), x.zero_psi.end(), rk) != x.zero_psi.end();
      };
      const Mat wpw = kvref::transpose(w) * ref.p * w;
      const double factor = fixed ? 0.5 : 0.5 / f.a.results.sigma2;
      const double tol = 1e-9 * kvref::maxabs(wpw) * factor;
      const int32_t c = f.a.results.scale_col;
      int compared = 0;
      for (int i = 1; i <= w.cols; ++i)
        for (int j = 1; j <= i; ++j) {
          const double got = f.ai[size_t(kv::packed_lower(i, j) - 1)];
          if (zero_psi(i) || zero_psi(j)) {
            EXPECT_EQ(got, 0.0) << "AI (" << i << "," << j << ") of the zero psi";
            continue;
          }
          const double by = (i == c ? f.a.results.sigma2 : 1.0) * (j == c ? f.a.results.sigma2 : 1.0);
          EXPECT_NEAR(got, factor * wpw(i, j) / by, tol / std::min(by, 1.0)) << "AI (" << i << "," << j << ")";
          ++compared;
        }
      const int kept = 6 - int(x.zero_psi.size()) + 1;  // the scale, the other psi, three loadings
      EXPECT_EQ(compared, kept * (kept + 1) / 2);
    }
  }
}

}  // namespace
