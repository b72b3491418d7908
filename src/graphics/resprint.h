// Small printing helpers that the residual diagnostics share: whole
// numbers rounded halves away from zero, and records of repeated fields
// that continue on further lines.
//
// Nothing must run before them; they write only the stream they are given.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/units.h"

namespace kv::graphics {

// The nearest whole number, halves away from zero.  A value that is not
// finite counts as 0 and one beyond +-1e15 is held there, so that a
// degenerate scale prints asterisks instead of converting out of range.
inline int64_t nearest(double v) {
  if (!std::isfinite(v)) return 0;
  return std::llround(std::fmax(-1e15, std::fmin(1e15, v)));
}

// One record of fields, `per` to a line: the first line starts with
// `lead`, every further line with `cont`.  An empty list writes `lead`.
inline void write_fields(int stream, std::string_view lead, const std::vector<std::string>& fields, size_t per,
                         std::string_view cont) {
  std::string line(lead);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0 && i % per == 0) {
      kv::units::write_line(stream, line);
      line = std::string(cont);
    }
    line += fields[i];
  }
  kv::units::write_line(stream, line);
}

}  // namespace kv::graphics
