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
    reord::lbin = 4;
    facode::ntr = 1;
    facode::ntrt = 1;
    smtext();
    workin::nainv = 1;
    workin::nycol = 1;
    workin::dist2 = workin::link2 = 1;
    workin::neq = workin::neqd = 1;
    workdp::key = kKey;
    workdp::stepsz = 0.5;
    istar8::lai = kLai;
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
