// The absorption driver: factorises the ordered mixed-model equations of one
// iteration in place (L D L' by symmetric elimination from the last position
// down to position 2) and delivers log|C|, y'Py, the solutions, the
// singularities and the per-term counts and sums of squares.
//
// Runs after the equation area has been assembled and the equations ordered.
// Leaves for the working-variable and sparse-inverse steps: the factor rows
// with the factor-row table, 1/pivot by position in the pivot vector, the
// equation records; and for the next iteration the symbolic structure (the
// second fields of its node pairs and the row-start table), which a later
// call reuses unless the caller asks for a rebuild.
//
// Phases, in calling order: tolerance and dense thresholds, rank boundary,
// export of the assembled matrix, symbolic set-up (symbolic.h), elimination
// of the sparse and then the dense positions and the solutions
// (absorb_phases.h).
#pragma once

#include <cstdint>

#include "foundation/faultcodes.h"
#include "foundation/units.h"
#include "foundation/views.h"
#include "mme/eqarea.h"

// The row-start table: 64-bit, indexed 0..NEQ.  Entry 0 is the validity flag
// of the symbolic structure (0 valid; anything else asks for a rebuild); row
// p occupies nodes offset + rp(p-1) .. offset + rp(p) - 1.
struct RowStarts {
  kv::Int64View v;  // NEQ + 1 entries
  int64_t& operator()(int64_t p) const { return v(p + 1); }
};

// What a symbolic layout that ran out of nodes would have taken: the
// smallest node capacity with which it fits, and the nodes of the laid-out
// rows (leading cells included).
struct LayoutNeed {
  int64_t maxlx = 0;
  int64_t nodes = 0;
};

// Everything the iteration hands to the absorption, in its order.
// The equation area (the base): in/out the dense triangle ((1,1) y'y in,
// y'Py out), the node values and pairs; in the sizes.
struct XxaiArgs : EqAreaView {
  int64_t lx = 0;       // in/out: nodes in use
  // Terms.
  int32_t nfactp = 0;        // in: number of model terms
  kv::IntView eqs_per_term;  // in: equations of each term
  // Order and its records.
  kv::PairView eqrec;   // in/out: (group code of equation k, equation at position k)
  kv::PairView posrec;  // out: posrec(1, e) = position of equation e
  kv::PairView swaps;   // work/out: Lagrangian swaps (position, partner position)
  RowStarts rowstart;  // in/out: kept by the analysis driver between iterations
  kv::Int64View factrow;  // in/out: first node of each factor row, by position
  // Results.
  double logdet = 0.0;  // out: log|C|
  kv::RealView yssqu;   // out: per-term sums of squares
  kv::IntView noeff;    // out: per-term effect counts
  int32_t nsing = 0;    // out: singular equations
  kv::RealView sol;     // out: solutions by equation (NEQ; 2 NEQ with imputation)
  kv::RealView permwork;  // work: NEQ words
  kv::RealView pivots;    // out: thresholds, then 1/pivot by position
  double sigma2 = 0.0;    // in: scale of the imputation draws
  kv::IntView impute;     // in: imputation window (2 integers)
  kv::IntView ranktab;    // in/out: rank table, first word kv::kRankTableWanted when wanted
  int32_t nit = 0;        // in: iteration number
  kv::IntView tolslots;   // in: the two !TOL option slots (optslot::kTolerance on)
  kv::IntView exports;    // in/out: optslot::kCma, kCpm and kCam (from kCma on)
  int32_t nthreads = 1;   // in
  int32_t nswap = 0;      // out: dense swaps made
  int32_t lagr = 0;       // in/out: Lagrangian count
  int32_t snode = 0;      // in: 1 switches the supernode blocks off
  int32_t status = 0;     // out
  LayoutNeed need;        // out: with status 1368, what the layout takes
  bool verbose = false;   // in: timing lines and notices
  bool trace = false;     // in: row-length trace lines on stream 19
  int32_t unit = kv::units::kScreen;  // in: progress stream
};

// What the phases of one call share; nothing of it survives the call.
struct XxaiCall {
  double tol = 0.0;     // singularity tolerance
  int64_t offset = 0;   // structure offset (nodes)
  int64_t cursor = 0;   // factor cursor, moving down from MAXLX
  bool rank = false;    // rank table in use
  int32_t rank_b = 0;   // rank boundary position
  int32_t rank_g = 0;   // term counter
  int64_t nblocks = 0;     // blocks of three or more rows
  int64_t blockrows = 0;   // rows absorbed in them
  int32_t last_pos = 0;    // last position handled
  bool remapped = false;   // the reused structure lacked a coefficient: rebuilt
  bool kept_places = false;  // the reuse moved the values to places kept before
};

// Absorbs the equations; a.status 0 on success (see the codes above and the
// phases' own).  A positive Lagrangian count on return asks the caller to
// rerun the iteration with a rebuilt structure; the swaps are in a.swaps.
void zkvxxail(XxaiArgs& a);

// Singularity tolerance: 10^tol_power * 1e-8 (power in single precision),
// five times that above 1,000,000 equations, and from the second iteration
// times 10^(later_power - 1); the two powers are the !TOL arguments.
double xxai_tolerance(int32_t tol_power, int32_t later_power, int32_t neq, int32_t nit);

// Rank boundary: b is what remains of NEQ after subtracting the term counts
// from the last term back until it is at most NEQD, g the term before the
// last one subtracted (one less when its count is 0).  NEQD >= NEQ gives b =
// NEQ and g = nfactp.
void xxai_rank_boundary(int32_t neq, int32_t neqd, int32_t nfactp, kv::IntView eqs_per_term,
                        int32_t& b, int32_t& g);
