// Kernels of the absorption of the working variables and of the sparse
// inverse (aiabsorb.h, sparseinv.h):
//  - zkvwvb moves the cross-product rows of XFA traits with a zero specific
//    variance onto the rows of the term's factors;
//  - zkvwvablock absorbs a chain of consecutive factor rows at once on a
//    dense block;
//  - zkvwvk forms the extended AI matrix that includes the dense equations;
//  - zkvwvi brings the sparse inverse from elimination order into equation
//    order and checks it (lookat prints the rows around a faulty one);
//  - zkvwvd prints cross-product rows.
//
// Factor rows (elimination order): position i's entries are PTR(i-1)+1 ..
// PTR(i) of the values and the (column, next) pairs; the first is the
// diagonal, the others descend in column, the last is the right-hand-side
// cell (column 1).  Columns of dense equations are equation numbers; the
// dense block is by position (a dense swap makes the two differ), so the
// kernels translate them through `dpos`, the position of each dense
// equation.  Only zkvwvi runs in parallel.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/largepages.h"
#include "foundation/views.h"
#include "mme/nodelist.h"
#include "reml/wvrows.h"

// The factored equations as the absorption and the inverse read them.
struct FactorView {
  kv::RealView dense;   // packed dense block, NEQD(NEQD+1)/2
  kv::RealView values;  // factor values
  kv::PairView pairs;   // factor (column, next) pairs
  kv::Int64View ptr;    // PTR(1..NEQ); PTR(NEQD) is the start of row NEQD+1
  kv::RealView d;       // D by position
  kv::IntView dpos;     // position of dense equation e, e = 1..NEQD
  int32_t neqd = 1, neq = 0;

  // The row of the cross-product list, or the dense position, that factor
  // column c names.
  int32_t row_of(int32_t c) const { return c <= neqd ? dpos(c) : c; }
  int64_t first(int32_t i) const { return ptr(i - 1) + 1; }
  int64_t last(int32_t i) const { return ptr(i); }
};

// The last of the factor rows from the first sparse position (NEQD+1) up
// to `last` whose entries are every earlier sparse position: the diagonal,
// columns p-1 down to NEQD+1, then the right-hand-side cell (column 1);
// NEQD when the first row is not one of them.  The separators at the root
// of the elimination usually make a long stretch of such rows.
int32_t complete_rows(const FactorView& fac, int32_t last);

// zkvwvb: for each trait j with psi_j exactly 0, each level k and factor l,
// adds lambda_jl times the row of (trait j, level k) into the row of
// (factor l, level k); factor l is t = p + l.  L levels: flag 1 (the XFA
// component first in its term, a = p + f, e = L) puts (t, k) at equation
// h + L(t-1) + k; flag 2 (last, a = L, e = p + f) at h + (p+f)(k-1) + t.
//  in/out  list, used
//  in      x: the XFA term's layout below
// Returns 0, or 1 when the list is full (used already raised).
struct WvbLayout {
  int32_t capacity = 0;  // nodes the list can hold
  int32_t h = 0;         // equations before the term's first
  int32_t a = 0;         // outer count: p + f (flag 1) or L (flag 2)
  int32_t e = 0;         // inner count: L (flag 1) or p + f (flag 2)
  int32_t flag = 1;      // 1: the XFA component first in its term, 2: last
  int32_t f = 0;         // factors
  kv::RealView par;      // psi then the loadings by column, P x (F+1)
  int32_t p = 0;         // traits
};
int32_t zkvwvb(NodeList& list, int32_t& used, const WvbLayout& x);

// The row that carries row i's chain on as its kk-th leading column (kk
// from 0: the columns i-1, i-2, ... in turn), or 0 where the chain stops.
int32_t chain_row(const FactorView& fac, int32_t i, int32_t kk);

// What the absorption of a chain of factor rows works on.
struct ChainBlock {
  const FactorView& fac;  // the factor and D
  kv::RealView ai;        // in/out: the AI triangle
  NodeList& list;         // in/out: the cross-product rows by position
  kv::RealView block;     // work: nb-1 rows of K reals
  kv::IntView marks;      // work/out: K integers, the column of each block column
  int32_t nb = 0;         // one more than the longest chain taken
  int32_t k = 0;          // K working-variable columns
};

// wva_chain: the first part of zkvwvablock, shared with its threaded form.
// The chain of rows i, i-1, ..., b (at most nb-1 rows) is loaded into the
// block rows, carried down the chain, and its share is taken off the AI
// triangle.  On return rows holds the chain (i first, b last), marks(1..n)
// the working-variable column of each of the n block columns, and block row
// q holds d(r) t(r) of chain row r.  Returns n.
int32_t wva_chain(const ChainBlock& c, int32_t i, std::vector<int32_t>& rows);

// zkvwvablock: absorbs the chain of rows i, i-1, ..., b (at most nb-1 rows)
// into the AI triangle and passes what they leave on to the rows of row b's
// columns.
//  in/out  c (ai and list), counts, capacity (grown before the transfers
//          when the spare nodes cannot take them), i (out: b)
// Returns 0, or 1 when the list could not grow (growll's Errors stored).
int32_t zkvwvablock(const ChainBlock& c, CrossCounts& counts, int32_t& capacity, int32_t& i);

