// The data (co)variance matrix of the traits, from which the structure
// readers scale their default initial values, and the warnings about traits
// whose data cannot carry an analysis.
//
// Runs once the records are read and the design rows formed, before any
// variance structure is made.  Leaves the packed matrix followed by the
// sentinel that marks it as a data matrix.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace starte_const {
// Written after the last element of the data (co)variance matrix.
inline constexpr double kSentinel = -0.000919191;
// Variances at or below this are not usable.
inline constexpr double kTiny = 1e-5;
}  // namespace starte_const

//  in   data: the record values; index: for each record, t consecutive
//       positions in data of its values of traits 1..t (records in order)
//  out  mat: elements 1..nv the packed lower triangle by rows (diagonal
//       diag x the variance, off-diagonal offd x the covariance, divisor n),
//       element nv + 1 the sentinel; extent at least nv + 1
//  in   nv (must be t(t+1)/2), t traits, nrec records, the two factors
//       (0.7 and 0.5 from the set-up; out-of-range factors are replaced),
//       the response distribution code, the missing value
// Writes its warnings to the listing; a trait without data is also stored
// as an Error so that the set-up's error check ends the job.  A wrong nv
// writes "starte arg" and stops the run.
void starte(kv::RealView data, kv::IntView index, kv::RealView mat, int32_t nv, int32_t t,
            int32_t nrec, double diag, double offd, int32_t distbn, double missing);
