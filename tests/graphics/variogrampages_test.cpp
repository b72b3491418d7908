// The variogram pages by their pixels: the page that the grid variogram of
// a 5 x 5 field hands to the perspective plot, and the polar variogram's
// page, each rendered to PNG, carry ink where the surface points and the
// sector lines' end points project from the semivariances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "graphics/gridvariogram.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"
#include "graphics/polarvariogram.h"
#include "support/capture.h"
#include "support/png_ink.h"
#include "support/workfolder.h"

namespace kit = kv::kit;

namespace {

void hardcopy_only() {
  kit::testing::reset();
  kv::graphics::reset_page_notices();
  kit::initialise();
  kit::open_main(128);
  facode::onlyhard = 1;
  facode::grstate = 0;
  facode::gphsel = 9;
  alphacommon::title = "Pages";
}

// Pixel of a point in user units x1..x2, y1..y2 on the PNG page.
struct Units {
  double x1, y1, x2, y2;
  double px(double x) const { return (x - x1) / (x2 - x1) * kit::kPngWidth; }
  double py(double y) const { return (1 - (y - y1) / (y2 - y1)) * kit::kPngHeight; }
};

}  // namespace

TEST(VariogramPages, GridSurfacePointsHaveInk) {
  kvtest::WorkFolder wf;
  hardcopy_only();
  std::vector<double> y(25);
  for (int k = 0; k < 25; ++k) y[size_t(k)] = (k % 5) * 0.8 + (k / 5) * 0.3 + 0.2 * ((k * 7) % 3);
  kvtest::Capture cap{kv::units::kRes};
  kv::graphics::S2dsvgArgs a;
  a.plotname = "Sn__1   ";
  a.label = "Residuals";
  a.y = kv::RealView(y.data(), 25);
  a.nr = 5;
  a.nc = 5;
  bool graphics = true;
  a.graphics = &graphics;
  const kv::graphics::GridVariogram g = s2dsvg(a);
  ASSERT_TRUE(kit::write_page(kit::testing::last_page(), kit::Sink::png, "vg.png"));
  const kvtest::PngPage page = kvtest::PngPage::from_file("vg.png");
  ASSERT_TRUE(page.ok());
  // Classes 1..4 each way (lo = 1, hi = 4), four row classes, half-width 5.
  ASSERT_EQ(g.lo, 1);
  ASSERT_EQ(g.hi, 4);
  ASSERT_EQ(g.nrc, 4);
  const double s = 4, q = 4, F = 1, H = std::max(0.5 * q, 0.7 * s);
  const Units u{-0.71414286 * s, -0.1 * H, 0.8660254 * (q - F + 1), 1 + H + 0.5 * (q - F + 1) + 0.7 * s};
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) {
      const double x = 0.8660254 * (j - F) - 0.71414286 * (i - 1);
      const double z = 0.5 * (j - F) + 0.7 * (i - 1) + g.v(i, j) * H / g.vmax;
      EXPECT_TRUE(page.ink(u.px(x), u.py(z), 2)) << i << "," << j;
    }
  kit::testing::reset();
}

TEST(VariogramPages, PolarSectorEndsHaveInk) {
  kvtest::WorkFolder wf;
  hardcopy_only();
  std::vector<double> xy, v;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      xy.push_back(x);
      xy.push_back(y);
      v.push_back(0.4 * x + 0.1 * y * y + 0.3 * ((x + 2 * y) % 3));
    }
  kvtest::Capture cap{kv::units::kRes};
  kv::graphics::SpatvgArgs a;
  a.section = 1;
  a.coords = kv::RealView(xy.data(), int64_t(xy.size()));
  a.points = 36;
  a.dims = 2;
  a.values = kv::RealView(v.data(), 36);
  a.graphics = true;
  a.sectors = 4;
  spatvg(a);
  ASSERT_TRUE(kit::write_page(kit::testing::last_page(), kit::Sink::png, "svg.png"));
  const kvtest::PngPage page = kvtest::PngPage::from_file("svg.png");
  ASSERT_TRUE(page.ok());
  namespace kept = kv::graphics::kept;
  double largest = 0;
  for (int c = 1; c <= 13; ++c)
    for (int s = 1; s <= 8; ++s) largest = std::max(largest, kept::VG(s, c));
  const Units u{0, -0.1, 14, 1.15};
  for (int s = 1; s <= 4; ++s) {
    int last = 1;
    for (int k = 2; k <= 13; ++k)
      if (kept::VG(s, k) >= 0) last = k;
    EXPECT_TRUE(page.ink(u.px(1), u.py(kept::VG(s, 1) / largest), 2)) << "start of sector " << s;
    // Sector s is drawn in broken style s, whose last dash may stop a
    // pixel or two short of the end point.
    EXPECT_TRUE(page.ink(u.px(last), u.py(kept::VG(s, last) / largest), 3)) << "end of sector " << s;
  }
  kit::testing::reset();
}
