// Rows of the inverse residual matrix of one residual section, as sparse
// lists, for the code that forms cross-products with R^-1.  Nothing is added
// to the equations here: the caller's vectors are filled.
//
// Both routines read the components through zkvvrw (covmodels), one row at a
// time, from the row descriptors (matrix handles) that the structure step
// left; the inverse triple (words 4-6) of each handle is used.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"

// Where the rows of structure components come from.  One object serves a
// whole assembly.
struct StructRows {
  kv::IntView struc;  // structure table, lstruc words per structure
  int32_t lstruc = kv::StructEntry::kWords;
  kv::Int64View handles;  // row descriptors: six words per structure
  kv::Int64View special;  // row descriptors of special components
  kv::RealView params;    // the parameter array the descriptor positions refer to
  kv::ExtRecord::Table* lcainv = nullptr;
  kv::RealView relvals;  // relationship-matrix values
  kv::IntView relints;   // relationship-matrix row starts and columns
  // Scan pointers of sparse relationship rows: the components of one product
  // use consecutive slices, component N from 1 + the orders of components
  // 1..N-1, so the caller sizes it to the sum of the orders.
  kv::IntView scan;

  kv::StructEntry entry(int32_t s) const { return kv::StructEntry(struc, s, lstruc); }
};

// Row pos (1-based unit of the section) of R^-1 for a section whose R is
// the direct product of the C components s .. s+C-1 (component C varies
// fastest), every value divided by `divisor`.
//  out   values(j) for every listed column j; cols(1..count)
//        cols needs room for the row plus the order of the largest
//        component (a component's columns are parked behind the product)
//  work  scratch: at least the order of the largest component
//  in    a: special component (0 none) with level offset b
//        c: weight offset (below 1: no weights): each value times
//           w(pos) w(column), w(k) = params(c + d + k); d: units of earlier
//           sections
//  quiet: no line for a weight that is not positive (the row was
//         formed, and its lines written, before)
// Returns 0, or 1 with ifault set when a component row fails.
int32_t zkvxxr(int32_t pos, int32_t ncomp, int32_t s, const StructRows& src, kv::RealView values,
               kv::IntView cols, int32_t& count, kv::RealView scratch, double divisor, int32_t a,
               int32_t b, int64_t c, int32_t d, int32_t& ifault, bool quiet = false);

// Row t of every unit's inverse residual block for a multivariate section.
//  out   blocks: ntr values per unit, unit after unit (0 for absent traits)
//  work  cols: column list of the row service (at least ntr)
//  in    nunits, ntr, unitcode(1..nunits) (0: no traits, all-zero block);
//        s the section's structure (its model code -1 with relationship
//        record 1 of kind 3 and order ntr selects the banded per-unit
//        values); patterns: pattern records of `ld` words whose words 4-6
//        are the handle triple of the pattern's inverse; c, c0: weight
//        offset and a constant added to it (below 1: no weights)
// Returns 0, or 1 with ifault set when a row fails.
int32_t zkvxxm(kv::RealView blocks, kv::IntView cols, int32_t t, int32_t nunits, int32_t ntr,
               kv::IntView unitcode, int32_t s, const StructRows& src, kv::Int64View patterns,
               int32_t ld, int64_t c, int64_t c0, int32_t& ifault);
