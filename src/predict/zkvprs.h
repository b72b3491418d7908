// The PREDICT statement parser zkvprs and the level-list reader zkvpri of
// "TP" lines.
//
// zkvprs runs while the set-up reads the final directives of a job, one
// statement (with its continuation lines) per call, on alphacommon::line.
// At the first statement of a job it opens the .pvs file with its heading
// and builds the base block; each statement then gets its record, its block
// of factor records, its pool entries and its plot options (request.h).  A
// statement that cannot be used is skipped with its reasons on the .pvs
// stream (status -1) and never stops the run.
//
// Before: the model terms, the factor table and the data summary are
// complete; workin::pvslu names the .pvs stream.  After: the request, the
// .pvs stream open (the prediction report closes it), workin::ifault 64 or
// 65 on some failures.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "jobparse/levnum.h"

namespace kv::setup {
struct Args;
}

namespace kv::predict {

// What the parser reads besides the global blocks.
struct PredictArgs {
  kv::RealView markers;             // marker positions (entries c2 + 1 .. of a marker factor)
  kv::RealView points;              // point store: !PVAL points and function points
  kv::IntView membership;           // per model term position: sub-model code (0 own term)
  kv::IntView response;             // data fields of the response and the traits
  levlabels::IntLabels intlabels;   // label tables for level labels in value lists
  levlabels::TextLabels txtlabels;
};

// Parses the PREDICT statement in alphacommon::line.  0 when it was
// recorded or refused at admission, 1 when the line is not a PREDICT
// statement or the statement was skipped.
int32_t zkvprs(const PredictArgs& a);

// Reads the level list of the "TP" line in alphacommon::line into result:
// result(1) the count, result(2) the interaction's factor-table number (0 on
// failure), result(3) on the values (at most 20).
void zkvpri(kv::RealView result);

// The set-up's hooks: the arguments taken from the set-up's workspace.
int32_t zkvprs_setup(kv::setup::Args& a);
void zkvpri_setup(kv::setup::Args& a);

}  // namespace kv::predict
