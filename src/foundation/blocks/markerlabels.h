// The marker labels: allocated by setmkrlab, filled by the marker-label
// reader, read by the marker-effects report.
#pragma once

#include "foundation/text.h"
#include "foundation/views.h"

namespace markerlabels {

inline kv::Grow1<kv::Text<19>> mkrlabels;

}  // namespace markerlabels
