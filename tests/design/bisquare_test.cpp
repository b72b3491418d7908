// The bisquare basis: the resolution divisor, a layout worked by hand, the
// basis values against the closed form, refusals, and two terms keeping
// their own grids.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/capture.h"
#include "design/bisquare.h"
#include "foundation/blocks/bisqucom.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;

TEST(Bisquare, ResolutionDivisor) {
  EXPECT_EQ(bisquare_divisor(1000), 100.0);
  EXPECT_EQ(bisquare_divisor(30), 30.0);
  EXPECT_EQ(bisquare_divisor(3), 15.0);
  EXPECT_EQ(bisquare_divisor(2000), 20.0);
}

// A field 0..10 by 0..10 (mean 5) with K = 20: h = 20/20 = 1.  Origin
// nint((0-5)/1 - 2)*1 + 5 = -2 (x0 + h = -1 is not below min - h = -1);
// nx = int((10+2)/1 + 2) = 14, less one as 10 < 13 - 2; grid -1 .. 11.
// Offset 8 - (12 mod 9) div 2 = 7; L1 = 169, L2 = 5*5 = 25, L3 = 2*2 = 4.
TEST(Bisquare, LayoutWorkedByHand) {
  kvtest::Capture capture{units::kRes};
  BisquareLayout l;
  int32_t size = -1;
  bisquare(size, 20, true, {0.0, 5.0, 10.0}, {0.0, 5.0, 10.0}, l);
  EXPECT_EQ(l.step, 1.0);
  EXPECT_EQ(l.x_origin, -2.0);
  EXPECT_EQ(l.y_origin, -2.0);
  EXPECT_EQ(l.nx, 13);
  EXPECT_EQ(l.ny, 13);
  EXPECT_EQ(l.x_offset, 7);
  EXPECT_EQ(l.y_offset, 7);
  EXPECT_EQ(l.level2_base, 169);
  EXPECT_EQ(l.level3_base, 194);
  EXPECT_EQ(l.total, 198);
  EXPECT_EQ(size, 198);
  EXPECT_EQ(l.radius1_sq, 2.25);
  EXPECT_EQ(bisqucom::total, 198);
  const std::string res = capture.take(units::kRes);
  EXPECT_NE(res.find(" Bisquare design grid Min Mean Max of X"), std::string::npos) << res;
  EXPECT_NE(res.find("  13 points: "), std::string::npos) << res;
  EXPECT_NE(res.find(" Step 3 and Step 9 grids coincide at base grid point   2"), std::string::npos);
  EXPECT_NE(res.find(" There are therefore   169 Level 1 basis functions (13x13)"), std::string::npos)
      << res;
  EXPECT_NE(res.find("; Total  198"), std::string::npos) << res;
  EXPECT_NE(res.find("and r is 1.5, 4.5 or 13.5 for level 1, 2 or 3 respectively."),
            std::string::npos);
}

// Every value against (1 - D^2/R^2)^2 over the grid points of each level.
TEST(Bisquare, BasisValuesMatchClosedForm) {
  kvtest::Capture capture{units::kRes};
  BisquareLayout l;
  int32_t size = 0;
  bisquare(size, 20, true, {0.0, 5.0, 10.0}, {0.0, 5.0, 10.0}, l);
  const int32_t g2y = (l.ny + 2) / 3, g3y = (l.ny + 8) / 9;
  for (auto [px, py] : std::vector<std::pair<double, double>>{{3.3, 4.7}, {0.0, 10.0}, {7.25, 1.5}}) {
    std::vector<double> got(l.total);
    bisqubasisfun(l, px, py, kv::RealView(got.data(), l.total));
    std::vector<double> want(l.total, 0.0);
    auto bump = [](double d2, double r) { return d2 < r * r ? std::pow(1.0 - d2 / (r * r), 2) : 0.0; };
    for (int i = 1; i <= l.nx; ++i)
      for (int j = 1; j <= l.ny; ++j) {
        const double gx = -2.0 + i, gy = -2.0 + j;
        const double d2 = (px - gx) * (px - gx) + (py - gy) * (py - gy);
        want[(i - 1) * l.ny + j - 1] = bump(d2, 1.5);
        if ((7 + i) % 3 == 0 && (7 + j) % 3 == 0)
          want[l.level2_base + g2y * ((i - 1) / 3) + (j - 1) / 3] = bump(d2, 4.5);
        if ((7 + i) % 9 == 0 && (7 + j) % 9 == 0)
          want[l.level3_base + g3y * ((i - 1) / 9) + (j - 1) / 9] = bump(d2, 13.5);
      }
    for (int k = 0; k < l.total; ++k) EXPECT_NEAR(got[k], want[k], 1e-14) << px << "," << py << " " << k + 1;
  }
  // On grid point (i, j) = (3, 4), i.e. (1, 2): its level-1 function is 1.
  std::vector<double> v(l.total);
  bisqubasisfun(l, 1.0, 2.0, kv::RealView(v.data(), l.total));
  EXPECT_EQ(v[(3 - 1) * l.ny + 4 - 1], 1.0);
  // 1.5h or more from every base point: no level-1 value.
  bisqubasisfun(l, -5.0, 5.0, kv::RealView(v.data(), l.total));
  for (int k = 0; k < l.level2_base; ++k) EXPECT_EQ(v[k], 0.0);
}

TEST(Bisquare, RefusedTerms) {
  kvtest::Capture capture{units::kRes};
  BisquareLayout l;
  int32_t size = -1;
  bisquare(size, 20, false, {0.0, 5.0, 10.0}, {0.0, 5.0, 10.0}, l);
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(kvtest::stored(0, "Need X and Y coords for BISQUARE function"));
  // Constant coordinates: refused rather than a zero step.
  size = -1;
  bisquare(size, 20, true, {4.0, 4.0, 4.0}, {2.0, 2.0, 2.0}, l);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(l.total, 0);
  EXPECT_TRUE(kvtest::stored(0, "Zero range of X and Y coords for BISQUARE function"));
  std::vector<double> v(1, 7.0);
  bisqubasisfun(l, 4.0, 2.0, kv::RealView(v.data(), 1));
  EXPECT_EQ(v[0], 7.0);  // nothing to fill
}

// Two terms: the first keeps its own grid after the second is set up.
TEST(Bisquare, EachTermKeepsItsLayout) {
  kvtest::Capture capture{units::kRes};
  BisquareLayout a, b;
  int32_t sa = 0, sb = 0;
  bisquare(sa, 20, true, {0.0, 5.0, 10.0}, {0.0, 5.0, 10.0}, a);
  bisquare(sb, 20, true, {0.0, 50.0, 100.0}, {0.0, 50.0, 100.0}, b);
  EXPECT_EQ(a.step, 1.0);
  EXPECT_EQ(b.step, 10.0);
  std::vector<double> v(a.total);
  bisqubasisfun(a, 1.0, 2.0, kv::RealView(v.data(), a.total));
  EXPECT_EQ(v[(3 - 1) * a.ny + 4 - 1], 1.0);
  EXPECT_EQ(bisqucom::step, 10.0);  // the block holds the last one
}

}  // namespace
