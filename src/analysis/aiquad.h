// The GLMM pass by Gauss-Hermite quadrature over one grouping factor
// (aiquad): the random effects of the grouping factor are integrated out of
// the likelihood instead of being solved for.  Before every REML iteration
// the records are read group by group; for every node of the grid the
// group's likelihood at that node gives, normalised, the posterior of the
// node, and each record's working variate, its coefficients of the theta
// equations (the packed Cholesky factor of the random-effect covariance) and
// its weight are replaced by their posterior-weighted averages.  The spread
// of these quantities over the nodes goes to `qzz`, and the group's block of
// extra rows receives node-wise score sums.
//
// Needs: the design rows with the theta equations first after the response
// slot, the extra rows after the `actrow` data rows (job set-up), the grid
// of quinit, the record store, and from the second call the solutions.
// Leaves: rewritten data rows and weights, the group blocks, `qzz`, the
// saved theta (solution elements 2..ntheta+1 cleared), counts mode, the
// bound counters; a non-zero result with its text ends the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/glmkernel.h"
#include "foundation/views.h"

namespace kv::glm {

// Tables kept from call to call (trait 1; further traits are not fitted).
struct AiquadSaved {
  int32_t id = 0, lnk = 0, yc = 0, wc = 0;
  double yb = 0.0;               // start value of the linear predictor
  double ybmin = 0.0;            // floor of a Poisson mean (identity, square-root links)
  std::vector<double> theta;     // the current theta, packed by rows
};

struct AiquadCall {
  // -- in: data and design
  // Record n into buf(1..lbin), column j at buf(j).
  std::function<void(int32_t n, kv::RealView buf)> fetch;
  int32_t lbin = 0;
  int32_t records = 0;        // records in the store
  kv::RealView coef;          // design-row coefficients (response slot: working variate)
  kv::IntView eqn;            // their equation numbers
  kv::IntView start;          // row r's cells follow position start(r)
  kv::RealView weights;       // one weight per design row, extra rows included
  int32_t nrow = 0;           // design rows (data rows and extra rows)
  int32_t actrow = 0;         // data rows
  int32_t neq = 0;
  kv::RealView summary;       // four values per data column: min, mean, max, sd
  // -- in: settings
  int32_t nycol = 0, ncol = 0;
  int32_t offset = 0;         // offset column (0: none)
  int32_t gcol = 0;           // column of the grouping factor
  int32_t levels = 0;         // its number of levels
  int32_t zcol = 1;           // random coefficients per group (r)
  int32_t nqp = 0;            // nodes of the grid
  int32_t qpoint = 0;         // points per dimension (reported)
  int32_t ntrt = 1;
  int32_t nit = 1;            // iteration number
  // The first pass of the cycle: family report, start value, data checks
  // and the starting theta.  Later passes take theta and the linear
  // predictors from the solutions.
  bool first = true;
  int32_t distbn = kBinomial, link = kLogit;
  double scale = 1.0;
  bool debug = false;
  // Node values kept per group from the first pass for the second (4 per
  // node and record); rows past it are formed again.
  int64_t keep_limit = int64_t{1} << 22;
  // -- in: the grid (quinit) and work areas
  kv::RealView zval;          // r values per data row
  kv::RealView zqa;           // r coordinates per node
  kv::RealView zqw;           // node weights
  kv::RealView zwrk;          // out: the last group's posterior
  kv::RealView qzz;           // out: packed spread matrix over (z, c_1..c_ntheta)
  // -- in/out
  kv::RealView sol;           // solutions; elements 2..ntheta+1 carry theta and are cleared
  bool btotal = false;        // counts mode
  double glmphi = 1.0;
  // -- out
  double se = 0.0;            // the quadrature fit accumulates no deviance
  double trues2 = 0.0;
  GlmBounds bounds;
  GlmObservation last;        // the last node's values
  int32_t invalid = 0;        // invalid data values at the first iteration
  std::string message;        // the text of a failure
};

// Results besides 0; `message` holds the text.
inline constexpr int32_t kAiquadFamily = 1;    // a family the quadrature cannot integrate
inline constexpr int32_t kAiquadGrouping = 2;  // more runs of grouping values than levels
inline constexpr int32_t kAiquadRowCount = 3;  // records transformed differ from the data rows
inline constexpr int32_t kAiquadInvalid = 4;   // invalid data at the first iteration

int32_t aiquad(AiquadCall& a, AiquadSaved& s);

// The number of theta coefficients of r random coefficients.
inline int32_t theta_count(int32_t r) { return r * (r + 1) / 2; }

// The node value of a theta coefficient: c_k = z_a n_b for theta_k = L(a, b).
double theta_covariate(int32_t k, kv::RealView z, kv::RealView node);

// The family at one node: clamps eta where the rule says, counts probit
// bounds (and replaces the observation there), leaves mu and d mu/d eta in
// o, and returns the logarithm of the node factor.  eta0 is the linear
// predictor without the random effect (the Poisson reference mean).
// Returns NaN for a family the quadrature cannot integrate.
double node_log_factor(int32_t dist, int32_t link, bool counts, double& eta, double eta0, double ybmin,
                       GlmObservation& o, GlmBounds& b);
// Its two halves: the means at the node (false for a family the quadrature
// cannot integrate), and the logarithm of the node factor from them.
bool node_mean(int32_t dist, int32_t link, double& eta, double ybmin, GlmObservation& o, GlmBounds& b);
double node_log(int32_t dist, int32_t link, bool counts, double eta, double eta0, double ybmin,
                const GlmObservation& o);

}  // namespace kv::glm
