// Packed-matrix product kernels; see kernels.h.
//
// Plain loops over the packed triangle with no temporary storage: they run in
// the inner loops of the structure formation.  The two product kernels skip
// near-zero elements of their left factor, which keeps band and sparse
// derivative patterns cheap.
#include "covmodels/kernels.h"

#include <cmath>

#include "foundation/packed.h"

namespace {

// Element (i, j) of a packed symmetric matrix, either triangle.
inline double sym(const kv::RealView& a, int64_t i, int64_t j) {
  return i >= j ? a(kv::packed_lower(i, j)) : a(kv::packed_lower(j, i));
}

// The single-precision 1e-12 of the product threshold, widened.
constexpr double kTinyF = static_cast<double>(1e-12f);

}  // namespace

double zkvvtr(kv::RealView a, kv::RealView b, int32_t n) {
  double total = 0.0;
  for (int64_t i = 1; i <= n; ++i) {
    double row = 0.0;
    const int64_t o = kv::packed_row_base(i);
    for (int64_t j = 1; j <= i; ++j) row += a(o + j) * b(o + j);
    row -= 0.5 * a(o + i) * b(o + i);
    total += row;
  }
  return 2.0 * total;
}

void zkvvab(kv::RealView p, kv::RealView x, kv::RealView y, int32_t n) {
  const int64_t nn = n;
  auto P = [&](int64_t i, int64_t c) -> double& { return p(i + (c - 1) * nn); };
  for (int64_t i = 1; i <= nn; ++i) {
    for (int64_t c = 1; c <= nn; ++c) P(i, c) = 0.0;
    for (int64_t j = 1; j <= i; ++j) {
      double v = x(kv::packed_lower(i, j));
      if (!(std::fabs(v) >= kTinyF)) continue;
      if (j == i) v *= 0.5;
      for (int64_t c = 1; c <= nn; ++c) {
        P(i, c) += v * sym(y, j, c);
        P(j, c) += v * sym(y, i, c);
      }
    }
  }
}

void zkvvaa(kv::RealView c, kv::RealView a, kv::RealView b, kv::RealView wk, int32_t n) {
  if (n < 1) return;
  const int64_t nn = n;
  zkvvab(wk, a, b, n);
  for (int64_t k = 1; k <= kv::packed_lower(nn, nn); ++k) c(k) = 0.0;
  auto W = [&](int64_t r, int64_t col) { return wk(r + (col - 1) * nn); };
  for (int64_t i = 1; i <= nn; ++i) {
    for (int64_t j = 1; j <= i; ++j) {
      double v = a(kv::packed_lower(i, j));
      if (!(std::fabs(v) >= 1e-12)) continue;
      if (j == i) v *= 0.5;
      // Column j of C from row j down, and column i from row i down.
      for (int64_t r = j; r <= nn; ++r) c(kv::packed_lower(r, j)) += v * W(r, i);
      for (int64_t r = i; r <= nn; ++r) c(kv::packed_lower(r, i)) += v * W(r, j);
    }
  }
}

void zkvvas(kv::RealView p, double s, kv::RealView sm, kv::RealView r, int32_t n) {
  const int64_t nn = n;
  auto R = [&](int64_t i, int64_t k) { return r(i + (k - 1) * nn); };
  for (int64_t a = 1; a <= nn; ++a) {
    for (int64_t b = 1; b <= a; ++b) {
      double sum = 0.0;
      for (int64_t k = 1; k <= nn; ++k) sum += sym(sm, a, k) * R(b, k) + sym(sm, b, k) * R(a, k);
      p(kv::packed_lower(a, b)) += s * sum;
    }
  }
}

int32_t zkvflt(int32_t& dest, int32_t src) {
  dest = src;
  return 1;
}
