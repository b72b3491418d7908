// Stand-ins for the record-to-row matching of MBF tables (exact keys for
// mbf( terms, nearest keys for mdz( terms).  The spatial grid completion,
// MBF covariate files and family maps bring the real routines; until then
// each stand-in matches nothing, stores its message and returns 1, and the
// model-term set-up ends with status 1 and kMbfNotAvailable as its text, so
// no job runs on without the rows the term needs.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/views.h"

inline constexpr std::string_view kMbfNotAvailable = "MBF terms are not available in this build";

// Arguments as the real routines take them: the record buffer, the key
// field, the match list (N entries, out), the workspace as 32-bit integers,
// N stored records, the sorted keys (n rows), the missing value, the
// workspace as reals, and the unmatched count (out).  Return 1: not built.
int32_t mbfzed(kv::RealView buffer, int32_t key_field, kv::IntView match, kv::IntView xi, int32_t nrec,
               kv::RealView keys, int32_t nrows, double missing, kv::RealView x, int32_t& unmatched);
int32_t sbfzed(kv::RealView buffer, int32_t key_field, kv::IntView match, kv::IntView xi, int32_t nrec,
               kv::RealView keys, int32_t nrows, double missing, kv::RealView x, int32_t& unmatched);
