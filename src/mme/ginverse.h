// G-inverse of the random terms: the lower triangle of every random term's
// G^-1 added into the term's equations of the equation area.
//
// Runs once per iteration right after the residual cross-products of all
// sections (zkvxxs), with the same area.  A term with one variance
// parameter adds 1/gamma to its diagonal; a structured term adds the
// direct product of its components' inverses, walking an identity or a
// relationship matrix directly where one is the last (or the larger first)
// component, and building full product rows through zkvxxr otherwise.
// Extended factor-analytic components with zero specific variances are first
// substituted out of the equations (zkvxxf).
#pragma once

#include <cstdint>

#include "foundation/units.h"
#include "foundation/views.h"
#include "mme/eqarea.h"
#include "mme/resrows.h"

class AsmPattern;

struct XxgArgs {
  EqArea* area = nullptr;  // in/out (lx grows)
  // When set: the kept pattern of the sections that just filled the area,
  // whose diagonal nodes take a row's diagonal element without a walk
  // along the row (until an insertion into the row may have moved it).
  const AsmPattern* pattern = nullptr;
  // Terms.
  int32_t nfactp = 0;        // in: workin::nfactp
  kv::IntView eqs_per_term;  // in: equations of each term
  kv::IntView submodels;     // in: sub-model of each term
  int32_t submod = 0;        // in: workin::submod
  kv::IntView varcode;       // in: 1..10000 a single parameter; 10000 C + s a product
  kv::RealView gammas;       // in: facode::gammas
  // Components: structure table, row descriptors, parameter array,
  // relationship records and their values (kinds 7, 8, packed, above 10).
  const StructRows* rows = nullptr;
  // Work: u NEQ reals and scatter (at least the largest term) for the
  // product rows; cols at least the largest term plus its largest component.
  kv::RealView u, scatter;
  kv::IntView cols;
  int32_t xfa_switch = 0;  // in/out: set to -1 when a zero specific variance is substituted
  int32_t nit = 1;         // in: iteration number
  int32_t ifault = 0;      // in/out: workin::ifault
  int32_t stream = kv::units::kLog;  // log stream (progress and debug lines)
  int32_t debug = 0;
};

// Faults: 6 node capacity (checked before every level against the nodes the
// level can add, and LX + NEQ above MAXLX after a row of the leading
// factor), 333 a sparse row refused a value, 315 from zkvxxf, or the row
// routine's code.
void zkvxxg(XxgArgs& a);

// Substitution of the zero-specific-variance traits of an XFA component of
// order p + k: every cross-product involving such a trait's equation is
// moved onto the factor equations of the same level, weighted by the
// trait's loadings (as if the loadings had been substituted into the
// design), and the trait's row is emptied: its head carries column 0, the
// couplings among zero traits are zeroed, and its couplings with every other
// equation stay as its one-sided row (those with a zero trait moved onto
// that trait's factors), from which the absorption's forward substitution
// forms the trait's multiplier; the absorption gives them no place in the
// other rows.
//  in    e0: the term's offset E (its equations are E+1 ..);
//        par: psi_1..psi_p then the loadings by columns, lambda(t, f) at f p + t;
//        arrangement 1 (XFA first: index slowest) or 2 (XFA last: fastest);
//        k factors; lead, trail: sizes of the leading and trailing factor of
//        the term's product (first: p+k and L; last: L and p+k)
//  out   p (the order minus k); xfa_switch -1 when a substitution is made
// Every empty sparse row of the term first gets its diagonal node.
// Returns 0, or 1 with ifault 315 (k above 100, or a row refusing a value).
int32_t zkvxxf(EqArea& area, int32_t e0, kv::RealView par, int32_t arrangement, int32_t k,
               int32_t lead, int32_t trail, int32_t& p, int32_t& xfa_switch, int32_t& ifault);
