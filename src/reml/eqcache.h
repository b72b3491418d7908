// The equation-order cache: the order that the first iteration of a large
// model computed, kept in the file EQNORD.BIN of the working folder, so
// that running the same model again (typically after a run that did not
// complete) takes the order from the file instead of computing it.
//
// Used by the ordering step of the iteration.  The file: one record of 32
// bytes (NEQD, NEQ, the number of model terms as 32-bit integers, four zero
// bytes, the factor start and the free top of the work area as 64-bit
// integers at bytes 17 and 25), then
// the equation at each position in records of at most 1000 32-bit integers.
// A missing, foreign or damaged file is deleted and the order computed; a
// file that cannot be written is left out.  Nothing here ends the pass.
#pragma once

#include <cstdint>

#include "foundation/views.h"

inline constexpr const char* kEqCacheFile = "EQNORD.BIN";

// What a cached order must match.
struct EqCacheKey {
  int32_t neqd = 1, neq = 0, nfactp = 0;
  int64_t factor_start = 0;  // the cached one may not be above it
  int64_t free_top = 0;      // nor this
};

// The cache is used with the option optslot::kOrderCache at 1, the detail
// switch on, at least 5001 equations and a cache stream (optslot::kLargeModel)
// of at least 8.
bool eqcache_wanted(int64_t cache_option, bool detail, int32_t neq, int64_t stream);

// Takes the order from the file into the second fields of order (NEQ
// pairs) and returns true, after " Equation Order retrieved from
// EQNORD.BIN" on the screen and two Notices.  Otherwise false: a file that
// was opened is deleted, "Closed:" with whether it was open goes to out,
// and detail is turned on.  The order is left as it was then.
bool eqcache_read(int32_t stream, const EqCacheKey& key, kv::PairView order, bool& detail,
                  int32_t out);

// Writes the computed order; "EQNORD.BIN written" with NEQD, NEQ and the
// number of terms goes to out.  A file that cannot be written is left out
// and detail turned on.
void eqcache_write(int32_t stream, const EqCacheKey& key, kv::PairView order, bool& detail,
                   int32_t out);
