// The parameter tables: editable text files listing every variance
// parameter of a job, one line each (number, label, type and constraint
// letters, value, relationship group and scale), so that a user can reset
// starting values, constraint codes and simple relationships and rerun.
//   .tsv  written by the job set-up with the starting values; read back
//         on request;
//   .msv  written by the analysis driver after each iteration; read back
//         on request;
//   .esv  read only: keyed by label, without relationship fields.
// Each write goes to a temporary name and is renamed when whole, so an
// interrupted run never leaves a truncated table.  The tables have a stream
// of their own (units::kParamTable), apart from other result files.
//
// Runs after the structure table, the parameter vector and the constraint
// links are complete.  Reads and writes facode::gammas and facode::rgmstr
// (reading), the type codes (raised to 1 when written), the RP vectors,
// *ngmcon, fatype of factor-analytic records (reading an .esv); reads
// alphacommon::helpfl (reading) or ylabel (writing) and the term names.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"

namespace tsvmode {
inline constexpr int32_t kWriteTsv = 1;
inline constexpr int32_t kReadTsv = 2;
inline constexpr int32_t kWriteMsv = 3;
inline constexpr int32_t kReadMsv = 4;  // .msv, or .esv when helpfl ends so
}  // namespace tsvmode

struct TsvioArgs {
  int32_t mode = 0;           // in: tsvmode::k*
  int32_t n = 0;              // in: parameter count (workin::ngamma)
  kv::IntView structab;       // in/out: structure table (fatype set by an .esv read)
  int32_t nstruc = 0;
  int32_t lstruc = kv::StructEntry::kWords;
  kv::IntView gamtype;        // in/out: type codes, n entries
  int32_t nsect = 0;
  kv::IntView secttab;        // in: 3 words per section; word 2 its variance parameter
  int32_t nfactp = 0;
  kv::IntView neword;         // in: term numbers in equation order
  kv::IntView termpar;        // in: per term position its single parameter (others ignored)
  kv::IntView rpgn;           // in/out: RP_GN, n entries
  kv::RealView rpscale;       // in/out: RP_scale, n entries, then the multi-value area
  int32_t* ngmcon = nullptr;  // in/out: relationship mode (workin::ngmcon)
  int32_t dvmdlu = 6;         // in: screen-log stream
};

// Writes (modes 1, 3) or reads (modes 2, 4) the table.  Returns 0, or 1 when
// an Error was reported (stored at level 3 and written to the listing); the
// values read before the failing line stay.
int32_t tsvio(TsvioArgs& a);
