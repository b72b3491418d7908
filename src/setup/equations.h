// The parts of the data-summary step that tests drive on term tables of
// their own: the duplicate terms, the "and" terms, the dense block and the
// term order, and the equation numbering.
//
// Each reads and writes the term order workin::neword(1..nfactp) with, per
// position, facode::gammas, smllcm::noeff and the sub-model flag in the
// integer view at workdp::submds.
#pragma once

#include "foundation/views.h"
#include "setup/steps.h"

namespace kv::setup::equations {

// The default dense limit, as stored (the !DENSE value + 1).
inline constexpr int32_t kDefaultDenseLimit = 801;

// Drops the second and later occurrences of a term, with their warning.
void drop_duplicates(kv::IntView xik);

// Compares the size of each "and" term with the term whose equations it
// shares; different sizes are both set to the larger.
void and_terms();

// Settles the dense limit, forms the dense block (moving a large fixed term
// below smaller ones at the default limit), orders the dense and the sparse
// terms, and places the !GDENSE term.  Leaves workin::nopt = the dense
// equations + 1 and returns the number of dense positions.
int32_t dense_order(kv::IntView xik);

// Numbers the equations of every term; error_exit for a random term without
// levels, a misplaced "and" term or a relationship term whose matrix was not
// read.
Step number_equations();

// Debug lines: the term order (10 to a line), then one line per term with
// its sub-model flag, levels, first and last equation and name.
void equation_table(kv::IntView xik);

}  // namespace kv::setup::equations
