// COR components (model code 5): a correlation matrix with unit diagonal,
// told apart by the number r of correlation parameters: CORG, one per pair
// of levels (r = q(q-1)/2, tested first, so q = 2 is always CORG); CORB,
// one per lag (r = q - 1); CORU, one shared by every pair (r = 1).  The
// per-level or single variances are the driver's.
//
// CORU is formed in closed form (Toeplitz rows of V, its inverse, the
// derivative and the sandwich).  CORB and CORG invert V densely and leave
// the derivative rows to the row service (kinds 5000 + lag and
// 1000 + i(i-1)/2 + j, read with the packed inverse).  A CORG matrix that
// cannot be inverted is shrunk towards the identity, at most ten times.
#pragma once

#include <cstdint>

#include "covmodels/vsfmodel.h"

namespace covmodels {

// kFormed, 6 (no room), or 1005 (no shape fits r, a CORB or CORG matrix
// that cannot be inverted).
int32_t form_cor(VsfArgs& a, Component& comp, Blocks& blocks);

}  // namespace covmodels
