// Dominance and epistatic relationship structures of an ordered pedigree,
// with its A-inverse (inbreeding from generations of selfing included).
//
// Before: the pedigree reader has coded and ordered the pedigree and, when
// given, placed the per-identity values X (integer part: generations of
// selfing; fraction: the inbreeding before them) in the workspace.  After:
// the structures of the mode lie in the workspace from kyxz + 1 on, each
// after the word that holds its log-determinant, and are recorded in the
// matrix table (the A-inverse as entry 1, the others from entry nainv on,
// print names in workch::smodel); kyxz is past the last one.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/views.h"
#include "pedigree/ainverse.h"

namespace kv {
// Statuses of zkvvodped.
inline constexpr int32_t kDomShortWorkspace = 6;
inline constexpr int32_t kDomOrderError = 99;
// Generations of selfing counted at most.
inline constexpr int32_t kDomMaxSelfing = 20;
}  // namespace kv

// Forms the structures of mode 1..6 (see the table in dominance.cpp).
//  in      ped (3n words), n, xpos (real position of the X values; <= 0 none)
//  in/out  table (kvr_constants::lcainv), smodel (workch::smodel)
//  in      nainv: the first free entry (the caller advances workin::nainv by
//          the mode afterwards)
//  out     xflag: 0 when no X values are given
//  in/out  x, xi: the workspace as reals and as 32-bit integers; kyxz the
//          last real word in use
//  in      store: the row-list store for the A-inverse (at least 4n nodes),
//          limit: the last real word that may be used
//  out     nout: n
//  in      mgs (1: the dam field holds the maternal grandsire), mode, print
//          (1: write the matrices of the mode to files named from base,
//          base + "_" + letter + ".giv" or ".div")
//  out     status: 0, kDomShortWorkspace or kDomOrderError
//  out     inbreeding (when given): F of identities 1..n, element i - 1
//  out     families (when given): with a mode of 2 or more, the full-sib
//          family of identities 1..n (element i - 1), numbered as the rows
//          of "BetFamInv"; 0 for an identity without both parents known
void zkvvodped(kv::IntView ped, int32_t n, kv::ExtRecord::Table& table, int32_t nainv,
               kv::Fixed1<kv::Text<12>, 128>& smodel, int64_t xpos, int32_t& xflag,
               kv::IntView xi, kv::RealView x, int64_t& kyxz, const kv::RowListStore& store,
               int64_t limit, int32_t& nout, int32_t mgs, int32_t mode, int32_t print,
               std::string_view base, int32_t& status, std::vector<double>* inbreeding = nullptr,
               std::vector<int32_t>* families = nullptr);

// The family map of the job's dominance pedigree: the families output of
// zkvvodped when the pedigree line asked for the between-family matrix
// (a dominance count of 2 or more), empty otherwise.  Each pedigree line
// clears it; a fam() term without a family file maps its identities by it.
std::vector<int32_t>& dominance_families();
