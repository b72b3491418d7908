// Symbolic set-up of the absorption: the rows of the sparse positions in
// elimination order, each with a place for every element that elimination
// will create, filled with the current coefficients, and the singularity
// threshold of every sparse position.
//
// Runs inside zkvxxail after the position records have been filled from the
// equation records.  Either scatters the new coefficients into the structure
// of the previous call (reuse) or lays the structure out anew (rebuild):
// Lagrangian equations first moved behind the equations they constrain, then
// shufflee (three or more equations) or the small-problem layout.
//
// Structure row p (sparse position): nodes offset + rp(p-1) .. offset +
// rp(p) - 1: a leading cell (the head's column, the right-hand side), then
// the elements in ascending column position, the diagonal last.  Every node
// pair of the structure holds its column twice; the numeric phase overwrites
// the first field and the second keeps the structure for the next call.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "sparse/zkvxxail.h"

// Reuse the structure (rowstart(0) == 0 and no imputation) or rebuild it.
// A coefficient that has no place in the reused structure is reported and
// the structure is rebuilt in the same call, so that nothing is lost; a
// change in the rows emptied by substitution rebuilds it too.
// Sets a.status on failure.
void xxai_symbolic(XxaiArgs& a, XxaiCall& c);

// Whether the rows emptied by substitution (head column 0) are those the
// structure of the previous call was laid out for (leading cells of saved
// column 0).  When they differ, the structure is rebuilt rather than reused.
bool xxai_same_emptied(const XxaiArgs& a, const XxaiCall& c);

// Rows of the coefficient scatter of a reused structure per thread, at
// least (a setting, so that a test can take the threaded path on a small
// system).
inline int32_t reuse_rows_per_thread = 16384;

// Assembled nodes a row, on average, from which the layout reads the rows'
// lists ahead with one thread too (a setting, so that a test can take
// that path on a small system; the layout is the same either way).
inline int64_t layout_long_lists = 32;

// The reuse path.  A pass that places every coefficient keeps where each
// went (the places are found from the assembled nodes, the order, the
// row starts and the leading cells, which the next call checks); a later
// call with all of that unchanged moves the values to their places without
// the search, with the same result.  Returns the number of coefficients above 1e-10 in
// magnitude that found no place (they are not stored).
int64_t xxai_reuse(XxaiArgs& a, XxaiCall& c);

// Forgets the places kept by the reuse path (a layout does so itself).
void xxai_forget_refill();

// The rebuild path: recorded Lagrangian swaps (a.lagr > 0) are applied to
// the order, else the Lagrangian pre-pass runs; then the layout.
void xxai_rebuild(XxaiArgs& a, XxaiCall& c);

// The Lagrangian pre-pass: equations whose diagonal is exactly 0 are moved
// to just below the lowest-positioned equation their own row couples them
// to.  Expects a.swaps(·, e) = (0, position of e) for the sparse equations;
// uses a.posrec as its candidate list (refill it afterwards).
void xxai_lagrangian_prepass(XxaiArgs& a);

// Applies the a.lagr swaps recorded by the numeric phase, a.swaps record n
// = (position of the zero pivot, position of its partner), as the pre-pass
// would: the partner takes the zero pivot's position and the equations
// between move down one, so the constraint is eliminated right after it.
// Expects a.posrec filled from the current order; keeps it up to date.
void xxai_apply_swaps(XxaiArgs& a);

// Bisection search of `column` among the structure nodes first..last, whose
// first fields ascend; a match stores value there.  Returns 0 when stored,
// 1 when not found and |value| <= 1e-10 (dropped), 2 when not found and
// larger.  With unit 19 a miss writes diagnostic lines there.
int32_t putxij(int32_t column, double value, kv::PairView pairs, kv::RealView values, int64_t first,
               int64_t last, int32_t unit);

// Reordering and symbolic absorption of the assembled rows (heads at nodes
// 1..NEQ-NEQD) into the structure, laid out downward from 2 NEQ nodes below
// maxlx; fill nodes are taken at lx + 1.  Sets rp(NEQD..NEQ), rp(0) = 0 and
// the sparse thresholds; status 1368 when the nodes run out.  Then, with
// need given, the rest of the rows are counted without being written (the
// area, LX and rp stay as they were at the overflow) and *need says what
// the layout takes (see LayoutNeed); when the nodes run out before the
// rows are ordered, only the bound LX + 4 NEQ is known (nodes 0).
void shufflee(kv::PairView pairs, kv::RealView values, int32_t neqd, int32_t neq, int64_t& lx,
              int64_t maxlx, RowStarts rp, kv::RealView pivots, double tol, kv::PairView eqrec,
              kv::PairView swaps, bool verbose, int32_t unit, int32_t& status,
              LayoutNeed* need = nullptr, int32_t nthreads = 1);
// (nthreads: threads that read the rows' lists ahead of the layout; the
// layout is the same for any number.)

// Symbolic merge of laid-out rows (small-problem path): walking positions
// downward, each row's off-diagonal columns are merged into the row of its
// largest off-diagonal sparse column, missing ones with value 0; rows are
// kept contiguous.  May move the structure; returns false when the rows no
// longer fit below maxlx.
bool symbolicabs2(kv::PairView pairs, kv::RealView values, int64_t maxlx, int64_t& offset,
                  RowStarts rp, kv::Int64View factrow, int32_t neqd, int32_t neq);
