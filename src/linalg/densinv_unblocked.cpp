// zkvsmige1: generalised inverse of a packed symmetric matrix in place,
// without row exchanges.
//
// The matrix is factorised A = U D U' from the last row to the first, each
// pivot tested against a tolerance relative to its own row's diagonal; a
// singular row is cleared with its column and takes no further part.  The
// inverse is then built from the top down, one row at a time, so that the
// result is the inverse of the rows not declared singular, with zeros
// elsewhere.  Every singular row and negative pivot is listed.
#include <algorithm>
#include <cassert>
#include <cmath>

#include "foundation/ffmt.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

void zkvsmige1(kv::RealView a, int64_t ia, int64_t iw, double& logdet, kv::IntView events,
               int32_t& nsing, int32_t n, int32_t& nneg) {
  logdet = 0.0;
  nsing = 0;
  nneg = 0;
  if (n > 46000) {
    kv::units::write_line(kv::units::kScreen, kv::ffmt::list("SMIGE1_348") + kv::ffmt::list(ia) +
                                                  kv::ffmt::list(iw) + kv::ffmt::list(n));
  }
  if (n < 1) return;
  assert(a.size() >= ia + kv::packed_size(n));
  assert(a.size() >= iw + 2 * int64_t{n} - 1);
  assert(events.size() >= n);
  double* base = a.data() + ia;
  auto row = [base](int64_t r) {
    return base + kv::packed_lower(r, 1) - 1;
  };                                                                    // row(r)[c-1] = (r, c)
  double* tol = a.data() + iw;                                          // work 1..n
  double* t = tol + n;                                                  // work n+1..2n-1

  for (int32_t i = 1; i <= n; ++i) tol[i - 1] = std::max(1e-10 * std::fabs(row(i)[i - 1]), 1e-12);

  // Factorisation from the last row: row K is reduced by every finished row
  // below it whose stored reciprocal pivot c(M) is not zero.
  for (int32_t k = n; k >= 1; --k) {
    double* rk = row(k);
    for (int32_t mrow = k + 1; mrow <= n; ++mrow) {
      const double* rm = row(mrow);
      const double cm = rm[mrow - 1];
      if (cm == 0.0) continue;
      const double f = rm[k - 1] * cm;
      for (int32_t j = 0; j < k; ++j) rk[j] -= f * rm[j];
    }
    const double p = rk[k - 1];
    if (std::fabs(p) >= tol[k - 1]) {
      if (p < tol[k - 1]) {
        ++nneg;
        events(nsing + nneg) = -k;
      }
      logdet += std::log(std::fabs(p));
      rk[k - 1] = 1.0 / p;
    } else {
      ++nsing;
      events(nsing + nneg) = k;
      std::fill(rk, rk + k, 0.0);
      for (int32_t mrow = k + 1; mrow <= n; ++mrow) row(mrow)[k - 1] = 0.0;
    }
  }

  // Inverse from the top: rows 1..K-1 hold the inverse of their block when
  // row K is reached; row K becomes t'S with t = -a(K, .) c(K).
  for (int32_t k = 1; k <= n; ++k) {
    double* rk = row(k);
    const double d = rk[k - 1];
    if (d == 0.0) continue;
    for (int32_t j = 1; j < k; ++j) t[j - 1] = -rk[j - 1] * d;
    for (int32_t i = 1; i < k; ++i) {
      const double* si = row(i);
      double sum = 0.0;
      for (int32_t l = 1; l <= i; ++l) sum += t[l - 1] * si[l - 1];
      rk[i - 1] = sum;
      const double ti = t[i - 1];
      if (ti == 0.0) continue;
      for (int32_t j = 1; j < i; ++j) rk[j - 1] += ti * si[j - 1];
    }
    double diag = d;
    for (int32_t j = 1; j < k; ++j) diag += t[j - 1] * rk[j - 1];
    rk[k - 1] = diag;
  }
}
