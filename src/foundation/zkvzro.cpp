// Clearing of a real vector, used for option vectors and value arrays.
#include "foundation/zkvzro.h"

#include <algorithm>

void zkvzro(kv::RealView x, int32_t n) {
  if (n <= 0) return;
  KV_BOUNDS("zkvzro vector", static_cast<int64_t>(n), x.size());
  std::fill_n(x.data(), n, 0.0);
}
