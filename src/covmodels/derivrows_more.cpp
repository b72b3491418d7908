// zkvvrw_deriv_more: the derivative-row families from kind 5001 on; see
// derivrows_more.h.  The correlation families are here; the factor and
// loading families live with their models (chol.cpp, fa.cpp, xfa.cpp).
#include "covmodels/derivrows_more.h"

#include <cmath>
#include <cstdlib>

#include "covmodels/chol.h"
#include "covmodels/fa.h"
#include "covmodels/xfa.h"
#include "foundation/packed.h"

namespace {

struct Row {
  kv::RealView val;
  kv::IntView col;
  int32_t& count;
  void add(int64_t c, double v) {
    val(c) = v;
    col(++count) = static_cast<int32_t>(c);
  }
};

// Lag k of a banded correlation: B with ones on the k-th sub- and
// super-diagonal, or M B M at the stored inverse M.
void banded_row(Row& out, int64_t r, int64_t n, int64_t k, kv::HandleTriple triple,
                kv::RealView start) {
  if (triple.position() == 0) {
    if (r - k >= 1) out.add(r - k, 1.0);
    if (r + k <= n) out.add(r + k, 1.0);
    return;
  }
  const int64_t o = std::llabs(triple.position());
  auto M = [&](int64_t i, int64_t j) { return start(o - 1 + kv::packed_sym(i, j)); };
  for (int64_t c = 1; c <= n; ++c) {
    double sum = 0.0;
    for (int64_t q = 1; q <= n; ++q) {
      double b = 0.0;
      if (q - k >= 1) b += M(q - k, c);
      if (q + k <= n) b += M(q + k, c);
      sum += M(r, q) * b;
    }
    out.add(c, sum);
  }
}

// Pair (i, j), i > j, at strictly-lower position k = (i-1)(i-2)/2 + j:
// E_ij + E_ji, or its sandwich by the stored inverse.
void general_row(Row& out, int64_t r, int64_t n, int64_t k, kv::HandleTriple triple,
                 kv::RealView start) {
  const int64_t m = static_cast<int64_t>(std::sqrt(static_cast<float>(2 * k)));
  int64_t i, j;
  if (k > kv::packed_size(m)) {
    i = m + 2;
    j = k - kv::packed_size(m);
  } else {
    i = m + 1;
    j = k - kv::packed_row_base(m);
  }
  if (triple.position() == 0) {
    if (r == i) out.add(j, 1.0);
    if (r == j) out.add(i, 1.0);
    return;
  }
  const int64_t o = std::llabs(triple.position());
  auto M = [&](int64_t a, int64_t b) { return start(o - 1 + kv::packed_sym(a, b)); };
  for (int64_t c = 1; c <= n; ++c) out.add(c, M(c, j) * M(r, i) + M(c, i) * M(r, j));
}

}  // namespace

int32_t zkvvrw_deriv_more(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r,
                          int32_t n, kv::HandleTriple triple, kv::RealView start, bool& scaled) {
  const int64_t kind = triple.kind();
  Row out{rowval, rowcol, count};
  scaled = true;
  if (kind <= 5100) {
    banded_row(out, r, n, kind - 5000, triple, start);
    return 0;
  }
  if (kind <= 6000) {
    general_row(out, r, n, kind - 5100, triple, start);
    return 0;
  }
  if (kind <= 10000) {
    scaled = false;
    covmodels::factor_row(rowval, rowcol, count, r, n, triple, start);
    return 0;
  }
  if (kind > 15000 && kind <= 17500) {
    scaled = false;
    covmodels::xfa_row(rowval, rowcol, count, r, n, triple, start);
    return 0;
  }
  return covmodels::loading_row(rowval, rowcol, count, r, n, triple, start);
}
