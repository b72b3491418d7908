// Constraint lines that tie variance parameters together in fixed ratios:
// every parameter of one constraint becomes a scaled copy of the first of
// them (RP_GN the first's number, RP_SCALE the ratio of the coefficients),
// and takes the value that the ratio gives at once.  A line may stand for
// several constraints through a repeat count (!DO, !BL) or a range (":").
//
// The job set-up hands each constraint line to aivcc as the current job
// line (alphacommon::line), after the VCM model and before the parameter
// tables.  Reads the model terms (workin::nfactp, workin::neword,
// alphacommon::factor) and the parameter vectors (facode::gammas,
// facode::rgmstr, workin::ngamma); rewrites the values of linked
// parameters; writes the constraints to the .res stream and failures to the
// listing and the message store.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"

struct AivccArgs {
  kv::RealView weight;   // work: n reals, cleared for every constraint
  int32_t n = 0;         // in: parameter count (workin::ngamma)
  int32_t counter = 0;   // out: constraints applied by this line
  int32_t offset = 0;    // in/out: shift of parameter numbers, kept from line to line
  kv::IntView items;     // work: two integers per item (signed number, range end)
  kv::RealView coefs;    // work: one real per item
  kv::IntView table;     // in: structure table, for the names in the failure listing
  int32_t nstruc = 0;
  int32_t ld = kv::StructEntry::kWords;
  kv::IntView rpgn;      // in/out: RP_GN vector
  kv::RealView rpscale;  // in/out: RP_SCALE vector
};

// Reads the constraint line in alphacommon::line and applies it.  Returns 0,
// or 1 when the line fails (links made before the failing constraint stay).
int32_t aivcc(AivccArgs& a);
