// Run-time evaluation of !CALC records on data records built here: the
// schedules, every letter read and written against the same computation in
// C++, the weight notice in .res, and references outside the data.
#include "driver/docalc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver/rstore_standin.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/calc.h"

namespace {

namespace units = kv::units;

// Compiles !CALC lines with iftest, runs docalc over the small arrays of a Rows object and
// compares the arrays, the weight counts in splstp, the notices and the stored messages with
// values worked out in C++. docalc changes the arrays in place, so a Rows object is both input and
// result. The fixture sets the global blocks to one trait, one row and iteration 1, and tests put
// in their own sizes before run. Definitions under EVERY wait in iteration 1, which is why those
// tests move nit to 2 or later.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Field j of data record m.
double field(int32_t m, int32_t j) { return 10.0 * m + j; }
// A record is asked for by its negated number: record 2 arrives as -2, and its field 3 is filled
// with 23.
void fields_store(kv::RealView, kv::IntView, kv::RealView buffer, int32_t record) {
  ASSERT_LT(record, 0);
  for (int32_t j = 1; j <= reord::lbin; ++j) buffer(j) = field(-record, j);
}

// The per-row arrays of a small analysis, with a response row map that is
// not the identity.
struct Rows {
  std::vector<double> y, k, w, s, r, h;
  std::vector<int32_t> map;
  explicit Rows(int32_t nrow, int32_t nsol = 3) {
    for (int32_t i = 1; i <= nrow; ++i) {
      y.push_back(100.0 + i);
      k.push_back(0.5 * i);
      w.push_back(1.0);
      r.push_back(-0.25 * i);
      h.push_back(3.0 + i);
      map.push_back(i % 2 ? i + 1 : i - 1);  // pairs of rows exchanged
    }
    // With an odd number of rows the last has no partner and would point past the end: three rows
    // give 2, 1, 3 instead of 2, 1, 4.
    if (nrow % 2) map.back() = nrow;
    for (int32_t i = 1; i <= nsol; ++i) s.push_back(7.0 * i);
  }
  void run() {
    auto v = [](std::vector<double>& a) { return kv::RealView(a.data(), static_cast<int64_t>(a.size())); };
    docalc(v(y), kv::IntView(map.data(), static_cast<int64_t>(map.size())), v(k), v(w), v(s), v(r), v(h), {}, {});
  }
};

class Docalc : public ::testing::Test {
 protected:
  void SetUp() override {
    calcarray::ncalc = 0;
    calcarray::getdata = false;
    facode::debug = false;
    facode::ntrt = 1;
    workin::nrow = 1;
    workin::nit = 1;
    workin::ngamma = 0;
    reord::lbin = 3;
    workdp::sigma2 = 1.0;
    zkverror("", 0);
    for (int u : {units::kScreen, units::kListing, units::kRes, units::kLog}) units::attach_memory(u);
  }
  void TearDown() override {
    SetUp();
    kv::standin::rstore = &::rstore;
    for (int u : {units::kScreen, units::kListing, units::kRes, units::kLog}) units::detach_memory(u);
  }

