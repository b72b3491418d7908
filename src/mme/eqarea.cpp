// The equation area and the primitives on its sparse rows; see eqarea.h.
#include "foundation/faultcodes.h"
#include "mme/eqarea.h"

#include <cstdint>

#include "foundation/packed.h"

EqArea eqarea_layout(kv::RealView area, int32_t neq, int32_t neqd) {
  EqArea a;
  a.neq = neq;
  a.neqd = neqd < 2 ? 1 : neqd;
  a.ldense = kv::packed_size(a.neqd);
  const int64_t w = area.size();
  a.maxlx = (w - a.ldense - 1) / 2;
  if (a.maxlx < 0) a.maxlx = 0;
  a.value = area.sub(1, a.ldense + a.maxlx);
  a.nodes = a.maxlx > 0 ? area.sub(a.ldense + 1, a.maxlx) : kv::RealView();
  // The pairs are the words above the node values seen as 32-bit integers:
  // one word holds a node's column and next.
  const int64_t pair_words = w - a.ldense - a.maxlx;
  a.pairs.w = kv::IntView(reinterpret_cast<int32_t*>(area.data() + a.ldense + a.maxlx),
                          2 * (pair_words < 0 ? 0 : pair_words), "node pairs");
  a.lx = 0;
  return a;
}

bool eqarea_room(const EqArea& a) {
  // One head per sparse row, and the spare head the reset writes.
  return a.maxlx >= int64_t{a.neq} - a.neqd + 1 && a.pairs.size() >= a.maxlx;
}

void eqarea_clear(EqArea& a) {
  const int64_t nheads = int64_t{a.neq} - a.neqd;
  for (int64_t h = 1; h <= nheads + 1; ++h) {
    a.pairs(1, h) = 1;
    a.pairs(2, h) = -1;
  }
  for (int64_t k = 1; k <= a.ldense + a.neq && k <= a.value.size(); ++k) a.value(k) = 0.0;
  a.lx = nheads;
}

void zkvlld(kv::RealView values, kv::PairView pairs, int64_t& used, int32_t last, int32_t column,
            double value) {
  const int64_t n = used + 1;
  values(n) = value;
  pairs(2, last) = static_cast<int32_t>(n);
  used = n;
  pairs(1, n) = column;
  pairs(2, n) = 0;
}

int32_t zkvlli(kv::RealView values, kv::PairView pairs, int64_t& used, int32_t& pos, int32_t column,
               double value) {
  int32_t k = pos;
  while (column > pairs(1, k)) {
    k = pairs(2, k);
    pos = k;
    if (k < 1) return 1;
  }
  if (pairs(1, k) == column) {
    values(k) += value;
    return 0;
  }
  // The new element takes node k's place and the larger one moves to the
  // new node, so a head never moves and pos keeps pointing at `column`.
  const int64_t n = used + 1;
  used = n;
  pairs(1, n) = pairs(1, k);
  pairs(2, n) = pairs(2, k);
  values(n) = values(k);
  pairs(1, k) = column;
  pairs(2, k) = static_cast<int32_t>(n);
  values(k) = value;
  return 0;
}

double zkvxij(kv::RealView values, kv::PairView pairs, int64_t& pos, int32_t column,
              int32_t& status) {
  int64_t p = pos;
  if (p == 0) {
    status = fault::kRowWalkFromZero;
    return 0.0;
  }
  while (true) {
    if (pairs(1, p) == column) {
      pos = p - 1;
      return values(p);
    }
    if (column < pairs(1, p)) return 0.0;
    --p;
    if (p <= 0) {
      status = fault::kRowWalkFromZero;
      return 0.0;
    }
  }
}

int64_t zkvxii(int32_t eq, kv::PairView pairs, int32_t neqd, int64_t offset) {
  if (eq <= neqd) return kv::packed_lower(eq, eq);
  const int32_t h = eq - neqd;
  if (pairs(2, h) < 0) return 0;
  int32_t k = h;
  while (eq > pairs(1, k)) k = pairs(2, k);
  return k + offset;
}
