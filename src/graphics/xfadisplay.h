// The variance partition of an extended factor-analytic (XFA) structure,
// level by level: total variance, the share explained by the factors with
// a text bar that shows how it builds up factor by factor, the specific
// variance and the loadings; then a line of averages over the levels.
//
// Runs after the fit (the results report calls it per XFA component).
// Keeps its bar (kept::GRID) and sums (kept::AVE) between calls; every call
// sets them afresh.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/text.h"
#include "foundation/views.h"

namespace kv::graphics::kept {
inline kv::Text<51> GRID;           // the bar of one line
inline kv::Fixed1<double, 13> AVE;  // sums of total, explained fraction, psi, loadings
}  // namespace kv::graphics::kept

// parameters: psi(1..L), then the loadings of factor 1 for the L levels,
// of factor 2, ... of factor K; size = L + K; order = K; name: the first 24
// characters are printed.
void aixfad(kv::RealView parameters, int32_t size, int32_t order, int32_t stream, std::string_view name);
