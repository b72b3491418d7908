// The rows of the extended factor-analytic (XFA) terms and the row heads of a
// node list, shared by the REML absorption of the working-variable cross
// products and by the absorption of the prediction rows.
//
// An XFA component of order P + F holds P traits followed by F factors; a
// trait whose specific variance is exactly 0 has no equation of its own in
// the factored system, so the rows that load it (cross products, prediction
// coefficients) are moved onto its factors, weighted by the loadings, before
// either absorption.  Which rows move depends only on the term's code and
// the structure table: xfa_moves walks the terms and says, for each XFA
// term, where its equations lie and which layout they follow; each caller
// then moves its own rows with its own kernel.
//
// heads_into_order permutes the row heads of a node list into elimination
// order, so that row p belongs to the equation at position p.
#pragma once

#include <cstdint>

#include "foundation/blocks/tylinklist.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "foundation/termcode.h"
#include "foundation/views.h"

namespace kv::xfarows {

// The XFA component of one term whose rows may move, and how the term's
// equations are laid out around it.
struct XfaTerm {
  int32_t h = 0;       // the term's first equation minus 1
  int32_t layout = 0;  // 1: the XFA component first (trait or factor t, level k
                       // at h + L (t - 1) + k); 2: last (h + (P + F)(k - 1) + t)
  int32_t levels = 0;  // L: the levels of the term's other components together
  int32_t size = 0;    // P + F
  int32_t factors = 0; // F (word 6 of the structure entry)
  int32_t first = 0;   // the component's first variance parameter
  int32_t traits() const { return size - factors; }
};

// The XFA component of a term with structure code `code`, or none (layout
// 0).  A product of two or more components whose first component is XFA
// takes layout 1, else one whose last component is XFA takes layout 2; a
// term of one component, or with XFA only in the middle, moves nothing.
// The XFA component's levels L are the product of the other components'
// sizes, formed in 64 bits: the product of all sizes is the term's number
// of equations, which a 32-bit product could overrun before the division.
//  in  code: the term's type code (termcode); struc, lstruc: the structure
//      table and its words per entry; h: the term's first equation minus 1
XfaTerm xfa_term(int32_t code, kv::IntView struc, int32_t lstruc, int32_t h);

// Calls move(term) for every XFA term of the model whose rows may move, in
// term order, and stops at the first call that returns false.
//  in  nfactp terms; rlevel(t) equations of term t; tyfact(t) its code
// Returns false when a call did.
template <class Move>
bool xfa_moves(int32_t nfactp, kv::IntView rlevel, kv::IntView tyfact, kv::IntView struc, int32_t lstruc,
               Move&& move) {
  // Equation 1 is the response row: the first term's equations start at 2.
  int32_t h = 1;
  for (int32_t t = 1; t <= nfactp; ++t) {
    const XfaTerm x = xfa_term(tyfact(t), struc, lstruc, h);
    if (x.layout != 0 && !move(x)) return false;
    h += rlevel(t);
  }
  return true;
}

// Row heads into elimination order: order(2, p) names the equation at
// position p; afterwards node p heads the row that node order(2, p) headed,
// for p = 2..neq.  Each cycle of the permutation is rotated once; only the
// heads move, each carrying the link to the rest of its row.
//  in/out  list: nodes 1..neq are the row heads
//  in      order: neq pairs
void heads_into_order(kv::Grow1<tylinklist>& list, kv::PairView order, int32_t neq);

}  // namespace kv::xfarows
