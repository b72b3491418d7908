// Marker effects from the genotypes' fitted effects u under the marker GRM
// G = Z W Z': a = W Z' G^-1 u; the Fast Bayes A re-weighting (with Bayes B
// zeroing of small weights) that the next G uses; the standard errors of
// the effects from the prediction-error covariances of u; and the .mef file
// with the listing of the larger effects.
//
// Before: getmarkers and gblupgiv (the store, weights, centres, 2pq and
// G^-1 at markercommon::gblup); a fit that gives u, sigma_g^2 and (for the
// standard errors) the genotype block of C^-1.  After: effects in
// markercommon::mkrblups, new weights in markercommon::mkrwts, S and S2 and
// the Bayes B threshold updated.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/views.h"

struct MarkerFit {
  kv::RealView x;          // the workspace holding the store and G^-1
  kv::IntView xi;          // the same as 32-bit integers
  kv::RealView u;          // in: the genotype term's solutions (n)
  double sigma_g2 = 0.0;   // in: the genetic variance of the genotype term
};

// Effects and (method 3 and above) new weights.  Returns 0.
int32_t gblupeffects(const MarkerFit& f);

// out(1..n) = row i of the packed symmetric matrix of order n.
void getgivrow(kv::RealView packed, kv::RealView out, int64_t i, int64_t n);

// Row i of the genotype block of C^-1 times the residual variance into
// out(1..i).
using CRowFn = std::function<void(int64_t i, kv::RealView out)>;

// The inverse coefficient matrix the final iteration leaves: the dense
// triangle of equations 1..neqd (packed by equation); the sparse row of
// equation e > neqd at positions ends(e-1)+1 .. ends(e) of values and of
// nodes (column in nodes(1, q)), the diagonal first and the column falling
// as the position rises.
struct StoredInverse {
  kv::RealView dense;
  kv::RealView values;
  kv::PairView nodes;
  kv::Int64View ends;
  int32_t neqd = 1;
};

// out(1..i) = row i of the block of equations first, first+1, ... (first
// is the block's own first equation) times scale: from the dense triangle
// when first lies among the dense equations, else from the sparse row of
// equation first+i-1, walked from its diagonal down to the block's first
// column.  Columns the row does not hold are 0.
void getcrow(kv::RealView out, int64_t i, const StoredInverse& c, int64_t first, double scale);

// Standard errors of the effects into se (m): 0 with !NOP; otherwise
// w_j sqrt(b + sigma_g^2 K), negative when K (the prior term) is not
// positive.
void gbluppev(const MarkerFit& f, const CRowFn& crow, kv::RealView se);

// Opens the result file of the extension on the stream; false when none
// is open.
using OpenFn = std::function<bool(int32_t unit, const std::string& ext)>;

// The report lines and the .mef file (none when every effect is 0 or the
// method is -1).  Returns 1 when the file could not be written.
int32_t gblupreport(const MarkerFit& f, kv::RealView se, const OpenFn& open);
