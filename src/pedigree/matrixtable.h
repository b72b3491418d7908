// Recording an inverse relationship matrix in the matrix table.
//
// Every producer of a relationship inverse (the pedigree and its variants,
// GIV and GRM files, the H-inverse, the marker-based matrices) leaves its
// matrix in the workspace in one of the stored forms of kv::ExtRecord
// (foundation/records.h) and records it here, so that the table is filled
// in one checked way: a table that is full, a block outside the workspace
// or sparse rows in another layout are refused with a message instead of
// being recorded.
#pragma once

#include <cstdint>

#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/views.h"
#include "foundation/workspace.h"

namespace kv {

// Entries of the matrix table, numbered as the relationship matrices are:
// 1 (the pedigree's A-inverse) to 99.  Entry e is kept in record e + 1 of
// kvr_constants::lcainv (ExtRecord::of_matrix), record 1 being the
// residual-weights record; entry 0 is never used.
inline constexpr int32_t kPedigreeEntry = 1;
inline constexpr int32_t kLastMatrixEntry = ExtRecord::kMaxRecords - 1;

// Stored forms.
inline constexpr int64_t kFormSparse = 7;
inline constexpr int64_t kFormDiagonal = 8;
inline constexpr int64_t kFormDense = 9;

// Statuses of record_inverse.
inline constexpr int32_t kMatrixTableFull = 1;
inline constexpr int32_t kMatrixBadLayout = 2;  // form, size or sparse rows not as stored forms are
inline constexpr int32_t kMatrixOutsideWorkspace = kInsufficientWorkspace;

// What a producer has placed in the workspace.
struct StoredInverse {
  int64_t size = 0;   // n, identities with genetic groups
  int64_t form = 0;   // kFormSparse, kFormDiagonal or kFormDense
  int64_t first = 0;  // real position of the first value (the word before it
                      // receives the log-determinant)
  // kFormSparse: integer position of the row-offset table (n offsets, then
  // the nnz column numbers); kFormDense: 0 for the log-determinant word, or
  // the real position of a kept copy of the matrix; kFormDiagonal: 0.
  int64_t index = 0;
  int64_t nnz = 0;       // kFormSparse: stored elements
  int64_t groupsdf = 0;  // genetic groups (singular pivots allowed)
  // Log-determinant of the relationship matrix itself (not of its inverse);
  // the missing value asks the structure code to compute it.
  double logdet = kMissing;
};

}  // namespace kv

// Records m in table as entry 1 when entry is kPedigreeEntry on input, else
// as entry nainv, raising nainv by one (the entry's record is entry + 1).
//  in/out  table (kvr_constants::lcainv), nainv (workin::nainv), entry (out:
//          the entry recorded, 0 when refused)
//  in      m; x and xi: the workspace as reals and as 32-bit integers
// Writes m.logdet into x(m.first - 1).  Returns 0, or one of the statuses
// above with an error stored through zkverror; a refusal changes nothing.
int32_t record_inverse(kv::ExtRecord::Table& table, int32_t& nainv, int32_t& entry,
                       const kv::StoredInverse& m, kv::RealView x, kv::IntView xi);
