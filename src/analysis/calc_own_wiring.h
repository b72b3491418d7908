// Adapters of the two per-iteration services that run before each REML
// iteration: the !CALC evaluation and the exchange with the user's program of
// an OWN variance structure.
//
// wired_docalc hands the evaluator the per-row arrays of the last iteration
// in data-record order (rows of record m at (m - 1) * ntrt + 1 ..): the
// responses of the design rows (through a row map), the weights at
// workdp::kwt, the K weights at workdp::kcwt (the weights of the previous
// pass), the residuals of the residual area at istar8::lres, the fitted values
// (response less residual) and the solutions of the model equations (equation
// j of the model is solution j).  The evaluator lives above the analysis and is
// reached through `docalc_routine`, which the program sets at start-up; left
// empty, a job with !CALC definitions fails with the stand-in's text.
//
// wired_aidown runs the exchange for structure entry s: the parameters are
// the entry's slice of facode::gammas, the matrices go to the area of the
// entry's external-matrix record (kind 7000 + s, reserved by the set-up), and
// the record's two-word integer header receives the info word (8 diagonal,
// 9 packed) and the control value the program wrote back, which the
// structure code reads when it forms the component.
#pragma once

#include <cstdint>

#include "analysis/cycle_links.h"
#include "foundation/views.h"

namespace kv::analysis {

using DocalcRoutine = void (*)(kv::RealView responses, kv::IntView rowmap, kv::RealView kweights,
                               kv::RealView weights, kv::RealView solutions, kv::RealView residuals,
                               kv::RealView fitted, kv::RealView store, kv::IntView istore);
inline DocalcRoutine docalc_routine = nullptr;

int32_t wired_docalc(const CycleArgs& c);
int32_t wired_aidown(const CycleArgs& c, int32_t s);

}  // namespace kv::analysis
