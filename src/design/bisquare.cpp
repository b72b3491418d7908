// bisquare and bisqubasisfun: the three-level bisquare basis of a term over
// two coordinate fields.
//
// Before: the data summary has completed the fields' smallest, mean and
// largest values.  After: the term's layout (and the copy in bisqucom), the
// grid description on .res; the design rows and predictions evaluate the
// basis through bisqubasisfun with the term's own layout.
#include "design/bisquare.h"

#include <cmath>
#include <string>

#include "foundation/blocks/bisqucom.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::G;
using kv::ffmt::I;
using kv::ffmt::I0;

namespace {

// The grid along one axis: origin anchored at the mean, about two steps
// below the smallest value, and the number of points to pass the largest.
void grid_axis(const FieldRange& f, double h, double& origin, int32_t& n) {
  // Rounding to whole steps from the mean puts the mean on the lattice, and the origin lands 1.5
  // to 2.5 steps below the smallest value. With min 0, mean 5, max 10 and h 1, lround(-7) gives
  // origin -2.
  origin = static_cast<double>(std::lround((f.min - f.mean) / h - 2.0)) * h + f.mean;
  // More than two steps below is one too many. After this the first point, origin + h, is below
  // the smallest value by at most one step.
  if (origin + h < f.min - h) origin += h;
  // The cast truncates a positive number, and the next test drops a point that is not needed to
  // pass the maximum. In the example 12 + 2 gives 14, point 13 at 11 already passes 10, so n
  // becomes 13.
  n = static_cast<int32_t>((f.max - origin) / h + 2.0);
  if (f.max < (n - 1) * h + origin) --n;
}

void describe_axis(const char* axis, const FieldRange& f, double origin, int32_t n, double h,
                   int32_t offset) {
  units::write_line(units::kRes, std::string(" Bisquare design grid Min Mean Max of ") + axis +
                                     G(f.min, 12, 5) + G(f.mean, 12, 5) + G(f.max, 12, 5));
  units::write_line(units::kRes, I(n, 4) + " points: " + G(origin + h, 12, 5) +
                                     G(origin + 2.0 * h, 12, 5) + " ... " +
                                     G(origin + n * h, 12, 5));
  // 9 - offset is the first base index i for which (offset + i) % 9 is 0, the test bisqubasisfun
  // uses; it lies in 1..5.
  units::write_line(units::kRes,
                    " Step 3 and Step 9 grids coincide at base grid point" + I(9 - offset, 4));
}

// bisqubasisfun reads its layout argument and not this block, so a later term overwriting the
// block leaves earlier terms' values unchanged.
void copy_to_block(const BisquareLayout& l) {
  bisqucom::step = l.step;
  bisqucom::x_origin = l.x_origin;
  bisqucom::y_origin = l.y_origin;
  bisqucom::radius1_sq = l.radius1_sq;
  bisqucom::radius2_sq = l.radius2_sq;
  bisqucom::radius3_sq = l.radius3_sq;
  bisqucom::nx = l.nx;
  bisqucom::ny = l.ny;
  bisqucom::x_offset = l.x_offset;
  bisqucom::y_offset = l.y_offset;
  bisqucom::level2_base = l.level2_base;
  bisqucom::level3_base = l.level3_base;
  bisqucom::total = l.total;
}

}  // namespace

double bisquare_divisor(int32_t k) {
  double d = k;
  while (d > 100.0) d /= 10.0;
  // Zero and negative numbers end here too, so the divisor is always between 5 and 100: 250 gives
  // 25, 1000 gives 100, 4 gives 15.
  if (d < 5.0) d = 15.0;
  return d;
}

