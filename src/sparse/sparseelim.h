// Elimination of the sparse positions NEQ down to NEQD+1: xxai_sparse
// (declared with the other phases in absorb_phases.h) takes each pivot from
// its structure row, tests it, mends zero pivots of constraint equations by
// recording Lagrangian swaps, and applies its update to the rows still to be
// eliminated; chained rows go through the two-pivot step or the block
// kernel unless `!SNODE` is 1.
//
// Runs after the symbolic set-up; leaves the factor rows below the factor
// cursor, 1/pivot (0 when singular) by position in the pivot vector, log|C|
// of the sparse part, the per-term counts and sums of squares, and the
// dense triangle reduced to the Schur complement of the sparse part for the
// dense phase.
#pragma once

#include <cstdint>

#include "sparse/absorb_phases.h"
#include "sparse/rowkernels.h"

// Adds f * source(k) into the target row for the source nodes from
// src_first down to src_last (ascending columns), skipping exact zeros; the
// target cursor walks forward from tgt and never passes tgt_end.  Returns
// the number of source columns the target row lacks (their update is lost).
int64_t zkvllrssll(kv::RealView values, kv::PairView pairs, int64_t tgt, int64_t tgt_end,
                   int64_t src_first, int64_t src_last, double f);
