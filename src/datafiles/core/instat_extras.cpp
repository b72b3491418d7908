// The Instat extras block's label slots and the missing-code test (see
// instat_extras.h).
#include "datafiles/core/instat_extras.h"

#include <algorithm>

namespace kavrel::datafiles {

std::int64_t instat_extras_block::label_offset(std::int64_t s, std::int64_t k) const {
  if (s < 0 || k < 0 || ap[1][1] < 0) return -1;
  std::int64_t at = 0;
  // ap[1][1] is the number of slots from one set to the next. With 10, label 3 of set 2 begins at
  // (2 * 10 + 3) * 9 = 207. An overflow counts as outside.
  if (__builtin_mul_overflow(s, ap[1][1], &at) || __builtin_add_overflow(at, k, &at) ||
      __builtin_mul_overflow(at, std::int64_t{9}, &at) || at >= static_cast<std::int64_t>(label.size()))
    return -1;
  return at;
}

std::string instat_extras_block::label_at(std::int64_t s, std::int64_t k) const {
  const std::int64_t at = label_offset(s, k);
  if (at < 0) return {};
  std::string t = label.substr(static_cast<std::size_t>(at), 8);
  // Without a NUL, find gives npos and min keeps the whole text.
  t.resize(std::min(t.size(), t.find('\0')));
  return t;
}

int instat_missing(const instat_extras_block& b, double& value, double missing) {
  // The bound of 3 protects the arrays if nmv is larger.
  for (std::int64_t i = 0; i < b.nmv && i < 3; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (value != b.m[k]) continue;
    switch (b.opts.action[k]) {
      case 1:
        return 0;
      case 2:
        value = b.opts.replacement[k];
        return 0;
      case 0:
        value = missing;
        return 1;
      default:
        break;
    }
  }
  // Reached only when no code settled the value: under action 1 even -1e36 stays an ordinary
  // value.
  if (value < -1e35) {
    value = missing;
    return 1;
  }
  return 0;
}

}  // namespace kavrel::datafiles
