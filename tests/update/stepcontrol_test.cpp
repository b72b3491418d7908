// Step-size control of the parameter update: the entry schedule, the
// screen of the AI positions, the inflation of XFA loadings, the guards,
// the centring and the next step size, each as a table of hand-worked cases.
#include "update/stepcontrol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/packed.h"
#include "support/capture.h"

namespace {

namespace units = kv::units;

struct EntryCase {
  const char* what;
  int32_t nit;
  double d, s;
  int32_t ifpct;
  double prevmaxif;
  double expect_s;
  int32_t expect_if;
  double expect_f;
};

TEST(StepControl, EntrySchedule) {
  const EntryCase cases[] = {
      {"d = -10 in iteration 3", 3, -10.0, 1.0, 0, 0.0, 0.4, 5, 1.05},
      {"d = -10 caps IF at 50", 3, -10.0, 0.5, 48, 0.0, 0.3, 50, 1.5},
      {"-5 <= d < -0.5, small IF", 3, -1.0, 1.0, 4, 0.0, 0.5, 7, 1.07},
      {"-5 <= d < -0.5, larger IF", 3, -1.0, 0.7, 9, 0.0, 0.42, 11, 1.11},
      {"d = 0 raises IF by 7", 3, 0.0, 1.0, 2, 0.0, 1.0, 9, 1.09},
      {"d = 2, IF 1: decay from PREVMAXIF above 1.002", 4, 2.0, 1.0, 1, 1.2, 1.0, 1,
       (1.2 + 1.001) / 2.0},
      {"d = 2, IF 1: decay from PREVMAXIF at most 1.002 (s)", 4, 2.0, 1.0, 1, 1.0015, 1.0, 1,
       (1.0015 + 1.0001) / 2.0},
      {"first update with IF 1 uses F = 1", 1, 0.0, 1.0, 1, 0.0, 1.0, 1, 1.0},
      {"d = 2 halves IF", 4, 2.0, 1.0, 9, 0.0, 1.0, 5, 1.05},
      {"d = 7 takes three quarters", 4, 7.0, 1.0, 9, 0.0, 1.0, 7, 1.07},
      {"IF off", 4, -10.0, 1.0, -1, 0.0, 1.0, -1, 1.0},
      {"iteration 1 changes nothing", 1, -10.0, 1.0, 8, 0.0, 1.0, 8, 1.08},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.what);
    UpdSaved st;
    st.prevmaxif = c.prevmaxif;
    st.condtn = 9;
    double s = c.s;
    int32_t ifpct = c.ifpct;
    const double f = stepctl::entry_schedule(c.nit, c.d, s, ifpct, st);
    EXPECT_DOUBLE_EQ(s, c.expect_s);
    EXPECT_EQ(ifpct, c.expect_if);
    EXPECT_DOUBLE_EQ(f, c.expect_f);
    if (c.nit == 1) {
      EXPECT_EQ(st.condtn, 0);
      EXPECT_EQ(st.prevstepsz, c.s);
    } else {
      EXPECT_EQ(st.condtn, 9);
    }
  }
}

TEST(StepControl, NextStepSize) {
  struct C {
    double s;
    int32_t slow, adjusted, change;
    double expect;
  } cases[] = {
      {0.3, 5, 0, 0, 0.3 + 0.019999999552965164},
      {0.95, 5, 0, 0, 0.95 + 0.019999999552965164},
      {0.99, 5, 0, 0, 1.0},
      {0.6, 0, 0, 50, 1.0},
      {0.6, 0, 2, 50, std::sqrt(0.6)},
      {0.6, 0, 0, 101, std::sqrt(0.6)},
      {0.49, 0, 0, 0, 0.7},
      {0.8, 0, 5, 1000, 1.0},
      {2.0, 0, 0, 0, 1.0 / std::sqrt(0.5)},
  };
  for (const C& c : cases)
    EXPECT_EQ(stepctl::next_step_size(c.s, c.slow, c.adjusted, c.change), c.expect)
        << c.s << " " << c.slow << " " << c.adjusted << " " << c.change;
}

// A packed matrix of order n from its full rows.
std::vector<double> packed(const std::vector<std::vector<double>>& a) {
  std::vector<double> p;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j <= i; ++j) p.push_back(a[i][j]);
  return p;
}

TEST(StepControl, ScreenOfTheAiPositions) {
  kvtest::Capture capture{units::kLog};
  // 1: fine; 2: collinear with 1 (correlation exactly 1); 3: a diagonal
  // below 1e-18; 4: a correlation with little information; 5: a pair with
  // 1 whose squared correlation is above 1.
  std::vector<double> ai = packed({{4.0},
                                   {2.0, 1.0},
                                   {0.0, 0.0, 1e-19},
                                   {0.0, 0.0, 0.0, 0.001},
                                   {3.0, 0.0, 0.0, 0.0, 2.0}});
  std::vector<int32_t> parof = {1, 2, 3, 4, 5}, codes = {1, 1, 1, 1, 1},
                       types = {2, 2, 2, 3, 2};
  std::vector<double> score = {1.0, 1.0, 1.0, 1.0, 1.0};
  stepctl::ScreenArgs a;
  a.ai = kv::RealView(ai.data(), int64_t(ai.size()));
  a.m = 5;
  a.parof = kv::IntView(parof.data(), 5);
  a.codes = kv::IntView(codes.data(), 5);
  a.types = kv::IntView(types.data(), 5);
  a.score = kv::RealView(score.data(), 5);
  a.f = 1.5;
  a.ifault = 0;
  a.unit = units::kLog;
  UpdSaved st;
  stepctl::screen(a, st);
  EXPECT_EQ(codes, (std::vector<int32_t>{1, 6, 6, 7, 1}));
  EXPECT_EQ(a.ifault, -1);
  EXPECT_EQ(st.condtn, 1);
  // The negative-definite pair (1, 5): both diagonals inflated by F.
  EXPECT_EQ(ai[size_t(kv::packed_lower(1, 1) - 1)], 4.0 * 1.5);
  EXPECT_EQ(ai[size_t(kv::packed_lower(5, 5) - 1)], 2.0 * 1.5);
  EXPECT_TRUE(kvtest::stored(3, "AI matrix negative definite! diag increased!"));
  EXPECT_TRUE(kvtest::stored(3, "Correlation parameter fixed; little information"));
  EXPECT_NE(capture.take(units::kLog).find("AI CONDITION"), std::string::npos);
}

