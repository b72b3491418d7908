// The growable work arrays of one REML iteration.  They live across iterations
// and jobs and are released and allocated again when a larger size is needed.
#pragma once

#include <cstdint>

#include "foundation/blocks/tylinklist.h"
#include "foundation/views.h"

namespace ecode {

// Growable table of records, stored record after record and indexed a(i, r)
// from 1: entry i of record r.  Only the storage shape; the owners size it.
template <class T>
struct Grow2 {
  kv::Grow1<T> v;
  int64_t rows = 0;  // entries per record
  int64_t cols = 0;  // records
  T& operator()(int64_t i, int64_t r) {
    KV_BOUNDS("growable table entry", i, rows);
    KV_BOUNDS("growable table record", r, cols);
    return v((r - 1) * rows + i);
  }
  // Sizes the table to rows x cols; false when the storage cannot be had.
  // The tables are small, so new entries start at zero.
  bool grow(int64_t nrows, int64_t ncols) {
    const int64_t old = v.size();
    if (!v.grow(nrows * ncols)) return false;
    for (int64_t i = old + 1; i <= v.size(); ++i) v(i) = T{};
    rows = nrows;
    cols = ncols;
    return true;
  }
  void release() {
    v.release();
    rows = cols = 0;
  }
};

// Kept from job to job, never reset: the arrays keep their storage from one
// job to the next, and their sizes go with the storage.
inline Grow2<int64_t> lecode;         // missing-value pattern records (kv::PatternRecord, six words each)
inline int32_t dimlecode = 0;         // record count of lecode; 0 at the start of a job
inline kv::Grow1<tylinklist> pvdsgn;  // prediction design rows
inline int32_t lpvdsgn = 0;           // length of pvdsgn
inline kv::Grow1<tylinklist> xdwwll;  // cross products of the design with the working weights
inline int32_t lxdwwll = 0;           // nodes allocated in xdwwll
inline kv::Grow1<tylinklist> lbwvll;  // working-variable blocks
inline int32_t llbwvll = 0;           // nodes allocated in lbwvll
inline int32_t lenwvs = 0;            // nodes of lbwvll in use
inline int32_t ldggiu = 0;            // length of the G-inverse update list

}  // namespace ecode
