// The fixed-effects summary of a fit, the selection-index file (.sli) and
// the variance matrix of the dense equations (.vrb).
//
// Runs in the report driver after the Wald table: the dense block at
// workdp::lxbase holds the scale in (1,1), the dense solutions in column 1
// and the inverse of the dense equations divided by the scale; the
// prediction-error values at istar8::lpev are already standard-error
// factors.  Reads the term tables (workin::nfactp, workin::neword,
// smllcm::rlevel, smllcm::noeff, facode) and the selection-index request at
// workin::selindex; writes the listing, the screen and stream 8.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "foundation/views.h"
#include "report/resultfiles.h"

// Element (row, column), row >= column, of the inverse coefficient matrix
// by solution index (x(istar8::lsoln + e) is the solution of index e); 0 for
// an element that is not stored.
using CiiLookup = std::function<double(int32_t row, int32_t column)>;

// sigma2 times the quadratic form of the weights w with the inverse over the
// equations q1, q1 + stride, ...; zero weights are passed over.
double getcii(std::span<const double> w, int32_t q1, int32_t stride, const CiiLookup& c, double sigma2);

struct SelindArgs {
  kv::RealView sol;               // the term's solutions, from its first equation
  int32_t ntrait = 0;             // N: weights per index
  std::span<const double> weights;  // nidx * N, index by index
  int32_t nidx = 0;               // at most 20
  int32_t inter3 = 0, inter4 = 0; // levels of the term's two factors
  int32_t fac1 = 0, fac2 = 0;     // the term's two factors
  int32_t e0 = 0;                 // solution index of the term's first equation
  const LabelTables* labels = nullptr;
  CiiLookup cii;
  double sigma2 = 1.0;
  int unit = 8;
};

// The .sli body: one line per individual with the index values and their
// standard errors.
void selind(const SelindArgs& a);

struct FixedSummaryArgs {
  kv::RealView x;                 // the workspace
  const LabelTables* labels = nullptr;
  double scale = 1.0;             // the report scale
  CiiLookup cii;                  // for the selection indexes
};

// The per-term summary with the selection-index file on the way.
void fixed_summary(const FixedSummaryArgs& a);

// The .vrb file.
void write_vrb(kv::RealView x, bool gamma, double scale);
