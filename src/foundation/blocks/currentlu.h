// The stream job lines are being read from, for readers that must fetch a
// continuation line themselves.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace currentlu {

// Set by the job-line reader (jobparse/gtline.cpp) and the marker reader (pedigree/markers.cpp).
// The stream of the present line: 25 the job file (each job line read), or the marker file's stream while
// marker data are read (workin::infile again after); a comma-continued number list reads its next line from it.
KV_JOB_STATE(clu, int32_t);

}  // namespace currentlu
