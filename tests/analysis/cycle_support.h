// A small model state for the analysis-cycle tests: the blocks a cycle
// reads, a workspace, a scripted iteration (one set of figures per pass) and
// recorders in place of the routines of other parts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/aiwork.h"
#include "support/capture.h"
#include "support/workfolder.h"

namespace cycletest {

// The figures one pass of the iteration leaves.
struct Fig {
  double loglik = -100.0;  // absolute
  int32_t ifault = 0;
  int32_t change = 0;     // slot 23
  int32_t nadj = 0;       // slot 25
  int32_t step = 1000;    // slot 37
  int32_t sing = 0;       // slot 36
  int32_t us = 0;         // slot 10
  double reductions = 0;  // optvec 11
  double sigma2 = 2.0;
  int32_t nedf = 40;
};

// What the iteration saw at each call.
struct Call {
  int32_t nit = 0;
  bool final = false;
  int64_t final_slot = 0;
  double stepsz = 0.0;
};

class ScriptedPass : public kv::analysis::IterationPass {
 public:
  std::vector<Fig> figs;  // the last one repeats
  std::vector<Call> calls;
  int32_t begin(const kv::analysis::CycleArgs&) override { return begin_status; }
  void run(const kv::analysis::CycleArgs&) override;
  int32_t begin_status = 0;
};

// The routines of other parts, recorded by name in the order called.
inline std::vector<std::string> called;
inline double keepgm_factor = 0.5;  // the reduction factor a regress returns

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The whole cycle.
  int32_t run_cycle();
  kv::analysis::AnalysisCycle& cycle() { return *cycle_; }
  std::string listing() { return capture_.take(kv::units::kListing); }
  std::string screen() { return capture_.take(kv::units::kScreen); }
  std::string xml() { return capture_.take(29); }
  // The XML report on, with no element open.
  void xml_on();

  kvtest::WorkFolder folder_{"kavrel-cycle"};
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing, kv::units::kRes, 29};
  std::vector<double> work_;
  kv::analysis::CycleArgs args_;
  ScriptedPass pass_;
  std::unique_ptr<kv::analysis::AnalysisCycle> cycle_;
};

}  // namespace cycletest
