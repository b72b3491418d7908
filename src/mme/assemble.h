// Residual cross-product assembly: the lower triangle of
// [y X Z]' R^-1 [y X Z] of one residual section into the equation area,
// with the section's share of log|R|.
//
// Runs once per residual section, after the iteration has laid out and
// cleared the equation area (eqarea_clear) and before the G-inverse of the
// random terms (zkvxxg) is added.  Cross-products of two dense equations go
// into the dense triangle, every other one into the sparse row of the
// larger equation; the area's LX grows, the dense triangle, the rows and
// the log-likelihood accumulate across the sections of one iteration.
//
// Design-row store: coef (reals) and eqn (32-bit equation numbers) in
// parallel; record j's pairs are at records(j)+1, records(j)+2, ..., the
// first being (1, response), equations ascending; a record ends where the
// next position's equation is not larger than the current one (so the
// store ends with an entry of equation 1 or less).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "foundation/views.h"
#include "mme/asmpattern.h"
#include "mme/eqarea.h"
#include "mme/eqorder.h"
#include "mme/resrows.h"

struct XxsArgs {
  // Design rows.
  kv::RealView coef;  // in
  kv::IntView eqn;    // in
  // Equation area (value, nodes, pairs, neq, neqd, ldense, maxlx in; lx in/out).
  EqArea* area = nullptr;
  // When set, the sparse rows take their elements through the kept pattern
  // (begin() before the first section, end() after the last): a replay
  // that differs from the recording ends the section with ifault 0, and
  // pattern->end() then says so.
  AsmPattern* pattern = nullptr;
  // The section.
  kv::Int64View records;             // in: position before each record's pairs, in unit order
  kv::PairView marks;                // in: per equation; (2, e) > 0 leaves equation e out
  int32_t n = 0;                     // in: records of the section (units x traits)
  int32_t s = 0;                     // in: first structure of the section
  int32_t ncomp = 1;                 // in: C, structures in the direct product (workin::nspat)
  const StructRows* rows = nullptr;  // in: structure table, descriptors, parameter array
  kv::RealView gammas;               // in: facode::gammas
  double missing = kv::kMissing;
  double gamma = 1.0;         // in: the section scale
  int32_t ntr = 1;            // in: facode::ntr
  int32_t necode = 0;         // in: above 0 selects the multivariate path
  kv::IntView unitcode;       // in: pattern code of each unit of the section
  kv::Int64View patterns;     // in: pattern records (words 4-6 the inverse's handle triple)
  int32_t patld = 6;          // in: words per pattern record
  int64_t weight_offset = 0;  // in: record weights in the parameter array (below 1: none)
  kv::RealView logdet;        // in: one log-determinant per structure
  // Work (owned by the caller): u NEQ reals, and at least the order of the
  // largest residual component (the row routine's scratch); scatter at least the units of
  // the section (multivariate: units x ntr); w NEQ+1 entries; unitlist at
  // least NEQ and the section's units plus the largest component order;
  // sorted NEQ pairs.
  kv::RealView u, scatter;
  kv::IntView w, unitlist;
  kv::PairView sorted;
  // Augmented rows: row NEQ + vunits + j for record j of the section.
  bool augmented = false;  // in
  kv::RealView aug;        // in/out: packed lower triangle
  int32_t vunits = 0;      // in: units of earlier sections
  // Results.
  double loglik = 0.0;  // in/out: workdp::loglik, the section's log|R| share added
  int32_t skipped = 0;  // out: records skipped (zero weight, missing response)
  int32_t ifault = 0;   // in/out: workin::ifault (0 on entry; the fault code)
  int32_t debug = 0;    // in: bit 0 writes trace lines to `stream`
  int32_t stream = kv::units::kLog;
  // in: the sections repeat a whole run of this assembly (the replay that
  // follows a recording): the lines that run wrote are not written again.
  bool quiet = false;
};

// One residual section.  Faults: 6 added when LX passes MAXLX/3 ("Out of
// Memory forming SSP"), 136 a sparse row refused a value, 130 an equation
// above NEQ on the general path, 1000 + s a structure the multivariate path
// cannot use, or the row routine's code.
void zkvxxs(XxsArgs& a);

// What zkvxxs reads of `a` that can change from one iteration of an
// analysis to the next, appended to `words` (values by their bits): the
// section's extent, scale and structure entry, the structure's parameter
// and log-determinant, the equations left out, every record's response.
// The rest of what it reads (the design rows' positions, equations and
// explanatory coefficients) stays as the set-up laid it out: between
// iterations only the responses (imputation, !CALC) and the record
// weights are rewritten, and the one pass that rewrites coefficients too
// (the quadrature) fits with record weights.  So the words cover every
// input only for a plain diagonal R without weights; for any other section
// (weights, another structure, several components or traits, augmented
// rows, trace lines) false, and nothing appended: its sums are not kept.
bool section_inputs(const XxsArgs& a, std::vector<uint64_t>& words);
