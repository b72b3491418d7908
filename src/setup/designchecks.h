// Checks made around the forming of the design matrix that guard the
// residual of the job: the "Trait" term of a threshold model, the records
// left in the design, and !MVREMOVE with a GLM response.  Each returns
// false after setting workch::errtxt (and writing its listing lines) when
// the job must take the set-up's error exit.
#pragma once

namespace kv::setup {

// A threshold (multinomial) model must fit the term "Trait".
bool trait_term_check();
// At least two records must be left in the design (workin::nrow).
bool records_left_check();
// Under !MVREMOVE a GLM response may not lose records to it.
bool mvremove_check();

}  // namespace kv::setup