// zkvwvk: the inverse of the AI matrix bordered by the dense equations; OUT
// receives its dense-equation block (packed, order NEQD), column 1 being the
// dense block's column 1.
struct WvkArgs {
  kv::RealView out;                // out: the bordered inverse's dense block
  int64_t nclear = 0;              // values of out cleared first
  kv::RealView dense;              // in: the dense block (packed, order NEQD)
  const NodeList* list = nullptr;  // in: the cross-product rows by position
  int32_t k = 0;                   // in: K working-variable columns
  kv::RealView ai;                 // in: the AI triangle, K(K+1)/2
  int32_t neqd = 0;                // in: dense equations
  kv::RealView w;                  // work: (K+NEQD)(K+NEQD+1)/2 reals
  kv::RealView v;                  // work: K+NEQD reals
  bool debug = false;              // write the bordered matrix and its inverse
  int32_t unit = 0;                // where they go
};
void zkvwvk(const WvkArgs& a);

// What zkvwvi learns of a factor's pattern, kept by the caller from one
// iteration to the next: the place each factor entry takes among the rows
// in equation order, and those rows' columns and pointers.  The ordering
// and the symbolic layout are made once, so later factors have the same
// pattern and only their values move: one pass then scatters them (through
// the nodes below the rows) to their places, in place of the counting,
// staging and writing passes.  A keep is used only where the factor's
// pointers and columns, the equation at each position and the passes'
// parts are those it was formed from (which equations are dropped changes
// values only); otherwise the passes run and form it afresh.  It is formed
// only where every element comes from one entry (the diagonal from its
// staged 0 and at most one) and the rows leave the nodes below them free,
// and not for factors of more than `kMaxEntries` entries, whose tables
// would take much memory for a small share of the iteration.
struct WviKeep {
  static constexpr int64_t kMaxEntries = int64_t{1} << 22;
  int32_t neq = 0, neqd = 0, parts = 0;  // parts: of the passes it was formed from
  std::vector<int64_t> ptr;        // the factor's PTR(NEQD..NEQ)
  std::vector<int32_t> eq_of;      // the equation of each factor column (0..NEQ)
  kv::LargeVector<int32_t> cols;      // the factor's columns, entry by entry
  kv::LargeVector<uint32_t> dest;     // each entry's place among the rows, from 0
  std::vector<int64_t> rows;          // PTR(NEQD..NEQ) of the rows in equation order
  kv::LargeVector<int32_t> row_cols;  // the rows' columns, place by place
  int64_t formed = 0, used = 0;    // times formed, and used as kept
  bool empty() const { return dest.empty(); }
  void forget() {
    const int64_t f = formed, u = used;
    *this = WviKeep();
    formed = f;
    used = u;
  }
};

// zkvwvi: the sparse rows of Ci from elimination order into equation order
// (packed below PTR(NEQ) again, PTR by equation), the diagonal checked
// against D (already in equation order), and the recorded dense swaps
// undone in the dense block.
//  in/out  fac (values, pairs, ptr, dense), used (out: nodes of the linked
//          rows at the end)
//  in      order (group code by equation, negative when dropped; equation
//          by position), nswap
//  work    posmap (NEQ); the nodes below the factor's rows (1..PTR(NEQD))
//          stage the entries on their way
//  in      threads: at most this many threads share the passes (the rows
//          are the same for any number)
//  in/out  keep: the places of the entries of an earlier factor of the same
//          pattern (used when it matches, formed otherwise); null: none
// Returns 0, or 1: a diagonal that differs from D (row 2 excepted), or no
// room below the factor's rows for the staged entries.
struct WviArgs {
  kv::PairView order;       // group code by equation (negative: dropped); equation by position
  int32_t nswap = 0;        // dense swaps recorded by the absorption
  kv::IntView posmap;       // work: NEQ integers
  bool debug = false;       // write the rows as they are moved
  int32_t unit = 0;         // where they go
  int32_t threads = 1;      // at most this many threads share the passes
  WviKeep* keep = nullptr;  // in/out: the places of an earlier factor's entries (null: none)
};
int32_t zkvwvi(const FactorView& fac, int64_t& used, const WviArgs& a);

// The dense swaps that the absorption recorded (nswap of them, found in
// the order's second integers over positions 2..NEQD) undone in the packed
// dense block, so that its rows and columns are in equation order.
void undo_dense_swaps(kv::RealView dense, int32_t neqd, kv::PairView order, int32_t nswap);

// lookat: rows i-1, i, i+1 around their row pointers.
void lookat(kv::RealView values, kv::PairView pairs, kv::Int64View ptr, int32_t i, int32_t unit);

// zkvwvd: rows first..last of a list, six (column, value) pairs a line.
void zkvwvd(const NodeList& list, int32_t first, int32_t last, int32_t unit);
