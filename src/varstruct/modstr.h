// Structure qualifiers written on a variance-model component of a model
// term: equate string, type and constraint letters, the singular half-size
// form, the sub-model value, initial values, coordinates, and sharing the
// structure of another component.
//
// Runs after newstr has made the component's record and its parameters; the
// caller places the component's qualifier text in alphacommon::line.  Leaves
// the record and the parameters changed, the applied qualifiers blanked from
// the line, and its messages in the message store.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"
#include "varstruct/params.h"

// Applies the qualifiers on the job line to one component.
//  in/out rec: the component's record (qval, npar, sfactor; fields 1 to 6
//         from the shared record after !U)
//  in/out par: the parameter vectors (values, constraint codes, type codes,
//         equate groups) and workin::ngamma through par.count
//  out    coords: the real workspace; the coordinates are read from
//         rec.coordpos() on
//  in     table, nrec, ld: the structure table and its records (!U)
// A failure is stored through zkverror and ends the call; what was applied
// before it stays.  Every write stays within the component's parameters, or
// with !BL within the parameters defined after it.
void modstr(kv::StructEntry rec, const varpar::Vectors& par, kv::RealView coords,
            kv::IntView table, int32_t nrec, int32_t ld = kv::StructEntry::kWords);
