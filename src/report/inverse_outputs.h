// Outputs of the inverse coefficient matrix after the final iteration:
// camat lists which equations belong to which model term in the listing;
// aircinv writes the elements of the inverse that belong to one term, or to
// all sparse equations, to the job's .cii file (the !CINV request); airhat
// forms the leverage of every data row, the quadratic form of its design
// row with the inverse times the scale.
//
// Before: the final iteration's sparse inverse (dense block by equation, the
// sparse rows by equation, D the diagonal by equation).  After: the listing
// lines (stream 7), .cii (stream 22), the leverages and the missing
// residuals of rows without a response.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/views.h"

// Model terms in equation order: term i (factor neword(i)) has sizes(i)
// equations; a flag of 0 lists it.  Names come from alphacommon::factor.
struct InverseTerms {
  int32_t nterms = 0;
  kv::IntView sizes, flags, neword;
};

// The stored inverse: the dense triangle of the first neqd equations by
// rows; row e > neqd of the sparse part at positions ptr(e-1)+1 .. ptr(e)
// of values and of the columns (pairs(1, q)), the column rising as the
// position falls (ptr(e) the smallest column, ptr(e-1)+1 the diagonal).
struct InverseRows {
  kv::RealView dense;
  kv::RealView values;
  kv::PairView pairs;
  kv::Int64View ptr;  // by equation, 1..neq
  int32_t neqd = 1, neq = 0;
};

void camat(const InverseTerms& t);

// sel: the term position of !CINV (1: all sparse equations); scale:
// workdp::sigma2.  base: the job's base name (up to its first blank).
void aircinv(const InverseTerms& t, int32_t sel, double scale, const InverseRows& c,
             std::string_view base);

// Design rows: row i starts at key(i): coef(key+1) is the response, then
// (eqn, coef) pairs in ascending equation order up to an equation below 2.
struct DesignRows {
  int64_t n = 0;
  kv::RealView coef;
  kv::IntView eqn;
  kv::Int64View key;
};

// hat(i) for rows 1..n; rows without a response get the missing value in
// hat and res.  pev: per equation, 0 for an aliased equation.
void airhat(const DesignRows& d, kv::RealView pev, kv::RealView res, kv::RealView hat, double scale,
            double missing, const InverseRows& c);
