// The prediction request as PREDICT statements leave it: statement
// records, blocks, pools and counters, for statements read against a model
// built by the real model-statement parser.  Expected records are worked
// by hand from the model:
//   y ~ mu A B x A.B spl(x) pol(z,2) !r C D.x
// whose base block is mu (field code 0), A, B, x (spline), z (polynomial),
// C and D (random).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using namespace predtest;
namespace kp = kv::predict;
using Rows = std::vector<std::vector<int32_t>>;
using Fields = std::vector<int32_t>;
using Reals = std::vector<double>;

constexpr const char* kModel = "y ~ mu A B x A.B spl(x) pol(z,2) !r C D.x";

class Request : public PredictTest {
 protected:
  void SetUp() override {
    PredictTest::SetUp();
    model(kModel);
    spl = entry("spl(x)");
    pol = entry("pol(z,2)");
    function_points(spl, 1, {0.5, 3.0, 6.0, 9.5});
    function_points(pol, 2, {1.0, 2.5, 4.0});
  }
  // A statement record of a recorded statement: decimals -1, link 1, rule 1.
  static Fields record(int32_t size, std::vector<std::pair<int, int32_t>> changed = {}) {
    Fields f = {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, size, 1, 0, 0, 0, 0, 0};
    for (auto [k, v] : changed) f[static_cast<size_t>(k - 1)] = v;
    return f;
  }
  int32_t spl = 0, pol = 0;
};

TEST_F(Request, BaseBlockOfTheModel) {
  ASSERT_EQ(predict("predict A"), 0);
  EXPECT_EQ(workin::nfinmd, 7);
  const int32_t mu = entry("mu");
  EXPECT_EQ(block(0), (Rows{{mu, 0, 1, 0, 0, 0, 0, 0},
                            {A, 2, 0, A, 0, 0, 0, 0},
                            {B, 3, 0, B, 0, 0, 0, 0},
                            {x, 4, x, 0, 0, spl, 0, 0},
                            {z, 5, 0, 0, 0, pol, 0, 0},
                            {C, 6, 0, 0, C, 0, 0, 0},
                            {D, 7, 0, 0, D, 0, 0, 0}}));
}

