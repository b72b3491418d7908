// A service that the data stage calls but that this build does not have
// yet: the completion of spatial grids.  The stand-in says so when a job
// asks for the feature and fails the set-up, so that no job runs on without
// what it asked for.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace kv::setup::i45standins {

// The grid keys and the records of the empty grid cells: mode -1 stores the
// key of the current record (1: refused), -2 works out the empty cells and
// sets workin::nrecsrc, 0 fills the record buffer with the next empty cell
// (1: a record was made).  keys: the sort-key area; count: records so far.
// Returns -1 when the service is not in this build: the set-up stops.
using FillgridFn = int32_t (*)(kv::IntView keys, int32_t count, int32_t mode);
int32_t fillgrid_not_built(kv::IntView keys, int32_t count, int32_t mode);
inline FillgridFn fillgrid = &fillgrid_not_built;

}  // namespace kv::setup::i45standins
