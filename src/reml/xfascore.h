// XFA components with zero specific variances in the G scores: the trait
// effects of a trait whose specific variance psi is 0 are combinations of
// the factor effects, so before such a component is scored its S loses
// the specific part of those traits (zkvscx) and the rows and columns of
// Ci that belong to them become the loading-weighted combinations of the
// factor rows and columns of the same level (zkvscy).
//
// Before: zkvscg has formed S of the component and holds Ci.  After: S
// and Ci (with its diagonal) changed in place.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "reml/gscores.h"

// Where the XFA component's equations lie: position 1 (first, outermost)
// or 2 (last, innermost) of its term, q levels of the rest of the term,
// order n, ieq equations before the term.
struct XfaPlace {
  int32_t position = 1, q = 1, n = 0, ieq = 0;
  int32_t t = 0;  // trait rows (n less the factor rows)
  // The equation of row r at level l.
  int32_t eq(int32_t r, int32_t l) const {
    return position == 1 ? ieq + 1 + (r - 1) * q + l : ieq + 1 + (l - 1) * n + r;
  }
  // The row and level of equation e inside the term (false outside it).
  bool locate(int32_t e, int32_t& r, int32_t& l) const;
};

// psi_i, i <= t, and lambda(i, f) of the component from its first
// parameter record on.
struct XfaValues {
  kv::RealView gammas;
  int32_t first = 0, t = 0;
  double psi(int32_t i) const { return gammas(first + i - 1); }
  double lambda(int32_t i, int32_t f) const { return gammas(first + t * f + i - 1); }
};

int32_t zkvscx(const XfaPlace& p, const XfaValues& v, kv::RealView s, const CiStore& ci,
               kv::PairView order);
int32_t zkvscy(const XfaPlace& p, const XfaValues& v, CiStore& ci);

// Runs zkvscx then zkvscy for XFA component x of the current term.
void xfacalcxy(ScgArgs& g, int32_t x, int32_t position, int32_t q, int32_t n, int32_t ieq,
               kv::RealView s);
