// The residual analyses after a fit, one residual section at a time: the
// residual check (text plot, scale, slopes, histogram, summary, large
// residuals) and its residuals-versus-fitted plot; for a section of two
// components the residual covariance matrices and the spatial diagnostics
// of the grid; for a distance-based section the polar variogram.
//
// Runs after the report of the fit, which leaves its printed fitted values
// here (keep_fitted_values); reads the residual area at istar8::lres and the
// section and structure tables of the set-up, and the structure handles the
// last iteration left (the fitted matrices).  Writes to .res, the listing
// and the screen, and the plot files while graphics are on.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/cycle_links.h"
#include "foundation/views.h"

namespace kv::analysis {

// The fitted values the report printed, one per row of the residual area
// (missing where the row has no residual); the residual analyses of the
// same fit read them.
void keep_fitted_values(kv::RealView fitted);
const std::vector<double>& kept_fitted_values();

// How the check of one section is called: the section code it prints, the
// traits (columns) and records it is given, and whether it lists the large
// residuals.
struct SectionCheck {
  int32_t code = 0;
  int32_t traits = 1;
  int32_t records = 0;
  bool list = true;
};
// Section s of nsect, whose rows (records times traits) number rows, in a
// residual of nspat components per section with ntr traits (ntrt
// responses), in cycle icycle of a job that runs in cycles or not.
SectionCheck section_check(int32_t s, int32_t nsect, int32_t rows, int32_t nspat, int32_t ntr, int32_t ntrt,
                           int32_t icycle, bool cycles);

// The link residual_diagnostics: every residual section of the fit.
int32_t residual_analyses(const CycleArgs& a);

}  // namespace kv::analysis
