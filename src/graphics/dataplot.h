// Data plots: a picture of the raw data before any fit, one panel per level
// of a grouping field, of Y against X (points or joined lines), of several
// traits side by side, or the frequency polygon of one variable; with the
// statistics and, for a single scatter panel, a character plot in the
// residual file (stream 11).
//
// Must run after the data are read into the record store and after plotio.
// Reads alphacommon::factor, title, facode::ntrt; leaves nothing but the
// page and its hardcopy file.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace kv::graphics {

// The record store the plots read from; tests install one of their own.
using RecordStoreFn = void (*)(kv::RealView x, kv::IntView xi, kv::RealView buffer, int32_t n);
extern RecordStoreFn record_store;

}  // namespace kv::graphics

// x, xi: the record-store arguments; dvec: the record buffer, whose first
// element holds 1.0 and whose next lbin elements receive a record; nrec records; ix, iy, ig: the X, Y and grouping fields (0 not
// named); ij: the join switch; iplot: the plot number (1 for "a");
// missing: the missing value.
void aidplt(kv::RealView x, kv::IntView xi, kv::RealView dvec, int32_t lbin, int32_t nrec, int32_t ix, int32_t iy,
            int32_t ig, int32_t ij, int32_t iplot, double missing);
