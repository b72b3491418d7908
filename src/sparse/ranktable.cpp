// Rank table of the fixed terms; see ranktable.h.
#include "sparse/ranktable.h"

#include <cmath>

#include "foundation/packed.h"

namespace {

// Rank of term j's diagonal block (positions t+1 .. t+n) as the dense
// triangle holds it now, by backward elimination of a copy against the
// positions' thresholds.
int32_t block_rank(kv::RealView dense, kv::RealView scratch, int32_t t, int32_t n,
                   kv::RealView pivots) {
  for (int32_t a = 1; a <= n; ++a)
    for (int32_t b = 1; b <= a; ++b)
      scratch(kv::packed_lower(a, b)) = dense(kv::packed_lower(t + a, t + b));
  int32_t count = 0;
  for (int32_t k = n; k >= 2; --k) {
    const double p = scratch(kv::packed_lower(k, k));
    if (!(std::fabs(p) > pivots(t + k))) continue;
    ++count;
    for (int32_t a = 1; a < k; ++a) {
      const double f = scratch(kv::packed_lower(k, a)) / p;
      for (int32_t b = 1; b <= a; ++b)
        scratch(kv::packed_lower(a, b)) -= f * scratch(kv::packed_lower(k, b));
    }
  }
  if (std::fabs(scratch(1)) > pivots(t + 1)) ++count;
  return count;
}

}  // namespace

void zkvkam2(kv::RealView dense, kv::IntView ranktab, kv::RealView scratch, int32_t& f,
             int32_t& e, kv::IntView counts, kv::RealView pivots) {
  const int64_t g = ranktab(2);
  const auto cell = [&](int64_t i, int64_t j) -> int32_t& { return ranktab((i - 1) * g + j); };
  // Word 2 holds g until T(1, 2) would be written; it is never written as an
  // entry (j <= i), and T(1, 1) is word 1 only when g = 1.
  if (e < g) {
    int32_t n = 0;
    for (int32_t q = f + 1; q <= f + counts(e + 1); ++q)
      if (pivots(q) != 0.0) ++n;
    cell(e + 1, e + 1) = n;
  }
  if (f == 1) {
    f = 0;
    return;
  }
  const int32_t i = e;
  e -= 1;
  f -= counts(i);
  int32_t t = 1;
  for (int32_t j = 1; j < i; ++j) {
    cell(i, j) = block_rank(dense, scratch, t, counts(j), pivots);
    t += counts(j);
  }
}
