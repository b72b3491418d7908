// The parameter history on scripted sequences: the .res lines against lines
// built here from the layouts (titles, blocks of six records, the final
// table over the ring in chronological order, percentages), the damping of
// oscillating parameters, the step size, and the regress mode.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/keepgm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "support/capture.h"

namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;

// One cycle's history for n parameters, fed record by record.
struct Cycle {
  int32_t n;
  std::vector<double> hist, prv, cur, logl;
  std::vector<int32_t> itab, types, codes;
  int32_t cursor = 0, wrap = 0, count = 0, osc = 0;
  explicit Cycle(std::vector<int32_t> t)
      : n(int32_t(t.size())), hist(7 * t.size(), 0.0), prv(t.size()), cur(t.size()), logl(7, 0.0),
        itab(28, 0), types(std::move(t)), codes(types.size(), 1) {}
  KeepgmArgs args(int32_t mode, int32_t nit, double loglik = 0.0, int32_t step = 1000) {
    KeepgmArgs a;
    a.hist = kv::RealView(hist.data(), int64_t(hist.size()), "hist");
    a.prvgam = kv::RealView(prv.data(), n, "prv");
    a.gammas = kv::RealView(cur.data(), n, "cur");
    a.n = n;
    a.cursor = &cursor;
    a.wrap = &wrap;
    a.types = kv::IntView(types.data(), n, "types");
    a.nit = nit;
    a.count = &count;
    a.loglik = loglik;
    a.change = nit * 10;
    a.step = step;
    a.nadj = nit % 3;
    a.logl = kv::RealView(logl.data(), 7, "logl");
    a.itab = kv::IntView(itab.data(), 28, "itab");
    a.oscillate = osc;
    a.rgmstr = kv::IntView(codes.data(), n, "codes");
    a.mode = mode;
    a.unit = units::kScreen;
    return a;
  }
  // Record iteration nit: the values used, then the updated ones.
  void record(int32_t nit, const std::vector<double>& used, const std::vector<double>& updated,
              double loglik, int32_t step = 1000) {
    prv = used;
    cur = updated;
    KeepgmArgs a = args(keepgm_mode::kRecord, nit, loglik, step);
    EXPECT_EQ(keepgm(a), 0.0);
  }
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < s.size()) {
    const size_t e = s.find('\n', p);
    v.push_back(s.substr(p, e - p));
    p = e == std::string::npos ? s.size() : e + 1;
  }
  return v;
}

// Heading rows over LogL l, iteration numbers it, changes ch, adjusted ad,
// step sizes st, in the layouts of the blocks and the final table.
std::vector<std::string> heading(const char* logl_label, const std::vector<int>& it,
                                 const std::vector<double>& l, const std::vector<int>& ch,
                                 const std::vector<int>& ad, const std::vector<int>& st) {
  std::string a = " Iteration", b = logl_label, c = " Change % ", d = " Adjusted ", e = " StepSz";
  for (size_t k = 0; k < it.size(); ++k) {
    const int wi = k == 0 ? 5 : 11, wf = k == 0 ? 10 : 11;
    a += I(it[k], wi);
    b += F(l[k], wf, 3);
    c += I(ch[k], wi);
    d += I(ad[k], wi);
    e += F(st[k] * double(0.001f), wf, 3);
  }
  return {"", a, b, c, d, e};
}

class Keepgm : public ::testing::Test {
 protected:
  kvtest::Capture capture{units::kRes, units::kScreen};
};

// Parameter 1 (G) rises, parameter 2 (V) falls, parameter 3 (R) keeps its
// first value and gets no row.
double p1(int it) { return 1.0 + 0.1 * it; }
double p2(int it) { return 20.0 - it; }

TEST_F(Keepgm, SixIterationsGiveTheTitleAndTheFinalTable) {
  Cycle c({2, 1, 3});
  for (int it = 1; it <= 6; ++it) c.record(it, {p1(it), p2(it), 5.0}, {p1(it + 1), p2(it + 1), 5.0}, -100.0 + it);
  KeepgmArgs a = c.args(keepgm_mode::kPrint, 6);
  EXPECT_EQ(keepgm(a), 0.0);
  std::vector<std::string> want{"", " Convergence sequence of variance parameters"};
  for (const std::string& s : heading(" LogL", {1, 2, 3, 4, 5, 6}, {-99, -98, -97, -96, -95, -94},
                                      {10, 20, 30, 40, 50, 60}, {1, 2, 0, 1, 2, 0},
                                      {1000, 1000, 1000, 1000, 1000, 1000}))
    want.push_back(s);
  // Row 1: six kept columns, the current value, the percentage from column
  // 6 (1.6) to 1.7 in F7.1.
  std::string r1 = I(1, 4) + " G";
  for (int it = 1; it <= 6; ++it) r1 += F(p1(it), 11, 6);
  r1 += F(p1(7), 11, 6) + F(6.3, 7, 1);  // 100 * 0.1 / 1.6
  std::string r2 = I(2, 4) + " V";
  for (int it = 1; it <= 6; ++it) r2 += F(p2(it), 11, 4);
  r2 += F(p2(7), 11, 4) + F(-7.1, 7, 1);  // -100 / 14
  want.push_back(r1);
  want.push_back(r2);
  EXPECT_EQ(lines(capture.take(units::kRes)), want);
}

