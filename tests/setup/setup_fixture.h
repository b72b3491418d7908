// A fresh folder, the screen and the listing collected in memory, and the
// blocks the set-up reads put back to what a job's start leaves, for tests
// that drive steps of the set-up in the test process.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "jobparse/gtline.h"
#include "foundation/blocks/all.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "setup/aisetup.h"
#include "setup/datafile.h"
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

}  // namespace setuptest
