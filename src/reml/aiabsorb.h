// zkvwva: the AI matrix of one REML iteration by absorbing the cross-product
// rows of the working variables through the factored equations, then the
// sparse inverse Ci of the coefficient matrix over the factor (sparseinv.h).
//
// Before: the equations are factored (zkvxxail: factor rows, D = 1/pivot by
// position, the equation records), the cross-product rows and the W'DW
// triangle complete (zkvwvc).  After: the AI area holds W'PW (no factor
// 1/2, no residual scale), or W'DW untouched when the mode is 1 or more; the
// factor storage holds Ci in equation order and D its diagonal by equation;
// the cross-product rows are used up.
#pragma once

#include <cstdint>

#include "foundation/faultcodes.h"
#include "foundation/views.h"
#include "mme/eqarea.h"
#include "mme/nodelist.h"
#include "reml/wvrows.h"

struct WviKeep;

// The factored equations (elimination order) are the equation area, the
// base: dense block (at least 1 word), factor values and pairs, the size of
// the factor storage.
struct WvaArgs : EqAreaView {
  // Extended AI matrix.
  kv::RealView out;       // where zkvwvk writes (from the word optslot::kExtendedAi names on)
  int32_t extended = 0;   // in/out: optslot::kExtendedAi; 0 when the list lacks room
  int64_t nclear = 0;     // values of `out` zkvwvk clears first
  // The factor's order and rows.
  int64_t used = 0;       // out: nodes of the linked Ci rows (zkvwvi)
  kv::PairView order;     // (group code of equation e, negative: dropped; equation at position p)
  kv::Int64View ptr;      // in/out: PTR(1..NEQ)
  kv::RealView d;         // in/out: D (1/pivot by position in, diag of Ci by equation out)
  int32_t nswap = 0;      // dense swaps recorded by the absorption
  WviKeep* wvi_keep = nullptr;  // the places of the factor's entries, kept between passes (null: none)
  // Cross-product rows.
  NodeList* list = nullptr;
  CrossCounts* counts = nullptr;
  int32_t* capacity = nullptr;
  int32_t k = 0;          // K working-variable columns
  kv::RealView ai;        // in/out: K(K+1)/2
  // Work.
  kv::RealView siwork;    // sparse-inverse work area (sparse_inverse_words)
  kv::RealView w;         // work vector, max(K, NEQ) reals
  kv::IntView flags;      // NEQ integers; not read (the row heads are ordered with flags of their own)
  // Terms and structures (XFA rows).
  int32_t nfactp = 0;
  kv::IntView rlevel;     // equations per term
  kv::IntView tyfact;     // per-term type codes (kv::termcode: structures in the product and the first)
  int32_t nstruc = 0;
  kv::IntView struc;
  int32_t lstruc = 16;
  kv::RealView gammas;
  // Options.
  int32_t slices = 1;     // optslot::kThreads (at least 1)
  int32_t snode = 0;      // optslot::kSn: 1 turns the node path off
  int32_t top_rows = 64;  // fewest rows worth a top block in the sparse inverse
  bool block_top = true;  // the top block by dense block products (else row by row)
  int32_t task_rows = 4096;  // rows of small subtrees a task takes below the top block
  bool root_runs = true;  // single roots below the top block formed together (else one by one)
  int64_t chain_from = 65536;  // fewest entries (chain rows by the last row's columns) a chain shares out
  bool chain_walks = true;  // a chain's values at the last row's columns by one walk along each chain
                            // row (else across the chain rows at each column, as zkvwvablock does)
  bool table = true;      // in/out: the numeric absorption on a table of the rows (else along the
                          // list); false on return when it ran along the list
  int32_t table_from = 4096;  // least factor storage a row, on average (PTR(NEQ) / NEQ), for the table
  int32_t mode = 0;       // optslot::kItrMode: 1 or more skips the AI phase
  bool detail = false;
  int32_t unit = 19;
  int32_t ifault = 0;     // out: status
};

// The AI phase, then the sparse inverse.  Returns 0, or 1 with a.ifault set.
int32_t zkvwva(WvaArgs& a);

// The AI phase alone (steps before the sparse inverse).  Returns 0, or 1
// with a.ifault set.
int32_t wva_ai_phase(WvaArgs& a);

// The positions of the dense equations: dpos(e) is the position holding
// dense equation e (the order's second integers over positions 1..NEQD).
void dense_positions(kv::PairView order, int32_t neqd, kv::IntView dpos);
