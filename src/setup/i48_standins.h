// What the G structures take over from the set-up steps before them, and
// the two structure-table services they call, held here until the steps
// that own them are in this build:
//  - the count of G structures that the variance header line announced;
//  - the next free entry of the structure table, which the R structures
//    leave and the G structures advance (the close-out reads it back);
//  - the checked append of structure entries, which hands out entries only
//    while they fit below the section table;
//  - the crossing of a relationship matrix with another factor, which this
//    build does not have: it says so and fails the set-up.
// Each is one name, so that the owning steps can take its place.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "setup/steps.h"

namespace kv::setup {

// G structures announced on the variance header line (its third number).
inline int32_t gstruct_count = 0;
// Number of the next free entry of the structure table (1 = the first).
inline int32_t next_struct = 1;

// Entries the reserve holds: those from workin::kstruc up to the section
// table at workin::ksect.
int32_t struct_capacity();

// Hands out count entries from next_struct on: first is the first of them
// and next_struct moves past them.  Returns 0, or 1 with the error text
// "Overflow structure table" (nothing handed out) when they do not fit.
int32_t append_struct_entries(int32_t count, int32_t& first);

// 0 when count more entries fit from next_struct on; otherwise 1 with the
// error text "Overflow structure table".  Nothing is handed out.
int32_t check_struct_room(int32_t count);

// Crosses relationship matrix `matrix` (external-matrix record matrix + 1)
// with the other factor of the term at `position`, appending its entries
// through append_struct_entries and setting the position's factor-type
// entry.  Returns 0, or 1 for the set-up's error exit.
using CrossRelationshipFn = int32_t (*)(Args& a, int32_t position, int32_t matrix);
int32_t cross_relationship_standin(Args& a, int32_t position, int32_t matrix);
inline CrossRelationshipFn cross_relationship = &cross_relationship_standin;

}  // namespace kv::setup
