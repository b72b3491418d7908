// The response centred for the fit.  A normal response of one trait, with
// mu in the model, is fitted as y - c, c the mean of its values: the fit is
// the same (mu takes up c), but no sum of the mixed-model equations
// cancels when the values lie far from 0 (y'R^-1 y against the fitted
// part, the response row of the absorption, the scale's AI rows), so
// that the components do not depend on where the user's values lie.
//
// centre_response runs after the set-up has left the packed design rows
// and before the first iteration; restore_response runs after the last
// iteration and before anything is reported: it puts c back into every
// response of the design rows, into mu's solution and into the dense
// solution column, so that every result file is on the user's scale.
// Reads workin, facode, smllcm::rlevel, alphacommon::factor, calcarray;
// writes the design rows' responses and the centre it holds between the
// two calls (its own, cleared by each centre_response).
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace kv::setup {

// The equation of mu (2 or more) when the job's response is one normal
// trait with the identity link, mu is a term of the model and nothing
// rewrites the responses between iterations (no GLM, imputation, !CALC,
// missing-value term, quadrature) and no prediction is asked for (the
// final iteration forms predicted values from the response row); 0
// otherwise.
int32_t centrable_mu_equation();

// Centres the responses of workin::nrow design rows (xk words kyxz +
// xik(key + r) + 1) on their mean when centrable_mu_equation() is above 0.
// Returns the centre (0 when nothing was done).
double centre_response(kv::RealView xk, kv::IntView xik);

// Puts the centre back (responses, mu's solution at istar8::lsoln, the
// dense solution column at workdp::lxbase) and clears it.  Nothing when no
// centre is held.
void restore_response(kv::RealView xk, kv::IntView xik);

// The centre the last restore_response put back (0: none), until the next
// centre_response: a residual is told from rounding noise against the
// response less it, as the fit saw it.
double restored_centre();

}  // namespace kv::setup
