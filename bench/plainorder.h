// The arguments of zkveorb for equations ordered on their own (no model
// terms, structures, names or nested block), with its work arrays: what the
// benchmarks that order an assembled area give it.
#pragma once

#include <cstdint>
#include <vector>

#include "mme/eqorder.h"

struct PlainOrder {
  std::vector<int32_t> adj;                         // the adjacency copy, capacity nodes
  std::vector<int32_t> iw, isz, ipos, iflag, work;  // zkveorb's work; ipos its result
  std::vector<int32_t> nest{0, 0, 0}, none{0};
  int32_t n = 0;
  int64_t capacity = 0;

  PlainOrder(int32_t neq, int64_t nodes)
      : adj(size_t(2 * nodes)),
        iw(2 * size_t(neq)),
        isz(2 * size_t(neq)),
        ipos(2 * size_t(neq)),
        iflag(2 * size_t(neq)),
        work(size_t(neq)),
        n(neq),
        capacity(nodes) {}

  // The rows (values, pairs; `used` nodes) with neqd dense equations, in
  // the given method.
  EorbArgs args(kv::RealView values, kv::PairView pairs, int32_t neqd, int64_t used, int32_t method) {
    const kv::IntView nothing(none.data(), 1);
    return {.values = values,
            .inpairs = pairs,
            .neqd = neqd,
            .neq = n,
            .adj = kv::PairView{kv::IntView(adj.data(), int64_t(adj.size()))},
            .used = used,
            .capacity = capacity,
            .iw = kv::PairView{kv::IntView(iw.data(), 2 * n)},
            .isz = kv::PairView{kv::IntView(isz.data(), 2 * n)},
            .iflag = kv::PairView{kv::IntView(iflag.data(), 2 * n)},
            .work = kv::IntView(work.data(), n),
            .eqs_per_term = nothing,
            .nfactp = 0,
            .tyfact = nothing,
            .structab = nothing,
            .lstruc = 1,
            .nstruc = 0,
            .nlast = 0,
            .lastlist = nothing,
            .method = method,
            .nest = kv::IntView(nest.data(), 3),
            .timing = false,
            .diag_unit = 19,
            .ipos = kv::PairView{kv::IntView(ipos.data(), 2 * n)}};
  }
};
