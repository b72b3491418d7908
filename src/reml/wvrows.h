// The rows that carry the working variables through one REML iteration and
// the routine that accumulates the cross-product rows.
//
// All rows are singly linked lists of 16-byte nodes: row r starts at its
// head, node r, which holds the row's smallest column (column 0: the row is
// empty); the columns ascend along the row and next = 0 ends it.  Further
// nodes come from the top of the array (used + 1) or from the free chain.
//
//  - Record rows (ecode::lbwvll): row r is data record r, node (k, w) its
//    working variable of column k.  Set up by the iteration per section.
//  - Cross-product rows (ecode::xdwwll): row e is equation e, node (k, s)
//    the sum over records of x_re (DW)_rk; node NEQ + 1 starts the free
//    chain.  Four counts (CrossCounts) travel with the list; the iteration
//    sets them up once per iteration before the first residual section, the
//    working-variable routines add to the rows and the AI absorption uses
//    and keeps the same counts.
//  - G rows (linklists::cnv after the absorption): row e is equation e of a
//    random term, node (k, g) what a unit coefficient on e adds to working
//    variable k.
//  - The W'DW triangle: K(K+1)/2 reals, packed lower by rows, in the AI
//    area.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "mme/nodelist.h"

// The counts of the cross-product list, owned by the iteration and passed to
// every writer.  As set up: used and chain NEQ + 1, nfree 0 (the chain is
// empty); nfree -1 marks a failed growth.
struct CrossCounts {
  int32_t used = 0;   // highest node index in use
  int32_t chain = 0;  // first node of the free chain
  int32_t nfree = 0;  // nodes the free chain offers; -1 after a failed growth
};

// Sets the counts up for NEQ equations and clears nodes 1..NEQ+1 of the
// list (which must hold at least NEQ + 1 nodes).
void setup_cross(NodeList& list, int32_t neq, CrossCounts& c);

// The growth of zkvwvv: the list doubles (its log line first), nodes
// 1..used kept.  False after a failed growth, with counts.nfree = -1.
bool double_cross(NodeList& list, CrossCounts& counts, int32_t& capacity);

// Scales below this in magnitude add nothing to a cross-product row, and
// values of this magnitude or less create no node.
inline constexpr double kCrossTiny = 1e-15;

// zkvwvv: adds scale * vec(i) into column i of row `row`, i = 1..n, with one
// merge walk along the row.  Scales below kCrossTiny in magnitude change
// nothing and values of magnitude kCrossTiny or less create no node.
// Before adding, the list doubles once (name "WVV_XW", line "WVV 1711
// Increase XDWW " on the log) unless 2n nodes are spare above used or the
// free chain offers n.
//  in/out  list, counts, capacity (doubled by a growth)
//  in      row, scale, vec(1..n), n
// Returns 0; after a failed growth also 0 with counts.nfree = -1 and the row
// unchanged (the callers test nfree).  A used count above the capacity, or a
// walk that leaves the list, gives fault::kCrossListCorrupt after the
// figures on the log and an Error; the row is then as far as it got.  A free
// count that promises nodes the chain does not have is corrected to 0 after
// a log line, and the call completes.
int32_t zkvwvv(NodeList& list, CrossCounts& counts, int32_t& capacity, int32_t row, double scale,
               kv::RealView vec, int32_t n);
