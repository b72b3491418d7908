// Qualifier lists kept at the bottom of the workspace: the hold list (!HO),
// the !ZERO chain, the !GINDEX block, the knot points of a spline term and
// the values of terms defined with !CONTRAST, !SUBSET and !GROUP.
//
// Every block follows the one workspace rule: workdp::kyxz is the last word
// in use, a block of m words takes kyxz + 1 to kyxz + m and leaves kyxz on
// its own last word.  Where each block starts is recorded where its user
// finds it (workin::holdgam, workin::zeroeqns, workin::selindex, inter2 of
// the term).
//
// Read and write alphacommon::line, workdp::kyxz, the workspace, the factor
// table (facode, alphacommon::factor) and the workin, worklg and workch
// fields named at each routine; write to the listing.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace qualists {

// The run's workspace as aidlqual was given it.
struct Workspace {
  kv::RealView x;   // words 1..lenx
  kv::IntView ix;   // the same memory as 32-bit elements 1..2 lenx
  int64_t lenx = 0;
};

// What a qualifier step leaves its pass to do.
enum class Step {
  next,       // go on with the next test of the pass
  fail,       // the reading fails (status 1)
  line_done,  // the rest of the pass is not run for this line
};

// Entry: reserves the 42 words of the !GINDEX block (count, number, 40
// values) and sets workin::selindex to its second word.
Step reserve_gindex(const Workspace& w);

// !HO at its first occurrence (both passes): the hold list from 32-bit
// element workin::holdgam, closed by a 0; fewer than two numbers give the
// default list.
Step hold(const Workspace& w);

// Qualifier lines.  !ZERO: one entry of the chain at workin::zeroeqns
// (ends the line).  !GINDEX: the block reserved at entry.  !SPLINE with a
// spline term: its knot points (ends the line).
Step zero(const Workspace& w);
Step gindex(const Workspace& w);
Step knot_points(const Workspace& w);

// Qualifier lines: !CONTINUE, !SUBSET/!SUBGROUP, !CONTRAST and !GROUP,
// which share their detection.  A definition of a new term ends the line.
Step con_sub_group(const Workspace& w);

}  // namespace qualists

// The default hold list: 1, -5000 (parameters 1 to 5000); n = 2.
void sethold(kv::IntView list, int32_t& n);
