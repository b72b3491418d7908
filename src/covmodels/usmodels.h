// Unstructured (US) components: V of order m whose m(m+1)/2 parameters are
// its packed lower triangle.  The structure formation's case 9 checks that V
// is positive definite and repairs it when it is not, forms V^-1, log|V|,
// the trace terms and handles, and one inverse per pattern of missing traits
// of a multivariate residual.  zkvvpd, the eigenvalue test and repair of a
// packed covariance matrix, is also called by the structure-line reader.
#pragma once

#include <cstdint>

#include "covmodels/vsfmodel.h"
#include "foundation/records.h"
#include "foundation/views.h"

// Tests V (packed, order m) through the eigenvalues of its correlation form
// and shrinks them toward their mean when the smallest is too small.
//  in/out  v: m(m+1)/2 values, rebuilt when repaired
//  work    work: at least 2m^2 + 6m + 2 reals
//  out     status: -1 a variance below 1e-8 (nothing done); -e the eigen
//          decomposition failed with error e; 0 positive definite; the mode
//          when it is not and mode > 1 (V unchanged); 1 repaired
//  in      mode, shrink (the smallest eigenvalue becomes mu(1 - f),
//          f = min(|shrink|, 0.999), mu the mean eigenvalue)
void zkvvpd(kv::RealView v, kv::RealView work, int32_t m, int32_t& status, int32_t mode,
            double shrink);

// zkvvpd with mode 0; a positive status is added to counter.  index is not
// used (callers pass 0).
void zkvvus(kv::RealView v, kv::RealView work, int32_t m, int32_t& status, int32_t index,
            double shrink, int32_t& counter);

namespace covmodels {

// Row r of the derivative of a US component with respect to its parameter
// in packed position kind - 1000 (kinds 1001..5000), for a component of
// order n: the pattern E_ij + E_ji when the triple's position is 0, else
// the row of M (E_ij + E_ji) M with M the packed matrix stored at the
// position.  Appends to rowval/rowcol from count on.
void unstructured_row(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r,
                      int32_t n, kv::HandleTriple triple, kv::RealView start);

// Most first-iteration inflations (variances times 1.1) tried on a US
// matrix before it is given up with status 1009.
inline constexpr int32_t kMaxUsInflations = 100;

// Case 9 of the structure formation.  Status 1009 for a parameter count
// other than m(m+1)/2, a matrix that cannot be made positive definite
// (values that are not finite, too many inflations or halvings) or a pattern
// inverse whose singular pivots do not match its missing traits; 6 when W
// is too small.
int32_t form_us(VsfArgs& a, Component& comp, Blocks& blocks);

}  // namespace covmodels
