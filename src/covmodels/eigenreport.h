// zkveigmkl: the eigen analysis of a printed variance matrix, written to a
// report stream after the matrix itself.
//
// The matrix report calls it with an estimated variance, covariance or
// correlation matrix of a structure (packed lower triangle, row by row).
// The decomposition is a singular value decomposition: for a positive
// semidefinite matrix the singular values are its eigenvalues and the left
// singular vectors its eigenvectors; for an indefinite one the printed
// values are the magnitudes of the eigenvalues.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/views.h"

// Writes, for n >= 2, a blank line, the heading " Eigen Analysis of <model>
// matrix for <name>", the values in descending order, their percentages of
// the trace and the cumulative percentages (only when the trace is not 0),
// then one line per variable with its components in the n vectors.  Rows of
// more than eight values go on in lines indented by 14 blanks.  Nothing
// more than the heading is written when the decomposition fails.
//  in    packed: n(n+1)/2 values; n; scale multiplies every element first
//  work  work: at least 2n^2 + n reals (callers give 17n^2)
//  in    stream; model, name: the texts of the heading (trimmed)
void zkveigmkl(kv::RealView packed, int32_t n, kv::RealView work, int32_t stream,
               std::string_view model, std::string_view name, double scale);
