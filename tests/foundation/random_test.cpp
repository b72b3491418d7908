#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "foundation/blocks/zkkcrn.h"
#include "foundation/blocks/zkvcrv.h"
#include "foundation/random.h"

namespace {

class Random : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    zkkcrn::nrands.fill(0);
    zkkcrn::randic.fill(0);
    zkkcrn::tseed = 0;
    zkkcrn::irseq = 1;
    zkvcrv::state.fill(2);
    zkvcrv::hold.fill(0.0);
  }
  static std::array<int32_t, 3> state(int s) {
    return {zkkcrn::nrands(3 * s - 2), zkkcrn::nrands(3 * s - 1), zkkcrn::nrands(3 * s)};
  }
  static void set_state(int s, int32_t a, int32_t b, int32_t c) {
    zkkcrn::nrands(3 * s - 2) = a;
    zkkcrn::nrands(3 * s - 1) = b;
    zkkcrn::nrands(3 * s) = c;
  }
  static std::vector<double> draw(int s, int n) {
    std::vector<double> u(static_cast<size_t>(n));
    zkurnm(kv::RealView(u.data(), n), n, s);
    return u;
  }
};

using State = std::array<int32_t, 3>;

TEST_F(Random, SeedsComeFromTheLastSixDigits) {
  struct Case {
    int32_t seed;
    State expect;
  };
  const Case cases[] = {
      {123456, {37 * 3 + 17 * 6, 37 * 2 + 17 * 5, 37 * 1 + 17 * 4}},  // 213 159 105
      {-123456, {213, 159, 105}},
      {987123456, {213, 159, 105}},
      {1000000, {219, 874, 536}},  // all six digits zero
      {7, {17 * 7, 874, 536}},
  };
  for (const Case& c : cases) {
    int32_t used = -1;
    zkursi(c.seed, 3, used);
    EXPECT_EQ(state(3), c.expect) << c.seed;
    EXPECT_EQ(used, 0);
    EXPECT_EQ(zkkcrn::randic(3), 1);
  }
  EXPECT_EQ(state(3), (State{17 * 7, 874, 536}));
  EXPECT_EQ(state(2), (State{0, 0, 0}));  // other streams untouched
}

TEST_F(Random, SeedZeroUsesTheRunSeedOnlyForAnUnseededStream) {
  int32_t used = -1;
  zkursi(0, 1, used);  // run seed 0
  EXPECT_EQ(state(1), (State{219, 874, 536}));
  EXPECT_EQ(used, 0);

  zkkcrn::tseed = 4711;
  zkursi(0, 2, used);
  EXPECT_EQ(state(2), (State{37 * 4 + 17 * 1, 17 * 1, 17 * 7}));
  EXPECT_EQ(used, 4711);

  draw(2, 3);
  const State advanced = state(2);
  zkursi(0, 2, used);  // already seeded: nothing changes
  EXPECT_EQ(state(2), advanced);
  EXPECT_EQ(used, 0);
  zkursi(123456, 2, used);  // a nonzero seed always reseeds
  EXPECT_EQ(state(2), (State{213, 159, 105}));
}

TEST_F(Random, UniformsFollowTheThreeCongruences) {
  int32_t used = 0;
  zkursi(123456, 1, used);
  std::vector<double> u = draw(1, 1);
  // One step by hand: 171*213 mod 30269, 172*159 mod 30307, 170*105 mod 30323.
  EXPECT_EQ(state(1), (State{6154, 27348, 17850}));
  double x = 6154.0 / 30269 + 27348.0 / 30307 + 17850.0 / 30323;
  EXPECT_NEAR(u[0], x - 1, 3e-7);  // formed in single precision

  // n deviates in one call are the next n one at a time, and streams are
  // independent of each other.
  zkursi(98765, 1, used);
  zkursi(98765, 2, used);
  std::vector<double> many = draw(1, 50);
  for (int i = 0; i < 50; ++i) {
    draw(3, 2);
    EXPECT_EQ(draw(2, 1)[0], many[static_cast<size_t>(i)]) << i;
  }

  // Range and mean over many deviates.
  std::vector<double> big = draw(1, 20000);
  double sum = 0;
  for (double v : big) {
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
    sum += v;
  }
  EXPECT_NEAR(sum / 20000, 0.5, 4 * std::sqrt(1.0 / 12 / 20000));
}

TEST_F(Random, WholeSingleSumTakesTheFractionOfTheExactSum) {
  // Post-step states whose single-precision sum is exactly 2.
  const int32_t a = 559, b = 30306, c = 29764;
  const float xs = static_cast<float>(a) / 30269.0f + static_cast<float>(b) / 30307.0f +
                   static_cast<float>(c) / 30323.0f;
  ASSERT_EQ(xs, 2.0f);
  // Step back: find the states that lead to them.
  auto before = [](int32_t target, int32_t mult, int32_t mod) {
    for (int32_t p = 1; p < mod; ++p)
      if (mult * p % mod == target) return p;
    return 0;
  };
  set_state(4, before(a, 171, 30269), before(b, 172, 30307), before(c, 170, 30323));
  double u = draw(4, 1)[0];
  EXPECT_EQ(state(4), (State{a, b, c}));
  double xd = a / 30269.0 + b / 30307.0 + c / 30323.0;
  EXPECT_GT(u, 0.0);
  EXPECT_EQ(u, xd - std::trunc(xd));
}

