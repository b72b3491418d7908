// A copy of the layout (BisquareLayout, design/bisquare.h) of the last
// bisquare basis set up, written by bisquare (design/bisquare.cpp) when the
// model terms are sized.  Nothing reads it: the design rows and the predictions
// evaluate the basis through bisqubasisfun with the term's own layout.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace bisqucom {

// Written by bisquare, term sizing of the design stage.
KV_JOB_STATE(step, double);  // grid step h of the base grid
KV_JOB_STATE(x_origin, double);  // base grid X positions are x_origin + i*h, i = 1..nx
KV_JOB_STATE(y_origin, double);  // base grid Y positions are y_origin + j*h, j = 1..ny
KV_JOB_STATE(radius1_sq, double);  // (1.5h)^2
KV_JOB_STATE(radius2_sq, double);  // (4.5h)^2
KV_JOB_STATE(radius3_sq, double);  // (13.5h)^2
KV_JOB_STATE(nx, int32_t);  // base grid points along X
KV_JOB_STATE(ny, int32_t);  // base grid points along Y
KV_JOB_STATE(x_offset, int32_t);  // alignment of the coarser grids along X
KV_JOB_STATE(y_offset, int32_t);  // the same along Y
KV_JOB_STATE(level2_base, int32_t);  // number of level-1 functions
KV_JOB_STATE(level3_base, int32_t);  // level-1 plus level-2 functions
KV_JOB_STATE(total, int32_t);  // number of basis functions

// Unused: nothing writes or reads it.
KV_JOB_STATE(work_value, double);

}  // namespace bisqucom
