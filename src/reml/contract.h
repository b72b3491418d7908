// Reading the sparse inverse Ci of the coefficient matrix element by
// element, and zkvscf: the matrix of sums of squares and products S of the
// parametrised part of a term whose variance model has a fixed part K (a
// relationship matrix, an identity, or a component without parameters),
//   S(a, a') = sum over l, l' of K(l, l') Ci(eq(o, l, i), eq(o', l', i')),
// a = (o, i), the term's equations ordered (outer o, fixed l, inner i).
//
// Before: the sparse inverse (Ci in equation order, its diagonal by
// equation).  After: S in the caller's area; nothing else changes.
#pragma once

#include <cstdint>

#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/views.h"
#include "reml/scorekern.h"

// Ci as the sparse inverse leaves it: the dense block (packed, the first
// neqd equations, the response row included) and, for every later
// equation e, its stored positions ptr(e-1)+1 .. ptr(e), the diagonal first
// and the columns falling to ptr(e).
struct CiStore {
  kv::RealView dense;
  kv::RealView nodes;
  kv::PairView pairs;  // pairs(1, p): the column at position p
  kv::Int64View ptr;   // by equation
  kv::RealView d;      // the diagonal by equation
  int32_t neqd = 1, neq = 0;

  int64_t lo(int32_t e) const { return ptr(e - 1); }
  // Element (e, f) of the lower triangle (f <= e); 0 when not stored.
  double lower(int32_t e, int32_t f) const;
  // Element (e, f) of the symmetric matrix.
  double at(int32_t e, int32_t f) const { return f <= e ? lower(e, f) : lower(f, e); }
};

// In a sparse row whose columns fall from position lo+1 on, the last
// position in lo+1..cursor whose column is at least f; lo when there is
// none.  What a walk back from the cursor finds, by steps that double and
// then halve: rows of thousands of columns are read a few elements per
// record, and a walk would pass most of the row each time.
inline int64_t ci_seek(kv::PairView pairs, int64_t lo, int64_t cursor, int32_t f) {
  if (cursor <= lo || pairs(1, cursor) >= f) return cursor > lo ? cursor : lo;
  // The diagonal (the row's largest column) sought, or a column beyond it.
  if (pairs(1, lo + 1) <= f) return pairs(1, lo + 1) == f ? lo + 1 : lo;
  int64_t below = cursor;  // column below f
  int64_t step = 1;
  int64_t probe = cursor - 1;
  while (probe > lo && pairs(1, probe) < f) {
    below = probe;
    step *= 2;
    probe = below - step;
  }
  // Column at least f at probe (when probe > lo), below f from `below` on.
  int64_t at = probe > lo ? probe : lo;
  while (below - at > 1) {
    const int64_t mid = at + (below - at) / 2;
    if (pairs(1, mid) >= f) at = mid;
    else below = mid;
  }
  return at;
}

// Reads one sparse row in ascending column order from a remembered
// position (the row's last position first).
struct CiCursor {
  const CiStore* c = nullptr;
  int32_t e = 0;
  int64_t pos = 0, lo = 0;
  void start(const CiStore& ci, int32_t row) {
    c = &ci;
    e = row;
    if (row > ci.neqd) {
      pos = ci.ptr(row);
      lo = ci.lo(row);
    }
  }
  // Ci(e, f) for f <= e, f not below the last column asked for.
  double get(int32_t f) {
    if (e <= c->neqd) return c->dense(kv::packed_lower(e, f));
    pos = ci_seek(c->pairs, lo, pos, f);
    return pos > lo && c->pairs(1, pos) == f ? c->nodes(pos) : 0.0;
  }
};

struct ScfArgs {
  int32_t lf = 0;  // model code of the fixed part: 0 identity, > 0 component, < 0 record -lf
  int32_t no = 1, nf = 1, ni = 1;
  int32_t ieq = 0;      // equations before the term
  kv::RealView s;       // the S area; its size is the capacity
  const CiStore* ci = nullptr;
  double scale = 1.0;   // the identity's scale
  int32_t kf = 0;       // the fixed component (lf > 0)
  const ScoreRows* src = nullptr;
  kv::RealView row;     // work: nf reals
  kv::IntView col;      // work: nf integers
  kv::ExtRecord::Table* lcainv = nullptr;
  kv::RealView relvals;
  kv::IntView relints;
  int32_t status = 0;
};

// Forms S (packed, order no*ni).  Returns 0, or 1 with the status: 3125 S
// beyond its area or a failed row read, 3123 fewer levels than the
// relationship matrix (with its Error), 3124 a storage kind other than 7,
// 8 and 9.
int32_t zkvscf(ScfArgs& a);
