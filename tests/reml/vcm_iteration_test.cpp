// Two scalar random terms tied by a VCM model with M = (1, 1)' and fitted
// through whole REML iterations: the update moves the model's one value
// (vcmcs before the solve, vcminv and the restraint after it) from the
// iteration's own scores and AI matrix, and the iterations reach the REML
// estimate of the one-term model whose design joins both factors, found
// here by dense Newton steps on the reference.  (A job's VCM line of one
// column becomes a simple relationship when it is read, so only a test
// that lays the model out itself reaches this path with one column.)
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/optslots.h"
#include "foundation/units.h"
#include "reml/iteration.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"
#include "support/updref.h"
#include "update/stepcontrol.h"

namespace {

namespace units = kv::units;
namespace os = optslot;

TEST(VcmThroughIterations, TiedTermsReachTheJoinedTermEstimate) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  zkvupd_saved = {};
  auto [two, one] = updref::tied_pair();
  // Different starts: the model's first step puts both on their mean.
  two.theta = {1.0, 0.3, 0.7};

  // The reference: Newton steps on the joined model to a zero score.
  std::vector<double> joined = one.theta;
  for (int it = 0; it < 50; ++it) {
    const std::vector<double> d = updref::newton(updref::program_form(one, joined));
    joined[1] += d[1];
  }
  ASSERT_LT(std::fabs(updref::program_form(one, joined).score[1]), 1e-9);

  // The tied model laid out for the iteration.
  itfix::Converted cv = itfix::from_model(two, 1);
  const updref::ProgramForm pf = updref::program_form(two, two.theta);
  const int32_t ng = int32_t(cv.b.gammas.size());
  int32_t pa = 0, pb = 0;
  for (int32_t k = 1; k <= ng; ++k) {
    const int ref = cv.ref_of[size_t(k - 1)];
    if (ref > 0) cv.b.types[size_t(k - 1)] = pf.types[size_t(ref - 1)];
    if (ref == 2) pa = k;
    if (ref == 3) pb = k;
  }
  ASSERT_TRUE(pa > 0 && pb > pa);
  itfix::Fixture f(cv.b);
  f.with_update = true;
  // Equating codes -pa on both; the constraint table: one coefficient
  // column, then the model (code q 1000 + r, M by rows, P by groups).
  std::vector<int32_t> geq(size_t(ng), 0);
  geq[size_t(pa - 1)] = geq[size_t(pb - 1)] = -pa;
  std::vector<double> gmcon(size_t(ng), 0.0);
  for (double v : {1002.0, 1.0, 1.0, 0.5, 0.5}) gmcon.push_back(v);
  f.a.params.geq = kv::IntView(geq.data(), ng, "geq");
  f.a.params.gmcon = kv::RealView(gmcon.data(), int64_t(gmcon.size()), "gmcon");
  f.a.params.ngmcon = 1;

  double last = 0.0;
  for (int32_t it = 1; it <= 30; ++it) {
    ASSERT_LE(f.run(it), 0) << "iteration " << it << capture.take(units::kScreen);
    f.optvec[size_t(os::kLogLChange - 1)] = it == 1 ? 0.0 : f.a.results.loglik - last;
    last = f.a.results.loglik;
  }
  const double g = joined[1];
  EXPECT_NEAR(f.gammas[size_t(pa - 1)], g, 1e-5 * g);
  EXPECT_NEAR(f.gammas[size_t(pb - 1)], g, 1e-5 * g);
  // The anchor is free, the other modelled parameter constrained.
  EXPECT_EQ(f.rgmstr[size_t(pb - 1)] % 10, 5);
}

}  // namespace
