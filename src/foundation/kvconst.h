// Values shared by the whole analysis.
#pragma once

#include <cstdint>

namespace kv {

// The analysis's missing value (job and data lines, number readers, records).
inline constexpr double kMissing = -1e-37;

// Limits of the data blocks.
inline constexpr int32_t kMaxFactors = 7500;
inline constexpr int32_t kMaxGammas = 2500;
inline constexpr int32_t kMaxLevelLists = 250;
inline constexpr int32_t kMaxTraits = 20;

// Characters of a logical job line: the line the parsers read and blank.
inline constexpr int32_t kJobLineLength = 4096;

// The guard word of the dense-term (rank) table in the workspace: the table
// is wanted and the factorisation has not filled it yet.
inline constexpr int32_t kRankTableWanted = -113;

// A constant held in single precision, widened to double: stored files and
// printed values are made from the widened value, so it must be the same bit
// for bit wherever it is used.
constexpr double sp(float x) { return static_cast<double>(x); }

}  // namespace kv
