// The parts of the data stage that tests drive on their own.
#pragma once

#include <cstdint>

namespace kv::setup::datarecords {

// Settles the missing-response policy workin::mvmeth with workin::keep and
// facode::ntr from the traits, their families and links, the "mv" term and
// the HSection levels.
void missing_response_policy();

// The filter verdict of one record under !SELECT / !EXCLUDE: true keeps it.
// value: the filter field (kv::kMissing when absent), which counts as 0 when
// missing, never as another record's value.
bool filter_keeps(double value);

// The length of the sort-key area for grid filling (integers) that starts
// at integer position first in an integer view of `size` positions.  Keys
// that outgrow it move to storage of their own.
int64_t sort_key_length(int64_t first, int64_t size);

}  // namespace kv::setup::datarecords
