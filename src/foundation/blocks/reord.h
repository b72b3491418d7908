// Factor level lists and the record layout.
#pragma once

#include <cstdint>

#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/views.h"

namespace reord {

// One key per level list (kv::ListKey names its words: first label position,
// number of levels, sort entry or map position, record column), and the end
// marker after the last list.
inline kv::LevelListKeys fllkey;
inline int32_t nfll = 0;      // level lists in use
inline int32_t lbin = 0;      // record width in real64 values
inline int64_t libfll = 0;    // offset of the integer level labels
inline int64_t reordl = 0;    // top of the area below which sort maps are built
inline int32_t mvappend = 0;  // switch of the data reader and the job set-up
inline int32_t prune = 0;     // switch of the field definitions and the prediction set-up

}  // namespace reord
