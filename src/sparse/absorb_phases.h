// The phases and services that zkvxxail calls beyond its symbolic set-up:
// the numeric elimination of the sparse and dense positions, the solutions,
// the rank table of the fixed terms, the small-problem row starts and the
// coefficient-matrix exports (exports.h).
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "sparse/exports.h"
#include "sparse/zkvxxail.h"

// Elimination of the sparse positions NEQ down to NEQD+1 (one pivot at a
// time, two-row steps and supernode blocks unless a.snode is 1): log|C|,
// thresholds to 1/pivot, singularities, Lagrangian swaps into a.swaps with
// a.lagr, per-term counts; the factor rows go below c.cursor.
void xxai_sparse(XxaiArgs& a, XxaiCall& c);

// Elimination of the dense positions NEQD down to 2 in the dense triangle,
// with dense swaps and dsminodeabs blocks; c.last_pos the last position.
void xxai_dense(XxaiArgs& a, XxaiCall& c);

// Solutions by position from the factor (with imputation draws), permuted
// into equation order.
void xxai_solve(XxaiArgs& a, XxaiCall& c);

// Rank table of the fixed terms at the rank boundary f with term counter e.
void zkvkam2(kv::RealView dense, kv::IntView ranktab, kv::RealView scratch, int32_t& f,
             int32_t& e, kv::IntView counts, kv::RealView pivots);

// Row starts of the small-problem layout from the assembled row lengths:
// each element counted in the row of the larger of its two positions.
void startkeya(kv::PairView pairs, kv::PairView eqrec, kv::PairView posrec, int32_t neqd,
               int32_t neq, RowStarts rp);
