// The parameter update at the end of one REML iteration, through the
// iteration's own scores and AI matrix: at step size 1, from a point where
// no rule limits a step, every canned model moves to theta + I_A^-1 s of
// the dense reference in the program's parameterisation (the profiled scale
// not moved), and the AI matrix the iteration returns is I_A^-1 in the rows
// and columns of the parameters that moved.  While the scores are not in
// the build the pass ends before the update and the test is skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"
#include "support/updref.h"
#include "update/stepcontrol.h"

namespace {

namespace units = kv::units;

TEST(UpdateThroughIteration, EveryCannedModelMovesToTheNewtonPoint) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  for (kvref::Canned cn : kvref::all_canned()) {
    SCOPED_TRACE(kvref::canned_name(cn));
    zkvupd_saved = {};
    const kvref::Model m = updref::start_model(cn);
    const updref::ProgramForm p = updref::program_form(m, m.theta);
    const std::vector<double> d = updref::newton(p);
    const kvref::Mat inv = kvref::inverse_spd(p.ai);
    itfix::Converted cv = itfix::from_model(m, 1);
    const int32_t ng = int32_t(cv.b.gammas.size());
    for (int32_t k = 1; k <= ng; ++k)
      if (const int ref = cv.ref_of[size_t(k - 1)]; ref > 0) cv.b.types[size_t(k - 1)] = p.types[size_t(ref - 1)];
    itfix::Fixture f(cv.b);
    f.with_update = true;
    const int32_t st = f.run(1);
    ASSERT_LE(st, 0) << capture.take(units::kScreen);
    // The iteration's working-variable columns and their reference parameters.
    std::vector<int> col_ref;
    const int32_t scale = f.sections[1];
    for (int32_t k = 1; k <= ng; ++k) {
      const double g = cv.b.gammas[size_t(k - 1)];
      if (g != kv::kMissing && (g != 0.0 || k > f.a.terms.nfactp || k == scale))
        col_ref.push_back(cv.ref_of[size_t(k - 1)]);
    }
    ASSERT_EQ(int32_t(col_ref.size()), f.a.results.nwv);
    for (int32_t k = 1; k <= ng; ++k) {
      const int ref = cv.ref_of[size_t(k - 1)];
      if (ref <= 0) continue;
      const double t = m.theta[size_t(ref - 1)];
      const double expect = ref == p.scale ? t : t + d[size_t(ref - 1)];
      EXPECT_NEAR(f.gammas[size_t(k - 1)], expect, 1e-8 * std::fabs(expect)) << "parameter " << k;
    }
    double big = 0.0;
    for (int i = 1; i <= inv.rows; ++i)
      for (int j = 1; j <= inv.rows; ++j)
        if (i != p.scale && j != p.scale) big = std::max(big, std::fabs(inv(i, j)));
    for (size_t i = 1; i <= col_ref.size(); ++i)
      for (size_t j = 1; j <= i; ++j) {
        const int ri = col_ref[i - 1], rj = col_ref[j - 1];
        if (ri <= 0 || rj <= 0 || ri == p.scale || rj == p.scale) continue;
        EXPECT_NEAR(f.ai[size_t(kv::packed_lower(int64_t(i), int64_t(j)) - 1)], inv(ri, rj), 1e-10 * big)
            << "inverse " << i << "," << j;
      }
  }
}

}  // namespace
