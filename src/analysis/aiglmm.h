// The GLM record pass (aiglmm): before every REML iteration of a model with
// a non-normal family or a non-identity link, each data record is read
// again, and for each of its traits (or thresholds) the observation, its
// prior weight and the linear predictor from the current solutions give,
// through the kernel aiglms, the working variate (written into the response
// slot of the design row) and the iterative weight (written into the weight
// array).  With an HGLM the gamma dispersion model of the double-GLM
// scheme fills the record's second design row.
//
// Needs: the design rows, the record store and the data summary of the
// set-up; from the second iteration the solutions (and, with an HGLM, the
// leverages) of the previous one.
// Leaves: working variates, weights, offsets per design row, -2 x the
// summed half-deviances in `minus2dev`, counts mode, the Poisson floor, and
// the per-trait tables for the next call.
#pragma once

#include <cstdint>
#include <functional>

#include "analysis/glmkernel.h"
#include "foundation/views.h"

namespace kv::glm {

// The record of each design row: filled once by the first call.
struct RowRecord {
  int32_t record = 0;  // record-store number
  int32_t trait = 0;
};

struct AiglmmCall {
  // -- in: data and design
  // Record n into buf(1..lbin), column j at buf(j).
  std::function<void(int32_t n, kv::RealView buf)> fetch;
  int32_t lbin = 0;
  int32_t records = 0;             // records in the store
  kv::RealView coef;               // design-row coefficients (response slot: working variate)
  kv::IntView eqn;                 // their equation numbers
  kv::IntView start;               // row r's entries follow position start(r)
  kv::IntView keyn;                // data-order number of design row r (empty: r)
  int32_t nrow = 0;                // data design rows
  kv::RealView weights;            // element (i, r) at (r-1)*kwtcol + i
  int32_t kwtcol = 1;
  kv::RealView offsets;            // one per design row (used when offset > 0)
  kv::RealView sol;                // solution of equation e at sol(e)
  int32_t marglm = 0;              // equations that enter the linear predictor
  kv::RealView hat;                // leverage of each design row (HGLM), may be empty
  // Data summary: four values per column (minimum, mean, maximum, sd).
  kv::RealView summary;
  // Term table: kind, group-map position, column - 1, levels.
  std::function<int32_t(int32_t k, int32_t t)> inter;
  std::function<int32_t(int32_t t)> nlev;
  std::function<int32_t(int32_t t)> plusnn;
  kv::RealView workspace;          // holds the group maps of grouped responses

  // -- in: settings
  int32_t nycol = 0, nyfac = 0, thrlevels = 1, ntrt = 1, ntrthr = 0, ncol = 0, ncol2 = 0;
  int32_t offset = 0, censor = 0;
  int32_t nit = 1;                 // iteration number (the HGLM alternation)
  // The first pass of the cycle: start values, family report, data checks.
  // Later passes take the linear predictors from the solutions.
  bool first = true;
  int32_t distbn = kNormal, link = kIdentity, dist2 = kNormal, link2 = kIdentity;
  int32_t nhsect = 0, hg1 = 0, hdist = 0;
  bool exact = false;
  kv::RealView prvgam;
  int32_t hindex = 0;              // HGLM variance parameter (0: none)
  double scale = 1.0;
  double sigma2 = 1.0;
  double glmphi2 = 1.0;
  bool debug = false;
  int32_t dvmdlu = 0;

  // -- in/out
  int32_t hlink = 0;
  double glmphi = 1.0;
  bool btotal = false;
  double ybmin = 0.0;

  // -- out
  double minus2dev = 0.0;
  double trues2 = 0.0;
  GlmObservation last;             // the last observation's values
  GlmBounds bounds;
};

// Return values besides 0.
inline constexpr int32_t kAiglmmHglmFamily = 1;  // "This distribution/link not available for HGLM"
inline constexpr int32_t kAiglmmInvalidData = 2; // invalid data at the first iteration
inline constexpr int32_t kAiglmmRowMap = 3;      // the design rows do not match the records

int32_t aiglmm(AiglmmCall& a);

}  // namespace kv::glm
