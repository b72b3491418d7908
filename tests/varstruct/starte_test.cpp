// The data (co)variance matrix of the traits: scaled variances and
// covariances against sums worked in the test, and the warnings about
// traits without usable data.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/runstop.h"
#include "jobparse/fixture.h"
#include "varstruct/starte.h"

namespace {

constexpr double kNA = kv::kMissing;

// Records of t traits, one after another, with the index of each value.
struct Records {
  // Values run trait by trait within a record, so trait j of record i, both counted from 1, sits
  // at data[(i - 1) * t + j - 1].
  std::vector<double> data;
  std::vector<int32_t> index;
  int32_t t = 0;
  int32_t n = 0;

  explicit Records(int32_t traits) : t(traits) {}
  // Takes one record. The list must hold t values, since nothing checks its length and a shorter
  // one would shift later records.
  void add(std::initializer_list<double> values) {
    for (double v : values) {
      data.push_back(v);
      // Taken after the push, so an index counts from 1: with two traits the second record gets 3
      // and 4.
      index.push_back(static_cast<int32_t>(data.size()));
    }
    ++n;
  }
};

// The run helper hands the records to starte with 0.7 as the scale of variances and 0.5 as that of
// covariances. It returns the filled triangle followed by the sentinel.
class StarteTest : public jptest::ParserTest {
 protected:
  std::vector<double> run(Records& r, int32_t distbn = 1, int32_t nv = -1) {
    // A negative nv means the full lower triangle: 3 elements for two traits, 1 for one.
    if (nv < 0) nv = r.t * (r.t + 1) / 2;
    // The slot after the triangle receives the sentinel. The fill of 99 keeps an unwritten element
    // from passing as a computed 0.
    std::vector<double> mat(static_cast<size_t>(nv) + 2, 99.0);
    starte(kv::RealView(r.data.data(), static_cast<int64_t>(r.data.size())),
           kv::IntView(r.index.data(), static_cast<int64_t>(r.index.size())),
           kv::RealView(mat.data(), static_cast<int64_t>(mat.size())), nv, r.t, r.n, 0.7, 0.5,
           distbn, kNA);
    return mat;
  }
};

// The triangle is stored by rows: variance of trait 1, covariance, variance of trait 2.
TEST_F(StarteTest, TwoTraitsGiveScaledMomentsAndTheSentinel) {
  Records r(2);
  for (int i = 1; i <= 1000; ++i) r.add({std::sin(i * 0.37) * 3 + 10, (i % 11) * 0.5 + std::cos(i)});
  // Moments with divisor n, from means (a different route than the sums).
  double mx = 0, my = 0;
  for (int i = 0; i < 1000; ++i) mx += r.data[2 * i], my += r.data[2 * i + 1];
  mx /= 1000, my /= 1000;
  double vx = 0, vy = 0, cxy = 0;
  // A second pass, because the deviations need the finished means.
  for (int i = 0; i < 1000; ++i) {
    const double dx = r.data[2 * i] - mx, dy = r.data[2 * i + 1] - my;
    vx += dx * dx, vy += dy * dy, cxy += dx * dy;
  }
  vx /= 1000, vy /= 1000, cxy /= 1000;
  const auto m = run(r);
  EXPECT_NEAR(m[0], 0.7 * vx, 1e-10);
  EXPECT_NEAR(m[1], 0.5 * cxy, 1e-10);
  EXPECT_NEAR(m[2], 0.7 * vy, 1e-10);
  EXPECT_EQ(m[3], -0.000919191);
  EXPECT_EQ(listing(), "");
}

TEST_F(StarteTest, OneTraitGivesOneElementThenTheSentinel) {
  Records r(1);
  for (double x : {1.0, 2.0, 3.0, 4.0}) r.add({x});
  const auto m = run(r);
  // The mean is 2.5 and the squared deviations sum to 5, so the variance is 5 / 4.
  EXPECT_DOUBLE_EQ(m[0], 0.7 * 1.25);  // variance of 1..4 with divisor 4
  EXPECT_EQ(m[1], -0.000919191);
}

TEST_F(StarteTest, FewRecordsOfATraitAreReported) {
  Records r(2);
  for (int i = 1; i <= 1000; ++i) r.add({double(i % 13), i <= 5 ? double(i) : kNA});
  run(r);
  EXPECT_EQ(listing(), " Warning: For trait 2, only 5 records have data.\n");
}

TEST_F(StarteTest, ATraitWithoutDataWarnsThenStoresAnError) {
  Records r(2);
  for (int i = 1; i <= 1000; ++i) r.add({double(i % 13), kNA});
  const auto m = run(r);
  // A trait with no data gets a small positive variance and zero covariance instead of a division
  // by its zero count.
  EXPECT_EQ(m[2], 1e-5);
  EXPECT_EQ(m[1], 0.0);
  const std::string out = listing();
  const auto var = out.find(" Warning: Variance of Trait 2 is ");
  const auto err = out.find(" Error: All data is missing for trait 2");
  ASSERT_NE(var, std::string::npos);
  ASSERT_NE(err, std::string::npos);
  EXPECT_LT(var, err);
  EXPECT_NE(out.find("          The analysis is likely to fail."), std::string::npos);
  // Stored as an Error, so that the set-up's error check ends the job.
  EXPECT_TRUE(has_stored(4, "All data is missing for trait 2"));
}

// Trait 2 is a linear function of trait 1, so adjusting one for the other leaves no variance.
// Distribution code 9 turns the check off.
TEST_F(StarteTest, PerfectlyCorrelatedTraitsWarnUnlessMultinomial) {
  Records r(2);
  for (int i = 1; i <= 50; ++i) r.add({double(i), 2.0 * i + 1.0});
  run(r);
  // Reading the listing also empties it, so the last check sees the second run alone.
  const std::string out = listing();
  EXPECT_NE(out.find(" Warning: Variance of Trait 1 adjusted for other traits is "),
            std::string::npos);
  EXPECT_NE(out.find("          Standard multivariate analysis may fail."), std::string::npos);
  EXPECT_EQ(out.find("Trait 2 adjusted"), std::string::npos);
  run(r, 9);
  EXPECT_EQ(listing(), "");
}

TEST_F(StarteTest, AMatrixLengthOtherThanTheTriangleStops) {
  Records r(2);
  r.add({1.0, 2.0});
  // Two traits need 3 elements. The length of 4 still fits the buffer of 6, so the stop comes from
  // the argument check.
  EXPECT_THROW(run(r, 1, 4), kv::RunStop);
  EXPECT_NE(screen().find("starte arg"), std::string::npos);
}

}  // namespace