// One statement against the model: its record, its block, the pool.
TEST_F(Request, StatementsRecordTheirRequest) {
  struct Case {
    std::string text;
    Fields record;
    Rows block;
    Reals pool;
    int32_t livals;
  };
  auto others = [](std::vector<int32_t> sort) {
    Rows r;
    for (int32_t s : sort) r.push_back({0, 0, 0, 0, 0, 0, 0, s});
    return r;
  };
  // Block rows with the classify records put in.
  auto with = [&](std::vector<int32_t> sort, std::vector<std::pair<int, Fields>> recs) {
    Rows r = others(sort);
    for (auto& [k, f] : recs)
      for (size_t w = 0; w < f.size(); ++w) r[static_cast<size_t>(k - 1)][w] = f[w];
    return r;
  };
  const std::vector<Case> cases = {
      // A two-way table: A, B, then the other base factors.
      {"predict A B", record(6), with({2, 3, 1, 4, 5, 6, 7}, {{2, {A, 1, 3}}, {3, {B, 4, 2}}}), {1, 2, 3, 1, 2}, 1},
      {"PREDICT A.B", record(6), with({2, 3, 1, 4, 5, 6, 7}, {{2, {A, 1, 3}}, {3, {B, 4, 2}}}), {1, 2, 3, 1, 2}, 1},
      {"Predict A:B", record(6), with({2, 3, 1, 4, 5, 6, 7}, {{2, {A, 1, 3}}, {3, {B, 4, 2}}}), {1, 2, 3, 1, 2}, 1},
      // Given covariate values; the spline and polynomial points by default.
      {"predict x 1 2 3", record(3), with({4, 1, 2, 3, 5, 6, 7}, {{4, {x, 1, 3}}}), {1, 2, 3}, 1},
      {"predict x", record(4), with({4, 1, 2, 3, 5, 6, 7}, {{4, {x, 1, 4}}}), {0.5, 3, 6, 9.5}, 1},
      {"predict z", record(3), with({5, 1, 2, 3, 4, 6, 7}, {{5, {z, 1, 3}}}), {1, 2.5, 4}, 1},
      // The random factor C at its levels.
      {"predict C", record(4), with({6, 1, 2, 3, 4, 5, 7}, {{6, {C, 1, 4}}}), {1, 2, 3, 4}, 1},
      // Flags of the first pass.
      {"predict A !DEC", record(3, {{1, 7}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !DEC 3", record(3, {{1, 3}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !EST", record(3, {{2, 1}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !ALIASED", record(3, {{2, -2}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !PRINTALL", record(3, {{2, -2}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !NOTE", record(3, {{2, -1}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !TURN", record(3, {{3, 1}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !SED !VPV !TD", record(3, {{6, 11}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !TWOSTAGE", record(3, {{6, 4}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !DEBUG 2", record(3, {{15, 2}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      // Back-transformations.
      {"predict A !LOGIT", record(3, {{11, 2}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !PROBIT", record(3, {{11, 3}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !SQRT", record(3, {{11, 6}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !LOG", record(3, {{11, 5}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !LN", record(3, {{11, 5}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !INVERSE", record(3, {{11, 7}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !COMPLOG", record(3, {{11, 4}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      // Qualifiers met by the scan.
      {"predict A !MARGIN", record(3, {{5, 1}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      {"predict A !EXRULE", record(3, {{13, -1}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      // A flag followed by a name keeps the name as a classify factor.
      {"predict A !SED B", record(6, {{6, 2}}), with({2, 3, 1, 4, 5, 6, 7}, {{2, {A, 1, 3}}, {3, {B, 4, 2}}}),
       {1, 2, 3, 1, 2}, 1},
      // Contrast coefficients: the count, then the coefficients.
      {"predict A !CONTRAST 1 -1 0", record(3, {{6, 16}, {17, 4}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}),
       {1, 2, 3, 3, 1, -1, 0}, 1},
      // Averaging weights.
      {"predict A !AVERAGE B 0.25 0.75", record(3), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}, {3, {0, 0, 0, 4, 2}}}),
       {1, 2, 3, 0.25, 0.75}, 1},
      // Two !PRESENT lists: -j and -(100 + j), their levels stored.
      {"predict A !PRESENT B !PRESENT C", record(3),
       with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}, {3, {0, 4, 2, -1}}, {6, {0, 6, 4, -101}}}),
       {1, 2, 3, 1, 2, 1, 2, 3, 4}, 1},
      // !PRWTS with 3 weights of 8: the missing ones hold -3.
      {"predict A !PRESENT B C !PRWTS 1 2 3", record(3, {{8, 11}}),
       with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}, {3, {0, 4, 2, -1}}, {6, {0, 6, 4, -2}}}),
       {1, 2, 3, 1, 2, 1, 2, 3, 4, 8, 1, 2, 3, -3, -3, -3, -3, -3}, 1},
      // !PARALLEL: the first factor leads; only its count enters the size.
      {"predict A B !PARALLEL A B", record(3, {{4, 2}}),
       with({2, 3, 1, 4, 5, 6, 7}, {{2, {A, 1, 3, 0, 0, 0, 1}}, {3, {B, 4, 2, 0, 0, 0, -1}}}), {1, 2, 3, 1, 2}, 1},
      {"predict A !PARALLEL", record(3, {{4, -1}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 1},
      // Term inclusion: one code per model term (A.B is term 5, x term 4, C term 8).
      {"predict A !IGNORE A:B", record(3, {{14, 1}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 10},
      {"predict A !USE C", record(3, {{14, 1}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 10},
      {"predict A !ONLY A A:B", record(3, {{14, 1}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 10},
      {"predict A !EXCEPT x", record(3, {{14, 1}}), with({2, 1, 3, 4, 5, 6, 7}, {{2, {A, 1, 3}}}), {1, 2, 3}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TearDown();
    SetUp();
    ASSERT_EQ(predict(c.text), 0) << pvs();
    EXPECT_EQ(workin::npred, 1);
    EXPECT_EQ(statement(1), c.record);
    EXPECT_EQ(block(1), c.block);
    EXPECT_EQ(values(1, static_cast<int32_t>(c.pool.size())), c.pool);
    EXPECT_EQ(workin::lpvals, static_cast<int32_t>(c.pool.size()) + 1);
    EXPECT_EQ(workin::livals, c.livals);
  }
}

// The codes of the term-inclusion block.
TEST_F(Request, TermInclusionCodes) {
  struct Case {
    std::string text;
    std::vector<int32_t> codes;  // terms mu A B x A.B spl(x) pol(z,2) C D.x
  };
  const std::vector<Case> cases = {
      {"predict A !IGNORE A:B", {0, 0, 0, 0, -1, 0, 0, 0, 0}},
      {"predict A !USE C", {0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"predict A !ONLY A A:B", {-1, 1, -1, -1, 1, -1, -1, -1, -1}},
      {"predict A !EXCEPT x", {1, 1, 1, -1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TearDown();
    SetUp();
    ASSERT_EQ(predict(c.text), 0) << pvs();
    std::vector<int32_t> got;
    for (int32_t q = 0; q < workin::nfactp; ++q) got.push_back(workin::ivals(kp::Statement(1).ignore() + q));
    EXPECT_EQ(got, c.codes);
  }
}

// !ASSOC: sorted by levels, or kept in place with the cross switch.
TEST_F(Request, AssociationBlock) {
  ASSERT_EQ(predict("predict A !ASSOC C B A"), 0) << pvs();
  EXPECT_EQ(kp::Statement(1).assoc(), 1);
  EXPECT_EQ(workin::livals, 10);
  EXPECT_EQ((std::vector<int32_t>{workin::ivals(1), workin::ivals(2), workin::ivals(3), workin::ivals(4)}),
            (std::vector<int32_t>{3, 3, 2, 6}));
  EXPECT_NE(listing().find(" Notice: This PREDICT !ASSOC ... request applies to all predictions."),
            std::string::npos);
  // A later statement's list is passed over.
  ASSERT_EQ(predict("predict B !ASSOC A C"), 0) << pvs();
  EXPECT_EQ(workin::ivals(1), 3);
  EXPECT_EQ(kp::Statement(2).assoc(), 0);

  TearDown();
  SetUp();
  ASSERT_EQ(predict("predict A !CROSS !ASSOC C B A"), 0);
  EXPECT_EQ((std::vector<int32_t>{workin::ivals(1), workin::ivals(2), workin::ivals(3), workin::ivals(4)}),
            (std::vector<int32_t>{3, 6, 3, 2}));
  EXPECT_NE(pvs().find(" Levels of A are assumed nested within combinations of A.B"), std::string::npos);

  TearDown();
  SetUp();
  ASSERT_EQ(predict("predict A !CROSS !ASSOC C B"), 0);
  const std::string p = pvs();
  EXPECT_NE(p.find(" Failed to process !CROSS .. !ASSOC ...\n          Maybe !ASSOC factors not in order of increasing size."),
            std::string::npos);
}

// Levels 1 to n are lent by the first earlier statement that holds them.
TEST_F(Request, LevelsLentByAnEarlierStatement) {
  ASSERT_EQ(predict("predict A"), 0);
  ASSERT_EQ(predict("predict A B"), 0);
  EXPECT_EQ(kp::block_record(2, 2).ADDR(), 1);
  EXPECT_EQ(kp::block_record(2, 2).LEVS(), 3);
  EXPECT_EQ(kp::block_record(2, 3).ADDR(), 4);
  EXPECT_EQ(workin::lpvals, 6);
  // Given levels are stored again.
  ASSERT_EQ(predict("predict A 1 2"), 0);
  EXPECT_EQ(kp::block_record(3, 2).ADDR(), 6);
  EXPECT_EQ(workin::lpvals, 8);
}

// Power back-transformation and the predict workspace size.
TEST_F(Request, PowerAndPredictSpace) {
  ASSERT_EQ(predict("predict A !POWER 0.5 1.5"), 0);
  EXPECT_EQ(workdp::powerexp, 0.5);
  EXPECT_EQ(workdp::poweroff, 1.5);
  EXPECT_EQ(kp::Statement(1).transform(), kp::backtrans::kPower);
  // Job-wide: the next statement is back-transformed too.
  ASSERT_EQ(predict("predict B !PS"), 0);
  EXPECT_EQ(kp::Statement(2).transform(), kp::backtrans::kPower);
  EXPECT_EQ(workin::pspace, 5000);
  ASSERT_EQ(predict("predict B !PS 20"), 0);
  EXPECT_EQ(workin::pspace, 5000);
}

// A logit job's !LOGIT is taken and keeps the statement.
TEST_F(Request, BackTransformationOfTheLinkIsAccepted) {
  workin::link = kp::backtrans::kLogit;
  ASSERT_EQ(predict("predict A !LOGIT"), 0) << pvs();
  EXPECT_EQ(kp::Statement(1).status(), 0);
  EXPECT_EQ(kp::Statement(1).transform(), kp::backtrans::kLogit);
  // Another back-transformation than the link's is refused.
  EXPECT_EQ(predict("predict A !PROBIT"), 1);
  const std::string p = pvs();
  EXPECT_NE(p.find(" Unrecognised QUALIFIER !PROBIT     AT CHARACTER  11 of PREDICT statement"),
            std::string::npos)
      << p;
  EXPECT_EQ(kp::Statement(2).status(), -1);
}

}  // namespace
