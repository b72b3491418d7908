// The distributions and links of the GLM layer against closed forms and
// central finite differences: each inverse link undoes its link and has the
// stated derivative; each variance function has the stated derivative; and
// each half deviance is 0 at y = mu with d/dmu = -(y - mu) / V(mu) (times
// the weight, and phi for the gamma), the relation that ties a family's
// deviance to its variance function.
#include "foundation/glmfamily.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace kv::glm;

// Central difference of f at x with step h.
double slope(const std::function<double(double)>& f, double x, double h = 1e-5) {
  return (f(x + h) - f(x - h)) / (2.0 * h);
}

struct LinkCase {
  std::string name;
  std::function<double(double)> link;     // empty: no link function
  std::function<double(double)> inverse;
  std::vector<std::function<double(double)>> dmu;  // every form of d mu / d eta, from eta
  double eta0, mu0;                        // a hand-worked point
  std::vector<double> etas;                // inside the link's domain
};

std::vector<LinkCase> link_cases() {
  const double ln2 = std::log(2.0);
  return {
      {"identity", IdentityLink::link, IdentityLink::inverse, {IdentityLink::dmu}, 4.2, 4.2, {-3.0, 0.0, 7.5}},
      {"logit", LogitLink::link, LogitLink::inverse,
       {[](double e) { return LogitLink::dmu_of_mu(LogitLink::inverse(e)); }}, 0.0, 0.5, {-4.0, -0.3, 0.0, 2.5}},
      {"probit", {}, ProbitLink::inverse, {ProbitLink::dmu}, 0.0, 0.5, {-2.0, -0.4, 0.0, 1.3}},
      {"complementary log-log", CompLogLogLink::link, CompLogLogLink::inverse,
       {[](double e) { return CompLogLogLink::dmu(e); },
        [](double e) { return CompLogLogLink::dmu(e, CompLogLogLink::inverse(e)); }},
       0.0, 1.0 - std::exp(-1.0), {-3.0, -0.5, 0.0, 1.2}},
      {"log", LogLink::link, LogLink::inverse, {[](double e) { return LogLink::dmu_of_mu(LogLink::inverse(e)); }},
       ln2, 2.0, {-5.0, 0.0, 3.0}},
      {"square root", SqrtLink::link, SqrtLink::inverse, {SqrtLink::dmu}, 3.0, 9.0, {0.5, 1.0, 4.0}},
      {"inverse", InverseLink::link, InverseLink::inverse,
       {InverseLink::dmu, [](double e) { return InverseLink::dmu_of_mu(InverseLink::inverse(e)); }}, 4.0, 0.25,
       {0.2, 1.0, 3.0}},
      // e^eta = 1/2 gives mu = (1/2) / (1/2) = 1.
      {"negative binomial LNR", LnrLink::link, LnrLink::inverse,
       {LnrLink::dmu,
        [](double e) {
          const double x = std::exp(e);
          return LnrLink::dmu_of_exp(x, LnrLink::inverse_of_exp(x));
        }},
       -ln2, 1.0, {-3.0, -0.7, -0.3}},
      {"negative binomial INR", InrLink::link, InrLink::inverse, {InrLink::dmu}, 0.25, 3.0, {0.1, 0.5, 0.9}},
  };
}

TEST(GlmLinks, InverseUndoesTheLinkAndHasItsDerivative) {
  for (const LinkCase& c : link_cases()) {
    SCOPED_TRACE(c.name);
    // The hand-worked point.
    EXPECT_NEAR(c.inverse(c.eta0), c.mu0, 1e-15 * std::max(1.0, std::abs(c.mu0)));
    if (c.link) {
      EXPECT_NEAR(c.link(c.mu0), c.eta0, 1e-15 * std::max(1.0, std::abs(c.eta0)));
    }
    for (double eta : c.etas) {
      SCOPED_TRACE("eta " + std::to_string(eta));
      const double mu = c.inverse(eta);
      if (c.link) {
        EXPECT_NEAR(c.link(mu), eta, 1e-12 * std::max(1.0, std::abs(eta)));
      }
      const double fd = slope(c.inverse, eta);
      for (const auto& d : c.dmu) EXPECT_NEAR(d(eta), fd, 1e-8 * std::max(1.0, std::abs(fd)));
    }
  }
}

// The probit's derivative is the normal density: 1/sqrt(2 pi) at 0, to the
// single precision of the constant the system uses for it.
TEST(GlmLinks, ProbitDerivativeIsTheNormalDensity) {
  const double density0 = 1.0 / std::sqrt(2.0 * M_PI);
  EXPECT_EQ(kNormalDensity, double(float(density0)));
  EXPECT_NEAR(ProbitLink::dmu(0.0), density0, 1e-7 * density0);
  EXPECT_NEAR(ProbitLink::dmu(1.5), std::exp(-1.125) * density0, 1e-7 * density0);
}

struct FamilyCase {
  std::string name;
  std::function<double(double)> variance, dvariance;
  // The half deviance of observation y at mean mu, from a running sum of 0.
  std::function<double(double, double)> deviance;
  double scale;  // d dev / d mu = -scale (y - mu) / V(mu)
  std::vector<std::pair<double, double>> points;  // (y, mu) inside the domain
};

