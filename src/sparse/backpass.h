// Block backward pass of the dense inverse: forms rows lo..hi of the inverse
// Z of the dense block (rows and columns f0 and above) of a packed lower
// triangle factorised from its last row up (row i: pivot d_i on the
// diagonal, reduced values T(i, c) to its left).
//
// On entry rows f0..lo-1 hold Z rows already formed and v(i) = Z(i, i) for
// them; rows lo.. hold factor rows and v(i) = 1/d_i (0: a row treated as
// singular, zero in Z).  The block's rows are multiplied against the formed
// rows with matrix products (w rows of the formed inverse unpacked at a
// time), then finished one after another.  On return rows lo..hi hold
// Z(j, f0..j) and v(j) = Z(j, j).
#pragma once

#include <cstdint>

#include "foundation/views.h"

// panel    work: bound x w, column-major, leading dimension bound
// scratch  work: bound x w, leading dimension bound
// bound    in: highest row the block may reach (also the leading dimension)
// w        in: panel width (block at most w/2 rows)
// f0       in: first row and column of the inverse
// lo       in: first block row (v(lo) != 0);  hi  out: last row formed
// limit    in: last row a block may include
// t, v     in/out: the packed triangle and the pivot vector
void dsnodebackpass(kv::RealView panel, kv::RealView scratch, int32_t bound, int32_t w, int32_t f0,
                    int32_t lo, int32_t& hi, int32_t limit, kv::RealView t, kv::RealView v);
