// Reads a job text through the job-line reader as the job driver reads a
// job: logical line after logical line until the input ends or the run is
// stopped.  Shared by the fuzz target of the reader and the test that
// replays what the fuzzer found.
//
// Needs: a folder of its own as the working folder (the text is written
// there as job.kv, and include lines are looked up from there).  Leaves: the
// reader's state reset and every stream closed; a file a ZIRADORE section
// asks for is never renamed into place.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/runstop.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "../reader_state.h"

namespace drivertest {

// Lines handed out at most: a loop may rightly ask for millions.
inline constexpr int kMaxReadLines = 20000;

// Steps of !FOR loops taken at most: a loop whose lines are all dropped
// (comments, another part's lines) hands out none, so the line count alone
// would not bound it.  A harness that can see each step (the fuzz target
// wraps the step at link time) ends the loop when these run out.
inline constexpr int64_t kMaxLoopSteps = 20000;
inline int64_t loop_steps_left = kMaxLoopSteps;

// One more loop step; false when the budget is spent, the loop then ended.
inline bool take_loop_step() {
  if (loop_steps_left > 0) {
    --loop_steps_left;
    return true;
  }
  workin::extendp = 0;
  return false;
}

// The number of logical lines handed out, -1 when the text could not be
// written; the run's stop counts as an end.
inline int read_job_text(std::string_view text) {
  namespace units = kv::units;
  reset_reader_state();
  loop_steps_left = kMaxLoopSteps;
  units::set_terminal_input("");  // a question in the job gets no reply
  facode::job = 0;
  facode::nfact = 0;
  alphacommon::binfle.clear();
  workch::message.clear();
  {
    std::ofstream f("job.kv", std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) return -1;
  }
  units::OpenOptions opts;
  opts.status = units::Status::old;
  opts.readonly = true;
  if (units::open(units::kJob, "job.kv", opts) != 0) return -1;
  int n = 0;
  int32_t stream = units::kJob;
  try {
    while (n < kMaxReadLines && gtline(stream) == 0) ++n;
  } catch (const kv::RunStop&) {
  }
  gtline_reset();
  units::close_all(false);
  units::take_memory(units::kScreen);
  units::take_memory(units::kListing);
  return n;
}

}  // namespace drivertest

// Each step of a !FOR loop (directives::loop_line, wrapped at link time by
// the programs that include this header: the fuzz target and the test that
// replays its kept inputs) spends the input's budget of steps, so that a
// loop of millions of values whose lines are all dropped ends early.
#define KV_LOOP_LINE _ZN10directives9loop_lineERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
#define KV_JOIN2(a, b) a##b
#define KV_JOIN(a, b) KV_JOIN2(a, b)
extern "C" bool KV_JOIN(__real_, KV_LOOP_LINE)(std::string& out);
extern "C" bool KV_JOIN(__wrap_, KV_LOOP_LINE)(std::string& out) {
  if (!drivertest::take_loop_step()) return false;
  return KV_JOIN(__real_, KV_LOOP_LINE)(out);
}
