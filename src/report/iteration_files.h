// Result files of the REML iteration's inner quantities: the working
// variables (.wvr), the REML scores (.sco) and the average-information
// matrix (.aim).
//
// aidwvr is called by the iteration of the final pass after it has filled a
// block of rows of the working-variable list (ecode::lbwvll); the first call
// of a pass opens the file on stream 8, which the iteration closes after its
// last block.  prscore runs once after convergence and writes .sco and .aim
// on stream 8, closing each.  Both name the files from the job's base name
// (alphacommon::ylabel) and append in a later cycle (alphacommon::posi).
#pragma once

#include <cstdint>

#include "foundation/views.h"

// Rows first..last of the working-variable list, one line per non-zero
// node; flag 1 with first 1 opens the file and writes its heading.
// Returns 0.
int32_t aidwvr(int32_t flag, int32_t first, int32_t last);

// What prscore reads: per parameter j = 1..ngamma its value as the caller
// reports it, its type code (0 leaves it out) and its equality code (0
// independent, n > 0 a member of the set led by n, negative: listed only
// with a non-zero score); the current values (the missing value leaves a
// parameter out) and constraint codes; the scores and the packed AI matrix
// by score position, and the score position that belongs to no parameter.
struct PrscoreArgs {
  int32_t ngamma = 0;
  kv::RealView score, gamma, ai;
  kv::IntView typec, vccode;
  int32_t skip = 0;
  kv::RealView gammas;  // facode::gammas
  kv::IntView rgmstr;   // facode::rgmstr
};

// Writes .sco and .aim.
void prscore(const PrscoreArgs& a);
