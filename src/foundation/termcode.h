// The structure code of a random term: 10000·n + s, where the term's variance
// model is the direct product of the n structures that start at structure s
// of the structure table.  A code below 10000 is not a structure code (the
// term's plain size, or a marker).
#pragma once

#include <cstdint>

namespace kv::termcode {

inline constexpr int32_t kBase = 10000;

constexpr int32_t pack(int32_t n, int32_t s) { return n * kBase + s; }
// The number of structures in the product.
constexpr int32_t count(int32_t code) { return code / kBase; }
// The first structure of the product.
constexpr int32_t first(int32_t code) { return code % kBase; }
// Whether the code names structures at all.
constexpr bool names_structures(int32_t code) { return code >= kBase; }

}  // namespace kv::termcode
