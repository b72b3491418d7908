// The level lists of the factors and the layout of a data record: made by
// the field definitions (datain/fields.cpp), filled and sorted while the
// data are read (datain/rddata.cpp, datain/recordstore.cpp, the set-up's
// setup/datarecords.cpp), read by every later stage.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/views.h"

namespace reord {

// Made by the field definitions (datain/fields.cpp); a cycle that holds the data keeps them.
// One key per level list (kv::ListKey names its words: first label position,
// number of levels, sort entry or map position, record column), and the end
// marker after the last list; the counts grow as the data are read and the
// sort words become map positions when the maps are built (reordd).
KV_JOB_STATE(fllkey, kv::LevelListKeys);
KV_JOB_STATE(nfll, int32_t);  // level lists in use, at most kv::kMaxLevelLists
// Record width in real64 values: the fields and their derived columns; the
// model-term hand-over and !HGLM each add a column for their added term.
KV_JOB_STATE(lbin, int32_t);
KV_JOB_STATE(prune, int32_t);  // !PRUNE default for the fields defined next: 7500 none, else the !PRUNEALL field

// Workspace marks, started by the job driver (driver/aidata.cpp), moved by the data stages.
// Top of the integer level labels, which grow down from it: each integer
// list of the field definitions and the model-term hand-over (below the
// added-row areas) move it down; records kept in the workspace lie below it.
KV_JOB_STATE(libfll, int64_t);
// The level maps of sorted lists: -1 none asked for, 1 a !SORT asked for one;
// reordd then leaves the lowest word of the maps it built, or -1 when they do
// not fit.  Above 1, fetched records carry sorted level codes.
KV_JOB_STATE(reordl, int64_t);

// Counted by the data reader (datain/rddata.cpp), reported and cleared by the set-up.
KV_JOB_STATE(mvappend, int32_t);  // records that ended before their last field (filled with missing values)

}  // namespace reord
