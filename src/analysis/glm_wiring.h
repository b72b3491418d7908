// The GLM record pass and the quadrature grid reached from the cycle's
// link table and from the set-up: each adapter fills its routine's
// arguments from the blocks and the tables the set-up left in the
// workspace, and turns a failure into the cycle's fault and error text.
#pragma once

#include <cstdint>

#include "analysis/cycle_links.h"
#include "analysis/glmkernel.h"
#include "setup/steps.h"

namespace kv::analysis {

// Pass step 4 of the cycle: the GLM working variates and weights.  0, or 1
// with workin::ifault and workch::errtxt set.
int32_t wired_aiglmm(const CycleArgs& c);

// The same step with a quadrature grouping factor (aiquad_wiring.cpp).
int32_t wired_aiquad(const CycleArgs& c);

// The last observation's values and the bounds count of a pass, kept for
// the messages after the pass (glmmcm).
void keep_pass_values(const kv::glm::GlmObservation& last, const kv::glm::GlmBounds& bounds);

// The set-up's quadrature grid (points at kv::setup::links::quinit).
int32_t wired_quinit(kv::setup::Args& a);

}  // namespace kv::analysis
