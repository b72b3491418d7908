// Row extraction from the parallel-array rows into a region that grows down
// from the top of the node arrays (zkvxil), packing of the used part when
// that region would meet it (zkvllp), and the scatter of a vector from
// elimination order into equation order (zkvxxi).
//
// The rows are those of the equation area: equation e > NEQD has its head at
// node e - NEQD, its row runs through next in ascending column order to its
// diagonal (next 0); a head with next -1 is an empty row; column 0 marks a
// free node.
#pragma once

#include <cstdint>

#include "foundation/faultcodes.h"
#include "foundation/views.h"

// Takes the row of equation eqn out to positions lxz, lxz-1, ... (value and
// column only), frees its non-head nodes and returns its last value (the
// diagonal); 0 for an empty row and on failure (status
// fault::kTakeOutOverlap or fault::kTakeOutNoRoom, store unchanged from that
// point).
double zkvxil(kv::RealView v, kv::PairView k, int64_t& lx, int64_t& lxz, int32_t neqd, int32_t last,
              int64_t& start, int32_t eqn, bool diag, int32_t& status, int32_t unit);

// Moves nodes from the top of the used part into free nodes lower down until
// the lowest free node is within 100 of the top; 1 when no free node is
// left while lx is still at least need, else 0.
int32_t zkvllp(kv::RealView v, kv::PairView k, int64_t& lx, int32_t neqd, int32_t last,
               int64_t need, bool diag, int32_t unit);

// v(r(2,k)) := v(k) for k = 2..n (t is scratch of n words); v(1) stays.
void zkvxxi(kv::RealView v, kv::RealView t, kv::PairView r, int32_t n);
