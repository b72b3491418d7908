// A fresh folder, the screen and the listing collected in memory, and the
// blocks put back to what a job's start leaves, for tests that drive steps
// of the set-up in the test process.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jobparse/gtline.h"
#include "foundation/blocks/all.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "setup/aisetup.h"
#include "setup/datafile.h"
#include "setup/steps.h"
#include "support/workfolder.h"

namespace setuptest {

namespace units = kv::units;

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("kavrel-setup");
    units::attach_memory(units::kScreen);
    units::attach_memory(units::kListing);
    zkverror("", 0);
    gtline_reset();
    kv::blocks::reset_all();
    // The inputs a job's start leaves for the set-up.
    facode::icycle = 1;
    alphacommon::ylabel = "trial";
    alphacommon::binfle = "trial.dat";
    workin::infile = units::kJob;
    workin::lubdat = units::kData;
    workin::dvmdlu = units::kScreen;
    reord::lbin = 3;
    kv::setup::driver_links = {};
  }
  void TearDown() override {
    units::close_all(false);
    units::take_memory(units::kScreen);
    units::take_memory(units::kListing);
    units::detach_memory(units::kScreen);
    units::detach_memory(units::kListing);
    kv::setup::driver_links = {};
    zkverror("", 0);
    folder_.reset();
  }

  void write(const std::string& name, const std::string& text) { folder_->write(name, text); }
  std::string read(const std::string& name) { return folder_->read(name); }
  bool exists(const std::string& name) { return folder_->exists(name); }
  static std::string listing() { return units::take_memory(units::kListing); }
  static std::string screen() { return units::take_memory(units::kScreen); }

  std::optional<kvtest::WorkFolder> folder_;
};

// A workspace for the steps that lay tables out in it, and the settings of an
// empty univariate model on top of the job's start; fixtures set their
// layout on top.
class WorkspaceTest : public SetupTest {
 protected:
  // `words` reals, the set-up base `below` words up.
  void workspace(int64_t words, int64_t below = 0) {
    words_.assign(size_t(words), 0.0);
    a_.x = kv::RealView(words_.data(), words);
    a_.xi = kv::workspace::int_overlay(a_.x);
    a_.n = words;
    a_.xk = a_.x.sub(below + 1);
    a_.xik = a_.xi.sub(2 * below + 1);
    a_.nk = words - below;
  }
  static void empty_model() {
    workin::distbn = workin::link = 1;
    workdp::lxbase = 2000;
    workdp::ovdisp = 1.0;
  }

  std::vector<double> words_;
  kv::setup::Args a_;
};

}  // namespace setuptest
