// Step clocks for tests: they advance a second at every reading, so that
// the step timer writes every timing line (a step that took almost no
// processor time is otherwise folded into the next line).
#pragma once

#include "foundation/timer.h"

namespace kvtest {

inline float ticking_cpu() {
  static float t = 0.0f;
  return t += 1.0f;
}
inline double ticking_wall() {
  static double t = 0.0;
  return t += 1.0;
}
inline kv::StepClocks ticking_clocks() { return {ticking_cpu, ticking_wall}; }

}  // namespace kvtest
