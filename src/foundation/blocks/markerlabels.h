// The marker labels: allocated by setmkrlab, filled by the marker-label
// reader, read by the marker-effects report.
#pragma once

#include "foundation/text.h"
#include "foundation/views.h"

namespace markerlabels {

// Kept from job to job, never reset: storage, sized again by the next job
// that reads marker labels.
inline kv::Grow1<kv::Text<19>> mkrlabels;

}  // namespace markerlabels
