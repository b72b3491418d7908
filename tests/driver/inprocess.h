// Runs the main program inside the test process, in a fresh temporary
// folder, with the terminal fed from a text and the screen collected.
//
// The workspace is obtained for real (it is never touched by the parts that
// run here, so only address space is used); the equation pool is not
// allocated.  Tests that want attempts to fail use their own allocator.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/aiwork.h"
#include "driver/jobread.h"
#include "driver/kavrel.h"
#include "foundation/blocks/all.h"
#include "foundation/runstop.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/gtline.h"
#include "setup/aisetup.h"
#include "support/workfolder.h"

namespace drivertest {

namespace fs = std::filesystem;

// The fault code the fake set-up leaves (a test sets it).
inline int32_t setup_fault = 0;

// The set-up as the driver tests see it: passes over the rest of the job, so
// that the driver finds the next !JOB, and leaves setup_fault.  The lines are
// blanked unread, so none is reported as holding an unrecognised qualifier.
inline void pass_over_setup(kv::RealView, kv::IntView, kv::RealView, int64_t, kv::RealView, kv::IntView,
                            kv::IntView, int64_t, std::span<char>, int32_t) {
  do {
    alphacommon::line.clear();
    facode::actuallineln = 0;
  } while (gtline(workin::infile) == 0);
  workin::ifault = setup_fault;
}

// The analysis as the driver tests see it: the outcome a test sets (the
// status returned, the fault count left, the workspace megabytes asked for).
struct WorkOutcome {
  int32_t status = 0;
  int32_t nfault = 0;
  int32_t memory = 0;
};
inline WorkOutcome work;
inline int32_t scripted_aiwork(kv::RealView, kv::IntView, kv::RealView, int64_t, kv::RealView, kv::IntView,
                               kv::IntView, int64_t, std::span<char>, int32_t) {
  workin::nfault = work.nfault;
  if (work.memory > 0) facode::memory = work.memory;
  return work.status;
}

class LightAllocator : public kavrel::Allocator {
 public:
  bool pool(int64_t) override { return true; }
  bool workspace(int64_t words) override { return kv::workspace::allocate(words); }
  void release() override { kv::workspace::release(); }
};

// Runs f, which must end the run; returns the stop's status (-1 when it
// returned instead).
template <class F>
int stop_status(F&& f) {
  try {
    f();
  } catch (const kv::RunStop& s) {
    return s.exit_code;
  }
  return -1;
}

struct Outcome {
  int status = 0;
  std::string screen;
};

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("kavrel-drv");
    dir_ = folder_->path();
    kv::units::set_terminal_input("");
    kv::units::attach_memory(kv::units::kScreen);
    setup_fault = 0;
    kv::jobhead::aisetup = &pass_over_setup;
    drivertest::work = {};
    kv::jobhead::aiwork = &drivertest::scripted_aiwork;
    kavrel::set_allocator(&light_);
  }
  void TearDown() override {
    kv::units::close_all(false);
    kv::units::take_memory(kv::units::kScreen);
    kv::units::detach_memory(kv::units::kScreen);
    kavrel::set_allocator(nullptr);
    kv::workspace::release();
    setup_fault = 0;
    kv::jobhead::restore();
    drivertest::work = {};
    folder_.reset();
  }

  void write(const std::string& name, const std::string& text) { folder_->write(name, text); }
  std::string read(const std::string& name) { return folder_->read(name); }
  bool exists(const std::string& name) { return folder_->exists(name); }

  // The program as main runs it: arguments, a stop turned into a status, every
  // stream closed.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    fresh_process_state();
    kv::units::set_terminal_input(input);
    kavrel::set_arguments(args);
    Outcome o;
    try {
      kavrel::kavrel();
    } catch (const kv::RunStop& s) {
      o.status = s.exit_code;
    }
    kv::units::close_all(o.status == 0);
    o.screen = kv::units::take_memory(kv::units::kScreen);
    return o;
  }

  // What a new process starts with, for the blocks that a run leaves changed:
  // the job's state, and what a run keeps from job to job.
  static void fresh_process_state() {
    kv::blocks::reset_all();
    facode::job = 0;
    facode::memory = 0;
    facode::outfolder = 0;
    alphacommon::cmdlns.clear();
    alphacommon::tline.clear();
    gtline_reset();
  }

  std::optional<kvtest::WorkFolder> folder_;
  fs::path dir_;
  LightAllocator light_;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

inline int count_of(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

// A small job: the workspace line, the title, a field and a data-file line.
// Jobs whose fields end on the data-file line "trial.dat": the field reader
// ends the fields there only when that file exists.
class InProcessWithData : public InProcess {
 protected:
  void SetUp() override {
    InProcess::SetUp();
    write("trial.dat", "");
  }
};

inline std::string small_job(const std::string& title = "Trial of five varieties",
                             const std::string& more = "") {
  return "!WORKSPACE 0.5\n" + title + "\n yield\ntrial.dat\nyield ~ mu\n" + more;
}

}  // namespace drivertest
