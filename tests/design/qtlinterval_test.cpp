// QTL interval coefficients: unset and off-group locations, a locus on a
// marker, outside the outer markers, and between markers against Haldane's
// formulas evaluated here.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "design/qtlinterval.h"
#include "foundation/kvconst.h"

namespace {

const std::vector<double> kGroup{0.1, 0.35, 0.6, 0.9};  // Morgans
constexpr double kEnd = 1.2;

TEST(QtlInterval, UnsetAndOffGroup) {
  QtlCoefficients c;
  EXPECT_EQ(qtl_interval(kGroup, kEnd, kv::kMissing, kv::kMissing, c), 0);
  EXPECT_EQ(c.cl, 0.0f);
  EXPECT_EQ(c.cr, 0.0f);
  EXPECT_EQ(qtl_interval(kGroup, kEnd, -0.01, kv::kMissing, c), 1);
  EXPECT_EQ(qtl_interval(kGroup, kEnd, 1.21, kv::kMissing, c), 1);
  EXPECT_EQ(kQtlOffGroup, "qtl() location not on linkage group");
}

TEST(QtlInterval, OnAnInnerMarker) {
  QtlCoefficients c;
  ASSERT_EQ(qtl_interval(kGroup, kEnd, 0.6, kv::kMissing, c), 0);
  EXPECT_EQ(c.left, 2);
  EXPECT_EQ(c.right, 3);
  EXPECT_FLOAT_EQ(c.cr, 1.0f);  // the marker at the locus
  EXPECT_FLOAT_EQ(c.cl, 0.0f);  // its neighbour
}

TEST(QtlInterval, OutsideTheOuterMarkers) {
  QtlCoefficients c;
  ASSERT_EQ(qtl_interval(kGroup, kEnd, 0.04, kv::kMissing, c), 0);
  EXPECT_EQ(c.left, 1);
  EXPECT_FLOAT_EQ(c.cl, static_cast<float>(std::exp(-2 * 0.06)));
  EXPECT_EQ(c.cr, 0.0f);
  ASSERT_EQ(qtl_interval(kGroup, kEnd, 1.1, kv::kMissing, c), 0);
  EXPECT_EQ(c.left, 4);
  EXPECT_FLOAT_EQ(c.cl, static_cast<float>(std::exp(-2 * 0.2)));
  EXPECT_EQ(c.cr, 0.0f);
}

// Between markers: the regression of the locus genotype on the flanking
// markers under Haldane's map, rL, rR the recombination fractions to each.
TEST(QtlInterval, BetweenMarkersFollowsHaldane) {
  for (double x : {0.2, 0.45, 0.89}) {
    SCOPED_TRACE(x);
    QtlCoefficients c;
    ASSERT_EQ(qtl_interval(kGroup, kEnd, x, kv::kMissing, c), 0);
    int k = 1;
    while (kGroup[k] < x) ++k;
    const double pl = kGroup[k - 1], pr = kGroup[k];
    const double rl = 0.5 * (1 - std::exp(-2 * (x - pl)));
    const double rr = 0.5 * (1 - std::exp(-2 * (pr - x)));
    const double r = rl + rr - 2 * rl * rr;  // recombination between the markers
    EXPECT_NEAR(r, 0.5 * (1 - std::exp(-2 * (pr - pl))), 1e-14);
    EXPECT_EQ(c.left, k);
    EXPECT_EQ(c.right, k + 1);
    EXPECT_FLOAT_EQ(c.cl, static_cast<float>((1 - 2 * rl) * rr * (1 - rr) / (r * (1 - r))));
    EXPECT_FLOAT_EQ(c.cr, static_cast<float>(rl * (1 - rl) * (1 - 2 * rr) / (r * (1 - r))));
    EXPECT_EQ(slot_real(real_in_slot(c.cl)), c.cl);
  }
}

}  // namespace