// The seventh record writes the block of records 1 to 6; after the ninth
// the final table runs over columns 1, 5, 6, 2, 3, 4.
TEST_F(Keepgm, BlockAtTheSeventhRecordAndTheRingInOrder) {
  Cycle c({2, 1, 3});
  for (int it = 1; it <= 6; ++it) c.record(it, {p1(it), p2(it), 5.0}, {p1(it + 1), p2(it + 1), 5.0}, -100.0 + it);
  capture.take(units::kRes);
  c.record(7, {p1(7), p2(7), 5.0}, {p1(8), p2(8), 5.0}, -93.0);
  std::vector<std::string> want = heading(" LogL ", {1, 2, 3, 4, 5, 6}, {-99, -98, -97, -96, -95, -94},
                                          {10, 20, 30, 40, 50, 60}, {1, 2, 0, 1, 2, 0},
                                          {1000, 1000, 1000, 1000, 1000, 1000});
  std::string r1 = I(1, 4) + " G", r2 = I(2, 4) + " V";
  for (int it = 1; it <= 6; ++it) {
    r1 += F(p1(it), 11, 6);
    r2 += F(p2(it), 11, 4);
  }
  r1 += F(6.7, 7, 1);   // column 5 (1.5) to column 6 (1.6)
  r2 += F(-6.7, 7, 1);  // 15 to 14
  want.push_back(r1);
  want.push_back(r2);
  EXPECT_EQ(lines(capture.take(units::kRes)), want);
  // The seventh record's own values in column 2.
  EXPECT_EQ(c.hist[1], p1(7));
  EXPECT_EQ(c.hist[7 + 1], p2(7));
  c.record(8, {p1(8), p2(8), 5.0}, {p1(9), p2(9), 5.0}, -92.0);
  c.record(9, {p1(9), p2(9), 5.0}, {p1(10), p2(10), 5.0}, -91.0);
  EXPECT_EQ(lines(capture.take(units::kRes)).size(), 0u);
  KeepgmArgs a = c.args(keepgm_mode::kPrint, 9);
  keepgm(a);
  const std::vector<int> its{1, 5, 6, 7, 8, 9};
  std::vector<double> l;
  std::vector<int> ch, ad, st(6, 1000);
  std::string f1 = I(1, 4) + " G";
  for (int it : its) {
    l.push_back(-100.0 + it);
    ch.push_back(10 * it);
    ad.push_back(it % 3);
    f1 += F(p1(it), 11, 6);
  }
  want = heading(" LogL", its, l, ch, ad, st);
  f1 += F(p1(10), 11, 6) + F(5.3, 7, 1);  // 1.9 to 2.0: 10 / 1.9
  want.push_back(f1);
  const std::vector<std::string> got = lines(capture.take(units::kRes));
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + int(want.size())), want);
}

// A block row whose column 5 is below 1e-7 stops after its six values; a
// negative last value in the final table gives 100 times the difference.
TEST_F(Keepgm, SmallColumnFiveAndNegativeLastValue) {
  Cycle c({4});
  const double v[] = {0.5, 0.4, 0.3, 0.2, 1e-8, 0.1, -0.5};
  for (int it = 1; it <= 7; ++it) c.record(it, {v[it - 1]}, {v[it - 1]}, -10.0);
  std::vector<std::string> got = lines(capture.take(units::kRes));
  std::string row = I(1, 4) + " C";
  for (int k = 0; k < 6; ++k) row += F(v[k], 11, 6);
  EXPECT_EQ(got.back(), row);
  // The final table: the cursor column holds -0.5; the current value -0.2.
  c.cur = {-0.2};
  KeepgmArgs a = c.args(keepgm_mode::kPrint, 7);
  keepgm(a);
  got = lines(capture.take(units::kRes));
  std::string last = I(1, 4) + " C";
  for (double x : {0.5, 0.3, 0.2, 1e-8, 0.1, -0.5, -0.2}) last += F(x, 11, 6);
  last += F(30.0, 7, 1);  // 100 * (-0.2 - -0.5), not divided
  EXPECT_EQ(got.back(), last);
}

