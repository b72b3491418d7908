// Text histograms: prhist prints bin counts formed by its caller as bars of
// stars (horizontal for up to ten bins, vertical columns for more) with a
// counts list when they are large; prdist forms the bins itself for each
// column of a matrix of values and adds a one-line summary.
//
// Nothing must run before them; with graphics on, the histogram page needs
// plotio to have run.  They keep two buffers between calls (kept::HIST and
// kept::FILE), cleared at every use, so calls must not overlap.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/kvconst.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace kv::graphics::kept {
inline kv::Fixed1<int32_t, 55> HIST;  // bin counts of prdist, reused for each column
inline kv::Text<101> FILE;            // one text row of the vertical histogram
}  // namespace kv::graphics::kept

// label: printed without trailing blanks, handed whole to the histogram
// page; counts(1..n), n >= 1; stream: output stream; graphics: also draw the
// page; low, high: the range the bins cover.
void prhist(std::string_view label, kv::IntView counts, int32_t n, int32_t stream, bool graphics, double low,
            double high);

// values: columns x records, column index fastest; a value equal to the
// analysis's missing code is missing.  print: add the summary line; name:
// up to 8 characters, the columns are labelled name_A, name_B, ...
void prdist(kv::RealView values, int32_t records, int32_t columns, int32_t stream, bool print, bool graphics,
            std::string_view name);