  // Records add up over several calls. iftest also returns 1 for a line it skips, so the count is
  // checked too. A failed ASSERT here leaves this helper but does not stop the test that called
  // it.
  static void define(const std::string& text) {
    alphacommon::line = text;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    ASSERT_EQ(iftest(), 1);
    ASSERT_GT(calcarray::ncalc, 0) << text;
  }
  static std::string res() { return units::take_memory(units::kRes); }
  static std::string listing() { return units::take_memory(units::kListing); }
};

TEST_F(Docalc, WeightsFromFittedValuesAndFields) {
  // One trait: every weight becomes 2 from iteration 2 on.
  define("!IF EVERY !CALC W1 = H1 * 0 + 2");
  workin::nrow = 3;
  Rows a(3);
  a.run();  // iteration 1: schedule 3 waits
  EXPECT_EQ(a.w, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(res(), "");
  for (int32_t nit : {2, 3}) {
    workin::nit = nit;
    // Back to 1, so that the 2s found below come from this iteration and not from the one before.
    a.w.assign(3, 1.0);
    a.run();
    EXPECT_EQ(a.w, (std::vector<double>{2, 2, 2}));
    EXPECT_EQ(res(), " Notice: Average recalculated weight 1      2.0000\n");
  }

  // Weights from a data field of each record.
  SetUp();
  kv::standin::rstore = &fields_store;
  define("!IF EVERY !CALC W1 = V3 * 2");
  workin::nrow = 3;
  workin::nit = 2;
  Rows b(3);
  b.run();
  // Field 3 of the records is 13, 23 and 33, so the weights are 26, 46 and 66, with sum 138 and
  // average 46.
  EXPECT_EQ(b.w, (std::vector<double>{26, 46, 66}));
  EXPECT_EQ(res(), " Notice: Average recalculated weight 1     46.0000\n");
  EXPECT_EQ(workdp::splstp(1), 3.0);
  EXPECT_EQ(workdp::splstp(2), 138.0);
}

TEST_F(Docalc, SchedulesChooseTheIterations) {
  define("!IF FIRST !CALC W1 = 1");
  define("!IF ODD !CALC W2 = 1");
  define("!IF EVEN !CALC W3 = 1");
  define("!IF EVERY !CALC W4 = 1");
  facode::ntrt = 4;
  workin::nrow = 4;
  // One row of weights for each iteration 1 to 5. Iteration 1 runs the FIRST definition alone: ODD
  // waits although 1 is odd, and sets W2 from iteration 3 on.
  const std::vector<double> want[] = {{1, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1}};
  for (int32_t nit = 1; nit <= 5; ++nit) {
    workin::nit = nit;
    Rows a(4);
    a.w.assign(4, 0.0);
    a.run();  // no field is read: the record store is not asked
    EXPECT_EQ(a.w, want[nit - 1]) << nit;
    // Only traits 1 and 2 are noticed.
    const std::string r = res();
    EXPECT_EQ(contains(r, "weight 1"), nit == 1) << nit << r;
    EXPECT_EQ(contains(r, "weight 2"), nit % 2 == 1 && nit > 1) << nit << r;
    EXPECT_FALSE(contains(r, "weight 3") || contains(r, "weight 4")) << nit << r;
  }
}

TEST_F(Docalc, EveryLetterReadsAndWritesItsArray) {
  kv::standin::rstore = &fields_store;
  define("!IF EVERY !CALC K2 = H1 + R2; Y1 = S3 * P1 + L2; S2 = G3 - V2; W1 = Y2 + K1 * P2");
  facode::ntrt = 2;
  workin::nrow = 4;
  workin::nit = 2;
  workin::ngamma = 3;
  workdp::sigma2 = 1.5;
  facode::gammas(1) = -0.5;  // P1: the product is not positive, so sigma2 itself
  facode::gammas(2) = 0.8;
  facode::gammas(3) = 4.0;
  workdp::prvgam(2) = 0.3;
  Rows a(4);
  Rows want = a;

  // The same computation, record by record.
  const double p1 = workdp::sigma2;
  const double p2 = workdp::sigma2 * 0.8;
  const double l2 = workdp::sigma2 * 0.3;
  double wsum = 0;
  for (int32_t m = 1; m <= 2; ++m) {
    const size_t r1 = static_cast<size_t>(2 * m - 2), r2 = r1 + 1;
    want.k[r2] = want.h[r1] + want.r[r2];
    // Y goes through the row map: in record 1, Y1 belongs to row 1, which maps to response 2, so
    // y[1] becomes 21 * 1.5 + 0.45 = 31.95.
    want.y[static_cast<size_t>(want.map[r1] - 1)] = want.s[2] * p1 + l2;
    // Solutions are shared by the records, not held per row, so the last one decides: S2 is 4 - 12
    // = -8 after record 1 and ends as 4 - 22 = -18.
    want.s[1] = 4.0 - field(m, 2);
    want.w[r1] = want.y[static_cast<size_t>(want.map[r2] - 1)] + want.k[r1] * p2;
    wsum += want.w[r1];
  }
  a.run();
  EXPECT_EQ(a.k, want.k);
  EXPECT_EQ(a.y, want.y);
  EXPECT_EQ(a.s, want.s);
  EXPECT_EQ(a.w, want.w);
  EXPECT_EQ(a.h, want.h);
  EXPECT_EQ(a.r, want.r);
  EXPECT_EQ(workdp::splstp(1), 2.0);
  EXPECT_DOUBLE_EQ(workdp::splstp(2), wsum);
  EXPECT_EQ(zkverrlev(1), 0);
}

TEST_F(Docalc, FunctionsAtTheEdgesOfTheirDomains) {
  struct Case {
    const char* def;
    double want;
  };
  // LOG treats arguments of 0 and below as 1e-8, EXP(50) stops at 200000000, and SQRT of a
  // negative number gives 0.
  const Case cases[] = {
      {"W1 = LOG(0)", std::log(1e-8)},     {"W1 = LOG(-3)", std::log(1e-8)}, {"W1 = EXP(50)", 200000000.0},
      {"W1 = EXP(1)", std::exp(1.0)},      {"W1 = SQRT(-4)", 0.0},           {"W1 = ABS(-2)", 2.0},
      {"W1 = 2 ^ 10", 1024.0},
  };
  workin::nit = 2;
  for (const auto& c : cases) {
    // Without this the definitions of earlier cases would stay in the records and run again before
    // the new one.
    calcarray::ncalc = 0;
    define(std::string("!IF EVERY !CALC ") + c.def);
    Rows a(1);
    a.run();
    EXPECT_DOUBLE_EQ(a.w[0], c.want) << c.def;
  }
}

TEST_F(Docalc, RegistersWarnWhenANumberIsIgnored) {
  define("!IF BOTH !CALC A1 = 2; W1 = A0 * 3");
  workin::nrow = 2;
  for (int32_t nit : {2, 3}) {
    workin::nit = nit;
    facode::ntrt = nit == 2 ? 2 : 1;  // the warning shows while nit <= ntrt
    // Rows follow the number of traits, so there are two data records in both passes.
    workin::nrow = 2 * facode::ntrt;
    Rows a(workin::nrow);
    a.run();
    EXPECT_EQ(a.w[0], 6.0);
    // A1 and A0 are one register, hence the weight 2 * 3 = 6. Taking the listing also empties it,
    // so the second pass does not see the warning of the first.
    EXPECT_EQ(contains(listing(), " CALC WARNING: A1 is treated as A0\n"), nit == 2) << nit;
  }
}

TEST_F(Docalc, ReferencesOutsideTheDataSkipTheRecord) {
  // Two traits, two records, three solutions, two parameters, three fields.
  struct Case {
    const char* def;
    const char* letter;
  };
  // Each number lies beyond its own bound: W, H, K, R and Y beyond the two traits, S beyond the
  // three solutions, G, L and P beyond the two parameters, V beyond the three fields.
  const Case cases[] = {
      {"W3 = 1", "W"},      {"W1 = H3", "H"}, {"W1 = K3 + 1", "K"}, {"W1 = 2 * R7", "R"},
      {"W1 = Y3", "Y"},     {"Y3 = 1", "Y"},  {"K5 = 2", "K"},      {"S4 = 1", "S"},
      {"W1 = S9", "S"},     {"W1 = G3", "G"}, {"W1 = L5", "L"},     {"W1 = P9", "P"},
      {"W1 = V4 + V1", "V"}, {"W99 = 1", "W"},
  };
  for (const auto& c : cases) {
    SetUp();
    kv::standin::rstore = &fields_store;
    define(std::string("!IF EVERY !CALC ") + c.def);
    facode::ntrt = 2;
    workin::nrow = 4;
    workin::nit = 2;
    workin::ngamma = 2;
    Rows a(4);
    const Rows before = a;
    a.run();
    EXPECT_EQ(a.w, before.w) << c.def;
    EXPECT_EQ(a.k, before.k) << c.def;
    EXPECT_EQ(a.y, before.y) << c.def;
    EXPECT_EQ(a.s, before.s) << c.def;
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(workdp::splstp(i), 0.0) << c.def;
    EXPECT_EQ(res(), "") << c.def;
    // One Error, stored once for all the records.
    EXPECT_EQ(zkverrlev(1), 1) << c.def;
    EXPECT_EQ(zkvxer::sever(1), 4) << c.def;
    EXPECT_EQ(zkvxer::errstr(1).trimmed(), std::string(" CALC ") + c.letter + "# reference too large") << c.def;
  }

  // A last record with fewer rows than traits: its missing row is not written.
  SetUp();
  define("!IF EVERY !CALC W2 = 5");
  facode::ntrt = 2;
  workin::nrow = 3;
  workin::nit = 2;
  Rows b(3);
  b.run();
  // Record 1 has rows 1 and 2, record 2 has row 3 alone. W2 of record 2 would be row 4, so just
  // the second weight changes and an error is stored.
  EXPECT_EQ(b.w, (std::vector<double>{1, 5, 1}));
  EXPECT_EQ(zkverrlev(4), 1);

  // Traits above 5 have weights but no room in the weight counts.
  SetUp();
  define("!IF EVERY !CALC W6 = 4; W5 = 3");
  facode::ntrt = 7;
  workin::nrow = 7;
  workin::nit = 2;
  Rows c(7);
  c.run();
  EXPECT_EQ(c.w, (std::vector<double>{1, 1, 1, 1, 3, 4, 1}));
  // The counts hold a pair for each trait, number of weights and then their sum: trait 5 has
  // entries 9 and 10. Trait 6 would need 11 and 12, so its weight is set but not counted, and no
  // error results.
  EXPECT_EQ(workdp::splstp(9), 1.0);
  EXPECT_EQ(workdp::splstp(10), 3.0);
  // SetUp does not touch splstp, so these zeros also rely on the counts starting anew with the
  // run.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(workdp::splstp(i), 0.0);
  EXPECT_EQ(zkverrlev(1), 0);
}

TEST_F(Docalc, DebugWritesRowsAndResultsToTheLog) {
  define("!IF EVERY !CALC W1 = H1 + 1");
  facode::debug = true;
  workin::nrow = 3;
  workin::nit = 2;
  Rows a(3);
  a.run();
  const std::string log = units::take_memory(units::kLog);
  EXPECT_TRUE(contains(log, " CALC row")) << log;
  EXPECT_TRUE(contains(log, " CALC record")) << log;
}

}  // namespace
