// The step timer.
//
// Reads and writes the block timecall; the "Kavrel Started" step of the job
// driver sets it at the start of each cycle.  A sleep of the machine between
// two steps is reported through the message store.
#include "foundation/timer.h"

#include <omp.h>

#include <ctime>
#include <string>

#include "foundation/blocks/timecall.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"

namespace kv {
namespace {

float process_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
    return static_cast<float>(std::clock()) / static_cast<float>(CLOCKS_PER_SEC);
  return static_cast<float>(static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec));
}

double wall_seconds() { return omp_get_wtime(); }

StepClocks& clocks() {
  static StepClocks c = default_step_clocks();
  return c;
}

}  // namespace

StepClocks default_step_clocks() { return StepClocks{process_cpu_seconds, wall_seconds}; }

StepClocks set_step_clocks(StepClocks c) {
  StepClocks old = clocks();
  clocks() = c;
  return old;
}

}  // namespace kv

void zkvtme(int32_t stream, std::string_view text) {
  namespace ffmt = kv::ffmt;
  timecall::now_time = kv::clocks().cpu();
  timecall::wctime = kv::clocks().wall();

  if (kv::same_text(text, "Kavrel Started")) {
    timecall::start_time = timecall::now_time;
    timecall::last_time = timecall::now_time;
    timecall::wcstart = timecall::wctime;
    timecall::wclast = timecall::wctime;
    timecall::headout = true;
    return;
  }

  if (timecall::headout)
    kv::units::write_line(
        stream, " >> >>      Kavrel Process        CPU_time     SumCPU        Clock   SumClock");
  timecall::headout = false;

  // The wall clock ran far ahead of the processor: the machine slept.
  if (timecall::wctime - timecall::wclast >
      5 * (timecall::now_time - timecall::last_time) + 300) {
    zkverror(std::string("Processor seems to have woken from sleep at step: ").append(text), errlev::kNotice);
    zkverror("Check \"Power and Sleep\" settings. ", errlev::kNotice);
  }

  // Steps that took almost no processor time are counted in the next line.
  std::string head(text.substr(0, 6));
  head.resize(6, ' ');
  if (timecall::last_time + 0.05f > timecall::now_time && head != "Finish" && head != " Itera")
    return;

  float cpu_step = timecall::now_time - timecall::last_time;
  float cpu_sum = timecall::now_time - timecall::start_time;
  double wc_step = timecall::wctime - timecall::wclast;
  double wc_sum = timecall::wctime - timecall::wcstart;
  const bool minutes = wc_sum > 6000;
  const int d = minutes ? 3 : 2;
  if (minutes) {
    cpu_step /= 60;
    cpu_sum /= 60;
    wc_step /= 60;
    wc_sum /= 60;
  }
  std::string line = " >> >>";
  line += ffmt::A(text, 20);
  line += minutes ? ": min" : ": sec";
  line += ffmt::F(cpu_step, 11, d);
  line += ffmt::F(cpu_sum, 11, d);
  line += ffmt::X(2);
  line += ffmt::F(wc_step, 11, d);
  line += ffmt::F(wc_sum, 11, d);
  kv::units::write_line(stream, line);

  timecall::last_time = timecall::now_time;
  timecall::wclast = timecall::wctime;
}