TEST_F(Random, NormalsComeInPairs) {
  int32_t used = 0;
  zkursi(2024, 5, used);
  zkkcrn::irseq = 5;

  // The pair expected from the stream's own uniforms, drawn on a copy.
  const State saved = state(5);
  double v1 = 0, v2 = 0, w = 0;
  do {
    std::vector<double> u = draw(5, 2);
    v1 = 2 * u[0] - 1;
    v2 = 2 * u[1] - 1;
    w = v1 * v1 + v2 * v2;
  } while (w >= 1 || w == 0);
  const State after_pair = state(5);
  set_state(5, saved[0], saved[1], saved[2]);

  const double f = std::sqrt(-2 * 4.0 * std::log(w) / w);
  EXPECT_DOUBLE_EQ(zkvnrv(4.0), v1 * f);
  EXPECT_EQ(zkvcrv::state(5), 0);
  EXPECT_EQ(state(5), after_pair);
  // The held value keeps the variance of the call that drew the pair.
  EXPECT_DOUBLE_EQ(zkvnrv(1.0), v2 * f);
  EXPECT_EQ(zkvcrv::state(5), 2);
  EXPECT_EQ(state(5), after_pair);
  zkvnrv(1.0);  // a third call draws a new pair
  EXPECT_NE(state(5), after_pair);
  EXPECT_EQ(zkvcrv::state(5), 0);
}

TEST_F(Random, NormalsHaveTheAskedVariance) {
  int32_t used = 0;
  zkursi(31415, 1, used);
  const int n = 20000;
  const double v = 2.5;
  double s1 = 0, s2 = 0;
  for (int i = 0; i < n; ++i) {
    double z = zkvnrv(v);
    ASSERT_TRUE(std::isfinite(z));
    s1 += z;
    s2 += z * z;
  }
  const double mean = s1 / n;
  const double var = s2 / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 4 * std::sqrt(v / n));
  EXPECT_NEAR(var, v, 4 * v * std::sqrt(2.0 / n));  // sd of the sample variance
}

TEST_F(Random, PolarMethodRejectsTheCentreAndTheCircle) {
  // Uniforms of one half give w = 0, whose logarithm is infinite; (1, 1/2)
  // lies on the circle.  Both pairs must be drawn again.
  const std::vector<std::array<double, 2>> feed = {{0.5, 0.5}, {1.0, 0.5}, {0.95, 0.95}, {0.75, 0.25}};
  size_t next = 0;
  auto p = kv::random::polar_pair(3.0, [&](double& u1, double& u2) {
    u1 = feed.at(next)[0];
    u2 = feed.at(next)[1];
    ++next;
  });
  EXPECT_EQ(next, 4u);
  // v1 = 0.5, v2 = -0.5, w = 0.5.
  const double f = std::sqrt(-2 * 3.0 * std::log(0.5) / 0.5);
  EXPECT_DOUBLE_EQ(p.first, 0.5 * f);
  EXPECT_DOUBLE_EQ(p.second, -0.5 * f);
}

// One step of the run seed between streams, in 64-bit arithmetic cut to 32 bits.
int32_t next_seed(int32_t t) {
  const int64_t wide = 17 * static_cast<int64_t>(t) - t / 7;
  const int64_t cut = static_cast<int32_t>(static_cast<uint32_t>(wide & 0xffffffff));
  return static_cast<int32_t>(static_cast<uint32_t>(cut < 0 ? -cut : cut));
}

TEST_F(Random, CycleStartSeedsOnlyUnseededStreams) {
  zkkcrn::tseed = 1000;  // below the threshold: multiplied by 37 first
  int32_t used = 0;
  zkursi(123456, 4, used);
  draw(4, 7);
  const State kept = state(4);
  zkvcrv::state(2) = 0;
  zkvcrv::hold(2) = 1.5;

  kv::random::seed_unseeded_streams();

  EXPECT_EQ(zkvcrv::state(2), 2);
  EXPECT_EQ(zkvcrv::hold(2), 0.0);
  EXPECT_EQ(state(4), kept);
  std::vector<State> got;
  for (int s = 1; s <= 10; ++s) {
    EXPECT_EQ(zkkcrn::randic(s), 1);
    got.push_back(state(s));
  }
  // Each unseeded stream gets the run seed of its turn; stream 4 takes no turn.
  int32_t t = 37000;
  for (int s = 1; s <= 10; ++s) {
    if (s == 4) continue;
    int32_t probe = 0;
    zkursi(t, 10, probe);
    EXPECT_EQ(got[static_cast<size_t>(s - 1)], state(10)) << s;
    t = next_seed(t);
  }
  EXPECT_EQ(zkkcrn::tseed, t);
}

TEST_F(Random, CycleStartStepWrapsAroundIn32Bits) {
  zkkcrn::tseed = 2000000000;  // not multiplied; 17 times it passes 2^31
  kv::random::seed_unseeded_streams();
  int32_t t = 2000000000;
  for (int s = 1; s <= 10; ++s) t = next_seed(t);
  EXPECT_EQ(zkkcrn::tseed, t);
  EXPECT_EQ(state(1), (State{219, 874, 536}));  // last six digits all zero
}

}  // namespace
