// Solutions of an XFA term crossed with a relationship matrix, prepared for
// the component products of the G update list.
//
// For G = G_x (x) K, G_x = Lambda Lambda' + Psi over the traits, the update
// rows of an XFA parameter are (dG_x/dtheta (x) I)(I (x) K) a with
// a = G^-1 u, the multipliers Z'Py of the trait equations.  For a trait with
// psi > 0 the inverse product of the XFA component recovers K a_j from the
// solutions; for a trait with psi = 0 it cannot (the trait equation is a
// constraint u_j = lambda_j' f), so the trait's block of the solutions, which
// holds a_j there, is replaced by K a_j: the system K^-1 z = a_j is solved
// with the relationship inverse as stored.  The XFA inverse product then
// takes that block unchanged (its zero diagonal counts as 1).
//
// Dense inverses (packed triangle, and kinds other than sparse rows and
// diagonals) are reduced by symmetric elimination
// with a pivot search over later positions when a diagonal vanishes; sparse
// inverses are copied row by row into the free nodes of the update list (in
// ascending order of their lengths) and solved by conjugate gradients with a
// diagonal preconditioner over those rows, rows with a vanishing diagonal
// left out.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"
#include "mme/compprod.h"
#include "mme/nodelist.h"

// Off-diagonal elements of a node row (all nodes but the last) and the node
// of its diagonal (the last).
struct NodeRowReader {
  const NodeList* nodes = nullptr;
  kv::IntView cols;   // out: columns of the off-diagonal elements
  kv::RealView vals;  // out: their values
  int32_t count = 0;  // out
  int32_t diag = 0;   // out: node of the diagonal
};
void getarow(int32_t head, NodeRowReader& r);

// Replaces the blocks of the zero-specific-variance traits of `sol` (the
// term's nx (levels of the XFA: traits then nf factors) x m solutions;
// variant 1: XFA first, trait blocks of m values; variant 2: XFA last,
// groups of nx values per level) by K times them, K the relationship matrix
// of `other` (code -k: record k of the descriptor table).
//  in    list: nodes beyond *used up to *length are work space (used is
//        not changed); par: psi(1..p) then the loadings
//  work  real: at least 7 m values (and m(m+1)/2 more for a packed inverse);
//        ints: at least 2 m values
// Returns 0, or 1 with status 3035 when the free nodes do not hold the rows.
int32_t zkvwvq(kv::RealView sol, ListRef list, int32_t variant, int32_t nx, int32_t nf, int32_t m,
               kv::RealView par, kv::StructEntry other, const StructRows& src, kv::RealView work,
               kv::IntView iwork, int32_t& status);
