// The polar variogram (spatvg): the empirical semivariogram of values at
// points with one or two coordinates, by distance class (0 to 12) and, for
// two coordinates, by direction sector (4, 6 or 8), printed as a line of
// semivariances (percent of the mean square) and a line of pair counts per
// sector, a text plot with one digit per sector, and a legend of angles;
// with graphics on, the variogram page (plotsvg) as well.
//
// Callers: the residual analyses (a section's residuals, section > 0) and
// the report (a term's effects, section below 1, named).  With graphics on,
// plotio must have run.  Keeps its three tables (kept::COUNTS, VG, SVG)
// between calls; every call clears and refills them.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/text.h"
#include "foundation/units.h"
#include "foundation/views.h"

namespace kv::graphics::kept {
inline kv::Fixed2<int32_t, 8, 13> COUNTS;  // pairs by sector and class 0..12 (column c + 1)
inline kv::Fixed2<double, 8, 13> VG;       // sums, then semivariances; -1 an empty class
inline kv::Fixed1<kv::Text<78>, 35> SVG;   // the text plot, line 1 the bottom
}  // namespace kv::graphics::kept

namespace kv::graphics {

struct SpatvgArgs {
  int32_t section = 1;        // above 0: a residual section; otherwise a term, named
  kv::RealView coords;        // J x N, coordinate fastest
  int32_t points = 0;         // N
  int32_t dims = 0;           // J: 1 or 2
  kv::RealView values;        // N values
  int32_t stream = kv::units::kRes;
  bool graphics = false;
  std::string_view name;      // 48 characters
  int32_t sectors = 0;        // asked for (!VGS)
};

// The sectors used for a request: 4, 6 or 8.
int32_t variogram_sectors(int32_t asked);

// The sector (1..S) of a pair with slope w, S = 4, 6 or 8.
int32_t slope_sector(double w, int32_t S);

// The distance scale of the classes: 11.988 / span for one coordinate,
// 12 / the larger span for two; 0 when the points have no spread.
double distance_scale(kv::RealView coords, int32_t points, int32_t dims);

}  // namespace kv::graphics

void spatvg(const kv::graphics::SpatvgArgs& a);
