// The base block's edge cases, the table-size limits, the marker factor's
// default values, and the bounds that keep lists inside the pools.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using namespace predtest;
namespace kp = kv::predict;

// Each test sets up a model and the shared blocks, parses predict statements, then checks the
// return code, the statement records and the messages. A test with more than one scenario calls
// TearDown() and SetUp() itself, so the next scenario does not inherit statements, fields or pool
// use from the last.
class Bounds : public PredictTest {};

TEST_F(Bounds, NoPredictionFactorStillCountsStatements) {
  workin::nfactp = 0;
  ASSERT_EQ(predict("predict"), 0) << pvs();
  ASSERT_EQ(predict("predict !SED"), 0);
  EXPECT_EQ(workin::nfinmd, 0);
  // Both statements are counted although there are no base records; with no factor to classify by,
  // the table size is the empty product, 1.
  EXPECT_EQ(workin::npred, 2);
  EXPECT_EQ(kp::Statement(2).sedvpv(), kp::sedbit::kSed);
  EXPECT_EQ(kp::Statement(2).tablesize(), 1);
}

TEST_F(Bounds, FixedAndRandomTermsOfOneFactorMerge) {
  model("y ~ A !r A.B");
  ASSERT_EQ(predict("predict A"), 0);
  ASSERT_EQ(workin::nfinmd, 2);
  // A occurs in the fixed term A and the random A.B, so its fourth and fifth words are both set. B
  // occurs only in the random term, so its fourth word stays 0. Each factor still gets one record.
  EXPECT_EQ(block(0)[0], (std::vector<int32_t>{A, 2, 0, A, A, 0, 0, 0}));
  EXPECT_EQ(block(0)[1], (std::vector<int32_t>{B, 3, 0, 0, B, 0, 0, 0}));
}

TEST_F(Bounds, ThreeHundredAndThirtyFourBaseRecordsRefuseEveryStatement) {
  for (int32_t n : {333, 334}) {
    SCOPED_TRACE(n);
    TearDown();
    SetUp();
    for (int32_t k = 1; k <= n; ++k) {
      const int32_t t = field("F" + std::to_string(k), 2, {1, 1.5, 2, 0.5});
      // The terms are written straight into the model blocks, without going through model().
      workin::neword(k) = t;
      facode::gammas(k) = 0.0;
    }
    workin::nfactp = n;
    membership_.assign(static_cast<size_t>(n), 0);
    EXPECT_EQ(predict("predict"), 0);
    EXPECT_EQ(workin::nfinmd, n);
    // The return code is 0 on both sides of the limit and the base records are formed either way,
    // so only npred and the message show the refusal.
    EXPECT_EQ(workin::npred, n == 333 ? 1 : 0);
    EXPECT_EQ(has(pvs(), " IGNORED - TOO MANY"), n == 334);
  }
}

// Three factors of 2000 levels: 8e9 values, refused, not wrapped.
TEST_F(Bounds, HugeTablesAreRefusedNotWrapped) {
  const int32_t p = field("P", 2000, {1, 1000, 2000, 500});
  const int32_t q = field("Q", 2000, {1, 1000, 2000, 500});
  const int32_t r = field("R", 2000, {1, 1000, 2000, 500});
  (void)p, (void)q, (void)r;
  model("y ~ P Q R");
  EXPECT_EQ(predict("predict P Q R"), 1);
  const std::string text = pvs();
  // The size is printed as the largest 32-bit integer, so the product is capped. Wrapped to 32
  // bits, 8,000,000,000 would become -589,934,592 and slip under any upper limit.
  EXPECT_TRUE(has(text, "\n ** Warning: Predict table size of2147483647 appears excessively large.\n"
                        "          If correct, it may take a long time and if it fails,\n"
                        "               predict sections of the table in separate runs\n"
                        "          This predict is being ignored since it requests more than 100 000 values\n"))
      << text;
  EXPECT_EQ(kp::Statement(1).status(), -1);
  // 2000 x 50 = 100000 values is large but allowed.
  TearDown();
  SetUp();
  field("P", 2000, {1, 1000, 2000, 500});
  field("S", 50, {1, 25, 50, 10});
  model("y ~ P S");
  ASSERT_EQ(predict("predict P S"), 0) << pvs();
  EXPECT_EQ(kp::Statement(1).tablesize(), 100000);
  EXPECT_TRUE(has(screen(), " ** Warning: Predict table size of    100000 appears excessively large."));
}

