// Positions in a packed triangle.
//
// A symmetric (or lower-triangular) matrix of order n is kept as its lower
// triangle row by row: element (i, j), j <= i, at position i(i-1)/2 + j,
// counted from 1, n(n+1)/2 values in all.  Every position is 64-bit, since
// i(i-1)/2 passes 2^31 at i = 65537.  Builds other than release check that
// (i, j) lies in the triangle.
#pragma once

#include <cstdint>
#include <utility>

#include "foundation/views.h"

namespace kv {

// Position of element (i, j), 1 <= j <= i, of a packed lower triangle.
constexpr int64_t packed_lower(int64_t i, int64_t j) {
  KV_BOUNDS("packed triangle row", j, i);
  return i * (i - 1) / 2 + j;
}

// Position of element (i, j) of a packed symmetric matrix, either order.
constexpr int64_t packed_sym(int64_t i, int64_t j) {
  if (j > i) std::swap(i, j);
  return packed_lower(i, j);
}

// Values of a packed triangle of order n (the position of its last element).
constexpr int64_t packed_size(int64_t n) { return n * (n + 1) / 2; }

// Position just before row i, so that element (i, j) is at row_base + j.
constexpr int64_t packed_row_base(int64_t i) { return i * (i - 1) / 2; }

}  // namespace kv
