// Products of structure components with vectors laid out as a direct
// product, and the rows they leave in a node list: for a parameter theta of
// component c of S = S_1 x ... x S_k the working-variable row is
//     (dS/dtheta) S^-1 w = (I x (dS_c/dtheta) S_c^-1 x I) w,
// formed one component at a time, so no whole matrix is ever built.
//
// Layout: the first component varies slowest; a product with component c
// sees the vector as (o, r, i) with o over the c_out levels before c, r over
// its d levels and i over the c_in levels after it, element (o, r, i) at
// i + c_in ((r - 1) + d (o - 1)).
//
// Before: the structure step has left the component inverses (the inverse
// triple of each structure's row descriptor) and the derivative matrices
// (the matrix triple of each parameter's descriptor) in the parameter store.
// After: the rows are in the list; nothing else is written.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"
#include "mme/nodelist.h"
#include "mme/resrows.h"

// A node list with the counts its owner keeps.
struct ListRef {
  NodeList* nodes = nullptr;
  int32_t* used = nullptr;
  int32_t* length = nullptr;
};

// What the component products read and the work they use.
struct ProductArgs {
  ListRef list;
  const StructRows* rows = nullptr;  // structures, component descriptors, store, relationships
  kv::Int64View phandles;            // parameter descriptors: six words per parameter
  kv::RealView gammas;               // variance parameters (Cholesky factors, XFA values)
  kv::IntView wvnum;                 // working-variable number of each parameter
  // Work, each at least the longest vector handled (row: the largest order).
  kv::RealView scratch, v, row;
  kv::IntView cols;
  int32_t status = 0;  // out: set on failure
};

// out := (I_cout x M x I_cin) in, M the order-d matrix that `desc` names
// (selector 0: an inverse, zero diagonals taken as `zero`; j: a derivative).
// A descriptor of kind 0 with code >= 0 is a scaled identity: the store value
// at its position (1 without one) times in.  Returns 0, or 1 with status
// set when a row cannot be had.
int32_t zkvwvp(kv::RealView in, kv::IntView cols, int32_t c_in, int32_t d, int32_t c_out,
               kv::RealView out, kv::HandleTriple desc, kv::StructEntry str, kv::RealView row,
               int32_t selector, int32_t code, const StructRows& src, double zero,
               int32_t& status);

// In each of ngroups groups of nblk blocks of len values, zeroes the last k
// blocks.
void zkvwvn(kv::RealView a, int32_t len, int32_t nblk, int32_t ngroups, int32_t k);

// Rows of every parameter of a DIAG (8), US (9), identity-scale or Cholesky
// (11) component.  w holds groups x g blocks of len values and is already
// the inverse product S_c^-1 w; the parameters follow the component's first
// one in packed lower-triangle order by rows (one per level for DIAG).
// kind_flag -1: the doubled form, where only levels g/2+1..g are the
// component's and w enters negated (w is changed).  Levels (o, r, i) go to
// list row eq0 + len (r - 1 + g (o - 1)) + i.  Returns 0, or 1 with
// status 6 when the list cannot grow.
int32_t zkvwvu(ProductArgs& a, int32_t first, int32_t eq0, int32_t len, int32_t g,
               int32_t groups, kv::RealView w, int32_t code, int32_t kind_flag);

// One G term or one multivariate residual section.
struct WvrCall {
  int32_t n = 0;        // vector length (levels of the term)
  int32_t s = 0;        // first structure (a section: its units; the traits are s + 1)
  int32_t k = 0;        // number of components
  kv::RealView w;       // the term's solutions (read; see xfapos)
  int32_t eq0 = 0;      // list row of the first level, less 1
  bool xfa_flag = false;
  int32_t xfapos = -1;  // >= 0: only the XFA components; -1: all others
  // Multivariate residual section (mv >= 1): units of ntr traits, unit
  // patterns and their records (as zkvxxm reads them), weights c, c0,
  // and the residuals e (n = nunits ntr values).
  int32_t mv = 0;
  int32_t nunits = 0, ntr = 0;
  kv::IntView unitcode;
  kv::Int64View patterns;
  int32_t ld = 6;
  int64_t c = 0, c0 = 0;
};

// Inserts the rows of every parameter of the term's (or section's)
// structure.  Returns 0, or 1 with a.status: 6 the list cannot grow, 2015
// an XFA partner missing, 2111 a multivariate section without parameters,
// or the row service's code.
int32_t zkvwvr(ProductArgs& a, const WvrCall& t);

// zkvwvf: the blocks of the traits with zero specific variance from the
// factors.  par: the ntrait specific variances, then the ntrait x nfac
// loadings by columns.  Mode 1: ntrait trait blocks then nfac factor blocks
// of b values; mode 2: a groups of b values, each the ntrait trait values
// then the nfac factor values.
void zkvwvf(kv::RealView par, kv::RealView vec, int32_t mode, int32_t nfac, int32_t a, int32_t b,
            int32_t ntrait);
