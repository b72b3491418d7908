// Appending entries to the factor table: the entries of design functions
// (nextfact) and the plain appends of the term parser, all under the one
// limit of the table.
//
// Reads and writes facode (nfact, flevel, nlev, inter, faconst, gmcstr,
// ntrt) and alphacommon::factor; nextfact may blank a "!REN" word of
// alphacommon::line.
#pragma once

#include <cstdint>
#include <string_view>

// Appends t = facode::nfact + 1, the entry of design function fcode applied
// to entry a, and raises facode::nfact.  n1: the second argument's integer
// (or the entry it names); n2: the third argument's; n3: non-zero when a
// third argument was given; r: the second argument's value, or the third's
// when one was given.  fcode 0 appends the interaction of entries a and n1.
//
// The caller has prepared entry t (termtable::prepare_next) and put there
// what the argument reading gives: its name, faconst, and inter3/inter4
// where the function takes them.  Returns 0, or 1 when the table is full or
// the argument does not suit the function (nothing is appended then).
int32_t nextfact(int32_t fcode, int32_t a, int32_t n1, int32_t n2, int32_t n3, double r);

namespace termtable {

// Clears the next free entry (components, faconst; gmcstr 1) and names it.
// False, with nothing written, when the table has no room for it.
bool prepare_next(std::string_view name);

// Appends a prepared entry named name with all its fields 0 and returns its
// number; 0 after the "Job aborted" message when the table is full.
int32_t append(std::string_view name);

// The listing message of a full table.
void table_full();

}  // namespace termtable
