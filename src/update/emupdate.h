// EM and PX-EM updates of unstructured (US) variance blocks inside the
// parameter update, and the small dense kernels that go with them.
//
// zkvemu replaces the Newton values of a US block by an EM value: always one
// EM step from the REML score of the block (G0 + G0 S G0 / q), and, for a
// block whose partner in its direct product is an identity, optionally up
// to ten EM or parameter-expanded EM cycles from the solutions and the
// sparse inverse Ci of the level blocks.  The new block goes into the
// update's current vector, its codes are raised (by 60, or by 7 after a
// fall-back), and the scores of the other free positions are corrected for
// its change through the restart AI.
//
// Before: the update has its entry and current vectors, restart AI and
// score (zkvupd.h); Ci and the solutions are those of the iteration that
// formed the score.  After: the block in the current vector, its codes,
// the corrected scores and the limited-step count.  Nothing survives the
// call; the work arrays are the routine's own, never Ci's storage.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "update/zkvupd.h"

// P = G S G for packed symmetric G and S of order n; P packed, distinct from
// G and S; w holds n reals.
void zkvemp(kv::RealView p, kv::RealView g, kv::RealView s, kv::RealView w, int32_t n);
// y = A x for packed symmetric A and full x, y.
void zkvems(kv::RealView a, kv::RealView x, kv::RealView y, int32_t n);
// Solves A z = b in place (z replaces b; A is overwritten) by elimination
// from the last row up.  Returns 0, or 1 when a pivot of 1e-8 or less was
// met: that pivot eliminates nothing and the system is not solved (b is
// then left as the elimination had it).
int32_t zkvemb(kv::RealView b, kv::RealView a, int32_t n);
// S = P G P' for a full P (by columns) and packed G, then copied into G;
// w holds n reals.
void zkvemm(kv::RealView p, kv::RealView g, kv::RealView w, kv::RealView s, int32_t n);
// 1/2 sum over i, j in k1..k2 of x_i A(i, j) x_j (0 when k2 < k1).
double zkvsct(kv::RealView x, kv::RealView a, int32_t k1, int32_t k2);

// One call of the EM update.
struct EmuCall {
  int32_t mode = 5;      // in: option 33 modulo 10 (0 counts as 5)
  int32_t selector = 0;  // in: first parameter of the block wanted, 0 or less: every block
  int32_t flag = 0;      // in/out: raised by 1 for every EM update made
  int32_t limited = 0;   // in/out: the update's limited-step count
};

// Works on the update's arguments (zkvupd.h): codes, current and entry
// vectors, restart AI, score, structures, terms, sections, Ci, solutions.
void zkvemu(UpdArgs& a, EmuCall& c);
