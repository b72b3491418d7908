// k-fold cross-validation of the effects of one factor (the KCV factor).
// The filter field gives each record its fold 1..K; cycle c (c <= K) holds
// the records of fold c out of the fit, a later cycle fits them all.  Each
// level's effect from the cycle that held out its fold is kept beside its
// effect from the full fit, and after the last cycle the pairs are written
// with their correlation.
//
// crossvala runs in every cycle after the model terms are sized (it reads
// facode::flevel, facode::inter and the stored records); crossvalb runs
// when the results report reaches the KCV factor's solutions; crossvalc
// runs once after the last cycle with stream 8 open as the .kcv file.
//
// The effect table and the fold map are kept here, outside the workspace,
// so that nothing an analysis writes in the workspace between cycles can
// change them; workdp::kcvbase, workdp::kcvkey and workdp::kyxz still move
// as the workspace layout expects.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/views.h"

// What lasts across the cycles of a job file.  d levels; table holds, for
// level i, the cross-validation effect at 2i-2 and the standard effect at
// 2i-1 (0-based), both kv::kMissing until filled; fold(i-1) is level i's
// fold.  cycle_one_done: the area was built by a first cycle.
struct KcvArea {
  int32_t d = 0;
  std::vector<double> table;
  std::vector<int32_t> fold;
  bool cycle_one_done = false;
  double cv(int32_t i) const { return table[static_cast<size_t>(2 * i - 2)]; }
  double standard(int32_t i) const { return table[static_cast<size_t>(2 * i - 1)]; }
};

KcvArea& kcv_area();
// Forgets the area (a new job file).
void kcv_reset();

// in   x, xi: the workspace as reals and 32-bit integers (the record store);
//      records_read: records read by the data pass (workin::nrow of them
//      stored).
// Reads workin::kfldcrssvldtn (> 0), workin::nfilc, workin::excfilter,
// facode::icycle, facode::flevel, facode::inter.  May set
// workin::kfldcrssvldtn to 0 (cancelled).  Moves workdp::kyxz; in the first
// cycle sets workdp::kcvbase and workdp::kcvkey.
void crossvala(kv::RealView x, kv::IntView xi, int32_t records_read);

// in   x, first: the effects of the KCV factor's d levels in this cycle,
//      x(first) .. x(first + d - 1).
// A fold cycle (facode::icycle <= K) keeps the cross-validation effect of
// the levels of that fold; a later cycle keeps every level's standard effect.
void crossvalb(kv::RealView x, int64_t first);

// Writes the table on stream 8 (open) and closes it; with more than 10
// usable pairs writes the correlation notice to the screen and listing.
// Uses workdp::prwts(1..9) as scratch.
void crossvalc();
