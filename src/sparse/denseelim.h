// Elimination of the dense positions NEQD down to 2 inside the dense
// triangle, and the solutions of the absorbed equations.
//
// xxai_dense runs after the sparse positions have been eliminated (their
// updates are in the dense triangle); it searches a better pivot among the
// dense equations when one is too small (a dense swap), takes large dense
// parts in dsminodeabs blocks, and leaves y'Py in D(1,1).  xxai_solve then
// forms the solutions by position from the dense triangle and the sparse
// factor rows and permutes them into equation order.  Both are declared in
// absorb_phases.h.
#pragma once

#include <cstdint>

#include "sparse/absorb_phases.h"

// Node-value words the dense supernode block at position p needs: its panel
// (p x 80) and the update scratch (p x panel height).
int64_t dense_block_scratch(int32_t p);
