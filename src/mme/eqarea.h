// The equation area: where the coefficient matrix of one iteration is
// assembled, and the primitives on its sparse rows.
//
// Layout of an area of W eight-byte words (equation 1 is the response, so
// column 1 holds the right-hand sides; equations 1..NEQD are dense):
//   words 1 .. LDENSE               dense triangle, packed lower by rows,
//                                   (i, j) at i(i-1)/2 + j, LDENSE = NEQD(NEQD+1)/2
//   words LDENSE+1 .. LDENSE+MAXLX  node values, node n at word LDENSE + n
//   words LDENSE+MAXLX+1 ..         node pairs (column, next), one word per node
// MAXLX = (W - LDENSE - 1) / 2.  So the dense triangle and the node values
// are one value vector in which node n sits at LDENSE + n.
//
// Sparse row of equation e > NEQD: head node e - NEQD, column 1 (its value
// is the right-hand side).  A head whose next is -1 has not been started;
// the first element of a column above 1 appends the diagonal (column e,
// next 0) behind the head, and every later element is inserted between
// them, so a row reads head, ascending columns, diagonal.  New nodes are
// taken at LX + 1; nothing is freed during the assembly.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// The equation area as the phases after the assembly read it (the
// solver, the absorption, the derivative matrices, the AI matrix): their
// argument structs hold it as their base, set in one assignment.
struct EqAreaView {
  kv::RealView dense;   // packed dense triangle, LDENSE words (at least 1)
  kv::RealView values;  // node values (MAXLX)
  kv::PairView pairs;   // node pairs: pairs(1, n) column, pairs(2, n) next
  int64_t maxlx = 0;    // node capacity
  int64_t ldense = 0;   // LDENSE = NEQD(NEQD+1)/2
  int32_t neqd = 1;     // dense equations (at least 1)
  int32_t neq = 0;      // equations (1 the response)
};

// Sets the area part of a phase's argument struct (a struct that holds
// EqAreaView as its base) in one assignment.
inline void set_area(EqAreaView& part, const EqAreaView& area) { part = area; }

// The equation area as the builders see it.
struct EqArea {
  kv::RealView value;  // dense triangle then node values (the value vector)
  kv::RealView nodes;  // node values: nodes(n) is value(ldense + n)
  kv::PairView pairs;  // node pairs: pairs(1, n) column, pairs(2, n) next
  int32_t neq = 0, neqd = 0;
  int64_t ldense = 0;
  int64_t maxlx = 0;  // node capacity
  int64_t lx = 0;     // nodes in use

  // The area as the later phases read it.
  EqAreaView view() const {
    return EqAreaView{value.sub(1, ldense > 1 ? ldense : 1), nodes, pairs, maxlx, ldense, neqd, neq};
  }
};

// Lays out an area over `area` (W words) for neq equations of which neqd
// (raised to 1 when below 2) are dense.  MAXLX below NEQ - NEQD leaves
// maxlx negative or short: the caller checks room() before clearing.
EqArea eqarea_layout(kv::RealView area, int32_t neq, int32_t neqd);
// True when the area holds the dense triangle and at least one node per row head.
bool eqarea_room(const EqArea& a);
// The iteration's reset before every assembly: heads 1 .. NEQ-NEQD+1 to
// (column 1, next -1), words 1 .. LDENSE + NEQ zeroed, LX = NEQ - NEQD.
void eqarea_clear(EqArea& a);

// Append a node after node `last`, which must end its row (a head for a row
// not yet started): node used+1 takes (column, next 0, value).
void zkvlld(kv::RealView values, kv::PairView pairs, int64_t& used, int32_t last, int32_t column,
            double value);

// Sorted insert with accumulation into the row holding node pos, searching
// from pos; pos follows the search.  Returns 0 when stored, 1 when the row
// ended before a column at least as large (nothing stored, pos left at the
// terminating link).
int32_t zkvlli(kv::RealView values, kv::PairView pairs, int64_t& used, int32_t& pos, int32_t column,
               double value);

// Element lookup in a row stored at positions pos, pos-1, ... with columns
// ascending downwards.  Found: pos := its position - 1, its value returned.
// Not stored: 0, pos unchanged.  Starting at 0 or running below 1 sets
// status 2664 and returns 0.
double zkvxij(kv::RealView values, kv::PairView pairs, int64_t& pos, int32_t column,
              int32_t& status);

// Position in the value vector of equation eq's diagonal: eq(eq+1)/2 for a
// dense equation, offset + node for a started sparse row, 0 for a row not
// started.  offset is LDENSE.  (64-bit: an area of more than 2^31 words
// puts sparse diagonals past what 32 bits can address.)
int64_t zkvxii(int32_t eq, kv::PairView pairs, int32_t neqd, int64_t offset);