std::vector<FamilyCase> family_cases() {
  const double w = 1.7, phi = 2.5;
  const auto sum = [](auto add) {
    return [add](double y, double mu) {
      double d = 0.0;
      add(d, y, mu);
      return d;
    };
  };
  return {
      {"normal", NormalFamily::variance, NormalFamily::dvariance,
       sum([w](double& d, double y, double mu) { NormalFamily::add_deviance(d, y, mu, w); }), w,
       {{1.0, 3.0}, {-2.0, 0.5}}},
      {"binomial", BinomialFamily::variance, BinomialFamily::dvariance,
       sum([w](double& d, double y, double mu) { BinomialFamily::add_deviance(d, y, mu, w); }), w,
       {{0.3, 0.6}, {0.9, 0.2}, {0.5, 0.5001}}},
      {"Poisson", PoissonFamily::variance, PoissonFamily::dvariance,
       sum([](double& d, double y, double mu) { PoissonFamily::add_deviance(d, y, mu); }), 1.0,
       {{3.0, 2.0}, {1.0, 7.5}}},
      {"gamma", GammaFamily::variance, GammaFamily::dvariance,
       sum([w, phi](double& d, double y, double mu) { GammaFamily::add_deviance(d, y, mu, w, phi); }), w * phi,
       {{3.0, 2.0}, {0.4, 1.1}}},
      {"negative binomial", [phi](double mu) { return NegBinomialFamily::variance(mu, phi); },
       [phi](double mu) { return NegBinomialFamily::dvariance(mu, phi); },
       sum([phi](double& d, double y, double mu) { NegBinomialFamily::add_deviance(d, y, mu, phi); }), 1.0,
       {{5.0, 2.0}, {1.0, 4.0}}},
  };
}

TEST(GlmFamilies, VarianceDerivativeAndDevianceAgree) {
  for (const FamilyCase& c : family_cases()) {
    SCOPED_TRACE(c.name);
    for (const auto& [y, mu] : c.points) {
      SCOPED_TRACE("y " + std::to_string(y) + " mu " + std::to_string(mu));
      EXPECT_NEAR(c.dvariance(mu), slope(c.variance, mu), 1e-8);
      EXPECT_NEAR(c.deviance(y, y), 0.0, 1e-15);
      EXPECT_GT(c.deviance(y, mu), 0.0);
      const double fd = slope([&](double m) { return c.deviance(y, m); }, mu, 1e-6);
      EXPECT_NEAR(fd, -c.scale * (y - mu) / c.variance(mu), 1e-7 * std::max(1.0, std::abs(fd)));
    }
  }
}

// Closed forms: the variance functions at a point, and the half deviances
// at a point and at the bounds of a count's or a proportion's domain, where
// the term y ln(y/mu) (or its complement) takes its limit 0.
TEST(GlmFamilies, ClosedForms) {
  EXPECT_DOUBLE_EQ(BinomialFamily::variance(0.2), 0.16);
  EXPECT_DOUBLE_EQ(PoissonFamily::variance(3.5), 3.5);
  EXPECT_DOUBLE_EQ(GammaFamily::variance(3.0), 9.0);
  // V = mu (1 + mu/phi): 2 (1 + 2/4) = 3.
  EXPECT_DOUBLE_EQ(NegBinomialFamily::variance(2.0, 4.0), 3.0);
  struct Case {
    std::string name;
    double got, want;
  };
  const auto dev = [](auto add) {
    double d = 0.0;
    add(d);
    return d;
  };
  const std::vector<Case> cases = {
      {"binomial y = 0", dev([](double& d) { BinomialFamily::add_deviance(d, 0.0, 0.25, 2.0); }),
       -2.0 * std::log(0.75)},
      {"binomial y = 1", dev([](double& d) { BinomialFamily::add_deviance(d, 1.0, 0.25, 2.0); }),
       -2.0 * std::log(0.25)},
      {"Poisson y = 0", dev([](double& d) { PoissonFamily::add_deviance(d, 0.0, 1.5); }), 1.5},
      {"Poisson y = 3, mu = 2", dev([](double& d) { PoissonFamily::add_deviance(d, 3.0, 2.0); }),
       3.0 * std::log(1.5) - 1.0},
      // phi w ((y - mu)/mu - ln(y/mu)) at y = 3, mu = 2, w = 1, phi = 3.
      {"gamma y = 3", dev([](double& d) { GammaFamily::add_deviance(d, 3.0, 2.0, 1.0, 3.0); }),
       3.0 * (0.5 - std::log(1.5))},
      // y ln(y/mu) - (y + phi) ln((y + phi)/(mu + phi)) at y = 5, mu = 2, phi = 1.
      {"negative binomial y = 5", dev([](double& d) { NegBinomialFamily::add_deviance(d, 5.0, 2.0, 1.0); }),
       5.0 * std::log(2.5) - 6.0 * std::log(2.0)},
      {"negative binomial y = 0", dev([](double& d) { NegBinomialFamily::add_deviance(d, 0.0, 2.0, 1.0); }),
       std::log(3.0)},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.got, c.want, 1e-14 * std::max(1.0, std::abs(c.want))) << c.name;
  // A running sum is added to, not replaced.
  double d = 10.0;
  PoissonFamily::add_deviance(d, 0.0, 1.5);
  EXPECT_DOUBLE_EQ(d, 11.5);
}

TEST(GlmFamilies, DevianceResidualTakesTheSignOfTheWorkingResidual) {
  EXPECT_DOUBLE_EQ(deviance_residual(2.0, 0.3, 1.0), 2.0);
  EXPECT_DOUBLE_EQ(deviance_residual(2.0, -0.3, 0.5), -4.0);
  // Not positive: the working residual stands.
  EXPECT_DOUBLE_EQ(deviance_residual(0.0, -0.3, 0.5), -0.3);
  EXPECT_DOUBLE_EQ(deviance_residual(-1e-3, 0.7, 0.5), 0.7);
}

}  // namespace
