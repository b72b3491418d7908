// Derivative matrices of the absorbed fixed-effect equations with respect to
// every variance parameter, for denominator degrees of freedom by algebraic
// derivatives (zkvkad), and the adjustment term of matrix 0.
//
// THE DERIVATIVE AREA (what the Wald tests read; the option optslot::kDdf
// gives its first word).  With NEQD dense equations (equation 1 the response),
// L = NEQD(NEQD+1)/2 and W the number of working variables:
//   words 1 .. L                    matrix 0, the adjustment term (zero
//                                   unless kDdfAdjust is above 10)
//   words s L + 1 .. (s+1) L        matrix s for working variable s = 1..W
// W + 1 packed lower triangles by rows, element (i, j), j <= i, of matrix s
// at s L + i(i-1)/2 + j.  Only rows and columns 2..NEQD are written; row and
// column 1 (the response) stay 0.  Matrix s is X'V^-1 (dV/dtheta_s) V^-1 X
// for the parameter whose working variable is s (the parameters as the
// iteration holds them; X the dense equations 2..NEQD).  Matrix 0 is
// sum over i, j of AI(i, j) X'V^-1 V_i V^-1 V_j V^-1 X, V_s = dV/dtheta_s,
// and V_a = V / sigma^2 for the profiled scale a.  A parameter that takes
// no part (a fixed or boundary component parameter, a scaled identity at 0)
// keeps a zero matrix, as does a section scale whose value is 1 and, when the
// residual has no record rows, the profiled scale.
//
// Before: the absorption has factorised the complete equations (factor rows
// by position, 1/pivot by position) and the KA copy (kacopy.h) was taken in
// the same iteration.  After: the derivative area filled; KA replayed (its
// dense block is X'V^-1 X); the equation pool holds scratch lists; the node
// pairs below the final factor cursor hold scratch, so the symbolic
// structure of the absorption is gone (the caller asks for a rebuild).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/views.h"
#include "mme/eqarea.h"
#include "mme/compprod.h"
#include "mme/resrows.h"

// The factored equations are the equation area, the base (in): node values
// and pairs, the row heads 1..NEQ-NEQD (next -2: null row), the sizes.
struct KadArgs : EqAreaView {
  // The copy and the factor's rows.
  kv::RealView ka;        // in/out: KA, packed of order n
  kv::RealView work;      // work: the node-pair array seen as reals, words 1..cursor
  int64_t cursor = 0;     // in: the final factor cursor (factor-row table entry NEQD)
  kv::Int64View factrow;  // in: factor-row table by position 1..NEQ
  kv::RealView pivots;    // in: 1/pivot by position, 0 where nothing was eliminated
  kv::RealView rscratch;  // work: at least n reals
  kv::IntView iscratch;   // work: at least n + 1 integers
  kv::RealView ddf;       // out: the derivative area, (nwv + 1) L reals
  int32_t n = 0;           // order of KA
  // Terms in equation order (equation 1 the response).
  int32_t nfactp = 0;
  kv::IntView eqs_per_term;  // in
  kv::PairView eqrec;        // in: (group code of equation e, equation at position p)
  kv::IntView submodels;     // in: sub-model of each term (0: every one)
  int32_t submod = 0;        // in: the current sub-model
  kv::IntView varcode;       // in: < 1 fixed; <= 10000 scaled identity with that
                             //     parameter; 10000 k + s: k components from s on
  // Parameters and structures.
  kv::RealView gammas;       // in
  kv::IntView rgmstr;        // in: constraint codes
  kv::Int64View phandles;    // in: six words per parameter (derivative triples)
  const StructRows* rows = nullptr;  // in: structure table, component handles, store
  // Residual sections.
  int32_t ncomp = 1;     // in: components per section
  kv::IntView sections;  // in: (records, scale parameter, first structure) each
  int32_t nsect = 0;
  // Working variables and the adjustment term.
  kv::IntView wvnum;     // in: working variable of each parameter (0: none)
  bool shift = false;    // in: slots are the working variables less 1
  int32_t a = 0;         // in: the profiled scale's working variable (0: none)
  kv::RealView ai;       // in: AI matrix, packed over the working variables
  int32_t nwv = 0;
  int64_t adjust = 0;    // in: optslot::kDdfAdjust; above 10 forms matrix 0
  double sigma2 = 1.0;   // in
  ListRef pool;          // in/out: the equation pool for the position lists
  // Zkvwvp's scratch for component rows: order of the largest component.
  kv::RealView row;
  kv::IntView cols;      // at least that order + 1
  // Result.
  int32_t flag = 0;      // out: 0; -1 storage ran out; else the status of a
                         //      failed component row
  int32_t stream = 19;   // in: trace stream
  bool debug = false;    // in: trace records and small matrices
};

// Forms the derivative matrices; a.flag as above.  Needs NEQD >= 2.
void zkvkad(KadArgs& a);

// True when a random term of the current sub-model has an equation among
// the dense ones (2..NEQD): its derivative matrix cannot be formed from the
// KA rows, and the caller does not run zkvkad.
bool kad_random_in_dense(int32_t nfactp, kv::IntView eqs_per_term, kv::IntView varcode,
                         kv::IntView submodels, int32_t submod, int32_t neqd);

// Storage of the term records.  Tests put a failing one in place; nullptr
// restores the system's own.
using KadRecordStorage = bool (*)(std::vector<int32_t>& records, size_t n);
void set_kad_record_storage(KadRecordStorage s);
// Whether the replay may work on a dense panel when it fits (the default);
// tests turn it off to compare with the list rows.
void set_kad_dense_replay(bool allowed);
