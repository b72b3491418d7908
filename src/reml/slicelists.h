// Lists of entries filled by slices on threads.
//
// The entries of several lists are counted by slices (of records, of
// rows), at(slice * lists + list) holding the count of one slice's entries
// in one list; the lists are laid one after another, each list's entries in
// slice order, so that every slice can then place its own entries without
// waiting for the others and the lists come out the same for any number of
// threads.
#pragma once

#include <cstdint>
#include <vector>

// Turns the counts in `at` into the place of each slice's first entry in
// each list and returns the start of every list (lists + 1 values, the last
// the number of entries).
inline std::vector<int64_t> slice_offsets(std::vector<int64_t>& at, int32_t slices, int32_t lists) {
  std::vector<int64_t> start(size_t(lists) + 1, 0);
  for (int32_t t = 0; t < lists; ++t) {
    int64_t next = start[size_t(t)];
    for (int32_t c = 0; c < slices; ++c) {
      int64_t& n = at[size_t(c) * size_t(lists) + size_t(t)];
      const int64_t k = n;
      n = next;
      next += k;
    }
    start[size_t(t) + 1] = next;
  }
  return start;
}
