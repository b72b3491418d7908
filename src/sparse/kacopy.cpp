// The KA copy of the equations and the product kernel of the derivative
// matrices; see kacopy.h.
#include "sparse/kacopy.h"

#include <string>

#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/units.h"

void zkvkac(kv::RealView d, kv::PairView pairs, kv::RealView ka, int32_t neqd, int32_t neq,
            int64_t ldense, int32_t n, int32_t unit) {
  // 1. The dense triangle as it stands.
  for (int64_t i = 1; i <= ldense; ++i) ka(i) = d(i);
  // 2. The sparse rows; the head holds the right-hand side and is skipped.
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    const int64_t base = kv::packed_row_base(e);
    for (int64_t c = 1; c <= e; ++c) ka(base + c) = 0.0;
    for (int64_t node = pairs(2, e - neqd); node >= 1; node = pairs(2, node))
      ka(base + pairs(1, node)) = d(ldense + node);
  }
  // 3. The pattern on the debug log.
  if (unit == kv::units::kLog) zkvkap(ka, n, unit);
}

void zkvkap(kv::RealView ka, int32_t n, int32_t unit) {
  if (n > 500) return;
  for (int64_t r = 1; r <= n; ++r) {
    const int64_t base = kv::packed_row_base(r);
    std::string line = kv::ffmt::I(r, 6) + " ";
    for (int64_t c = 1; c <= r; ++c) {
      const double v = ka(base + c);
      line += v > 0.0 ? '+' : v < 0.0 ? '-' : '.';
    }
    line += kv::ffmt::list(ka(base + r));
    kv::units::write_line(unit, line);
  }
}

void zkvkaxp(kv::RealView p, kv::RealView a, kv::RealView b, int32_t n, int32_t m) {
  for (int64_t r = 2; r <= n; ++r) {
    const int64_t base = kv::packed_row_base(r);
    for (int64_t c = 2; c <= r; ++c) {
      double s = 0.0;
      for (int64_t k = 1; k <= m; ++k) s += a(r + (k - 1) * n) * b(c + (k - 1) * n);
      p(base + c) = s;
    }
  }
}
