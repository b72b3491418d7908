// Stand-ins for the phases of the absorption that are not available in this
// build (see absorb_phases.h).  The numeric phases fail with kXxaiNotBuilt
// and say so; the rank table is marked as not filled, so that no Wald test
// reads it; the exports write nothing and say so.  startkeya is complete.
#include <string_view>

#include "foundation/messages.h"
#include "sparse/absorb_phases.h"

namespace {

void not_built(std::string_view what, int32_t& status) {
  zkverror(what, 3);
  status = kXxaiNotBuilt;
}

}  // namespace

void xxai_sparse(XxaiArgs& a, XxaiCall&) {
  not_built("Sparse elimination is not available in this build", a.status);
}

void xxai_dense(XxaiArgs& a, XxaiCall&) {
  not_built("Dense elimination is not available in this build", a.status);
}

void xxai_solve(XxaiArgs& a, XxaiCall&) {
  not_built("Solving the absorbed equations is not available in this build", a.status);
}

void zkvkam2(kv::RealView, kv::IntView ranktab, kv::RealView, int32_t& f, int32_t&, kv::IntView,
             kv::RealView) {
  // -113 is the mark of a table that the absorption has not filled.
  if (ranktab.size() >= 1) ranktab(1) = -113;
  f = 0;
}

void startkeya(PairView pairs, PairView eqrec, PairView posrec, int32_t neqd, int32_t neq,
               RowStarts rp) {
  for (int32_t p = 0; p <= neq; ++p) rp(p) = 0;
  if (neq <= neqd) {
    rp(neqd) = 1;
    return;
  }
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const int32_t q = eqrec(2, p);
    const int32_t head = q - neqd;
    if (pairs(2, head) < 0) {
      rp(p) = 1;
      continue;
    }
    for (int32_t k = head; k >= 1; k = pairs(2, k)) {
      int32_t j = pairs(1, k);
      if (j > neqd) j = posrec(1, j);
      if (j > p) {
        ++rp(j);
      } else {
        ++rp(p);
      }
    }
  }
  rp(neqd) = 1;
  for (int32_t p = neqd + 1; p <= neq; ++p) rp(p) += rp(p - 1);
}

void cwrite(kv::RealView, kv::RealView, PairView, int32_t, int32_t, int64_t, int32_t,
            int32_t mode) {
  if (mode != 0) zkverror("Coefficient-matrix export is not available in this build", 2);
}

void cpwrite(kv::RealView, kv::RealView, PairView, int32_t, int32_t, int64_t, RowStarts, int64_t,
             int32_t, int32_t) {
  zkverror("Coefficient-matrix export is not available in this build", 2);
}

void ceowrite(PairView, int32_t) {
  zkverror("Equation-order export is not available in this build", 2);
}

void cawrite(kv::RealView, kv::RealView, PairView, int32_t, int32_t, kv::Int64View, int32_t) {
  zkverror("Coefficient-matrix export is not available in this build", 2);
}
