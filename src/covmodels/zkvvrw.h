// Single rows of structure-component matrices, read through matrix handles.
//
// The structure formation (zkvvsf) leaves for every component and every
// variance parameter a matrix handle (foundation/records.h); the assembly and
// score code never form a whole matrix but ask here for one row at a time.
// A row comes back scattered by column: the value of column c in rowval(c),
// the listed columns in rowcol(1..count).  A slot of rowval that is not
// listed is not part of the row.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"

// Row of one component matrix.
//  out     rowval (at least n), rowcol, count
//  in/out  row: a 0-based row number of the remaining direct product; the
//          component's row is (row mod n) + 1 and row div n is written back
//  in      comp: the component's entry (word 1 is n); triple: the handle
//          triple asked for; block: the entry whose words 9 and 15 give the
//          block layout and divisor; start: the workspace the handle points
//          into; selector: 0 for the matrix or inverse, -/+ i for the
//          derivative with respect to the i-th variance (scaling, below);
//          relref: the component's model code (below 0 names the
//          relationship record multiplying a kind-0 scalar); lcainv;
//          relvals, relints: the reals and 32-bit integers of the relationship
//          matrices and block layouts
//  in/out  scan: n scan pointers for sparse relationship rows; a pass over
//          such a matrix must ask for its rows from row 1 upwards
//  out     status, written only on failure
// Returns 0, or 1 on failure (115 kind 6, 116 an unusable relationship
// record, 119 kind 1 or an undefined kind, 108/119 from derivative kinds).
int32_t zkvvrw(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t& row,
               kv::StructEntry comp, kv::HandleTriple triple, kv::StructEntry block,
               kv::RealView start, int32_t selector, int32_t relref,
               kv::ExtRecord::Table& lcainv, kv::RealView relvals, kv::IntView relints,
               kv::IntView scan, int32_t& status);

// Row i of a sparse symmetric matrix of order n held as its lower triangle by
// rows (ptr(i) entries before row i; entry e: column col(e), value
// values(e)), every value times s.  With flag 0 the part right of the
// diagonal is added from the later rows through the scan pointers, which are
// reset at row 1 and only move forward.
void zkvvar(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t i, int32_t n,
            kv::RealView values, double s, kv::IntView ptr, kv::IntView col, int32_t flag,
            kv::IntView scan);

// Rows of the derivative kinds (101 and above).  Writes the row of row r
// (component of order n, block divisor `divisor`) and returns 0, with
// `scaled` telling whether the common scaling applies and `scale_ref` the
// reference to scale by; or returns a failure status.
int32_t zkvvrw_deriv(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r,
                     int32_t n, int32_t divisor, kv::HandleTriple triple, kv::RealView start,
                     int64_t& scale_ref, bool& scaled);
