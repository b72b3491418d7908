// The structure-table services the G structures use, over the table state
// the R structures leave (structtables.h):
//  - the count of G structures the variance header announced
//    (gstruct_count, header.h);
//  - the next free entry of the table, read and moved as a number;
//  - the checked append of entries, which hands out entries only while they
//    fit below the section table;
//  - the crossing of a relationship matrix with another factor, through a
//    pointer so that tests can put a recorder there.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "setup/header.h"
#include "setup/steps.h"
#include "setup/structtables.h"

namespace kv::setup {

// The number of the next free entry of the structure table (1 = the first),
// kept as the table's end mark tables::ll1: reading gives the number,
// assigning moves the mark.
struct NextStruct {
  operator int32_t() const;
  NextStruct& operator=(int32_t n);
};
inline NextStruct next_struct;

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
// and setting the position's factor-type entry.  Returns 0, or 1 for the
// set-up's error exit.
using CrossRelationshipFn = int32_t (*)(Args& a, int32_t position, int32_t matrix);
int32_t cross_relationship_table(Args& a, int32_t position, int32_t matrix);
inline CrossRelationshipFn cross_relationship = &cross_relationship_table;

}  // namespace kv::setup
