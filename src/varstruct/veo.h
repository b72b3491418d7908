// The equation-order file as the restart routine uses it (internal to
// varstruct): written after the first restart write of a job, read right
// after the first line of the restart file of a continued job.
#pragma once

#include <cstdint>
#include <vector>

#include "varstruct/restart.h"

namespace veo {

// Format number of the file's header record.
inline constexpr int32_t kFormat = 2021;
// Order values per record.
inline constexpr int32_t kChunk = 1024;

// Writes the file on stream units::kVeo when it is open, closes it, writes
// the order trace and removes the equation-order cache of the working
// folder.  neq: the equation count (the write mode's mode).
void write(const AidconArgs& a, int32_t neq);

// What a read found: ok with the stored ordering value and the order.
struct Found {
  bool ok = false;
  int64_t ordkey = 0;
  std::vector<int32_t> order;  // position of equation e at order[e - 1]
};

// Reads and checks the file against the model (neq equations).  Nothing of
// the caller's is changed; on a mismatch the stream is rewound.
Found read(const AidconArgs& a, int32_t neq);

// Puts a found order into the caller's pairs: the positions, pair 1 term 0
// and the term numbers by the equations of each term; stores the Notice and
// closes the stream.
void commit(const Found& f, const AidconArgs& a, int32_t neq);

}  // namespace veo
