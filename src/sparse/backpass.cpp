// Block backward pass of the dense inverse; see backpass.h.
#include "sparse/backpass.h"

#include <algorithm>

#include "foundation/lapack.h"
#include "foundation/packed.h"

namespace {}  // namespace

void dsnodebackpass(kv::RealView panel, kv::RealView scratch, int32_t bound, int32_t w, int32_t f0,
                    int32_t lo, int32_t& hi, int32_t limit, kv::RealView t, kv::RealView v) {
  const int64_t ld = bound;
  // Multipliers M(c, q) in panel columns 1..nb, products Y(c, q) in nb+1..2nb.
  const auto M = [&](int64_t c, int64_t q) -> double& { return panel((q - 1) * ld + c); };
  int32_t nb = 0;
  const auto Y = [&](int64_t c, int64_t q) -> double& { return panel((nb + q - 1) * ld + c); };
  const auto S = [&](int64_t c, int64_t m) -> double& { return scratch((m - 1) * ld + c); };

  // Step 1: block rows and their multipliers.
  hi = std::min({bound, limit, lo + w / 2 - 1});
  for (int32_t c = f0; c < lo; ++c) M(c, 1) = t(kv::packed_lower(lo, c)) * v(lo);
  for (int32_t j = lo + 1; j <= hi; ++j) {
    if (v(j) == 0.0) {
      hi = j - 1;
      break;
    }
    const int32_t q = j - lo + 1;
    for (int32_t c = f0; c <= j; ++c) M(c, q) = t(kv::packed_lower(j, c)) * v(j);
  }
  nb = hi - lo + 1;
  // Rows above f0 enter the unpacked products with zero weight; clear them.
  for (int32_t q = 1; q <= nb; ++q)
    for (int32_t c = 1; c < f0; ++c) M(c, q) = 0.0;
  // The block's multipliers against earlier block rows, which the finishing
  // step reads, are in place above; rows lo..j of column q of later rows too.

  // Step 2: Y = Z(f0..lo-1, f0..lo-1) * M(f0..lo-1, ·), Z packed.
  const int32_t s0 = std::min(lo, ((lo - 1) % w) + w + 1);
  for (int32_t i = f0; i < s0; ++i) {
    if (v(i) == 0.0) {
      for (int32_t q = 1; q <= nb; ++q) Y(i, q) = 0.0;
      continue;
    }
    kv::la::dgemv('T', i - f0 + 1, nb, 1.0, &M(f0, 1), static_cast<int32_t>(ld),
                  &t(kv::packed_lower(i, f0)), 1, 0.0, &Y(i, 1), static_cast<int32_t>(ld));
    if (i > f0)
      kv::la::dgemm('T', 'N', i - f0, nb, 1, 1.0, &t(kv::packed_lower(i, f0)), 1, &M(i, 1),
                    static_cast<int32_t>(ld), 1.0, &Y(f0, 1), static_cast<int32_t>(ld));
  }
  for (int32_t i0 = s0; i0 + w - 1 <= lo - 1; i0 += w) {
    const int32_t top = i0 + w - 1;
    for (int32_t m = 1; m <= w; ++m) {
      const int32_t i = i0 + m - 1;
      for (int32_t c = 1; c <= top; ++c) S(c, m) = 0.0;
      if (v(i) == 0.0) continue;
      for (int32_t c = f0; c <= i; ++c) S(c, m) = t(kv::packed_lower(i, c));
    }
    kv::la::dgemm('T', 'N', w, nb, top, 1.0, &S(1, 1), static_cast<int32_t>(ld), &M(1, 1),
                  static_cast<int32_t>(ld), 0.0, &Y(i0, 1), static_cast<int32_t>(ld));
    for (int32_t m = 1; m <= w; ++m) S(i0 + m - 1, m) = 0.0;
    kv::la::dgemm('N', 'N', top - 1, nb, w, 1.0, &S(1, 1), static_cast<int32_t>(ld), &M(i0, 1),
                  static_cast<int32_t>(ld), 1.0, &Y(1, 1), static_cast<int32_t>(ld));
  }
  for (int32_t c = s0; c < lo; ++c)
    if (v(c) == 0.0)
      for (int32_t q = 1; q <= nb; ++q) Y(c, q) = 0.0;

  // Step 3: clear the block rows before they are finished.
  for (int32_t c = lo; c <= hi; ++c)
    for (int32_t q = 1; q <= nb; ++q) Y(c, q) = 0.0;

  // Step 4: finish the block rows in order.
  for (int32_t j = lo; j <= hi; ++j) {
    const int32_t q = j - lo + 1;
    const int64_t row = kv::packed_row_base(j);
    double diag = v(j);
    for (int32_t c = f0; c < j; ++c) {
      diag += Y(c, q) * M(c, q);
      t(row + c) = -Y(c, q);
    }
    t(row + j) = diag;
    v(j) = diag;
    for (int32_t jp = j + 1; jp <= hi; ++jp) {
      const int32_t qp = jp - lo + 1;
      const double mj = M(j, qp);
      double y = 0.0;
      for (int32_t c = f0; c < j; ++c) {
        Y(c, qp) += mj * t(row + c);
        y += t(row + c) * M(c, qp);
      }
      y += t(row + j) * M(j, qp);
      Y(j, qp) = y;
    }
  }
}
