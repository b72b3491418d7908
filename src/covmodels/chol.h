// CHOL (code 11) and ANTE (code 12) components: an m x m covariance matrix
// parameterised through triangular factors.  CHOL writes V = L D L' (L unit
// lower), ANTE writes the inverse, V^-1 = U D U' (U unit upper).  Both hold
// m(m+1)/2 parameters in packed lower-triangle order: d_r on the diagonal,
// L(r, c) (CHOL) or U(c, r) (ANTE) at the strictly lower position (r, c).
//
// Each component takes four blocks of p values from the top of W, counting
// down from the old avail: V; the parameters (CHOL) or the L D L' factors of
// V (ANTE); V^-1; the inverse factors (CHOL) or the parameters (ANTE).  The
// derivative rows (kinds 6000 + i and 7000 + i) read a factor block and the
// matrix stored right after it.
#pragma once

#include <cstdint>

#include "covmodels/vsfmodel.h"
#include "foundation/records.h"
#include "foundation/views.h"

// Packed factors (D on the diagonal, the strict lower part of unit lower L)
// become L D L', packed.  Nothing happens for m < 2.
void zkvldl(kv::RealView f, int32_t m);

// Packed L D L' factors become the factors of the inverse: 1/d_r on the
// diagonal for every |d_r| > 1e-20 (others left as they are), and in the
// strict lower part the values of the unit upper factor (L^-1)', so that
// zkvudu then gives (L D L')^-1.  logdet = sum of log|d_r| over the pivots
// above 1e-20.
void zkvldi(kv::RealView f, double& logdet, int32_t m);

// D on the diagonal and U' in the strict lower part (U unit upper) become
// U D U', packed.
void zkvudu(kv::RealView f, int32_t m);

namespace covmodels {

// Cases 11 and 12 of the structure formation.  Statuses: 1110 / 1120 a
// parameter count other than m(m+1)/2; 1111 a CHOL starting covariance with
// non-positive pivots when its first parameter is coded P; 1124 an ANTE
// starting covariance still not positive definite after three rescalings;
// 1120 + t an ANTE U D U' that cannot be inverted; 6 no room.  A component
// of dimension 1 becomes an identity (kReprocess).
int32_t form_chol(VsfArgs& a, Component& comp, Blocks& blocks);
int32_t form_ante(VsfArgs& a, Component& comp, Blocks& blocks);

// Row r of the derivative of a CHOL (kind 6000 + i) or ANTE (7000 + i)
// parameter, i its packed index: dV/dtheta for a positive position, and
// V^-1 dV/dtheta V^-1 = -dV^-1/dtheta for a negative one.  The scale
// reference names the parameter's row: -q for d_q, s for an element of row
// s.  Position 0 gives an empty row.  Appends to rowval/rowcol.
void factor_row(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r, int32_t n,
                kv::HandleTriple triple, kv::RealView start);

}  // namespace covmodels
