// The job's iteration limit (!MAXIT), held in workin::maxit: the number of
// the last iteration the analysis runs.  The data-file line marks it not
// given (its qualifier table stores a written !MAXIT straight into it), the
// set-up gives a limit not written its default and lowers it to 1 for one
// iteration only, and the analysis lowers it to end the passes early (a
// converged fit's final iteration, a stop file).  Every other reader and
// writer goes through these names.
#pragma once

#include <cstdint>

#include "foundation/blocks/qualnotes.h"
#include "foundation/blocks/workin.h"

namespace kv {

// The limit as it stands: the number of the last iteration.
inline int32_t iteration_limit() { return workin::maxit; }
inline void set_iteration_limit(int32_t last) { workin::maxit = last; }

// !MAXIT not written on the data-file line: the set-up chooses the default.
inline constexpr int32_t kIterationLimitNotGiven = -2;
inline bool iteration_limit_given() { return workin::maxit != kIterationLimitNotGiven; }
inline void clear_iteration_limit() {
  workin::maxit = kIterationLimitNotGiven;
  qualnotes::maxitdefault = false;
}

// The default limit: 10 iterations per response for a normal response,
// 100 for any other distribution.
inline int32_t default_iteration_limit(bool normal, int32_t responses) { return normal ? 10 * responses : 100; }

// The set-up gives a limit not written its default, and notes that it did:
// only a default limit is raised for the shape of the model later (several
// residual sections, sub-models); a written !MAXIT stays the user's limit.
inline void set_default_iteration_limit(int32_t last) {
  workin::maxit = last;
  qualnotes::maxitdefault = true;
}
inline bool iteration_limit_is_default() { return qualnotes::maxitdefault; }

}  // namespace kv
