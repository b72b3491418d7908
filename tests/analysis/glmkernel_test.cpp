// The GLM kernel against closed forms: mean, derivative, iterative weight
// and half-deviance for every family and link, the clamps with their bound
// counts, the cumulative multinomial's information matrix against a direct
// product, the start values and descriptions of the families, and the
// quadrature grids.
#include "analysis/glmkernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/quadaw.h"
#include "foundation/kvconst.h"
#include "support/capture.h"

namespace {

using namespace kv::glm;

// Through erfc rather than 1 - erf, which keeps the digits of a small lower tail. It is
// independent of the kernel's own normal integral.
double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// One row of the table: the inputs, then what the kernel must leave. eta_out differs from eta
// where the predictor is held at a bound, as for the logit at 12, which comes back as 10.
struct KernelCase {
  const char* what;
  int32_t dist, link;
  // The role of phi depends on the family: the gamma variance is mu^2 / phi, the negative binomial
  // variance mu (mu + phi) / phi, and for a censored normal phi scales the distance from the
  // predictor.
  double eta, y, w, phi;
  // Expected values (closed forms).
  double eta_out, mu, dmu, W, dev;
  // Either 0 or 1, since each run has one observation and new bound counters.
  int32_t nmin, nmax;
};

// Runs the kernel for one observation with scale 1 and an empty deviance.
struct KernelRun {
  // y is returned too, because the kernel can replace the observation at a bound.
  double eta = 0, mu = 0, dmu = 0, W = 0, dev = 0, y = 0;
  GlmBounds b;
};
// The call, the observation and the bounds are all new here, so no count or running value passes
// from one case to the next.
KernelRun run(int32_t dist, int32_t link, double eta, double y, double w, double phi, double ybmin = 0.0,
              double cens = 0.0) {
  // Filled with -99 so that a weight the kernel fails to write shows up in the comparison instead
  // of passing as zero.
  std::vector<double> block(4, -99.0), hwt{1.0, 1.0};
  AiglmsCall c;
  c.dist = dist;
  c.link = link;
  c.eta = eta;
  c.wblock = kv::RealView(block.data(), 4, "block");
  c.phi = phi;
  c.cens = cens;
  c.hwt = kv::RealView(hwt.data(), 2, "hwt");
  GlmObservation o;
  o.yobs = y;
  o.wt = w;
  o.ybmin = ybmin;
  KernelRun r;
  aiglms(c, o, r.b);
  r.eta = c.eta;
  r.mu = o.mu;
  r.dmu = o.dmudy;
  r.W = block[0];
  r.dev = c.dev;
  r.y = o.yobs;
  return r;
}

TEST(Aiglms, FamiliesAndLinksMatchClosedForms) {
  // The expected values are worked out from the link functions, not with the kernel's routines.
  // For the probit the derivative is the normal density at the predictor, hence 0.49 = 0.7^2 in
  // the exponent below.
  const double e12 = std::exp(1.2), m_logit = logistic(0.3), m_probit = Phi(0.7);
  const double dn7 = kNormalDensity * std::exp(-0.49 / 2.0);
  // mu = 1 - exp(-exp(eta)). At eta = -0.4, exp(eta) is 0.670 and mu 0.488; the derivative is
  // exp(eta) (1 - mu) = 0.343.
  const double m_cll = 1.0 - std::exp(-std::exp(-0.4));
  const double d_cll = std::exp(-0.4) * (1.0 - m_cll);
  // mu = e / (1 - e) with e = exp(eta), which needs a negative eta to be positive. At -0.5, e is
  // 0.607, mu 1.541 and the derivative mu / (1 - e) 3.918.
  const double lnr_e = std::exp(-0.5), lnr_mu = lnr_e / (1.0 - lnr_e), lnr_d = lnr_mu / (1.0 - lnr_e);
  // The binomial half-deviance for a proportion y with weight 5. It is zero when y equals the
  // mean, and both logs are finite because y = 0.4 is neither 0 nor 1.
  const double bdev = [&] {
    const double y = 0.4, m = m_logit;
    return 5.0 * (y * std::log(y / m) + (1 - y) * std::log((1 - y) / (1 - m)));
  }();
  const double pdev = [&](double m) { return 5.0 * (0.4 * std::log(0.4 / m) + 0.6 * std::log(0.6 / (1 - m))); }(m_probit);
  const double cdev = 5.0 * (0.4 * std::log(0.4 / m_cll) + 0.6 * std::log(0.6 / (1 - m_cll)));
  // The first term tends to 0 as y does, so it is skipped at y = 0, where the log would not be
  // finite. For y = 1, mu = 1.5, phi = 2: -0.405 + 3 log(3.5 / 3) = 0.057.
  auto nb = [](double y, double mu, double phi) {
    return (y > 0 ? y * std::log(y / mu) : 0.0) + (y + phi) * std::log((mu + phi) / (y + phi));
  };
  // The weight is w dmu^2 / V in every row with a free choice of family. For the INR link at 0.4:
  // mu = 1 / 0.4 - 1 = 1.5, dmu = -1 / 0.16 = -6.25, V = 1.5 x 3.5 / 2 = 2.625, so W = 39.06 /
  // 2.625 = 14.88. A decreasing link has a negative dmu, which the square removes.
  const KernelCase cases[] = {
      {"normal identity", kNormal, kIdentity, 1.3, 2.0, 2.0, 1.0, 1.3, 1.3, 1.0, 2.0, 0.5 * 2 * 0.49, 0, 0},
      {"normal log", kNormal, kLog, 0.5, 2.0, 1.0, 1.0, 0.5, std::exp(0.5), std::exp(0.5), std::exp(1.0),
       0.5 * std::pow(2.0 - std::exp(0.5), 2), 0, 0},
      {"normal inverse", kNormal, kInverse, 0.25, 3.0, 1.0, 1.0, 0.25, 4.0, -16.0, 256.0, 0.5, 0, 0},
      {"binomial logit", kBinomial, kLogit, 0.3, 0.4, 5.0, 1.0, 0.3, m_logit, m_logit * (1 - m_logit),
       5.0 * m_logit * (1 - m_logit), bdev, 0, 0},
      {"binomial probit", kBinomial, kProbit, 0.7, 0.4, 5.0, 1.0, 0.7, m_probit, dn7,
       dn7 * dn7 * 5.0 / (m_probit * (1 - m_probit)), pdev, 0, 0},
      {"binomial cloglog", kBinomial, kCompLogLog, -0.4, 0.4, 5.0, 1.0, -0.4, m_cll, d_cll,
       d_cll * d_cll * 5.0 / (m_cll * (1 - m_cll)), cdev, 0, 0},
      {"poisson log", kPoisson, kLog, 1.2, 3.0, 2.0, 1.0, 1.2, e12, e12, 2.0 * e12, (e12 - 3.0) + 3.0 * std::log(3.0 / e12), 0, 0},
      {"poisson identity", kPoisson, kIdentity, 2.5, 3.0, 1.0, 1.0, 2.5, 2.5, 1.0, 0.4, -0.5 + 3.0 * std::log(1.2), 0, 0},
      {"poisson sqrt", kPoisson, kSqrt, 1.5, 3.0, 1.0, 1.0, 1.5, 2.25, 3.0, 4.0, -0.75 + 3.0 * std::log(3.0 / 2.25), 0, 0},
      {"gamma inverse", kGamma, kInverse, 0.5, 3.0, 1.5, 2.0, 0.5, 2.0, -4.0, 16.0 * 1.5 / (4.0 / 2.0),
       0.5 * 2.0 * 1.5 - 2.0 * 1.5 * std::log(1.5), 0, 0},
      {"gamma log", kGamma, kLog, 0.2, 1.0, 1.0, 1.0, 0.2, std::exp(0.2), std::exp(0.2), 1.0,
       (1.0 - std::exp(0.2)) / std::exp(0.2) - std::log(1.0 / std::exp(0.2)), 0, 0},
      {"negative binomial log", kNegBinomial, kLog, 1.0, 4.0, 1.0, 2.0, 1.0, std::exp(1.0), std::exp(1.0),
       std::exp(2.0) / (std::exp(1.0) * (std::exp(1.0) + 2.0) / 2.0), nb(4.0, std::exp(1.0), 2.0), 0, 0},
      {"negative binomial LNR", kNegBinomial, kLnr, -0.5, 1.0, 1.0, 2.0, -0.5, lnr_mu, lnr_d,
       lnr_d * lnr_d / (lnr_mu * (lnr_mu + 2.0) / 2.0), nb(1.0, lnr_mu, 2.0), 0, 0},
      {"negative binomial INR", kNegBinomial, kInr, 0.4, 1.0, 1.0, 2.0, 0.4, 1.5, -6.25,
       6.25 * 6.25 / (1.5 * 3.5 / 2.0), nb(1.0, 1.5, 2.0), 0, 0},
      // The edge cases of the rules.
      {"logit at 12", kBinomial, kLogit, 12.0, 1.0, 1.0, 1.0, 10.0, 0.99995, 0.99995 * 5e-5, 0.99995 * 5e-5,
       std::log(1.0 / 0.99995), 0, 0},
      {"probit at -6", kBinomial, kProbit, -6.0, 0.3, 1.0, 1.0, -5.0, 1e-4, kNormalDensity * std::exp(-12.5),
       std::pow(kNormalDensity * std::exp(-12.5), 2) / (1e-4 * (1 - 1e-4)), 0.0, 1, 0},
      {"poisson log at 16", kPoisson, kLog, 16.0, 2.0, 1.0, 1.0, 16.0, kExp15, kExp15, kExp15,
       (kExp15 - 2.0) + 2.0 * std::log(2.0 / kExp15), 0, 1},
      // Means held in the family's domain, each hit counted.
      {"binomial identity below", kBinomial, kIdentity, -0.2, 0.0, 1.0, 1.0, -0.2, 5e-5, 1.0,
       1.0 / (5e-5 * (1 - 5e-5)), std::log(1.0 / (1 - 5e-5)), 1, 0},
      {"binomial identity above", kBinomial, kIdentity, 1.3, 1.0, 1.0, 1.0, 1.3, 0.99995, 1.0,
       1.0 / (0.99995 * 5e-5), std::log(1.0 / 0.99995), 0, 1},
      {"gamma identity at 0", kGamma, kIdentity, 0.0, 1.0, 1.0, 1.0, 0.0, 1e-4, 1.0, 1e8,
       (1.0 - 1e-4) / 1e-4 - std::log(1e4), 1, 0},
      {"gamma log far below", kGamma, kLog, -20.0, 1.0, 1.0, 1.0, -20.0, std::exp(-15.0), std::exp(-15.0), 1.0,
       (1.0 - std::exp(-15.0)) / std::exp(-15.0) - std::log(1.0 / std::exp(-15.0)), 1, 0},
      {"LNR at 0", kNegBinomial, kLnr, 0.0, 1.0, 1.0, 1.0, -1e-4, std::exp(-1e-4) / (1 - std::exp(-1e-4)),
       std::exp(-1e-4) / std::pow(1 - std::exp(-1e-4), 2),
       std::pow(std::exp(-1e-4) / std::pow(1 - std::exp(-1e-4), 2), 2) /
           (std::exp(-1e-4) / (1 - std::exp(-1e-4)) * (std::exp(-1e-4) / (1 - std::exp(-1e-4)) + 1.0)),
       nb(1.0, std::exp(-1e-4) / (1 - std::exp(-1e-4)), 1.0), 0, 1},
      {"INR at 0", kNegBinomial, kInr, 0.0, 1.0, 1.0, 1.0, 1e-4, 1e4 - 1.0, -1e8, 1e16 / ((1e4 - 1) * 1e4),
       nb(1.0, 1e4 - 1.0, 1.0), 1, 0},
      {"INR at 1", kNegBinomial, kInr, 1.0, 1.0, 1.0, 1.0, 1.0 - 1e-4, 1.0 / (1.0 - 1e-4) - 1.0,
       -1.0 / std::pow(1.0 - 1e-4, 2),
       std::pow(1.0 - 1e-4, -4) / ((1.0 / (1.0 - 1e-4) - 1.0) * (1.0 / (1.0 - 1e-4)) / 1.0),
       nb(1.0, 1.0 / (1.0 - 1e-4) - 1.0, 1.0), 0, 1},
  };
  for (const KernelCase& k : cases) {
    SCOPED_TRACE(k.what);
    // The 0.05 is the floor for a Poisson mean. No Poisson row falls below it, so it does not
    // enter the expected values; the floor has its own test.
    const KernelRun r = run(k.dist, k.link, k.eta, k.y, k.w, k.phi, 0.05);
    EXPECT_DOUBLE_EQ(r.eta, k.eta_out);
    // The program's normal integral is a rational approximation, good to
    // about 1e-8: the probit cases are held to 1e-7.
    const double tol = k.link == kProbit ? 1e-7 : 1e-11;
    // The tolerance is absolute up to 1 and relative above. The gamma identity row at 0 has W =
    // 1e8, where 1e-11 allows a difference of 0.001.
    EXPECT_NEAR(r.mu, k.mu, tol * std::max(1.0, std::abs(k.mu)));
    EXPECT_NEAR(r.dmu, k.dmu, tol * std::max(1.0, std::abs(k.dmu)));
    EXPECT_NEAR(r.W, k.W, tol * std::max(1.0, std::abs(k.W)));
    EXPECT_TRUE(std::isfinite(r.W));
    EXPECT_NEAR(r.dev, k.dev, tol * std::max(1.0, std::abs(k.dev)));
    EXPECT_EQ(r.b.nmin, k.nmin);
    EXPECT_EQ(r.b.nmax, k.nmax);
    // The bound sums hold the unclamped predictors.
    EXPECT_DOUBLE_EQ(r.b.smin, k.nmin * k.eta);
    // With a count of 0 or 1 the product is nothing or the predictor as given: the probit at -6 is
    // evaluated at -5, yet adds -6 to smin and leaves smax at 0.
    EXPECT_DOUBLE_EQ(r.b.smax, k.nmax * k.eta);
  }
}

TEST(Aiglms, ProbitBoundReplacesTheObservationAndThePoissonFloorCounts) {
  const KernelRun p = run(kBinomial, kProbit, -6.0, 0.3, 1.0, 1.0);
  // The observation 0.3 becomes the mean at the bound, 1e-4. With the two equal the deviance is
  // zero, which is why the table expects 0 for the probit at -6.
  EXPECT_EQ(p.y, 1e-4);
  EXPECT_EQ(p.b.smin, -6.0);
  // A missing observation adds nothing to the deviance.
  EXPECT_EQ(run(kPoisson, kLog, 1.0, kv::kMissing, 1.0, 1.0).dev, 0.0);
  // Below the Poisson floor (log link under -15): mean and derivative are the floor.
  const KernelRun f = run(kPoisson, kLog, -16.0, 0.0, 1.0, 1.0, 0.02);
  // exp(-16) is about 1e-7, far below the floor of 0.02. Under the log link the derivative equals
  // the mean, so both take the floor.
  EXPECT_EQ(f.mu, 0.02);
  EXPECT_EQ(f.dmu, 0.02);
  EXPECT_EQ(f.b.nmin, 1);
  EXPECT_EQ(f.b.smin, -16.0);
}

TEST(Aiglms, CensoredNormal) {
  // phi = 1 (the first iteration): weight 0.5, mean the predictor.
  const KernelRun a = run(kNormal, kCensored, 0.7, 1.0, 1.0, 1.0, 0.0, 1.0);
  EXPECT_EQ(a.W, 0.5);
  EXPECT_EQ(a.mu, 0.7);
  // Not censored: weight 1.
  EXPECT_EQ(run(kNormal, kCensored, 0.7, 1.0, 1.0, 2.0, 0.0, 0.0).W, 1.0);
  // Censored with phi 2: the truncated-normal mean and weight.
  const double t = (1.0 - 0.7) / 2.0, lambda = kNormalDensity * std::exp(-t * t / 2) / Phi(-t);
  // t = 0.15 and lambda, the density over the upper tail, is 0.896. The mean is 1 + 2 (0.15 -
  // 0.896) = -0.49, so that y less the mean is 1.49, the expected excess of the censored value
  // over y. The weight is 0.746 x 0.896 = 0.668.
  const KernelRun c = run(kNormal, kCensored, 0.7, 1.0, 1.0, 2.0, 0.0, 1.0);
  EXPECT_NEAR(c.mu, 1.0 + 2.0 * (t - lambda), 1e-7);  // the normal integral: about 1e-8
  EXPECT_NEAR(c.W, (lambda - t) * lambda, 1e-7);
}

// Cumulative logit, c = 3: thresholds kept increasing, bounds (k+36)/4,
// and the record's tridiagonal information matrix equal to D A' diag(1/p) A D w.
TEST(Aiglms, CumulativeMultinomialThresholdsAndInformation) {
  // Two slots for each of the three thresholds: the diagonal element, then the one linking it to
  // the next threshold.
  std::vector<double> block(6, 0.0);
  AiglmsCall c;
  c.dist = kCumMultinomial;
  c.link = kLogit;
  c.wblock = kv::RealView(block.data(), 6, "block");
  c.ld = 2;
  c.c = 3;
  // One observation serves all three thresholds and must be passed in the order k = 1, 2, 3: the
  // kernel carries the previous threshold and the running sum of the proportions from call to
  // call.
  GlmObservation o;
  GlmBounds b;
  // The second value is below the first on purpose. Left at -1, category 2 would have probability
  // 0.269 - 0.378, a negative number, and its log and reciprocal would be useless.
  const double etas[] = {-0.5, -1.0, 0.8};
  // Proportions of categories 1 to 3; the fourth has the remaining 0.2. The kernel turns each into
  // a running sum, so yobs comes back as 0.2, 0.7 and 0.8.
  const double ys[] = {0.2, 0.5, 0.1};
  const double w = 3.0;
  std::vector<double> eta_used, mus, dmus, cum;
  double dev = 0.0;
  for (int32_t k = 1; k <= 3; ++k) {
    c.k = k;
    c.eta = etas[k - 1];
    o.yobs = ys[k - 1];
    o.wt = w;
    c.dev = dev;
    aiglms(c, o, b);
    dev = c.dev;
    eta_used.push_back(c.eta);
    mus.push_back(o.mu);
    dmus.push_back(o.dmudy);
    cum.push_back(o.yobs);
  }
  // The exact comparison uses the program's own constant; the next one ties that constant to 0.01.
  EXPECT_EQ(eta_used[1], -0.5 + kF001);  // -1 after -0.5 is raised to -0.49
  EXPECT_NEAR(eta_used[1], -0.49, 1e-8);
  EXPECT_NEAR(cum[2], 0.8, 1e-15);
  // Deviance: sum y log(y / p) over categories, the rest in the last.
  const double p1 = mus[0], p2 = mus[1] - mus[0], p3 = mus[2] - mus[1], p4 = 1 - mus[2];
  // The raised threshold leaves category 2 a probability of only about 0.0024, so this also tries
  // the sum with a very small p.
  EXPECT_NEAR(dev, w * (0.2 * std::log(0.2 / p1) + 0.5 * std::log(0.5 / p2) + 0.1 * std::log(0.1 / p3) +
                        0.2 * std::log(0.2 / p4)), 1e-12);
  // Direct information: I = D A' diag(1/p) A D w, A(j, j) = 1, A(j+1, j) = -1.
  const double p[] = {p1, p2, p3, p4};
  // Rows are categories, columns thresholds. Category j has probability mu(j) - mu(j-1), so
  // raising threshold j adds to category j and takes the same from category j + 1.
  double A[4][3] = {};
  for (int j = 0; j < 3; ++j) {
    A[j][j] = 1.0;
    A[j + 1][j] = -1.0;
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // On the diagonal this is 1/p(i) + 1/p(i+1), next to it -1/p(i+1), and further off 0, since
      // such thresholds share no category.
      double s = 0.0;
      for (int m = 0; m < 4; ++m) s += A[m][i] * A[m][j] / p[m];
      const double I = s * dmus[size_t(i)] * dmus[size_t(j)] * w;
      if (i == j) {
        // Threshold i has its pair at 2i and 2i + 1, counted from 0. The lower triangle is not
        // compared, as the matrix is symmetric.
        EXPECT_NEAR(block[size_t(2 * i)], I, 1e-12) << i;
      } else if (j == i + 1) {
        EXPECT_NEAR(block[size_t(2 * i + 1)], I, 1e-12) << i;
      } else if (j > i + 1) {
        // Checks the direct product itself: these elements have no slot in the block, which is
        // only right if they vanish.
        EXPECT_NEAR(I, 0.0, 1e-15);
      }
    }
  EXPECT_EQ(block[5], 0.0);
  // The logit bounds by threshold.
  for (int32_t k = 1; k <= 3; ++k) {
    // A copy of the call with a new observation and block, so nothing left by the three calls
    // above takes part.
    AiglmsCall d = c;
    d.k = k;
    d.eta = 20.0;
    GlmObservation q;
    q.prevybar = -100.0;
    q.yobs = 0.0;
    q.wt = 1.0;
    std::vector<double> blk(6, 0.0);
    d.wblock = kv::RealView(blk.data(), 6, "block");
    aiglms(d, q, b);
    // A predictor of 20 comes back as 9.25, 9.5 and 9.75 for k = 1, 2, 3. The bound rises with k,
    // so thresholds held at it are still increasing.
    EXPECT_EQ(d.eta, (k + 36) * 0.25) << k;
  }
}

// link is the request and link_out the link in force afterwards; they differ where the family does
// not offer the request.
struct InitqlCase {
  int32_t dist, link;
  double mean, total;
  int32_t link_out;
  double eta0;
  const char* line;
};

TEST(Initql, StartValuesDescriptionsAndDefaultLinks) {
  // The observed proportion 0.3 is drawn towards the middle: 0.6 x 0.3 + 0.2 = 0.38. This keeps
  // the logit finite even when all observations are 0 or all are 1. The binomial rows share this p
  // because 1.2 of 4 and 0.3 of 1 are the same proportion.
  const double p = kF06 * (1.2 / 4.0) + kF02;
  // Several rows ask for a link foreign to the family and expect its default: log for Poisson and
  // normal, logit for binomial, inverse for gamma, INR for negative binomial. The Poisson mean of
  // 0.005 starts from the log of a floor instead. Start values invert the link: a mean of 3 gives
  // INR 1 / (1 + 3) = 0.25. The multinomial row uses its 0.25 undrawn.
  const InitqlCase cases[] = {
      {kPoisson, kLog, 3.0, 1.0, kLog, std::log(3.0), " Distribution and link: Poisson; Log   Mu=exp(XB) V=Mu"},
      {kPoisson, kLog, 0.005, 1.0, kLog, std::log(kF01), " Distribution and link: Poisson; Log   Mu=exp(XB) V=Mu"},
      {kPoisson, kProbit, 3.0, 1.0, kLog, std::log(3.0), " Distribution and link: Poisson; Log   Mu=exp(XB) V=Mu"},
      {kPoisson, kSqrt, 4.0, 1.0, kSqrt, 2.0, " Distribution and link: Poisson; Square root   Mu=(XB)^2   V=Mu"},
      {kBinomial, kLogit, 1.2, 4.0, kLogit, std::log(p / (1 - p)),
       " Distribution and link: Binomial; Logit  Mu=P=1/(1+exp(-XB))"},
      {kBinomial, kProbit, 0.3, 1.0, kProbit, std::log(p / (1 - p)) / kF33,
       " Distribution and link: Binomial; Probit Mu=P=Normal Integral(XB)"},
      {kBinomial, kLog, 0.3, 1.0, kLogit, std::log(p / (1 - p)),
       " Distribution and link: Binomial; Logit  Mu=P=1/(1+exp(-XB))"},
      {kGamma, kLogit, 2.0, 1.0, kInverse, 0.5, " Distribution and link: Gamma; Inverse   Mu=1/XB=PHI/GAMMA"},
      {kNegBinomial, kCensored, 3.0, 1.0, kInr, 0.25,
       " Distribution and link: Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P"},
      {kNegBinomial, kLnr, 3.0, 1.0, kLnr, -std::log(4.0 / 3.0),
       " Distribution and link: Negative Binomial; LNR Mu=-1/(1-EXP(-XB))=PHI(1-P)/P"},
      {kNormal, kSqrt, 2.0, 1.0, kLog, std::log(2.0), " Distribution and link: Normal; Log   Mu=exp(XB), V=S2"},
      {kCumMultinomial, kCompLogLog, 0.25, 1.0, kCompLogLog, std::log(-std::log(0.75)),
       " Distribution and link: Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))"},
  };
  for (const InitqlCase& k : cases) {
    SCOPED_TRACE(k.line);
    kvtest::Capture cap{kv::units::kScreen, kv::units::kListing};
    InitqlCall c;
    c.dist = k.dist;
    c.link = k.link;
    c.mean = k.mean;
    c.total = k.total;
    initql(c);
    EXPECT_EQ(c.link, k.link_out);
    EXPECT_NEAR(c.eta0, k.eta0, 1e-14);
    const std::string listing = cap.take(kv::units::kListing);
    // The search starts at 1 to pass the newline of the leading blank line, so the text compared
    // is that blank line and the description; any lines after it are left out.
    EXPECT_EQ(listing.substr(0, listing.find('\n', 1) + 1), "\n" + std::string(k.line) + "\n") << listing;
    EXPECT_NE(cap.take(kv::units::kScreen).find(k.line), std::string::npos);
  }
}

TEST(Initql, CountsModeVarianceLineAndQuietThresholds) {
  kvtest::Capture cap{kv::units::kScreen, kv::units::kListing};
  InitqlCall c;
  c.dist = kBinomial;
  c.link = kLogit;
  c.mean = 1.2;
  c.total = 4.0;
  c.wcol = 5;
  initql(c);
  EXPECT_TRUE(c.btotal);
  // initql has replaced the count mean by the proportion 1.2 / 4 = 0.3: only then does this give
  // 0.38.
  EXPECT_NEAR(kF06 * c.mean + kF02, 0.38, 1e-7);
  EXPECT_EQ(cap.take(kv::units::kListing),
            "\n Distribution and link: Binomial; Logit  Mu=P=1/(1+exp(-XB))\n" + std::string(25 + 17, ' ') +
                "V=Mu(1-Mu)/N\n" + std::string(24, ' ') + "using weights from variable:    5\n");
  // Proportions leave counts mode off.
  InitqlCall q;
  q.dist = kBinomial;
  q.mean = 0.4;
  initql(q);
  EXPECT_FALSE(q.btotal);
  // A later threshold of a cumulative multinomial writes nothing.
  cap.take(kv::units::kListing);
  // The listing was emptied just above, so the lines written for q cannot be taken for output of
  // this call.
  InitqlCall t;
  t.dist = kCumMultinomial;
  t.index = 2;
  t.mean = 0.5;
  initql(t);
  EXPECT_EQ(cap.take(kv::units::kListing), "");
}

TEST(Quinit, ProductGridsAndRefusals) {
  kvtest::Capture cap{kv::units::kScreen};
  // Sized for two dimensions of 20 points: 400 weights and 2 x 400 coordinates. The design arrays
  // have one element as there are no groups to read.
  std::vector<double> nodes(800), weights(400), zd(1), vals(1);
  std::vector<int32_t> cols(1), starts(1);
  QuinitCall q;
  q.zcol = 2;
  q.ngroups = 0;
  q.zdense = kv::RealView(zd.data(), 1, "z");
  q.values = kv::RealView(vals.data(), 1, "v");
  q.cols = kv::IntView(cols.data(), 1, "c");
  q.starts = kv::IntView(starts.data(), 1, "s");
  q.nodes = kv::RealView(nodes.data(), 800, "nodes");
  q.weights = kv::RealView(weights.data(), 400, "weights");
  q.nqp = 400;
  q.qpoint = 20;
  ASSERT_EQ(quinit(q), 0);
  double sum = 0.0;
  for (double w : weights) sum += w;
  EXPECT_NEAR(sum, 1.0, 2e-7);
  // Point p = (j-1) n + i holds (qua(i), qua(j)), the first coordinate fastest.
  EXPECT_EQ(nodes[2 * 21], quadaw::qua(11 + 1));
  // Index 21 is point 22 = (2 - 1) 20 + 2, so i = j = 2. The 20-point rule is stored behind the
  // 10-point one, from position 11, which makes its second node qua(12). The weight is the product
  // of the two single weights.
  EXPECT_EQ(nodes[2 * 21 + 1], quadaw::qua(11 + 1));
  EXPECT_EQ(weights[21], quadaw::quw(12) * quadaw::quw(12));
  EXPECT_EQ(nodes[2], quadaw::qua(12));
  EXPECT_EQ(nodes[3], quadaw::qua(11));
  // Refusals: points not a multiple of 5, a grid size that does not match,
  // a dimension above 3.
  q.qpoint = 12;
  EXPECT_EQ(quinit(q), 1);
  q.qpoint = 20;
  q.nqp = 20;
  EXPECT_EQ(quinit(q), 1);
  q.zcol = 4;
  // 160000 = 20^4 agrees with the four dimensions, so only the dimension can cause the refusal. It
  // has to come before anything is written, since the arrays hold 400 points.
  q.nqp = 160000;
  EXPECT_EQ(quinit(q), 1);
  // One dimension, 10 points: the first rule as stored.
  q.zcol = 1;
  q.nqp = 10;
  q.qpoint = 10;
  ASSERT_EQ(quinit(q), 0);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(weights[size_t(i - 1)], quadaw::quw(i));
}

// The random-coefficient rows: entries with equations 2..zcol+1 after the
// response slot, a missing one counted as a hole.
TEST(Quinit, DenseRowsFromTheDesign) {
  kvtest::Capture cap{kv::units::kScreen};
  // Row 1: response, eq 2 (0.5), eq 3 (1.5), eq 7; row 2: response, eq 3 (2.0); end.
  std::vector<double> vals{9.0, 0.5, 1.5, 1.0, 8.0, 2.0, 0.0};
  // The closing 0 ends the last row, for which starts has no following entry. starts counts from
  // 0: row 2 begins at index 4.
  std::vector<int32_t> cols{1, 2, 3, 7, 1, 3, 0};
  std::vector<int32_t> starts{0, 4};
  // zd begins at -1, so the 0.0 expected for the hole must have been written by quinit.
  std::vector<double> zd(4, -1.0), nodes(200), weights(100);
  QuinitCall q;
  q.zcol = 2;
  q.ngroups = 2;
  q.zdense = kv::RealView(zd.data(), 4, "z");
  q.values = kv::RealView(vals.data(), 7, "v");
  q.cols = kv::IntView(cols.data(), 7, "c");
  q.starts = kv::IntView(starts.data(), 2, "s");
  q.nodes = kv::RealView(nodes.data(), 200, "nodes");
  q.weights = kv::RealView(weights.data(), 100, "weights");
  q.nqp = 100;
  q.qpoint = 10;
  EXPECT_EQ(quinit(q), 0);
  // Stored group by group, zcol values each: row 2 has no entry for equation 2 and gets 0.
  // Equation 7 lies outside 2..3 and is passed over. The hole is reported but does not make the
  // call fail.
  EXPECT_EQ(zd, (std::vector<double>{0.5, 1.5, 0.0, 2.0}));
  EXPECT_NE(cap.take(kv::units::kScreen).find(" 1 Quadrature holes in design to fix"), std::string::npos);
}

}  // namespace