TEST_F(Bounds, SmallTablesTogetherAreLimited) {
  const int32_t p = field("P", 2000, {1, 1000, 2000, 500});
  (void)p;
  model("y ~ A P");
  // 3 x 2000 = 6000 values: above the quiet size, warned but kept.
  ASSERT_EQ(predict("predict A P"), 0);
  // Then statements of 2000 values: with the 24th, 52000 in all.
  for (int k = 2; k <= 23; ++k) ASSERT_EQ(predict("predict P"), 0) << k << pvs();
  // 6000 + 22 x 2000 = 50000 values were accepted; this one makes 52000 and is refused although
  // its own table is small.
  EXPECT_EQ(predict("predict P"), 1);
  EXPECT_EQ(kp::Statement(24).status(), -1);
}

// A marker factor: n zeros, n row divisors, the n x n matrix exp(-2|xi - xj|).
TEST_F(Bounds, MarkerFactorDefaultValues) {
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled);
    TearDown();
    SetUp();
    const int32_t m = field("M", 2, {1, 1.5, 2, 0.5});
    facode::nlev(m) = 2;
    // The offset counts entries before the first position, so entries 4 and 5 are markers_[3] and
    // markers_[4] in the zero-based vector.
    facode::inter(2, m) = 3;  // positions at entries 4 and 5
    reord::lbin++;
    markers_[3] = 1.0;
    markers_[4] = 1.5;
    model("y ~ mu !r M");
    ASSERT_EQ(predict(scaled ? "predict M !SCALE" : "predict M"), 0) << pvs();
    // The positions are 0.5 apart, so the off-diagonal value is exp(-2 x 0.5). With !SCALE each
    // row is divided by its sum, 1 + 0.3679, giving 0.7311 and 0.2689.
    const double e = std::exp(-1.0);
    const double d = scaled ? 1.0 + e : 1.0;
    const kp::FactorRecord r = kp::block_record(1, 2);
    // The record points at the matrix, past the two zeros and two divisors, and its level count is
    // the 2 x 2 matrix entries, not the 2 marker levels.
    EXPECT_EQ(kp::block_record(1, 2).ADDR(), 5);
    EXPECT_EQ(kp::block_record(1, 2).LEVS(), 4);
    const std::vector<double> want = {0, 0, d, d, 1 / d, e / d, e / d, 1 / d};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(workdp::pvals(static_cast<int32_t>(i) + 1), want[i], 1e-15);
    EXPECT_EQ(kp::Statement(1).transform(), -4);
    EXPECT_EQ(workdp::poweroff, 1.0);
    (void)r;
  }
}

TEST_F(Bounds, MarkerValuesBeyondThePoolAreRefused) {
  const int32_t m = field("M", 224, {1, 1, 1, 0});
  facode::nlev(m) = 224;
  facode::inter(2, m) = 0;
  facode::inter(2, m) = 1;
  // With offset 1 the 224 positions are entries 2 to 225, inside these 300, so the refusal comes
  // from the values pool and not from the marker data.
  markers_.assign(300, 0.5);
  model("y ~ mu !r M");
  // By the layout above this needs 224 + 224 + 224 x 224 = 50624 values.
  EXPECT_EQ(predict("predict M"), 1);
  EXPECT_TRUE(has(pvs(), " Warning: PREDICT LINE   1 IGNORED - OUT OF SPACE\n"));
  EXPECT_EQ(workin::lpvals, 1);
}

