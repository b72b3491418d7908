// Services of the prediction, reporting and analysis subsystems that the
// variance header and the quadrature set-up hand work to.  Those subsystems
// sit above the set-up, so the set-up reaches them through these pointers,
// which the job driver may point at the real routines.  Until then each
// points at a stand-in that says what this build lacks: a statement
// stand-in consumes its statement and stores a Warning; the quadrature
// stand-in fails, so that a job needing quadrature stops.
#pragma once

#include <cstdint>

#include "setup/steps.h"

namespace kv::setup::links {

// One statement held in alphacommon::line (its first two characters set to
// "PR", "TP" or "TA"), with its continuation lines.  Returns 0, or 1 when
// the line is not such a statement.
using StatementFn = int32_t (*)(Args& a);

// PREDICT statements (zkvprs).
int32_t predict_standin(Args& a);
// "TP" selection-index lines (zkvpri).
int32_t tp_standin(Args& a);
// TABULATE statements (aitabl).
int32_t tabulate_standin(Args& a);

inline StatementFn zkvprs = &predict_standin;
inline StatementFn zkvpri = &tp_standin;
inline StatementFn aitabl = &tabulate_standin;

// The quadrature tables and the random-coefficient values of the first
// workin::actrow records (quinit).  Returns 0, or 1 on failure.
using QuadratureFn = int32_t (*)(Args& a);
int32_t quinit_standin(Args& a);
inline QuadratureFn quinit = &quinit_standin;

}  // namespace kv::setup::links
