// The numerical vocabulary of generalized linear models: distribution and
// link codes, the start value and description of a family (initql), the
// per-observation kernel that turns a linear predictor into mean,
// derivative, iterative weight and half-deviance (aiglms), and the
// Gauss-Hermite grids of the quadrature fit (quinit).
//
// The codes and the formulas of each distribution and link are in
// foundation/glmfamily.h; this layer adds the limits of the fit.
//
// Needs: the family and link codes the set-up read from the response line.
// Leaves: the start linear predictor, the listing lines of the family, and
// per observation the values in GlmObservation and the weight block.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/glmfamily.h"
#include "foundation/views.h"

namespace kv::glm {

// Single-precision constants of the family rules, widened.
inline constexpr double kF001 = 0.01f;
inline constexpr double kF01 = 0.1f;
inline constexpr double kF099 = 0.99f;
inline constexpr double kF06 = 0.6f;
inline constexpr double kF02 = 0.2f;
inline constexpr double kF33 = 3.3f;
inline constexpr double kF025 = 0.25f;
inline constexpr double kF45 = 4.5f;
// Poisson log link upper mean: e^15.
inline constexpr double kExp15 = 3269017.3724721107;

// ---------------------------------------------------------------------------
// initql: the family's start value and description.

struct InitqlCall {
  // in
  int32_t dist = kNormal;
  int32_t wcol = 0;       // weight or total column, reported when positive
  int32_t nhsect = 0;     // HGLM: random terms with a non-normal distribution
  int32_t hdist = 0;
  double mean = 0.0;      // mean of the response (cumulative proportion of a threshold)
  double total = 1.0;     // mean of the total column
  int32_t index = 1;      // trait or threshold number
  int32_t npoints = 0;    // quadrature points (0: none)
  bool exact = false;     // HGLM exact likelihood
  // in/out
  int32_t link = kIdentity;  // rewritten to the code used
  int32_t hlink = 0;
  double scale = 1.0;        // overdispersion scale, raised to 0.1
  double phi = 1.0;          // dispersion, 1 when not positive (normal, gamma, negative binomial)
  bool btotal = false;       // counts mode: set when a binomial mean exceeds 0.99
  // out
  double eta0 = 0.0;
  std::string desc;  // distribution and link, with the mean formula
  std::string desv;  // variance formula, or empty
};

// Writes the description lines to the screen and the listing (stream 7).
void initql(InitqlCall& c);

// ---------------------------------------------------------------------------
// aiglms: the per-observation kernel.

// The observation and what the kernel computes from it.
struct GlmObservation {
  double yobs = 0.0;      // may be replaced (probit bounds, multinomial cumulation)
  double wt = 1.0;        // prior weight
  double mu = 0.0;
  double dmudy = 1.0;     // d mu / d eta
  double ybmin = 0.0;     // smallest admissible Poisson mean
  double etahi = kLogEtaHigh;  // largest log-link Poisson linear predictor (see poisson_eta_high)
  double prevybar = 0.0;  // previous threshold's eta + 0.01 (cumulative multinomial)
};

// Linear predictors that fell outside their bounds in the present pass: the
// counts and the sums of the unclamped values.
struct GlmBounds {
  int32_t nmin = 0, nmax = 0;
  double smin = 0.0, smax = 0.0;
  void below(double eta) {
    ++nmin;
    smin += eta;
  }
  void above(double eta) {
    ++nmax;
    smax += eta;
  }
};

struct AiglmsCall {
  int32_t dist = kNormal;
  int32_t link = kIdentity;
  double eta = 0.0;         // in/out: replaced by its clamped value where the rule says
  kv::RealView wblock;      // out: the record's weight block, element (i, j) at (j-1)*ld + i
  int32_t ld = 1;
  int32_t k = 1;            // trait or threshold within the record
  int32_t c = 1;            // thresholds of a cumulative multinomial
  double scale = 1.0;
  double dev = 0.0;         // in/out: running sum of half-deviances
  double phi = 1.0;
  double cens = 0.0;        // the record's censoring value
  kv::RealView hwt;         // per-trait weight multipliers (normal family)
};

void aiglms(AiglmsCall& c, GlmObservation& o, GlmBounds& b);

// ---------------------------------------------------------------------------
// quinit: the quadrature grid.

struct QuinitCall {
  int32_t zcol = 1;       // dimension of the random coefficients
  int32_t ngroups = 0;    // design rows scanned
  kv::RealView zdense;    // out: zcol values per row
  kv::RealView values;    // design-row coefficients
  kv::IntView cols;       // their equation numbers
  kv::IntView starts;     // row i's entries follow position starts(i)
  kv::RealView nodes;     // out: zcol values per point
  kv::RealView weights;   // out: one per point
  int32_t nqp = 0;        // points of the grid
  int32_t qpoint = 0;     // points per dimension
};

// 0, or 1 when the point count or the grid size cannot be served.
int32_t quinit(QuinitCall& c);

}  // namespace kv::glm