TEST_F(Bounds, ListsStayInsideThePools) {
  model("y ~ mu A B x A.B spl(x) pol(z,2) !r C D.x");
  // This long list uses up nearly all the places, so that the weight lists below meet the end of
  // the pool.
  ASSERT_EQ(predict("predict x 1:49900"), 0);
  // 200 weights where 8 are wanted and 90 places are left: refused.
  EXPECT_EQ(predict("predict A !PRESENT B C !PRWTS 1:200"), 1);
  EXPECT_TRUE(has(pvs(), " Notice: Invalid argument, unrecognised qualifier or"));
  // 10 weights where 8 are wanted: both counts are reported.
  EXPECT_EQ(predict("predict A !PRESENT B C !PRWTS 1:10"), 0);
  EXPECT_TRUE(has(pvs(), " Expected   8 values after !PRWTS qualifier but found  10"));
}

TEST_F(Bounds, QuoteOfAFailingItemEndsWithTheLine) {
  model("y ~ mu A B");
  std::string text = "predict A";
  text.resize(4090, ' ');
  // These six characters take columns 4091 to 4096; the put below then replaces the final 1 with
  // an open bracket, leaving the failing item at the very end of the line.
  text += "!CON 1";
  set_line(text);
  alphacommon::line.put(4096, "(");
  facode::actuallineln = 4096;
  ASSERT_EQ(kp::zkvprs(args()), 1);
  const std::string p = pvs();
  EXPECT_TRUE(has(p, "         vector space exhausted at '")) << p;
}

// An association list of more than 8 factors would run over the block.
TEST_F(Bounds, NineFactorAssociationListFails) {
  std::string names;
  for (int k = 1; k <= 9; ++k) {
    field("F" + std::to_string(k), k + 1, {1, 1, double(k + 1), 1});
    names += " F" + std::to_string(k);
  }
  model("y ~ mu" + names);
  // A copy of the first 20 entries, taken before parsing, shows whether the overlong list spilled
  // over: entries 11 to 20 must come back unchanged.
  const std::vector<int32_t> before(&workin::ivals(1), &workin::ivals(1) + 20);
  EXPECT_EQ(predict("predict F1 !ASSOC" + names), 1);
  EXPECT_TRUE(has(pvs(), " Notice: Invalid argument, unrecognised qualifier or"));
  EXPECT_EQ(workin::ifault, 65);
  for (int32_t i = 11; i <= 20; ++i) EXPECT_EQ(workin::ivals(i), before[static_cast<size_t>(i - 1)]);
  // Eight fit.
  TearDown();
  SetUp();
  names.clear();
  for (int k = 1; k <= 8; ++k) {
    field("F" + std::to_string(k), k + 1, {1, 1, double(k + 1), 1});
    names += " F" + std::to_string(k);
  }
  model("y ~ mu" + names);
  ASSERT_EQ(predict("predict F1 !ASSOC" + names), 0) << pvs();
  // The first entry holds the number of factors in the list.
  EXPECT_EQ(workin::ivals(1), 8);
}

TEST_F(Bounds, DebugDumpOfTheStatement) {
  model("y ~ A B");
  ASSERT_EQ(predict("predict B !DEBUG"), 0);
  const std::string l = log();
  // A is not named in the statement, so its address and level count are 0 and it sorts after B,
  // the classifying factor. Some headings touch the number before them, as in 0SEDVPV, and the
  // match is exact.
  const std::string want =
      " Predict line  1  SORT  -1 ALIAS   0 -ITRP   0  PARL   0  FITM   0SEDVPV   0  PLOT   0  -TAB   0  NEST   0"
      "  -AVE   0  TRAN   1  -REF   0  RULE   1   IGN   0         1  BASE   0\n"
      " ADDR Label        FACT ADDR LEVS AWTS .... .... PARL SORT\n"
      "    2A               0    0    0    0    0    0    0    2\n"
      "    3B               3    1    2    0    0    0    0    1\n";
  EXPECT_TRUE(has(l, want)) << l;
}

}  // namespace
