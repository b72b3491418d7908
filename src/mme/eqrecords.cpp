// Equation records and missing-value patterns; see eqrecords.h.
#include "mme/eqrecords.h"

void zkvmor(int32_t nterms, kv::IntView size, kv::PairView records, kv::IntView types) {
  records(1, 1) = 0;
  records(2, 1) = 1;
  int32_t k = 2;
  for (int32_t i = 1; i <= nterms; ++i) {
    if (size(i) <= 0) continue;
    const int32_t c = types(i) == -999 ? -i : i;
    for (int32_t e = 1; e <= size(i); ++e, ++k) {
      records(1, k) = c;
      records(2, k) = k;
    }
  }
}

void zkvemv(kv::RealView design, kv::Int64View position, int32_t ntr, kv::PairView patterns,
            int32_t& npat, kv::IntView unitcode, double missing, int32_t nsect,
            kv::IntView sections) {
  npat = 0;
  if (ntr < 2 || nsect < 1) return;
  int64_t p = 0;     // records passed so far
  int32_t made = 0;  // patterns made so far
  for (int32_t sec = 1; sec <= nsect; ++sec) {
    const int32_t nrec = sections(3 * (sec - 1) + 1);
    const int32_t s = sections(3 * (sec - 1) + 3);
    const int32_t first = made;  // patterns are never shared between sections
    const int32_t units = (nrec + ntr - 1) / ntr;
    for (int32_t u = 1; u <= units; ++u) {
      int32_t mask = 0;
      for (int32_t t = 1; t <= ntr; ++t)
        mask = 2 * mask + (design(position(p + t) + 1) != missing ? 1 : 0);
      int32_t code = 0;
      if (mask != 0) {
        for (int32_t q = first + 1; q <= made; ++q)
          if (patterns(1, q) == mask) {
            code = q;
            ++patterns(2, q);
            break;
          }
        if (code == 0) {
          code = ++made;
          patterns(1, code) = mask;
          // The count word is 32 bits: structure numbers above 20 wrap
          // (computed in 64 bits so the wrap is defined, not undefined).
          patterns(2, code) = static_cast<int32_t>((int64_t{s} + 1) * 100000000 + 1);
        }
      }
      unitcode(p / ntr + 1) = code;
      p += ntr;
    }
  }
  npat = made;
}

void zkvemc(kv::IntView codes, int32_t n, kv::RealView block, int32_t lda, kv::RealView vec,
            int32_t m) {
  for (int32_t q = 1; q <= m; ++q) vec(q) = 0.0;
  for (int32_t j = 1; j <= n; ++j)
    if (codes(j) > 0) vec(codes(j)) += block(int64_t{j - 1} * lda + 1);
}
