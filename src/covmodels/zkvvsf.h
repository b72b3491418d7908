// zkvvsf: once per REML iteration, every structure component's matrix,
// inverse, derivative matrices, trace terms and log-determinant.
//
// Runs after the iteration has split the workspace and before the
// coefficient matrix is assembled.  It first makes sure that the
// log-determinant of every relationship matrix is known (computed only when
// the stored matrix is new), then forms each component of the structure
// table into blocks taken from the top of W and leaves a matrix handle per
// component and per variance parameter (foundation/records.h), which the
// assembly and the scores read row by row through zkvvrw.  Nothing here
// forms a whole direct-product structure.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/blocks/kvr_constants.h"
#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/views.h"

// The arguments of zkvvsf, in the order of its argument list.  Inputs are
// read, in/out members are read and written, outputs are written; the
// caller reads the in/out and output scalars back from the struct.
struct VsfArgs {
  // Structure table: nc entries of ld words (words 2, 3, 5-10, 12 and 15 may
  // be rewritten).
  int32_t nc = 0;           //  1 in
  kv::IntView struc;        //  2 in/out
  int32_t ld = kv::StructEntry::kWords;  //  3 in
  // Variance parameters.
  kv::RealView gammas;      //  4 in/out: values (bounded, floored or zeroed here)
  kv::RealView gamprev;     //  5 in: values of the previous iteration
  int32_t np = 0;           //  6 in
  // Workspace of reals: blocks are taken from the top, below avail; the
  // bottom from position 1 is scratch for dense expansions.
  kv::RealView w;           //  7 in/out
  kv::RealView scratch;     //  8 work handed to the factorisation routines of the models
  int64_t avail = 0;        //  9 in/out: highest free position of w
  kv::Int64View phandles;   // 10 out: 6 words per parameter
  kv::Int64View chandles;   // 11 out: 6 words per component
  // External matrices.
  int32_t nainv = 0;        // 12 in
  kv::ExtRecord::Table* lcainv = &kvr_constants::lcainv;  // 13 in
  kv::RealView ldcache;     // 14 in/out: one log-determinant per record
  kv::RealView relvals;     // 15 in/out: relationship matrices (headers written)
  kv::IntView relints;      // 16 in: the same store as 32-bit integers
  kv::RealView store;       // 17 in: analysis store (weights, coordinates)
  kv::IntView storeints;    // 18 in: the same as 32-bit integers (block layouts)
  kv::IntView rgmstr;       // 19 in/out: constraint codes
  kv::IntView ptype;        // 20 out: type codes of the parameters a model sets
  kv::RealView xfawork;     // 21 XFA work array
  kv::RealView logdet;      // 22 out: one per component
  kv::RealView trace;       // 23 out: one per parameter
  // Inputs of the US model.
  int32_t necode = 0;       // 24 patterns of the missing-value list
  int32_t us_weighted = 0;  // 25 switch selecting weighted accumulation
  double us_adjust = 0.0;   // 26 adjustment value
  int32_t us_enable = 0;    // 27 switch enabling the weighting
  kv::RealView us_weights;  // 28 pattern weights
  int32_t ntr = 0;          // 29 number of traits
  kv::RealView us_present;  // 30 trait presence work vector
  kv::RealView lowbound;    // 31 lower bounds of distance-model parameters
  int32_t us_ncomp = 0;     // 32 leading components the adjustment applies to
  int32_t nsect = 0;        // 33 residual sections
  // Inputs of the XFA model.
  kv::Int64View xfa_stage;  // 34 in/out: stage iteration and AI penalty
  int32_t xfa_llfalls = 0;  // 35 successive iterations with a falling log-likelihood
  double armax = 0.0;       // 36 largest autoregressive correlation magnitude
  double xfa_dll = 0.0;     // 37 in/out: change in log-likelihood at the last iteration
  int32_t fa_count = 0;     // 38 out: set to 0 here, raised by FA and XFA
  int32_t diagzero = 0;     // 39 out: -1 when a DIAG element was set to zero
  int32_t iter = 1;         // 40 iteration number (1 the first)
  int32_t hiter = 0;        // 41 iteration at which code 8 (H) becomes 1 (P)
  double missing = kv::kMissing;  // 42 the missing-value code
  bool debug = false;       // 43 diagnostic lines
  int32_t usflag = 0;       // 44 US diagnostics flag
  int32_t usrepairs = 0;    // 45 out: set to 0 here, raised by US repairs
  int32_t status = 0;       // 46 out, written only on failure
  int32_t stream = kv::units::kScreen;  // 47 debug and timing lines
};

// Forms every component.  Failure only through a.status: 6 workspace
// exhausted (blocks and scratch would meet, or too little room below
// avail), 1000 + model code a component that cannot be formed, 1000 - k a
// sparse relationship matrix k whose rows are not in column order.  The
// components after a failure are not formed.
void zkvvsf(VsfArgs& a);

// Kind-0 handle of sigma*I: writes (0, 0, avail, 0, 0, avail-1), stores x at
// w(avail) and y at w(avail-1) and lowers avail by 2.  The caller has made
// sure that the two words are free.
void zkvva0(kv::MatrixHandle h, kv::RealView w, int64_t& avail, double x, double y);

// Log-determinant of a dense relationship matrix (kind 9), packed lower
// triangle of order n.
//  in/out  n (the rank on return)
//  in      a: n(n+1)/2 values; kind: 9 (other kinds do nothing)
//  work    work: n(n+1)/2 + 2n - 1 reals; iwork: 2n integers
//  out     logdet, nsing (singular pivots)
void zkvvsd(int32_t& n, kv::RealView a, kv::RealView work, kv::IntView iwork, int32_t kind,
            double& logdet, int32_t& nsing);

namespace covmodels {

// Name of a model term for messages: a negative reference is minus a factor
// number.  The name service of the data subsystem is put here by the
// program; the default gives the factor's name from alphacommon::factor.
using ModeltermFn = std::string (*)(int32_t ref);
std::string factor_name(int32_t ref);
inline ModeltermFn modelterm = &factor_name;

}  // namespace covmodels
