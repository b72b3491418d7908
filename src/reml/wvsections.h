// Working variables of the residual sections: for every data record the
// working variables of all K parameters are weighted by the inverse residual
// matrix (DW) and accumulated into the W'DW triangle and into the
// cross-product rows of the equations of the record's design row.
//
//  - zkvwv1: one record of a section whose R^-1 is diagonal; the iteration
//    has put the residual entries into W, this adds the G contributions.
//  - zkvwvx: a block of records whose working variables are in the record
//    rows (ecode::lbwvll): way A for single records (diagonal weighting, or
//    the rows of R^-1 from zkvxxr), way B for units of ntr records grouped
//    by missing-value pattern (the unit blocks of R^-1 from zkvxxm).
//  - zkvwvc: after the last section, the G rows of the terms held in the
//    doubled form go straight into their equations' cross-product rows.
//
// Before: the solutions, the G rows (linklists::cnv), the cross-product
// rows set up (setup_cross) and the W'DW triangle cleared.  After: the
// triangle and the rows hold the section's share; nothing else is kept.
// Each routine returns 0, or 1 with the status in ifault: 6 when the
// cross-product list cannot grow, the list's fault when it is corrupt,
// 2000 + s for a section way B cannot serve, or the row routines' codes.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/kvconst.h"
#include "foundation/views.h"
#include "mme/nodelist.h"
#include "mme/resrows.h"
#include "reml/wvrows.h"

// The accumulators every routine here writes.
struct WvTargets {
  NodeList* list = nullptr;        // cross-product rows (ecode::xdwwll)
  CrossCounts* counts = nullptr;   // their counts
  int32_t* capacity = nullptr;     // their capacity (ecode::lxdwwll)
  kv::RealView tri;                // W'DW triangle, K(K+1)/2
  kv::PairView order;              // equation order: (1, e) < 0 for a dropped equation
};

// Design rows: record r's entries from position pr (its response entry,
// equation 1) while the equation numbers ascend.
struct DesignRows {
  kv::RealView coef;
  kv::IntView eqn;
};

// One record of a diagonal section, as zkvwv1 takes it.
struct Wv1Record {
  kv::RealView w;   // in/out: w(1..k), its working variables; the G rows are added
  int64_t pr = 0;   // in: its response entry in the design rows
  int32_t k = 0;    // in: K, the working variables
  double d = 0.0;   // in: its weight
  kv::RealView dw;  // out: dw(1..k), the weighted working variables
};
// One record of a diagonal section, with the design rows and the G rows
// (g) it reads, into the accumulators t.
int32_t zkvwv1(const Wv1Record& rec, const DesignRows& design, const NodeList& g, WvTargets& t,
               int32_t& ifault);

// Every record of an independent section in order, as zkvwv1 takes them
// one by one: record j's working variables are y in column cy and e / gamma
// in column cr (what seed gives; false for a missing response, which adds
// nothing), its weight d, times perrec[j - 1] when given.
//
// While the cross-product rows are as set up (no row holds anything yet)
// the section is formed in blocks of records: the records' working
// variables (in parallel), then the W'DW triangle in record order and the
// cross products into a dense table, each element the sum over the records
// in their order; on several threads each task owns a range of equations
// and takes the entries of its rows, which the records' formers sort to it
// in record order.  The rows are
// then written from the table with the growth zkvwvv would have made.  The
// figures are those of the record-by-record pass, bit for bit, for any
// number of threads.  Otherwise, and when the design row of a record with a
// response names equation 0, the records go through zkvwv1 one by one.
struct Wv1Section {
  DesignRows design;
  const NodeList* g = nullptr;  // G rows
  WvTargets* targets = nullptr;
  int32_t neq = 0;              // rows of the cross-product list
  kv::Int64View keys;           // record j's key: the position before its design row
  int32_t n = 0, k = 0;         // records, K
  int32_t cy = 0, cr = 0;       // columns of y and e / gamma (0: none)
  double gamma = 1.0, d = 1.0;
  const double* perrec = nullptr;
  std::function<bool(int32_t j, double& y, double& e)> seed;  // called once per record, any thread
  int32_t threads = 1;
  int64_t parallel_from = 20000;  // records
  int32_t block = 0;              // records formed together (0: the default)
  kv::RealView w, dw;             // K reals each
  int32_t ifault = 0;             // out
};
int32_t zkvwv1s(Wv1Section& a);

struct WvxArgs {
  DesignRows design;
  NodeList* rows = nullptr;      // record rows (ecode::lbwvll)
  int32_t offset = 0;            // records before the block: record j is data record j + offset
  int32_t k = 0;                 // K
  WvTargets* targets = nullptr;
  kv::Int64View keys;            // per record of the block: the position before its row
  int32_t n = 0;                 // records of the block
  int32_t s = 0;                 // the section's structure
  int32_t nspat = 1;             // components of the residual structure
  const StructRows* src = nullptr;  // structure table, descriptors, lcainv, values
  kv::RealView gammas;
  int64_t weight_offset = 0;     // record weights for zkvxxr/zkvxxm (below 1: none)
  double missing = kv::kMissing;
  double gamma = 1.0;            // the section's variance parameter
  int32_t ntr = 1;
  int32_t necode = 0;            // >= 1: way B
  kv::IntView unitcode;          // way B: pattern of each unit of the block
  kv::Int64View patterns;        // way B: pattern records
  int32_t patld = 6;
  // Residual area: `rescols` columns of `reslen` reals; column 1 the
  // residuals; columns 2 to 4 are filled when there are more than three.
  kv::RealView res;
  int64_t reslen = 0;
  int32_t rescols = 1;
  // Work: dw K reals; values and scratch at least n and the largest
  // component order; cols n plus the largest component order.
  kv::RealView dw, values, scratch;
  kv::IntView cols;
  int32_t ifault = 0;            // out
};
int32_t zkvwvx(WvxArgs& a);

struct WvcArgs {
  const NodeList* g = nullptr;   // G rows
  WvTargets* targets = nullptr;
  int32_t k = 0;
  int32_t nfactp = 0;
  kv::IntView rlevel;            // equations per term
  kv::IntView submds;            // sub-model code per term
  int32_t submod = 0;
  kv::IntView tyfact;            // structure code per term
  kv::IntView struc;             // structure table
  int32_t lstruc = 16;
  kv::RealView work;             // K reals
  bool debug = false;
  int32_t unit = 19;
  int32_t ifault = 0;            // out
};
int32_t zkvwvc(WvcArgs& a);
