// Tables of the set-up laid out in a small workspace as the structure steps
// leave them, and recorders in place of the services the final directives
// call, for the tests of the final directives and the closing steps.
//
// Layout (offsets from the set-up base): factor types from integer 101,
// structure entries from integer 201 (room for kReserve entries before the
// section table), parameter types from integer 400, equated parameters from
// integer 3001, free reals from 2000.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/blocks/all.h"
#include "foundation/workspace.h"
#include "setup/header.h"
#include "setup/final_standins.h"
#include "setup/finaldirs.h"
#include "setup/response.h"
#include "setup/steps.h"
#include "setup_fixture.h"

namespace setuptest {

class FinalFixture : public WorkspaceTest {
 protected:
  static constexpr int32_t kReserve = 8;

  static std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
  }
  static std::string head() { return std::string(kv::trim(alphacommon::line.sub(1, 40))); }
  static inline bool fail_vcc = false;

  void SetUp() override {
    SetupTest::SetUp();
    calls().clear();
    fail_vcc = false;
    workspace(30000);
    empty_model();

    workdp::kyxz = 1;
    workin::tyfact = 100;
    workin::kstruc = 200;
    workin::lstruc = 16;
    workin::ksect = workin::kstruc + 16 * kReserve;
    workin::nsect = 1;
    workin::nspat = 1;
    workdp::tgamma = 400;
    workin::kgeq = 3000;
    workin::nfrstg = 1;
    workin::maxit = 10;
    workin::neq = 10;
    workdp::stepsz = 0.316;
    kv::setup::residual_scale_estimated = false;
    workch::rsvfile = "*DEFAULT*";
    kv::setup::header_state = 0;
    workin::ifault = 1;

    kv::setup::FinalServices& s = kv::setup::final_services;
    s.aivcm = [](kv::setup::Args&, int64_t, int64_t, int32_t& rows) {
      calls().push_back("aivcm " + head());
      rows = 2;
      return 0;
    };
    s.aivcc = [](kv::setup::Args&, int32_t&) -> int32_t {
      calls().push_back("aivcc " + head());
      if (!fail_vcc) return 0;
      zkverror("Failed to process !VCC constraint lines ", 3);
      return 1;
    };
    s.tsvio = [](kv::setup::Args&, int32_t kind) {
      calls().push_back("tsvio " + std::to_string(kind));
      return 0;
    };
    s.aidcon = [](kv::setup::Args&) {
      calls().push_back("aidcon");
      return 0;
    };
    s.zkvprs = [](kv::setup::Args&) -> int32_t {
      const std::string h = head();
      if (h.size() < 4 || kv::to_upper(h.substr(0, 4)) != "PRED") return 1;
      calls().push_back("zkvprs " + h);
      return 0;
    };
    s.zkvpri = [](kv::setup::Args&) { calls().push_back("zkvpri " + head()); };
    s.aitabl = [](kv::setup::Args&, int64_t, int64_t h) {
      calls().push_back("aitabl " + head());
      last_h() = h;
    };
    s.nestr = [](kv::setup::Args&, int32_t k, int64_t&) {
      calls().push_back("nestr " + std::to_string(k));
      return 0;
    };
    s.distance_subsection = [](kv::setup::Args&, int32_t e) {
      calls().push_back("distance " + std::to_string(e));
      return 0;
    };
    s.structurecheck = [](kv::setup::Args&) { calls().push_back("structurecheck"); };
    kv::setup::driver_links.open_rsv = [](int32_t r) { calls().push_back("open_rsv " + std::to_string(r)); };
    kv::setup::driver_links.set_error_text = [](int32_t code, kv::Text<120>& t) {
      if (code == 44) t = "Variance structure does not match data";
    };
  }
  void TearDown() override {
    kv::setup::final_services = kv::setup::final_standins();
    kv::setup::header_state = 0;
    kv::setup::residual_scale_estimated = false;
    SetupTest::TearDown();
  }

  static int64_t& last_h() {
    static int64_t h = 0;
    return h;
  }

  // The job's lines, read from the job file.
  void job(const std::string& text) {
    write("trial.kv", text);
    ASSERT_EQ(units::open(units::kJob, "trial.kv", {units::Form::formatted, units::Status::old}), 0);
    workin::infile = units::kJob;
    alphacommon::line.clear();
  }
  kv::setup::Step run() { return kv::setup::final_directives(a_); }

  // A parameter appended with its value and constraint code.
  int32_t param(double value, int32_t code) {
    const int32_t j = ++workin::ngamma;
    facode::gammas(j) = value;
    facode::rgmstr(j) = code;
    return j;
  }
  // A factor of the given levels (a simple factor of a data field).
  int32_t factor(const std::string& name, int32_t levels) {
    const int32_t f = ++facode::nfact;
    alphacommon::factor(f) = name;
    facode::flevel(f) = levels;
    facode::nlev(f) = 1;
    facode::inter(1, f) = levels;
    facode::inter(2, f) = 0;
    facode::inter(3, f) = f - 1;
    facode::inter(4, f) = 0;
    return f;
  }
  // A model-term position holding term t with scale parameter value v.
  int32_t position(int32_t t, double v, int32_t code = 1) {
    const int32_t q = ++workin::nfactp;
    workin::neword(q) = t;
    if (q > workin::ngamma) workin::ngamma = q;
    facode::gammas(q) = v;
    facode::rgmstr(q) = code;
    return q;
  }
  // A structure entry.
  int32_t entry(int32_t size, int32_t npar, int32_t model, int32_t first, int32_t sterm, int32_t cterm) {
    const int32_t k = ++workin::nstruc;
    kv::StructEntry e = kv::setup::finaldirs::structure(a_, k);
    for (int w = 0; w < kv::StructEntry::kWords; ++w) e.data()[w] = 0;
    e.size() = size;
    e.npar() = npar;
    e.model() = model;
    e.first() = first;
    e.sterm() = sterm;
    e.cterm() = cterm;
    e.option() = 1;
    e.sfactor() = 1;
    return k;
  }

};

}  // namespace setuptest
