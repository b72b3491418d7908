// A job fitted by the program itself in a scratch folder of its own, with
// the record pass the analysis cycle links (glm_working_variates) timed:
// what the benchmarks of the GLM and quadrature passes share.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "analysis/aiwork.h"
#include "analysis/cycle_links.h"
#include "benchclock.h"
#include "driver/kavrel.h"
#include "foundation/runstop.h"
#include "foundation/units.h"

namespace {

namespace fs = std::filesystem;

// The record pass as the program wires it, and the time spent in it.
int32_t (*record_pass)(const kv::analysis::CycleArgs&) = nullptr;
double pass_seconds = 0.0;
int32_t passes = 0;

int32_t timed_pass(const kv::analysis::CycleArgs& a) {
  const auto t0 = Clock::now();
  const int32_t r = record_pass(a);
  pass_seconds += since(t0);
  ++passes;
  return r;
}

// A new folder under the temporary folder, named after tag and the process.
fs::path scratch_folder(const std::string& tag) {
  const fs::path dir = fs::temp_directory_path() / ("kavrel-bench-" + tag + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// What a run gives: the exit code, the time of one REML iteration and of
// one record pass.
struct TimedRun {
  int code = 0;
  double per_iteration = 0.0, per_pass = 0.0;
  int32_t iterations = 0;
};

// Runs the program in dir on the given arguments with the record pass
// timed, puts the current folder back and removes dir.
TimedRun run_timed_job(const fs::path& dir, std::vector<std::string> args) {
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  record_pass = kv::analysis::links.glm_working_variates;
  kv::analysis::links.glm_working_variates = timed_pass;
  kv::units::attach_memory(kv::units::kScreen);
  kavrel::set_arguments(std::move(args));
  int code = 0;
  try {
    kavrel::kavrel();
  } catch (const kv::RunStop& stop) {
    code = stop.exit_code;
  }
  kv::units::close_all(code == 0);
  kv::units::take_memory(kv::units::kScreen);
  kv::units::detach_memory(kv::units::kScreen);
  fs::current_path(here);
  std::error_code ec;
  fs::remove_all(dir, ec);
  const kv::analysis::CycleTimes& t = kv::analysis::last_cycle_times;
  TimedRun run;
  run.code = code;
  run.iterations = t.iterations;
  run.per_iteration = t.iteration / std::max(t.iterations, 1);
  run.per_pass = pass_seconds / std::max(passes, 1);
  return run;
}

}  // namespace
