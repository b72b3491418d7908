// The G update list of one iteration: for every random term, every variance
// parameter of its G structure and every equation of the term, the value of
// (dG/dtheta) G^-1 u at that equation (u the term's solutions), in the list
// row of the equation and the column of the parameter's working variable;
// and the sum of the terms' log-determinants log|G|.
//
// Before: the absorption and solution of this iteration, the structure step
// (descriptors, inverses, derivatives, L(s) per structure); for XFA terms
// with zero specific variances the forward substitution (zkvwve), which
// leaves the multipliers of the zero-psi trait equations in their solutions.
// After: the list holds the rows; the solutions of XFA terms are changed
// (zero-psi trait blocks rebuilt from the factors).
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"
#include "mme/compprod.h"

struct GupdateArgs {
  ProductArgs* prod = nullptr;  // list, structures, descriptors, parameters, work
  int32_t heads = 0;            // rows of the list (NEQ): the step of its growth
  // Terms.
  int32_t nterms = 0;
  kv::IntView typecode;  // 1..10000 a simple term; 10000 k + s a product; < 1 none
  kv::IntView neqs;      // equations of each term
  kv::IntView section;   // residual section of each term (< 1: all)
  kv::IntView levels;    // level count of each simple term
  int32_t cursec = 0;
  // Solutions in equation order (changed for XFA terms), and L(s).
  kv::RealView sol;
  kv::RealView logdet;
  bool xfa = false;  // XFA terms with zero specific variances are present
  // Work: at least the largest term (twice for a three-way XFA term), plus
  // what the relationship solve of an XFA term needs (xfarel.h).
  kv::RealView work;
  kv::IntView iwork;
  double logdet_g = 0.0;  // in/out: the terms' log|G| are added
};

// Returns 0, or 1 with prod->status: 6 the list cannot grow, 3020 an XFA
// component with zero specific variances neither first nor last of its
// term, or two of them in one term, or the status of the products.
int32_t zkvwvg(GupdateArgs& a);

// Copies, for every item i = 1..n with flag(i) == 0, count blocks of len
// values from src to dst; block r of item i starts after (i-1) len +
// (r-1) mult len.
void zkvwvo(kv::RealView dst, kv::RealView src, int32_t len, int32_t mult, int32_t count,
            kv::RealView flag, int32_t n);

// Forward substitution over the factor equations: positions neqd+1..neq in
// elimination order; factor row p holds nodes rowend(p) down to
// rowend(p-1)+1 of the node store (values at offset + node), the first its
// right-hand side (column 0 marks a factor equation), the others columns
// that are positions; records(2, p) is the equation at position p.  rowend
// is the absorption's factor-row table by position (rowend(neqd) its final
// cursor, the node below the first sparse factor row).
// Returns 0, or 1 after storing "ZKVWVE XFA Equation order error." when a
// non-factor row follows a factor row.
int32_t zkvwve(kv::RealView sol, kv::RealView values, kv::PairView pairs, int64_t offset,
               int32_t neqd, int32_t neq, kv::Int64View rowend, kv::PairView records);
