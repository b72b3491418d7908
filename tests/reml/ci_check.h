// Reading Ci as the sparse inverse leaves it (dense block and sparse rows in
// equation order, D by equation) and comparing it with a dense inverse.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/packed.h"
#include "foundation/views.h"
#include "mme/eqarea.h"
#include "support/refmodel.h"

namespace cicheck {

struct CiRows {
  kv::RealView dense, values;
  kv::PairView pairs;
  kv::Int64View ptr;  // by equation, 1..NEQ
  kv::RealView d;     // by equation
  int32_t neqd = 1, neq = 0;
};

// Every element Ci holds, and its diagonal, against cinv (NEQ x NEQ by
// equation; row and column 1 are expected to be 0) within tol.  Sparse
// rows are read with zkvxij in ascending column order.  Returns the number
// of sparse elements checked.
inline int64_t expect_ci(const CiRows& c, const kvref::Mat& cinv, double tol, const std::string& what) {
  int64_t checked = 0;
  for (int32_t e = 2; e <= c.neq; ++e)
    EXPECT_NEAR(c.d(e), cinv(e, e), tol) << what << ": D(" << e << ")";
  // Element (1, 1) keeps y'Py.
  for (int32_t e = 2; e <= c.neqd; ++e)
    for (int32_t k = 1; k <= e; ++k)
      EXPECT_NEAR(c.dense(kv::packed_lower(e, k)), k == 1 ? 0.0 : cinv(e, k), tol)
          << what << ": dense (" << e << "," << k << ")";
  for (int32_t e = c.neqd + 1; e <= c.neq; ++e) {
    int64_t pos = c.ptr(e);
    bool diag = false;
    for (int64_t q = c.ptr(e); q > c.ptr(e - 1); --q) {
      const int32_t col = c.pairs(1, q);
      int32_t status = 0;
      const double v = zkvxij(c.values, c.pairs, pos, col, status);
      EXPECT_EQ(status, 0);
      EXPECT_NEAR(v, col == 1 ? 0.0 : cinv(e, col), tol) << what << ": row " << e << " column " << col;
      diag = diag || col == e;
      ++checked;
    }
    EXPECT_TRUE(diag || c.d(e) == 0.0) << what << ": row " << e << " without its diagonal";
  }
  return checked;
}

}  // namespace cicheck
