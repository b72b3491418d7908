// The bisquare basis: compactly supported functions on three nested square
// grids over two coordinate fields.
//
// bisquare lays out the grids of one term from the smallest, mean and
// largest value of its X and Y fields (the data summary must be complete)
// and describes them on the .res stream; bisqubasisfun evaluates every basis
// function of a layout at one point, for the design rows and predictions.
// Each term keeps its own layout, so that a job with two bisquare terms
// builds each term's rows on that term's grid; bisqucom keeps a copy of the
// last one set up.
#pragma once

#include <cstdint>

#include "foundation/views.h"

struct BisquareLayout {
  double step = 0.0;        // h
  double x_origin = 0.0;    // base grid X positions x_origin + i*h, i = 1..nx
  double y_origin = 0.0;    // base grid Y positions y_origin + j*h, j = 1..ny
  double radius1_sq = 0.0;  // (1.5h)^2
  double radius2_sq = 0.0;  // (4.5h)^2
  double radius3_sq = 0.0;  // (13.5h)^2
  int32_t nx = 0;
  int32_t ny = 0;
  int32_t x_offset = 0;     // alignment of the coarser grids
  int32_t y_offset = 0;
  int32_t level2_base = 0;  // L1
  int32_t level3_base = 0;  // L1 + L2
  int32_t total = 0;        // L1 + L2 + L3
};

// Smallest, mean and largest value of one coordinate field.
struct FieldRange {
  double min = 0.0;
  double mean = 0.0;
  double max = 0.0;
};

// Resolution divisor from the term's number K: divided by 10 while above
// 100, 15 when the result is below 5.
double bisquare_divisor(int32_t k);

// in   k: the term's resolution number (facode::inter(2, t)); has_y: the term
//      names a Y field; x, y: the fields' statistics
// out  size: the number of basis functions, 0 when the term is refused;
//      layout (also copied to bisqucom)
// Writes the grid description to stream 11; a refusal stores an Error.
void bisquare(int32_t& size, int32_t k, bool has_y, const FieldRange& x, const FieldRange& y,
              BisquareLayout& layout);

// Values 1..layout.total of the basis at (x, y); values must hold total.
void bisqubasisfun(const BisquareLayout& layout, double x, double y, kv::RealView values);
