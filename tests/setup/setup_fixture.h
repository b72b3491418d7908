// A fresh folder, the screen and the listing collected in memory, and the
// blocks the set-up reads put back to what a job's start leaves, for tests
// that drive steps of the set-up in the test process.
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
    facode::reread = false;
    facode::part = 0;
    facode::dopart = 0;
    facode::icycle = 1;
    facode::debug = false;
    facode::nfact = 0;
    alphacommon::cyclestr.clear();
    alphacommon::ylabel = "trial";
    alphacommon::binfle = "trial.dat";
    alphacommon::line.clear();
    workin::infile = units::kJob;
    workin::lubdat = units::kData;
    workin::dvmdlu = units::kScreen;
    workin::noscratch = 0;
    workin::skip = 0;
    workin::rskip = 0;
    workin::rrec = 0;
    workin::nit = 0;
    workin::prdata = 0;
    workin::brief = 0;
    workin::csv = 0;
    workin::ifault = 0;
    workin::impute = 0;
    workin::nyfac = 0;
    workin::keep = 0;
    workin::mvmeth = 0;
    workin::nhsect = 0;
    workin::varscale = 0;
    workch::rstring.clear();
    ascratch::ludata = 0;
    reord::nfll = 0;
    reord::lbin = 3;
    istar8::lai = 0;
    workdp::cyhld.fill(0);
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

// A workspace for the steps that lay tables out in it, and the model tables
// put back to an empty univariate model; fixtures set their layout on top.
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
    facode::nfact = 0;
    facode::gammas.fill(0.0);
    facode::rgmstr.fill(0);
    workin::nfactp = 0;
    workin::nrow = workin::mrow = 0;
    workin::nhsect = 0;
    workin::subeqn = 0;
    workin::distbn = workin::link = 1;
    workdp::lxbase = 2000;
    workdp::ovdisp = 1.0;
    workdp::aiopt.fill(0);
    worklg::debug2 = false;
    worklg::stopsign = false;
  }

  std::vector<double> words_;
  kv::setup::Args a_;
};

}  // namespace setuptest
