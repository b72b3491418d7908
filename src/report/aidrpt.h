// The report of one analysis cycle: the variance-component table with its
// XML and the .vvp file, the structure displays, the genomic reports, the
// solutions file, the fitted-values file, the Wald F table, the
// fixed-effects summary with selection indexes, the .vrb file, the
// regression screen and the outlier notes, in that fixed order.
//
// The analysis driver calls aidrpt once per cycle after the iterations, the
// Wald statistics and the prediction tables, and before the residual
// diagnostics.  It leaves in the workspace the prediction-error standard
// errors (square roots at istar8::lpev), the dense block with its first
// column, the rescaled and compacted parameter variance matrix and the
// printed fitted values and residuals; in workin::ifault the number of
// parameters that still changed in the last iteration.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "report/fixedsum.h"
#include "report/resultfiles.h"

struct AidrptArgs {
  // in: the workspace and its tables
  kv::RealView x;              // the workspace (offsets of istar8 and workdp count within it)
  int64_t lenx = 0;            // its length
  kv::RealView records;        // the whole workspace: the external-matrix records' positions count from it
  kv::RealView markers;        // marker real work area (genomic reports)
  kv::IntView identities;      // identifier table
  kv::IntView iwork;           // integer work area
  const LabelTables* labels = nullptr;  // level labels (integer and alphanumeric tables)
  kv::RealView pevwork;        // passed to the marker prediction-error report
  // in/out: the fitted-values writer's arrays
  kv::IntView perm;            // actrow work entries
  kv::RealView response;       // response by record; out: the printed fitted values
  kv::IntView record;          // record of each active data row
  kv::RealView offsets;        // offset of each active data row (when workin::offset > 0)
  // in: per term, section, parameter and structure
  kv::IntView submodel;        // per term: submodel number
  int32_t idoffset = 0;        // workin::idbase + workin::nan
  kv::IntView sections;        // three per residual section
  kv::RealView prev;           // per parameter: the value before the last iteration
  kv::IntView structab;        // workin::lstruc integers per structure
  kv::Int64View display;       // six per structure: the structure display's descriptor
  kv::IntView sizecode;        // per term: term size code
  kv::IntView type;            // per parameter: type code
  kv::IntView linkno;          // per parameter: link number
  kv::IntView aiindex;         // two per parameter: AI index, parameter of AI row i
  kv::RealView waldstats;      // per term: conditional and incremental Wald statistics
  kv::IntView margin;          // per term: margin code
  int64_t ddf = 0;             // offset of the denominator-df pairs
  CiiLookup cii;               // elements of the inverse coefficient matrix
  // out
  double se = 0.0;             // sqrt(workdp::sigma2), set before the fitted values
  bool gamma = false;          // the gamma parameterisation was used
  double scale = 1.0;          // the report scale after the table
  int32_t big_effects = 0;     // .sln lines copied to .res
  int32_t outliers = 0;        // .yht lines copied to .res
  int32_t vvp_order = 0;       // order of the matrix in .vvp
};

void aidrpt(AidrptArgs& a);