TEST(StepControl, XfaLoadingsAndInflation) {
  // An XFA of order 5 with one factor over 3 traits: D = 5, np = 8: K is the
  // smallest t with t (5 - t) >= 3 + t: t = 1 gives 4 >= 4.
  int32_t k = 0, first = 0, count = 0;
  stepctl::xfa_loadings(5, 8, 10, k, first, count);
  EXPECT_EQ(k, 1);
  EXPECT_EQ(first, 14);
  EXPECT_EQ(count, 4);
  // Without a limited step F is raised at most once (the reference is F).
  int32_t ifpct = 0;
  double f = 1.0;
  EXPECT_EQ(stepctl::xfa_inflation(3, 1.0, 0.5, 0.2, 1.0, ifpct, f, 6), 1);
  EXPECT_EQ(ifpct, 15);
  EXPECT_EQ(f, static_cast<double>(115.0f * 0.01f));
  // After one, by about 0.1 each time until it passes the reference.
  ifpct = 15;
  f = static_cast<double>(115.0f * 0.01f);
  EXPECT_EQ(stepctl::xfa_inflation(5, 1.0, 0.5, 0.2, 1.4, ifpct, f, 6), 3);
  EXPECT_GT(f, 1.4);
  // Nothing when the loadings move little.
  EXPECT_EQ(stepctl::xfa_inflation(5, 0.1, 0.5, 0.2, 9.0, ifpct, f, 6), 0);
}

TEST(StepControl, FirstIterationRaiseAndGuards) {
  double s = 1.0, f = 1.0;
  int32_t ifpct = 5;
  stepctl::first_iteration_raise(6.0, s, ifpct, f);
  EXPECT_EQ(ifpct, 40);
  EXPECT_EQ(f, static_cast<double>(140.0f * 0.01f));
  EXPECT_EQ(s, static_cast<double>(0.3f));
  s = 1.0;
  stepctl::first_iteration_raise(4.0, s, ifpct, f);
  EXPECT_EQ(s, 1.0);
  f = 1.0;
  s = 1.0;
  stepctl::guards(3.5, 1, f, s, false, 3, 2.0);
  EXPECT_EQ(f, 1.1);
  EXPECT_EQ(s, 0.74);
  f = 1.0;
  s = 1.0;
  stepctl::guards(3.5, 0, f, s, true, 3, 2.0);
  EXPECT_EQ(f, 1.0);
  EXPECT_EQ(s, 1.0);
}

TEST(StepControl, CentringOfOscillatingParameters) {
  kvtest::Capture capture{units::kLog};
  // Two parameters that overshoot further than they came, one that does not.
  std::vector<double> gammas = {1.5, 0.4, 1.05}, current = {1.0, 1.0, 1.0},
                      prvgam = {1.2, 0.7, 1.1};
  std::vector<int32_t> parof = {1, 2, 3}, types = {2, 2, 2}, codes = {1, 1, 1};
  stepctl::CentreArgs a;
  a.m = 3;
  a.parof = kv::IntView(parof.data(), 3);
  a.gammas = kv::RealView(gammas.data(), 3);
  a.current = kv::RealView(current.data(), 3);
  a.prvgam = kv::RealView(prvgam.data(), 3);
  a.types = kv::IntView(types.data(), 3);
  a.codes = kv::IntView(codes.data(), 3);
  a.nit = 4;
  a.unit = units::kLog;
  UpdSaved st;
  st.prevstepsz = 1.0;
  double s = 1.0;
  EXPECT_TRUE(stepctl::centre(a, s, st));
  EXPECT_EQ(s, 0.5);
  EXPECT_EQ(gammas[0], 1.25);
  EXPECT_EQ(gammas[1], 0.7);
  EXPECT_EQ(gammas[2], 1.05);  // oscillating (1.05 > 1.01 old) but not diverging
  EXPECT_NE(capture.take(units::kLog).find("Oscillating and diverging variance parameters centred"),
            std::string::npos);
  // Odd iteration, s below 1, or a US structure: no centring.
  for (int variant = 0; variant < 3; ++variant) {
    gammas = {1.5, 0.4, 1.05};
    s = 1.0;
    a.nit = variant == 0 ? 5 : 4;
    a.any_us = variant == 2;
    if (variant == 1) s = 0.9;
    EXPECT_FALSE(stepctl::centre(a, s, st));
    EXPECT_EQ(gammas[0], 1.5);
  }
  // With an adjusted count the step size falls to 0.25 when more oscillate
  // than were centred.
  gammas = {1.5, 0.4, 1.05};
  a.nit = 4;
  a.any_us = false;
  a.adjusted = 1;
  s = 1.0;
  EXPECT_FALSE(stepctl::centre(a, s, st));
  EXPECT_EQ(s, 0.25);
}

}  // namespace
