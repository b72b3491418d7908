// The spatial diagnostics of one residual section laid out as a grid of nr
// rows by nc columns (auto2d): a heading, the text variogram, a first list
// of extreme residuals with the row and column means, the autocorrelations
// beside a character map of the field, the residuals as percentages of
// their scale, the profile chart, the final list of possible outliers, and
// the field plot.
//
// Runs after the fit, once per such section; with graphics on, plotio must
// have run.  Writes the block to the stream it is given, a summary of the
// outliers to the listing and the screen, and the plot pages.  Its work
// areas are its own, sized from nr and nc; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "foundation/views.h"

namespace kv::graphics {

struct Auto2dArgs {
  int32_t section = 1;           // printed, and names the plots
  kv::RealView resid;            // nr x nc, column index fastest
  double* variance = nullptr;    // in: the residual variance; out: its square root
  int32_t nr = 0, nc = 0;
  int32_t maxlag = 12;
  int32_t stream = kv::units::kRes;
  int32_t nedf = 0;              // residual degrees of freedom
  double missing = kv::kMissing;
  int32_t print = 1;             // negative: stop once the autocorrelations are formed
  int32_t screen = kv::units::kScreen;
  bool to_screen = false;        // the autocorrelation block also on the screen
  bool* graphics = nullptr;      // in/out: draw the pages
  bool spatial = true;           // print the variogram
  bool twoway = false;           // signed column classes in the variogram
  std::string_view label;        // 24 characters
};

// The plot name of a section: "Sn" and the last three digits of s, blanks
// as underscores (Sn__1, Sn_12, Sn123), padded to 8 characters.
std::string section_plot_name(int32_t s);

// The autocorrelations of a grid: A(row, q) for row = 1..2 L1 - 1 (row L1
// the row lag 0, above it the negative row lags) and q = 1..L2 (column lag
// q - 1), each sum divided by c0, the sum of squared deviations from the
// mean of the values that are not missing.
struct Autocorrelations {
  int32_t L1 = 0, L2 = 0;
  double mean = 0, c0 = 0;
  std::vector<double> a;  // (2 L1 - 1) x L2, row fastest
  double operator()(int32_t row, int32_t q) const { return a[size_t((q - 1) * (2 * L1 - 1) + row - 1)]; }
};
Autocorrelations grid_autocorrelations(kv::RealView e, int32_t nr, int32_t nc, int32_t maxlag, double missing);

}  // namespace kv::graphics

void auto2d(const kv::graphics::Auto2dArgs& a);
