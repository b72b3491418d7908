// A workspace for the structure steps of the set-up: records stored below
// the set-up base (the record store in the workspace), the record-order
// map, the response (co)variance matrix, and the blocks those steps read
// put to a small univariate job.  Tests set what their case needs on top.
#pragma once

#include <cstring>
#include <vector>

#include "foundation/blocks/all.h"
#include "foundation/workspace.h"
#include "setup/steps.h"
#include "setup/structtables.h"
#include "setup_fixture.h"
#include "varstruct/smtext.h"

namespace setuptest {

class TablesTest : public WorkspaceTest {
 protected:
  static constexpr int64_t kWords = 400000;
  static constexpr int64_t kBelowBase = 50000;  // record store
  static constexpr int64_t kKey = 400;          // record-order map: ints 401 ..
  static constexpr int64_t kLai = 10;           // covariances: reals 11 ..

  void SetUp() override {
    SetupTest::SetUp();
    workspace(kWords, kBelowBase);
    empty_model();
    labels_.assign(64, ' ');
    a_.labels = std::span<char>(labels_.data(), labels_.size());
    reord::libfll = kBelowBase;
    reord::reordl = 0;
    reord::nfll = 0;
    reord::lbin = 4;
    ascratch::ludata = 0;
    facode::trbase.fill(0);
    facode::ntr = 1;
    facode::ntrt = 1;
    kvr_constants::lcainv.fill(0);
    smtext();
    workin::nainv = 1;
    workin::nsect = 0;
    workin::nspat = 0;
    workin::section = workin::rowfac = workin::colfac = 0;
    workin::nycol = 1;
    workin::ncol = workin::ncol2 = 0;
    workin::dist2 = workin::link2 = 1;
    workin::thrlevels = 0;
    workin::idlev = 0;
    workin::kag = 0;
    workin::neq = workin::neqd = 1;
    workin::mvmeth = 0;
    workin::keep = 0;
    workin::varscale = 0;
    workdp::key = kKey;
    workdp::rcov = 0;
    workdp::stepsz = 0.5;
    workdp::kwt = 0;
    workdp::ybar = 0.0;
    istar8::lai = kLai;
    worklg::autoar = false;
    facode::incomplete = false;
    kv::setup::tables::ng = 0;
    for (int64_t i = 1; i <= 1000; ++i) a_.xik(kKey + i) = int32_t(1000 + i);
  }

  // Record r (1-based) of the store: fields 1.. as given.
  void store(int32_t r, const std::vector<double>& fields) {
    for (size_t c = 0; c < fields.size(); ++c) a_.x(reord::libfll - int64_t{r} * reord::lbin + 1 + int64_t(c)) = fields[c];
  }
  void records(int32_t n) { workin::nrow = workin::mrow = n; }
  // The map entry at position i.
  int32_t map(int32_t i) { return a_.xik(kKey + i); }

  std::vector<char> labels_;
};

}  // namespace setuptest