void bisquare(int32_t& size, int32_t k, bool has_y, const FieldRange& x, const FieldRange& y,
              BisquareLayout& layout) {
  // Cleared before the checks, so a refused term leaves total 0 and bisqubasisfun then writes
  // nothing for it.
  size = 0;
  layout = BisquareLayout{};
  if (!has_y) {
    zkverror("Need X and Y coords for BISQUARE function", errlev::kError);
    return;
  }
  // One step serves both axes, which keeps the grid square in the units of the fields. Ranges 10
  // and 20 with K = 30 give h = 1.
  const double h = ((x.max - x.min) + (y.max - y.min)) / bisquare_divisor(k);
  // Both coordinates constant: there is no surface to fit, and a zero step
  // would divide by zero below.
  if (!(h > 0.0)) {
    zkverror("Zero range of X and Y coords for BISQUARE function", errlev::kError);
    return;
  }
  BisquareLayout& l = layout;
  l.step = h;
  grid_axis(x, h, l.x_origin, l.nx);
  grid_axis(y, h, l.y_origin, l.ny);
  // Centres the every-ninth points: the remainder of nx - 1 over 9 is split between the two ends.
  // For nx = 13 it is 3, so the offset is 7 and points 2 and 11 are used.
  l.x_offset = 8 - ((l.nx - 1) % 9) / 2;
  l.y_offset = 8 - ((l.ny - 1) % 9) / 2;
  const int32_t l1 = l.nx * l.ny;
  // Rounded up, so that these are the most coarse points an axis can hold; they also fix the
  // stride of the coarse levels in bisqubasisfun, which must use the same formula.
  const int32_t g2x = (l.nx + 2) / 3, g2y = (l.ny + 2) / 3;
  const int32_t g3x = (l.nx + 8) / 9, g3y = (l.ny + 8) / 9;
  l.level2_base = l1;
  l.level3_base = l1 + g2x * g2y;
  l.total = l.level3_base + g3x * g3y;
  // Each radius is 1.5 times its own level's spacing of h, 3h or 9h. Squares are kept so that
  // distances need no square root.
  l.radius1_sq = (1.5 * h) * (1.5 * h);
  l.radius2_sq = (4.5 * h) * (4.5 * h);
  l.radius3_sq = (13.5 * h) * (13.5 * h);
  copy_to_block(l);
  size = l.total;

  describe_axis("X", x, l.x_origin, l.nx, h, l.x_offset);
  describe_axis("Y", y, l.y_origin, l.ny, h, l.y_offset);
  units::write_line(units::kRes, " There are therefore" + I(l1, 6) + " Level 1 basis functions (" +
                                     I0(l.nx) + "x" + I0(l.ny) + ")");
  units::write_line(units::kRes, "                    " + I(g2x * g2y, 6) +
                                     " Level 2 basis functions (" + I0(g2x) + "x" + I0(g2y) + ")");
  units::write_line(units::kRes, "                    " + I(g3x * g3y, 6) +
                                     " Level 3 basis functions (" + I0(g3x) + "x" + I0(g3y) +
                                     "); Total" + I(l.total, 5));
  units::write_line(units::kRes, " although some may be null if there are no actual data points");
  units::write_line(units::kRes, " near the grid points.  The bisquare basis function is");
  units::write_line(units::kRes, " (1 - D2/R2)^2 when D2 < R2, else 0, where D2 is the squared distance");
  units::write_line(units::kRes, "from the data point to the grid point, and R2 is (" + G(h, 12, 5) +
                                     "*r)^2");
  units::write_line(units::kRes, "and r is 1.5, 4.5 or 13.5 for level 1, 2 or 3 respectively.");
}

void bisqubasisfun(const BisquareLayout& l, double x, double y, kv::RealView values) {
  // The loops below write only the functions whose support contains the point, so the others must
  // already be 0.
  for (int32_t k = 1; k <= l.total; ++k) values(k) = 0.0;
  if (l.nx < 1) return;
  const double h = l.step;
  const int32_t g2y = (l.ny + 2) / 3, g3y = (l.ny + 8) / 9;
  // Called only with d2 < r2, so u stays positive. One step away at level 1 it gives (1 -
  // 1/2.25)^2, about 0.309.
  auto bump = [](double d2, double r2) {
    const double u = 1.0 - d2 / r2;
    return u * u;
  };
  for (int32_t i = 1; i <= l.nx; ++i) {
    const double dx = x - l.x_origin - i * h;
    const double dx2 = dx * dx;
    // The level 3 radius is the largest, so a column this far away contributes to no level.
    if (dx2 >= l.radius3_sq) continue;
    for (int32_t j = 1; j <= l.ny; ++j) {
      const double dy = y - l.y_origin - j * h;
      const double d2 = dx2 + dy * dy;
      // The radii are tested from largest to smallest: failing one rules out the finer levels as
      // well, so the order of the three blocks matters.
      if (d2 >= l.radius3_sq) continue;
      if ((l.x_offset + i) % 9 == 0 && (l.y_offset + j) % 9 == 0)
        values(l.level3_base + g3y * ((i - 1) / 9) + (j - 1) / 9 + 1) = bump(d2, l.radius3_sq);
      if (d2 >= l.radius2_sq) continue;
      if ((l.x_offset + i) % 3 == 0 && (l.y_offset + j) % 3 == 0)
        values(l.level2_base + g2y * ((i - 1) / 3) + (j - 1) / 3 + 1) = bump(d2, l.radius2_sq);
      if (d2 >= l.radius1_sq) continue;
      // Within each level Y runs fastest, with ny values for each X point.
      values((i - 1) * l.ny + j) = bump(d2, l.radius1_sq);
    }
  }
}
