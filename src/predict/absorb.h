// Absorption of the prediction rows into the factorised mixed-model
// equations: every prediction is carried as an extra column through the
// elimination that produced the factor, giving the predicted values D b,
// their variance matrix D C^-1 D' (in the scale of the equations) and an
// estimability mark for each prediction.
//
// Before: the final iteration has factorised the equations (the factor
// rows, 1/pivot by position, the elimination order) and the prediction
// design has filled the node pool with one row per equation (design
// numbering, columns = prediction numbers) and first(p) in the PCODE table.
// After: the prediction vector, the variance profile, base(p) and the marks
// first(p) < 0 in the PCODE table; the pool is consumed.  Runs once per
// laid-out prediction area (the sentinel in element 1 of the vector).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/views.h"
#include "mme/nodelist.h"
#include "reml/wvkernels.h"

namespace kv::predict {

// The sentinel the analysis driver leaves in element 1 of the prediction
// vector, and the abort marker left in base(1) on a pool overflow.
inline constexpr double kPredictSentinel = -1.23e23;
inline constexpr int32_t kPredictAbort = -123456789;
// Status of a pool overflow or an inconsistent design.
inline constexpr int32_t kPredictNoRoom = 6;

// base(p) and first(p) of prediction p in the PCODE table (two 32-bit words
// per prediction).
inline int32_t& pc_base(kv::IntView pcode, int32_t p) { return pcode(2 * int64_t{p} - 1); }
inline int32_t& pc_first(kv::IntView pcode, int32_t p) { return pcode(2 * int64_t{p}); }

struct PraArgs {
  // In: the factor as the factorisation leaves it (rows by position; fac.ptr
  // the row ends, fac.d the inverse pivots, 0 for an aliased equation).
  FactorView fac;
  kv::PairView order;    // order(2, p): equation (design numbering) at position p
  kv::PairView eqcodes;  // eqcodes(2, e): sub-model code of equation e (may be empty)
  int32_t submod = 0;
  int64_t npos = 0;  // stored factor positions (the highest valid one)
  // In/out: the prediction design pool, its used count and capacity.
  NodeList* pool = nullptr;
  int32_t used = 0;
  int32_t capacity = 0;
  // In: number of predictions.  In/out: the PCODE table (2n words).
  int32_t n = 0;
  kv::IntView pcode;
  // Out: the predicted values (n) and the variance profile (its capacity).
  kv::RealView pv;
  kv::RealView profile;
  // In: the model terms for the XFA rewrite: equations and structure code
  // of each term, the structure table and the parameters.
  int32_t nfactp = 0;
  kv::IntView rlevel;
  kv::IntView tyfact;
  kv::IntView struc;
  int32_t lstruc = 0;
  kv::RealView gammas;
  // In: debug switch (bit 0) and diagnostic stream (19: the log lines).
  bool debug = false;
  int32_t unit = 0;
  // In: the numeric pass's serial/parallel threshold in stored positions
  // per factor row (the system uses 200; tests may lower it).
  int64_t parallel_above = 200;
  // In: the block method finishes the last positions (2..T), where the
  // factor has become dense, by dense triangular algebra when T reaches
  // this (0: never).  Out: the T used (0: none).
  int32_t dense_tail_min = 256;
  int32_t dense_tail = 0;
  // Out: status (0, or 6), the nodes the block method laid out, and the
  // predictions whose contributions were lost in the block method (a number
  // missing from a block): their statements must not be reported as valid.
  int32_t status = 0;
  int64_t block_nodes = 0;
  std::vector<int32_t> lost;
};

// Absorbs the prediction rows.  Returns a.status.  The analysis driver keeps
// the prediction vector at workdp::lxbvrb and the variance profile right
// behind it (n words later, optslot::kPredictTable words long).
int32_t zkvpra(PraArgs& a);

// List merge: adds scale * values(k) to prediction numbers(k), k = 1..count
// (numbers ascending), in the row headed by `head`, creating nodes where
// missing (from the free list, else at used + 1).  On running out the used
// count is left above the capacity.
void zkvprv(NodeList& pool, int32_t& used, int32_t& freehead, int32_t capacity, int32_t head, double scale,
            kv::RealView values, kv::IntView numbers, int32_t count);

// Fixed-pattern add into the contiguous block of equation `target`
// (blockstart(target) up to the node with column 0): adds scale * values(k)
// to the node of numbers(k), k = 1..count (numbers ascending).  Returns 0,
// or 1 (the block ended: error A) or 2 (a larger number met: error B) for
// the first number missing from the block, which goes to `missing`; a
// missing number's contribution is lost.  Writes nothing (it runs inside
// the parallel loop); the caller reports.
int32_t zkvprv21(NodeList& pool, kv::Int64View blockstart, int32_t target, double scale, kv::RealView values,
                 kv::IntView numbers, int32_t count, int32_t& missing);

// XFA rewrite of one term (see absorb.cpp).  Returns 0, or 1 when the pool
// has no room (used is left at the capacity + 1).
int32_t zkvprb(NodeList& pool, int32_t& used, int32_t capacity, int32_t e, int32_t levels, int32_t s,
               int32_t layout, int32_t k, kv::RealView par, int32_t t);

}  // namespace kv::predict
