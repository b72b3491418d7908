// XFA components (code 15): the joint covariance of p trait effects and k
// factor scores, of order w = p + k,
//     G = [[L L' + Psi, L], [L', I]],
// with the p specific variances psi_1..psi_p followed by the loadings
// factor by factor as parameters.  Its inverse H has the closed form
//     H = [[Psi^-1, -Psi^-1 L], [-L' Psi^-1, I + L' Psi^-1 L]]
// (1/psi read as 0 for psi = 0) and log|G| = sum of ln|psi_i| over the
// non-zero psi.  Before forming them, a staged schedule holds loading
// vectors back (code 11), fixes the rotation (code 4 on k(k-1)/2 loadings),
// averages parameters against drift and catches specific variances at
// zero; the loadings are rotated to orthogonal columns while the schedule
// runs.
#pragma once

#include <cstdint>

#include "covmodels/vsfmodel.h"
#include "foundation/records.h"
#include "foundation/views.h"

// Rotates the p x k loadings (column-major, factor by factor) so that their
// columns are orthogonal: L := L V with V the eigenvectors of L'L, arranged
// to be diagonally dominant with a positive diagonal.  Only mode 1 exists.
// work: at least 2k^2 + 5k reals.  When the eigen decomposition fails the
// loadings are left as they are and the Error "Failed to rotate XFA
// loadings" is stored.
void zkvvxfar(kv::RealView psi, kv::RealView loadings, int32_t p, int32_t k,
              kv::RealView work, int32_t mode);

namespace covmodels {

// Case 15 of the structure formation (zkvvxf).  Reads and writes, besides
// the component's own values, codes, types, traces and handles: words 7 and
// 12 of its entry, the stage pair a.xfa_stage (stage iteration, AI penalty),
// a.xfa_dll, a.fa_count (k(k-1)/2 added), a.diagzero (-1 when a specific
// variance is moved to or from zero), the per-parameter flags a.xfawork
// (read as the parameter update's flags, indexed by parameter) and the codes
// of later XFA loadings (released with this component's).  Statuses: 1015
// word 5 equal to 1, or in the first iteration w < 2 or a parameter count
// other than p(k+1); 6 no room for G, H or the rotation's work area.  A
// component of dimension 1 becomes an identity (kReprocess).
int32_t form_xfa(VsfArgs& a, Component& comp, Blocks& blocks);

// Row r of the derivative of XFA parameter kind - 15000 (k <= p a specific
// variance, otherwise a loading) for a component of order n; p is the
// magnitude of the triple's scale reference, whose sign selects the
// augmented (+) or plain (-) form of a loading's derivative.  A position of
// 1 or more reads G there (dG/dtheta); a lower one reads H at its magnitude
// (H dG/dtheta H).  Position 0 gives an empty row.  Appends to rowval/rowcol.
void xfa_row(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r, int32_t n,
             kv::HandleTriple triple, kv::RealView start);

}  // namespace covmodels
