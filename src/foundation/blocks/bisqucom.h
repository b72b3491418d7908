// Layout of the last bisquare basis set up: written by bisquare, read by
// bisqubasisfun.  Seven reals, then seven integers.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"

namespace bisqucom {

KV_JOB_STATE(step, double);  // grid step h of the base grid
KV_JOB_STATE(x_origin, double);  // base grid X positions are x_origin + i*h, i = 1..nx
KV_JOB_STATE(y_origin, double);  // base grid Y positions are y_origin + j*h, j = 1..ny
KV_JOB_STATE(work_value, double);  // last squared distance evaluated (scratch)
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

}  // namespace bisqucom
