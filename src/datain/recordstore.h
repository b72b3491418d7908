// The record store: every data record of a job, reord::lbin 8-byte reals,
// stored once by the data pass and fetched by number by every later pass.
//
// Records lie either in a direct-access scratch file on stream
// ascratch::ludata (when it is above 0; the job set-up opens it with records
// of lbin*8 bytes) or in the workspace below word reord::libfll, record n in
// words libfll - n*lbin + 1 .. libfll - (n-1)*lbin.  Level codes are stored
// in order of first appearance; after reordd has sorted the marked lists,
// each fetch maps the codes of those lists to the sorted order.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/views.h"

// n > 0 stores buffer(1..lbin) as record n; n < 0 fetches record -n into
// buffer.  x is the workspace, xi the same memory as 32-bit integers.  A
// record that does not fit, or a scratch file that cannot be written or read,
// ends the run (kv::RunStop) after its message.
void rstore(kv::RealView x, kv::IntView xi, kv::RealView buffer, int32_t n);

// Builds the level maps of the lists marked for sorting in the words below
// top: word s+j of list k (s its new sort word) holds in its lower half the
// old level of new level j and in its upper half the new level of old level
// j.  xi(1..count) serves as scratch for the sort index.  Leaves
// reord::reordl at the lowest word used, or -1 when the space runs out.
void reordd(kv::RealView x, int64_t top, kv::IntView xi, std::span<const char> labels, int32_t lablength,
            int32_t maxfll);
