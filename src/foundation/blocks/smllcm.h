// Fixed-size arrays that several stages share: the data summary, the record
// buffer, per-model-position counts and the equated-parameter list.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace smllcm {

// Written by the set-up's data read (setup/datarecords.cpp) and the data summary (design/).
// Four words per record column k from 4 (k - 1) + 1: smallest, sum, largest and sum of squares while
// the data are read; smallest, mean, largest and standard deviation once the data summary completes them.
KV_JOB_STATE(gcvlabequivsummry, kv::Fixed1<double, 200000>);
// The record buffer: field c of the present data record at c + 1, element 1 the constant 1; filled by
// whoever fetches or builds a record (data read, set-up passes, !CALC, prediction rows).
KV_JOB_STATE(dvec, kv::Fixed1<double, 50001>);

// Per model position, written by the set-up (setup/modelterms.cpp, equations.cpp) and each iteration.
// The term's level count (its equations), set by the equations step; before it a work vector of the
// field definitions (first record column of each field), the model reader and the data read (missing
// values per record column).
KV_JOB_STATE(rlevel, kv::Fixed1<int32_t, 50000>);
// The model reader's mark per term (0; -1 the HSection dispersion term), lent to the term lists of !FOWN
// and the RESIDUAL line for their group marks; from each iteration on, the equations the factorisation
// retained for the term (its degrees of freedom).
KV_JOB_STATE(noeff, kv::Fixed1<int32_t, kv::kMaxFactors>);
// The fall of the response sum of squares as the term's equations are absorbed, from the factorisation
// of each iteration; the Wald table replaces it with lambda times the term's Wald statistic.
KV_JOB_STATE(yssqu, kv::Fixed1<double, kv::kMaxFactors>);

// Written by the structure lines (varstruct/params.cpp) and the final directives (setup/directives.cpp).
// Equating group of each variance parameter: 0 free, equal labels held equal; cleared by the structure
// tables (setup/structtables.cpp).
KV_JOB_STATE(equalgam, kv::Fixed1<int32_t, kv::kMaxGammas>);

}  // namespace smllcm
