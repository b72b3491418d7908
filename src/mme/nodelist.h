// Growable node lists: column-sorted row lists of 16-byte nodes whose first
// H nodes are the row heads (row r starts at node r for the life of the
// list; a head with column 0 is an empty row).  The G update list, the
// design-by-working-variable cross products and the working variables of the
// records are built with these primitives without knowing their fill ahead.
//
// Before filling, the owner clears nodes 1..H and sets its used count to H.
// New nodes are taken at used + 1 and never freed; callers make sure a free
// node exists before every insertion (growll first), zkvwvs never checks.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/blocks/tylinklist.h"
#include "foundation/views.h"

using NodeList = kv::Grow1<tylinklist>;

// Adds value at column of row `row`.
//  in/out  nodes, used (raised when a node is taken)
//  in/out  hint: 0 for none, else a node of the row at or before the place of
//          column; when above 0 on entry it returns the node now holding
//          column, so ascending insertions into one row cost one step each
//  in      length: not consulted
void zkvwvs(NodeList& nodes, int32_t& used, int32_t& hint, int32_t length, int32_t row,
            int32_t column, double value);

// Makes the list at least newlength nodes long, keeping nodes 1..used (an
// unallocated list is simply allocated).  A list never shrinks.  Returns 0,
// or 1 with the list and length unchanged after storing "Failed to extend
// LinkList <name>" and the advice to reduce the workspace, both as Errors;
// a request beyond the largest 32-bit node index fails the same way.
int32_t growll(std::string_view name, NodeList& list, int32_t used, int32_t& length,
               int64_t newlength);

// Where growll obtains storage: grows `list` to n nodes keeping 1..keep.
// Tests put a failing one in place; nullptr restores the system's own.
using NodeGrowth = bool (*)(NodeList& list, int64_t n, int64_t keep);
void set_node_growth(NodeGrowth g);

// Adds to row `row` of target, over the design row that begins after
// position `start` of cols/coef, coef(i) times the row cols(i) of source.
// The design row ends before the next entry whose column is 1 or less.
// hint, used and length are passed on to zkvwvs.
void zkvwvz(NodeList& target, int32_t row, int32_t& hint, int32_t& used, int32_t length,
            kv::RealView coef, kv::IntView cols, const NodeList& source, int64_t start);

// Sum of coef(i) vec(cols(i)) over the design row after position `start`,
// columns up to maxcol (the columns ascend, so the sum stops at the first
// one beyond it).
double zkvybr(kv::RealView coef, kv::IntView cols, kv::RealView vec, int32_t maxcol,
              int64_t start);

// Sets a(1..n) to 0 with a 64-bit count; nothing when n <= 0.
void zkvzr8(kv::RealView a, int64_t n);
