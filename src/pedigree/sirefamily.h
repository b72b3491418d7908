// Inbreeding coefficients by sire families, and with them the A-inverse and
// log|A| of an ordered pedigree.
//
// Before: the pedigree has been read and ordered (parents before their
// progeny); the first m positions are the genetic groups.  The method forms
// one column of A over the identities that are parents, once per sire, and
// gives every progeny of that sire half the relationship of the sire with
// its dam.  Afterwards the row-list store holds the A-inverse (group rows
// set here, all other rows through zkvllin), F the inbreeding of every
// position and logdet log|A| (minus m ln g with a group offset g).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/views.h"
#include "pedigree/ainverse.h"

namespace kv {

// Results of zkvaisic other than 0.
inline constexpr int32_t kSireFamilyOk = 0;
inline constexpr int32_t kSireFamilyRange = 1;      // an F outside 0..1 (identity listed)
inline constexpr int32_t kSireFamilyNoVariance = 2; // both parents have F = 1
inline constexpr int32_t kSireFamilyStoreFull = 3;  // the row-list store ran out of nodes
inline constexpr int32_t kSireFamilyBadArgs = 4;    // an array shorter than the pedigree needs

// b(i) at or below which a diagnostic line goes to the screen.
inline constexpr double kSireFamilySmallB = 0.001;

struct SireFamilyArgs {
  // in: the pedigree (three words per position, see ainverse.h; a parent
  // outside 1..position-1 is unknown here and reported by zkvllin) and its
  // options.
  IntView ped;
  int32_t n = 0;              // positions, groups included
  int32_t mgs = 0;            // 1: the second parent is the maternal grandsire (path 0.25)
  double f0 = 0.0;            // F of every identity whose sire is unknown
  int32_t m = 0;              // genetic groups (positions 1..m)
  double group_offset = 0.0;  // diagonal of the group rows; 0 or less for none
  // work (extents at least): posmap n+1, d n, column n+1, order n,
  // reach n, parents 2n.  posmap(k+1) and column(k+1) stand for position /
  // parent index k, so that 0 (unknown) has its own element.
  IntView posmap;
  RealView d;
  RealView column;
  IntView order;
  IntView reach;
  IntView parents;
  // in/out: the store of the A-inverse rows (nodes for n rows plus three
  // per non-group position).
  RowListStore store;
  // out: f(k+1) = F of position k (extent n+1); nodes in use; log|A|.
  RealView f;
  int64_t nused = 0;
  double logdet = 0.0;
};

// Owning work arrays and store sized for a pedigree of n positions, with the
// views of args set over them (the pedigree fields are left to the caller).
struct SireFamilyBuffers {
  std::vector<int32_t> posmap, order, reach, parents, node;
  std::vector<double> d, column, f, value;
  void attach(SireFamilyArgs& args, int32_t n, int32_t m);
};

}  // namespace kv

// Fills args' outputs; returns kv::kSireFamilyOk or the failure (an Error is
// stored with zkverror, and the failing identity is listed).  Nothing
// non-finite is written to the rows or the log-determinant.
int32_t zkvaisic(kv::SireFamilyArgs& args);
