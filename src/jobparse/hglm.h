// Readers beside the model statement: the HGLM qualifiers (distribution,
// link and terms of the random effects) and the !FOWN statements of
// user-defined Wald F tests.
//
// gethglm reads and writes alphacommon::line, workin::hdist, workin::hlink,
// workin::nhsect and workin::hg, and may append entries to the factor table
// (with reord::lbin and smllcm::dvec for a constant term).  getfown reads
// alphacommon::line and writes the !FOWN store in the workspace,
// workdp::kyxz and workin::typeiii.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "jobparse/readmd.h"

// Reads the HGLM qualifier ("!HD...", "!HL...") or term list ("!HG...")
// at pos of the job line.  pos: in, the qualifier's position; out, the last
// character read.  Returns 0, or 1 when a term after the first cannot be read
// or a tenth term is met.
int32_t gethglm(int32_t& pos);

// Reads the !FOWN statement of the job line and appends it to the store, the
// integer view of the workspace from word workin::fown.  Element 1 of the
// store is the last element in use; each statement is its number of terms
// followed by their codes, those after the first ";" negated.  The store
// takes the words from workin::fown to workdp::kyxz, the last word in use;
// a statement that does not follow the earlier ones directly is ignored
// with a warning.
void getfown(kv::IntView store);

namespace hglm {

// The term-list reader a !FOWN statement is handed to: the model-statement
// reader in its list mode, with the count at element p+1 of the store, the
// terms from element p+2 and the per-term values from element p+1000.
//  unit: the job input; terms, nterms, grp, sm: outputs; mode: true for a
//  list statement; trace, logunit: echo switch and stream.
// Returns 0, or 1 when the statement cannot be read.
using TermListReader = int32_t (*)(int32_t& unit, kv::IntView terms, int32_t& nterms,
                                   kv::IntView grp, kv::IntView sm, bool mode, bool trace,
                                   int32_t logunit);
// The model-statement reader; a test may put its own in place.
inline TermListReader term_list_reader = &readmd;

}  // namespace hglm
