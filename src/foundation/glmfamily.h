// The distributions and links of generalised linear models, each written
// once: the codes the job's response line sets, and for each link its link
// function, inverse link and derivative d mu / d eta, for each distribution
// its variance function V(mu), the derivative dV/dmu and its share of the
// half deviance.
//
// These are the bare formulas.  Where a caller holds the linear predictor or
// the mean inside a range (each of the fit kernel, the quadrature and the
// fitted-values file has its own limits) it applies its limits around these
// calls, so the formulas and their order of operations are the same in
// every caller and the results agree bit for bit.
#pragma once

#include <cmath>
#include <cstdint>

#include "foundation/probability.h"

namespace kv::glm {

// Distribution codes (workin::distbn, workin::dist2).
enum Dist : int32_t {
  kNormal = 1,
  kBinomial = 2,
  kPoisson = 3,
  kGamma = 4,
  kNegBinomial = 5,
  kCumMultinomial = 9,
};

// A log-link Poisson linear predictor is held at or below 15 above the log
// of the mean count (15 itself for a mean count up to 1), so that counts
// in any units (thousands, billions) are fitted alike.
inline constexpr double kLogEtaHigh = 15.0;
inline double poisson_eta_high(double mean_count) {
  return mean_count > 1.0 && std::isfinite(mean_count) ? kLogEtaHigh + std::log(mean_count) : kLogEtaHigh;
}

// Link codes (workin::link, workin::link2).
enum Link : int32_t {
  kIdentity = 1,
  kLogit = 2,
  kProbit = 3,
  kCompLogLog = 4,
  kLog = 5,
  kSqrt = 6,
  kInverse = 7,
  kCensored = 8,
  kLnr = 15,  // negative binomial: mu = e^eta / (1 - e^eta)
  kInr = 17,  // negative binomial: mu = 1/eta - 1
};

// The standard normal density at 0, 1/sqrt(2 pi), as a single-precision
// constant widened.
inline constexpr double kNormalDensity = 0.3989422917366028;

// ---------------------------------------------------------------------------
// Links: eta = link(mu), mu = inverse(eta), and d mu / d eta.  A derivative
// is given from eta, or from the mean where the mean gives it more simply
// (dmu_of_mu); the complementary log-log and the inverse link have both
// forms because callers use both.

struct IdentityLink {
  static double link(double mu) { return mu; }
  static double inverse(double eta) { return eta; }
  static double dmu(double) { return 1.0; }
};

struct LogitLink {
  static double link(double mu) { return std::log(mu / (1.0 - mu)); }
  static double inverse(double eta) { return inverse_of_exp(std::exp(-eta)); }
  static double dmu_of_mu(double mu) { return mu * (1.0 - mu); }
  // The mean from em = e^(-eta) already formed.
  static double inverse_of_exp(double em) { return 1.0 / (1.0 + em); }
};

// The probit link's inverse is the lower normal tail; its link function
// (the normal quantile) is not needed: the start value is taken from the
// logit instead.
struct ProbitLink {
  static double inverse(double eta) { return alnorm(eta, false); }
  static double dmu(double eta) { return kNormalDensity * std::exp(-eta * eta / 2.0); }
};

struct CompLogLogLink {
  static double link(double mu) { return std::log(-std::log(1.0 - mu)); }
  static double inverse(double eta) { return 1.0 - std::exp(-std::exp(eta)); }
  // With the mean at hand: e^eta (1 - mu).
  static double dmu(double eta, double mu) { return std::exp(eta) * (1.0 - mu); }
  // From eta alone: e^eta e^(-e^eta).
  static double dmu(double eta) {
    const double e = std::exp(eta);
    return e * std::exp(-e);
  }
};

struct LogLink {
  static double link(double mu) { return std::log(mu); }
  static double inverse(double eta) { return std::exp(eta); }
  static double dmu_of_mu(double mu) { return mu; }
};

struct SqrtLink {
  static double link(double mu) { return std::sqrt(mu); }
  static double inverse(double eta) { return eta * eta; }
  static double dmu(double eta) { return 2.0 * eta; }
};

struct InverseLink {
  static double link(double mu) { return 1.0 / mu; }
  static double inverse(double eta) { return 1.0 / eta; }
  static double dmu(double eta) { return -1.0 / (eta * eta); }
  static double dmu_of_mu(double mu) { return -mu * mu; }
};

// Negative binomial, mu = e^eta / (1 - e^eta) (eta < 0).
struct LnrLink {
  static double link(double mu) { return -std::log((1.0 + mu) / mu); }
  static double inverse(double eta) { return inverse_of_exp(std::exp(eta)); }
  static double dmu(double eta) {
    const double e = std::exp(eta);
    return dmu_of_exp(e, inverse_of_exp(e));
  }
  // From e = e^eta already formed (and the mean it gives).
  static double inverse_of_exp(double e) { return e / (1.0 - e); }
  static double dmu_of_exp(double e, double mu) { return mu / (1.0 - e); }
};

// Negative binomial, mu = 1/eta - 1 (0 < eta < 1).
struct InrLink {
  static double link(double mu) { return 1.0 / (mu + 1.0); }
  static double inverse(double eta) { return 1.0 / eta - 1.0; }
  static double dmu(double eta) { return -1.0 / (eta * eta); }
};

// ---------------------------------------------------------------------------
// Distributions: the variance function V(mu) (with the dispersion phi
// where it enters), its derivative dV/dmu, and add_deviance, which adds the
// observation's half deviance (y the observation, mu its mean, w its prior
// weight) to a running sum.  At y = 0 (and y = 1 for a proportion) the
// term y ln(y/mu) (or its complement) is left out: its limit is 0.

struct NormalFamily {
  static double variance(double) { return 1.0; }
  static double dvariance(double) { return 0.0; }
  static void add_deviance(double& dev, double y, double mu, double w) { dev += 0.5 * w * (y - mu) * (y - mu); }
};

struct BinomialFamily {
  static double variance(double mu) { return mu * (1.0 - mu); }
  static double dvariance(double mu) { return 1.0 - 2.0 * mu; }
  static void add_deviance(double& dev, double y, double mu, double w) {
    if (y > 0.0) dev += w * y * std::log(y / mu);
    if (y < 1.0) dev += w * (1.0 - y) * std::log((1.0 - y) / (1.0 - mu));
  }
};

// The prior weight does not enter the Poisson half deviance of the fit.
struct PoissonFamily {
  static double variance(double mu) { return mu; }
  static double dvariance(double) { return 1.0; }
  static void add_deviance(double& dev, double y, double mu) {
    dev += mu - y;
    if (y > 0.0) dev += y * std::log(y / mu);
  }
};

// Gamma: V = mu^2 (the dispersion phi divides it where the weight is
// formed); the half deviance is scaled by phi.
struct GammaFamily {
  static double variance(double mu) { return mu * mu; }
  static double dvariance(double mu) { return 2.0 * mu; }
  static void add_deviance(double& dev, double y, double mu, double w, double phi) {
    if (mu > 0.0) {
      dev += (y - mu) / mu * phi * w;
      if (y > 0.0) dev -= phi * w * std::log(y / mu);
    }
  }
};

// Negative binomial with shape phi: V = mu (1 + mu/phi), written
// mu (mu + phi) / phi.
struct NegBinomialFamily {
  static double variance(double mu, double phi) { return mu * (mu + phi) / phi; }
  static double dvariance(double mu, double phi) { return (2.0 * mu + phi) / phi; }
  static void add_deviance(double& dev, double y, double mu, double phi) {
    if (y > 0.0) dev += y * std::log(y / mu);
    dev += (y + phi) * std::log((mu + phi) / (y + phi));
  }
};

// The deviance residual of an observation with half deviance d and working
// residual r: sqrt(2 d) / scale with the sign of r; r itself when d is not
// positive.
inline double deviance_residual(double d, double r, double scale) {
  return d > 0.0 ? std::copysign(std::sqrt(2.0 * d) / scale, r) : r;
}

}  // namespace kv::glm
