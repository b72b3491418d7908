// The thread count of a fit from the machine's load and the fit's size.
#include <gtest/gtest.h>

#include "foundation/threads.h"

namespace {

// Each row is a machine as /proc/loadavg shows it (this run counted in the
// run queue and, once it has run a while, in the load average) and a fit's
// work (equations plus records); the count is what the rule gives by hand.
TEST(FitThreads, FreeProcessorsAndTheSizeOfTheFit) {
  const struct {
    const char* name;
    kv::MachineLoad m;
    double work;
    int32_t threads;
  } cases[] = {
      {"idle machine, large fit", {8, 0.05, 1}, 3.0e6, 8},
      {"idle machine, this run counted in the load", {8, 1.0, 1}, 3.0e6, 8},
      {"another 8-thread job running for a minute", {8, 9.0, 9}, 3.0e6, 1},
      {"another 8-thread job just started", {8, 0.3, 9}, 3.0e6, 1},
      {"a job that has just ended", {8, 8.0, 1}, 3.0e6, 1},
      {"half the machine busy", {8, 4.6, 4}, 3.0e6, 4},
      {"more runnable threads than processors", {8, 27.0, 24}, 3.0e6, 1},
      {"idle machine, a fit of 120,000", {8, 0.0, 1}, 1.2e5, 2},
      {"idle machine, a fit below one thread's share", {8, 0.0, 1}, 4.0e4, 1},
      {"one processor", {1, 0.0, 1}, 3.0e6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::fit_threads(c.m, c.work), c.threads);
  }
}

}  // namespace
