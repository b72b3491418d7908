// The K-vector store: row access and the re-lay for longer vectors.
// Nothing runs before it; the K statement fills it, the M statement reads it.
#include "report/ziradore/kstore.h"

#include <algorithm>
#include <cmath>

#include "foundation/views.h"

namespace ziradore {

double& KStore::at(int32_t i, int32_t p) {
  const int64_t pos = static_cast<int64_t>(i - 1) * row_length() + p;
  KV_BOUNDS("K store", pos, kPositions);
  return a[static_cast<size_t>(pos - 1)];
}

double KStore::at(int32_t i, int32_t p) const { return const_cast<KStore*>(this)->at(i, p); }

int32_t KStore::length(int32_t i) const { return static_cast<int32_t>(std::lround(at(i, 1))); }

double KStore::value(int32_t i, int32_t a) const {
  return a >= 1 && a <= length(i) && a < row_length() ? at(i, a + 1) : 0.0;
}

void remapkcoeff(KStore& k, int32_t newlen) {
  const int32_t old = k.row_length();
  for (int32_t i = k.nk; i >= 1; --i) {
    const int64_t from = static_cast<int64_t>(i - 1) * old;
    const int64_t to = static_cast<int64_t>(i - 1) * newlen;
    KV_BOUNDS("K store", to + newlen, KStore::kPositions);
    for (int32_t p = old; p >= 1; --p) k.a[static_cast<size_t>(to + p - 1)] = k.a[static_cast<size_t>(from + p - 1)];
    const int32_t used = static_cast<int32_t>(std::lround(k.a[static_cast<size_t>(to)])) + 1;
    for (int32_t p = std::max(used, 0) + 1; p <= newlen; ++p) k.a[static_cast<size_t>(to + p - 1)] = 0.0;
  }
  k.maxklen = newlen - 1;
}

}  // namespace ziradore
