// The step timer: processor and wall-clock time per step of a job.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

// The two clocks the timer reads: the process's processor time and the
// wall-clock time, in seconds.  Tests put fixed clocks in their place.
struct StepClocks {
  float (*cpu)();
  double (*wall)();
};
StepClocks default_step_clocks();
// Replaces the clocks; returns the ones in use before.
StepClocks set_step_clocks(StepClocks clocks);

}  // namespace kv

// Reports the step text with the time since the last line and since the
// start on the stream; "Kavrel Started" starts the clocks and writes nothing.
void zkvtme(int32_t stream, std::string_view text);
