// Arrays of 32-bit words in bounded binary records.
//
// An array of n words is written to an unformatted sequential stream (each
// record framed by its byte count before and after) as floor(n/2040) + 1
// records: each holds the next 2040 words, the last one what remains, so
// that an array whose length is a multiple of 2040 (none included) ends with
// an empty record and reader and writer always agree on the number of
// records.  Arrays of 64-bit reals go through as twice as many words.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace kv {
// Words per record.
inline constexpr int64_t kBlockWords = 2040;
}  // namespace kv

// stream > 0: writes words(1..n) to that stream; stream < 0: reads them from
// stream -stream.  The stream is open, unformatted, at the right position.
// Returns 0, or 1 at the first record that fails (a write error, or a read
// error, end of file or a record of another length); the records before it
// stay transferred.
int32_t aibnio(int32_t stream, kv::IntView words, int64_t n);
