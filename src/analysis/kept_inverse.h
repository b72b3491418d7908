// The elements of the sparse inverse that the selection indexes of the
// report read off its diagonal.  The final iteration leaves the inverse in
// its work area; the Wald tests' reruns of the iteration, which come before
// the report, put their own there.  A copy is kept in between.
#pragma once

#include <cstdint>

#include "analysis/cycle_links.h"

namespace kv::analysis {

// Copies the sparse inverse the last pass left when the job asks for
// selection indexes (workin::selindex) and `fit_ok`; drops any earlier copy.
void keep_inverse_for_indexes(const CycleArgs& c, bool fit_ok);

// Element (row, column), by solution index (x(istar8::lsoln + e) is the
// solution of index e), of the kept copy, both in its sparse part; nullptr when no copy is kept or the factor's pattern does not hold it.
const double* kept_inverse_element(int32_t row, int32_t column);

}  // namespace kv::analysis
