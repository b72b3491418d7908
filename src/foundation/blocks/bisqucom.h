// Layout of the last bisquare basis set up: written by bisquare, read by
// bisqubasisfun.  Seven reals, then seven integers.
#pragma once

#include <cstdint>

namespace bisqucom {

inline double step = 0.0;        // grid step h of the base grid
inline double x_origin = 0.0;    // base grid X positions are x_origin + i*h, i = 1..nx
inline double y_origin = 0.0;    // base grid Y positions are y_origin + j*h, j = 1..ny
inline double work_value = 0.0;  // last squared distance evaluated (scratch)
inline double radius1_sq = 0.0;  // (1.5h)^2
inline double radius2_sq = 0.0;  // (4.5h)^2
inline double radius3_sq = 0.0;  // (13.5h)^2
inline int32_t nx = 0;           // base grid points along X
inline int32_t ny = 0;           // base grid points along Y
inline int32_t x_offset = 0;     // alignment of the coarser grids along X
inline int32_t y_offset = 0;     // the same along Y
inline int32_t level2_base = 0;  // number of level-1 functions
inline int32_t level3_base = 0;  // level-1 plus level-2 functions
inline int32_t total = 0;        // number of basis functions

}  // namespace bisqucom
