// Factor level lists and the record layout.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/views.h"

namespace reord {

// One key per level list (kv::ListKey names its words: first label position,
// number of levels, sort entry or map position, record column), and the end
// marker after the last list.
KV_JOB_STATE(fllkey, kv::LevelListKeys);
KV_JOB_STATE(nfll, int32_t);  // level lists in use
KV_JOB_STATE(lbin, int32_t);  // record width in real64 values
KV_JOB_STATE(libfll, int64_t);  // offset of the integer level labels
KV_JOB_STATE(reordl, int64_t);  // top of the area below which sort maps are built
KV_JOB_STATE(mvappend, int32_t);  // switch of the data reader and the job set-up
KV_JOB_STATE(prune, int32_t);  // switch of the field definitions and the prediction set-up

}  // namespace reord