// An R parameter with !OSC and code P that alternates between two values is
// reset to the average of p and q without a Note line; the step size is
// multiplied by 0.4 once although two parameters are reset.
TEST_F(Keepgm, AlternatingParametersResetOnceForTheStep) {
  Cycle c({3, 3});
  c.osc = 1;
  const double a = 1.0, b = 2.0;
  for (int it = 1; it <= 6; ++it) {
    const double x = it == 1 ? 0.5 : it % 2 ? a : b;
    c.record(it, {x, x + 1.0}, {x, x + 1.0}, it % 2 ? -10.0 : -9.0);
  }
  capture.take(units::kRes);
  workdp::stepsz = 1.0;
  // L6 (-9) above L5 (-10) and above L (-9.5): a turn.
  c.record(7, {a, a + 1.0}, {b, b + 1.0}, -9.5);
  EXPECT_DOUBLE_EQ(c.cur[0], (a + b) / 2);
  EXPECT_DOUBLE_EQ(c.cur[1], (a + b) / 2 + 1.0);
  EXPECT_DOUBLE_EQ(workdp::stepsz, double(0.4f));
  EXPECT_EQ(capture.take(units::kRes).find("Note"), std::string::npos);
  EXPECT_TRUE(kvtest::stored(1, "Oscillating parameter reset at average"));
  // The column keeps the value used.
  EXPECT_EQ(c.hist[1], a);
}

// Without !OSC the zig-zag rule resets and writes the Note line.
TEST_F(Keepgm, ZigZagWritesTheNote) {
  Cycle c({2});
  const double v[] = {1.0, 1.0, 3.0, 1.0, 3.0, 1.0};
  for (int it = 1; it <= 6; ++it) c.record(it, {v[it - 1]}, {v[it - 1]}, it % 2 ? -9.0 : -10.0);
  capture.take(units::kRes);
  workdp::stepsz = 1.0;
  // c3..c6 = 3 1 3 1, p = 3, q = 1: zig-zag; L6 (-10) below L5 and L.
  c.record(7, {3.0}, {1.0}, -9.5);
  const std::vector<std::string> got = lines(capture.take(units::kRes));
  EXPECT_EQ(got.back(), " Note: Given" + F(3.0, 12, 6) + ", resetting" + F(1.0, 13, 6) + " to" +
                            F(2.0, 13, 6));
  EXPECT_DOUBLE_EQ(c.cur[0], 2.0);
  EXPECT_DOUBLE_EQ(workdp::stepsz, double(0.4f));
}

// Regress mode pulls towards the accepted column and returns the mean
// relative difference; a repeated iteration number ends the final table
// with the explanation.
TEST_F(Keepgm, RegressAndTheRepeatedIteration) {
  Cycle c({2, 1, 3});
  for (int it = 1; it <= 3; ++it) c.record(it, {p1(it), p2(it), 0.0}, {p1(it + 1), p2(it + 1), 0.0}, -10.0);
  const int32_t accepted = c.cursor;
  c.prv = {5.0, p2(4), 0.0};
  KeepgmArgs a = c.args(keepgm_mode::kRegress, 4);
  a.cursor = const_cast<int32_t*>(&accepted);
  const double r = keepgm(a);
  const double last1 = p1(3), last2 = p2(3);
  EXPECT_EQ(c.cur[0], 0.10000002384185791 * 5.0 + 0.8999999761581421 * last1);
  EXPECT_EQ(c.cur[1], 0.10000002384185791 * p2(4) + 0.8999999761581421 * last2);
  EXPECT_EQ(c.cur[2], 0.0);  // a zero value is left alone
  const double want = (std::fabs(5.0 - last1) / (5.0 + last1) + std::fabs(p2(4) - last2) / (p2(4) + last2)) / 2;
  EXPECT_DOUBLE_EQ(r, want);
  // |5 / 1.3| > 2: the line on the caller's stream.
  EXPECT_EQ(capture.take(units::kScreen), I(1, 4) + " G" + F(p1(1), 11, 6) + F(p1(2), 11, 6) +
                                               F(last1, 11, 6) + F(5.0, 11, 6) + F(c.cur[0], 11, 6) + "\n");
  // The repeated iteration 4, then the final table.
  c.record(4, c.cur, c.cur, -9.0);
  c.record(4, c.cur, c.cur, -8.0);
  capture.take(units::kRes);
  KeepgmArgs pa = c.args(keepgm_mode::kPrint, 4);
  keepgm(pa);
  const std::vector<std::string> got = lines(capture.take(units::kRes));
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
            (std::vector<std::string>{" Each LogL value pertains to the parameter values listed below it.",
                                      " Where iteration numbers are repeated, the parameter values were obtained",
                                      " by regressing towards the previous iteration."}));
}

}  // namespace
