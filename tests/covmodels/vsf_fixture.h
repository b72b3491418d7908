// One run of the structure formation over a small structure table, with
// every argument of zkvvsf held in vectors, for the model tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "covmodels/zkvvsf.h"
#include "support/structures.h"

namespace vsftest {

using kvtest::Dense;

class Former {
 public:
  std::vector<double> gam, prev, w, scratch, ldcache, relvals, logdet, trace, lowb, xfa;
  std::vector<double> usw, uspres;
  std::vector<int32_t> codes, ptype, storeints, relints;
  std::vector<int64_t> ph, ch, stage;
  kv::ExtRecord::Table lcainv{};
  kvtest::StructTable table{1};
  VsfArgs a;
  // The distance models read and write their layout in one integer store
  // that the row service reads too: relints is then storeints itself.
  bool one_int_store = false;

  Former(int code, int q, std::vector<double> par, bool corr, int64_t wsize = 40000) {
    gam = std::move(par);
    const int np = int(gam.size());
    prev = gam;
    codes.assign(size_t(np), 1);
    ptype.assign(size_t(np), 0);
    w.assign(size_t(wsize), -777.0);
    scratch.assign(100, 0.0);
    ldcache.assign(100, 0.0);
    relvals.assign(10, 0.0);
    relints.assign(400, 0);
    storeints.assign(400, 0);
    logdet.assign(1, 0.0);
    trace.assign(size_t(np), 0.0);
    lowb.assign(size_t(np), 0.0);
    xfa.assign(10, 0.0);
    usw.assign(20, 0.0);
    uspres.assign(20, 0.0);
    ph.assign(size_t(np) * 6, 99);
    ch.assign(6, 99);
    stage.assign(4, 0);
    kv::StructEntry e = table.set(1, q, np, code, 1);
    e.option() = corr ? 1 : 0;
    // Scalars a test may change before run().
    a.ntr = 1;
    a.nsect = 1;
    a.armax = 0.99;
  }

  kv::StructEntry entry() { return table.entry(1); }

  Former(const Former&) = delete;
  Former& operator=(const Former&) = delete;

  // Rows' first members of the nested layout: one per row, naming the first
  // row of its block; kept in record 1 (kind 10).
  void nest(const std::vector<int>& block_sizes) {
    int row = 1;
    for (int size : block_sizes) {
      for (int r = row; r < row + size; ++r) {
        storeints[size_t(2 * r + 9)] = row;  // position 11 + 2r - 1
        storeints[size_t(2 * r + 10)] = r;
      }
      row += size;
    }
    relints = storeints;
    kv::ExtRecord rec(lcainv, 1);
    rec.size() = row - 1;
    rec.form() = 10;
    rec.index() = 11;
    entry().qval() = -1;
  }

  int32_t run(int32_t iter = 1) {
    const int np = int(gam.size());
    a.nc = 1;
    a.struc = table.view();
    a.gammas = kv::RealView(gam.data(), np, "gammas");
    a.gamprev = kv::RealView(prev.data(), np, "previous");
    a.np = np;
    a.w = kv::RealView(w.data(), int64_t(w.size()), "W");
    a.scratch = kv::RealView(scratch.data(), int64_t(scratch.size()), "scratch");
    a.avail = int64_t(w.size());
    a.phandles = kv::Int64View(ph.data(), int64_t(ph.size()), "phandles");
    a.chandles = kv::Int64View(ch.data(), int64_t(ch.size()), "chandles");
    a.nainv = lcainv(2, 1) != 0 ? 1 : 0;
    a.lcainv = &lcainv;
    a.ldcache = kv::RealView(ldcache.data(), int64_t(ldcache.size()), "ldcache");
    a.relvals = kv::RealView(relvals.data(), int64_t(relvals.size()), "relvals");
    a.relints = ints_for_rows();
    a.store = kv::RealView(relvals.data(), int64_t(relvals.size()), "store");
    a.storeints = kv::IntView(storeints.data(), int64_t(storeints.size()), "storeints");
    a.rgmstr = kv::IntView(codes.data(), np, "codes");
    a.ptype = kv::IntView(ptype.data(), np, "types");
    a.xfawork = kv::RealView(xfa.data(), int64_t(xfa.size()), "xfa");
    a.logdet = kv::RealView(logdet.data(), 1, "logdet");
    a.trace = kv::RealView(trace.data(), np, "trace");
    a.us_weights = kv::RealView(usw.data(), 20, "usw");
    a.us_present = kv::RealView(uspres.data(), 20, "uspres");
    a.lowbound = kv::RealView(lowb.data(), np, "lowbound");
    a.xfa_stage = kv::Int64View(stage.data(), 4, "stage");
    a.iter = iter;
    a.status = 0;
    zkvvsf(a);
    return a.status;
  }

  kv::IntView ints_for_rows() {
    std::vector<int32_t>& v = one_int_store ? storeints : relints;
    return kv::IntView(v.data(), int64_t(v.size()), "relints");
  }
  kv::RealView W() { return kv::RealView(w.data(), int64_t(w.size()), "W"); }
  kv::MatrixHandle comp() { return kv::MatrixHandle(ch.data()); }
  kv::MatrixHandle param(int k) { return kv::MatrixHandle(ph.data() + (k - 1) * 6); }

  // The dense matrix a triple describes, read from its storage layout.
  Dense read(kv::HandleTriple t, int q) {
    switch (t.kind()) {
      case 2: return kvtest::from_toeplitz(W(), t.position(), q);
      case 3: case 4: case 5: return kvtest::from_band(W(), t.position(), q, int(t.kind()) - 2);
      case 9: return kvtest::from_packed(W(), t.position(), q);
      default: ADD_FAILURE() << "unexpected kind " << t.kind(); return Dense(q);
    }
  }

  // The same through the row service, as the assembly and scores read it.
  Dense rows(kv::HandleTriple t, int q) {
    kvtest::RowSource src;
    src.comp = entry();
    src.block = entry();
    src.triple = t;
    src.start = W();
    src.relref = entry().model();
    src.lcainv = &lcainv;
    src.relvals = kv::RealView(relvals.data(), int64_t(relvals.size()));
    src.relints = ints_for_rows();
    const kvtest::Gathered g = kvtest::gather_rows(src, q);
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.protocol, "");
    return g.m;
  }
};

}  // namespace vsftest
