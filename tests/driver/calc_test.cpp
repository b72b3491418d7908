// !IF tests and !CALC compiling: the condition rules, the records made for
// definitions, expressions evaluated against the same expressions in C++,
// and the definitions that are refused.
#include "jobparse/calc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver/docalc.h"
#include "driver/rstore_standin.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "support/capture.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;

// Puts !IF and !CALC lines through iftest and compares the status, the text left over, the
// listing, the messages and the records in calcarray with tables of expected results. Status 0
// means that text remains to be read, 1 that the line is used up. To check values, evaluate
// compiles definitions and then runs docalc over one data row, with fields_store in place of the
// record store. Compiler and evaluator share global blocks, so the fixture resets these around
// each test, and loops that need a fresh start call SetUp themselves.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The data fields V1..V4 of the one data record the evaluations run on.
double g_fields[4] = {3.5, -1.25, 2.0, 0.75};
// Data record 1 is asked for as -1. The buffer counts from 1 and g_fields from 0, hence the shift
// by one.
void fields_store(kv::RealView, kv::IntView, kv::RealView buffer, int32_t record) {
  ASSERT_EQ(record, -1);
  for (int j = 1; j <= 4; ++j) buffer(j) = g_fields[j - 1];
}

class Calc : public ::testing::Test {
 protected:
  void SetUp() override {
    calcarray::ncalc = 0;
    calcarray::getdata = false;
    facode::debug = false;
    alphacommon::line.clear();
    zkverror("", 0);
    units::attach_memory(units::kScreen);
    units::attach_memory(units::kListing);
    units::attach_memory(units::kRes);
  }
  void TearDown() override {
    // The reset attaches the memory streams again, so detaching them has to come after it.
    SetUp();
    kv::standin::rstore = &::rstore;
    units::close(units::kJob);
    for (int u : {units::kScreen, units::kListing, units::kRes}) units::detach_memory(u);
  }

  static std::string listing() { return units::take_memory(units::kListing); }

  // iftest reads the line and its length from global state, so both are set first. The length is
  // one past the last non-blank character: 21 for the 20 characters of "!IF 2 == 2 !DOPART 2".
  static int32_t test_line(const std::string& text) {
    alphacommon::line = text;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    return iftest();
  }

  // The weight of the one data record after the definitions ran in iteration 2.
  static double evaluate(const std::string& definitions) {
    calcarray::ncalc = 0;
    EXPECT_EQ(test_line("!IF EVERY !CALC " + definitions), 1);
    kv::standin::rstore = &fields_store;
    facode::ntrt = 1;
    workin::nrow = 1;
    // EVERY compiles to schedule 3, which waits in iteration 1, so 2 is the earliest iteration
    // that computes the weight.
    workin::nit = 2;
    reord::lbin = 4;
    // The weight starts at -99, which no expression here yields, so a definition that was skipped
    // shows as a wrong result.
    double y = 0, w = -99, k = 0, s = 0, r = 0, h = 0;
    int32_t map = 1;
    docalc(kv::RealView(&y, 1), kv::IntView(&map, 1), kv::RealView(&k, 1), kv::RealView(&w, 1),
           kv::RealView(&s, 1), kv::RealView(&r, 1), kv::RealView(&h, 1), {}, {});
    return w;
  }
};

TEST_F(Calc, IfConditionsKeepOrDropTheRest) {
  struct Case {
    const char* in;
    int32_t status;
    const char* rest;     // the line after a test that holds
    const char* listed;   // the listing written
  };
  // A test with == that holds is listed as "Using:", one with != or <> is not, and an ordinary
  // failed test lists nothing. The warnings go to lines that do not read as a test followed by
  // text: a==b without blanks, nothing after the test, or no operator.
  const Case cases[] = {
      {"!IF 2 == 2 !DOPART 2", 0, "!DOPART 2", "Using: !DOPART 2\n"},
      {"!IF 3 == 2 !DOPART 2", 1, "", ""},
      {"!IF 2 == 02 x", 1, "", ""},  // words compare as texts
      {"!IF x == x plain text", 0, "plain text", "Using: plain text\n"},
      {"!IF a != b !INCLUDE x.kv", 0, "!INCLUDE x.kv", ""},
      {"!IF a <> b y", 0, "y", ""},
      {"!IF a <> a y", 1, "", ""},
      {"!IF a != a y", 1, "", ""},
      {"!IF a==b text", 1, "",
       " Warning: Skipping line !IF a==b text\n          Ensure !IF arguments are space separated.\n"},
      {"!IF a == b", 1, "", " Warning: Skipping line !IF a == b\n"},
      {"!IF a b c d e", 1, "", " Warning: Skipping line !IF a b c d e\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(test_line(c.in), c.status) << c.in;
    if (c.status == 0) {
      EXPECT_EQ(alphacommon::line.trimmed(), c.rest) << c.in;
      // The length still counts the whole input line: in the first case it stays 21 although the
      // rest, "!DOPART 2", has 9 characters.
      EXPECT_EQ(facode::actuallineln, static_cast<int32_t>(std::string(c.in).size()) + 1) << c.in;
    }
    EXPECT_EQ(listing(), c.listed) << c.in;
  }
}

TEST_F(Calc, IfOnACommandLineArgumentChoosesThePart) {
  const fs::path p = fs::temp_directory_path() / ("calc_if_" + std::to_string(::getpid()) + ".kv");
  std::ofstream(p) << "Title\n!IF $1 == 2 !DOPART 2\n!IF $1 != 2 other\nrest\n";
  for (const char* arg : {"2", "3"}) {
    SetUp();
    gtline_reset();
    worklg::stopsign = false;
    facode::dopart = 0;
    facode::part = 0;
    facode::lcount = 0;
    facode::numastrg = 0;
    alphacommon::cmdlns = arg;
    units::OpenOptions opts;
    opts.status = units::Status::old;
    ASSERT_EQ(units::open(units::kJob, p.string(), opts), 0);
    std::vector<std::string> got;
    int32_t s = units::kJob;
    while (gtline(s) == 0) got.push_back(std::string(alphacommon::line.trimmed()));
    // With argument 2 the first !IF holds, and gtline acts on !DOPART 2 itself: the line is not
    // handed back and shows in facode::dopart instead. With 3 the != test holds and its rest,
    // "other", comes back as an ordinary line.
    const bool two = std::string(arg) == "2";
    const std::vector<std::string> want =
        two ? std::vector<std::string>{"Title", "rest"} : std::vector<std::string>{"Title", "other", "rest"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(facode::dopart, two ? 2 : 0);
    EXPECT_EQ(contains(listing(), "Using: !DOPART 2\n"), two);
  }
  // SetUp does not clear the arguments, so they would otherwise remain for the tests that follow.
  alphacommon::cmdlns.clear();
  fs::remove(p);
}

TEST_F(Calc, DefinitionsBecomeRecords) {
  using R = calcarray::record;
  auto same = [](const R& a, const R& b) {
    return a.schedule == b.schedule && a.operation == b.operation && a.target == b.target &&
           a.left_operand == b.left_operand && a.right_operand == b.right_operand &&
           a.left_constant == b.left_constant && a.right_constant == b.right_constant;
  };
  struct Case {
    const char* in;
    std::vector<R> records;  // left constant, right constant, schedule, operation, target, left, right
  };
  // Targets and operands are coded as the letter's place in the alphabet times 100 plus the
  // number: W1 is 23 * 100 + 1 = 2301, and the bare register A is 100. Operand code 0 means that
  // the constant of that side is used. In the second case 3 * 4 goes to A first (operation 3,
  // target 100), then 2 + A to A1 (operation 1, target 101).
  const Case cases[] = {
      {"!IF EVERY !CALC W1 = V3 * 2", {{0, 2, 3, 3, 2301, 2203, 0}}},
      {"!IF !CALC A1 = 2 + 3 * 4; B1 = SQRT(A)",
       {{3, 4, 0, 3, 100, 0, 0}, {2, 0, 0, 1, 101, 0, 100}, {0, 0, 0, 14, 201, 100, 0}}},
      // Equal precedence groups from the left.
      {"!IF ODD !CALC Y1 = V1 - V2 + V3", {{0, 0, 1, 2, 100, 2201, 2202}, {0, 0, 1, 1, 2501, 100, 2203}}},
      {"!IF EVEN !CALC S4 = V1 / V2 * V3", {{0, 0, 2, 4, 100, 2201, 2202}, {0, 0, 2, 3, 1904, 100, 2203}}},
      // A function's result is what the operator after it reads.
      {"!IF BOTH !CALC K1 = MAX(H1, 0.5) + 1", {{0, 0.5, 3, 15, 100, 801, 0}, {0, 1, 3, 1, 1101, 100, 0}}},
      {"!IF FIRST !CALC W2 = 1.5E-3 * v1", {{0.0015, 0, 0, 3, 2302, 0, 2201}}},
      // A temporary never takes a register the definition reads (A here).
      {"!IF !CALC B = C * 2 + A", {{0, 2, 0, 3, 200, 300, 0}, {0, 0, 0, 1, 200, 200, 100}}},
      // A plain operand is copied; a leading sign subtracts from 0.
      {"!IF !CALC W1 = G2", {{0, 0, 0, 1, 2301, 702, 0}}},
      {"!IF !CALC W1 = -V2", {{0, 0, 0, 2, 2301, 0, 2202}}},
      {"!IF other !CALC W1 = 5", {{5, 0, 0, 1, 2301, 0, 0}}},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(test_line(c.in), 1) << c.in;
    ASSERT_EQ(calcarray::ncalc, static_cast<int32_t>(c.records.size())) << c.in;
    for (size_t i = 0; i < c.records.size(); ++i)
      EXPECT_TRUE(same(calcarray::calc(static_cast<int64_t>(i) + 1), c.records[i])) << c.in << " record " << i + 1;
    EXPECT_EQ(calcarray::getdata, contains(c.in, "V") || contains(c.in, "v")) << c.in;
    const std::string l = listing();
    EXPECT_TRUE(contains(l, std::string("Parsing: ") + c.in + "\n")) << l;
    // Each case expects the note because SetUp has made its line the first !CALC line again.
    EXPECT_TRUE(contains(l, "CALC reserved letters A-F, Gamma, Hat, Kwts, LastVP, PresVP, Residual, Soln, \n"
                            "         Variable, Weight. Use !DEBUG to check.\n"))
        << l;
  }

  // The reserved-letter note comes with the first !CALC line only; with
  // !DEBUG each record is listed.
  SetUp();
  test_line("!IF !CALC A = 1");
  facode::debug = true;
  listing();
  test_line("!IF !CALC W1 = V3 * 2");
  const std::string l = listing();
  EXPECT_FALSE(contains(l, "reserved letters")) << l;
  EXPECT_TRUE(contains(l, " CALC record   2 target W1 operation  3 left V3 right const")) << l;
}

TEST_F(Calc, ExpressionsEvaluateAsInCpp) {
  const double a = g_fields[0], b = g_fields[1], c = g_fields[2], d = g_fields[3];
  struct Case {
    const char* expr;
    double want;
  };
  // The brackets in the C++ column spell out the grouping. Powers group from the left, so V1^V3^V4
  // is (3.5^2)^0.75, and a leading minus applies after the power, so -V1^V3 is -12.25 and not
  // 12.25.
  const Case cases[] = {
      {"V1-V2+V3", (a - b) + c},
      {"V1/V2*V3", (a / b) * c},
      {"V1-V2-V3", (a - b) - c},
      {"V1/V2/V3", (a / b) / c},
      {"V1+V2*V3", a + b * c},
      {"V1*V2+V3*V4", a * b + c * d},
      {"V1 - V2*V3 + V4/V1 - V3", ((a - b * c) + d / a) - c},
      {"(V1+V2)*(V3-V4)", (a + b) * (c - d)},
      {"V1/(V2-V3)*V4", (a / (b - c)) * d},
      {"((V1))", a},
      {"V1^V3*V2", std::pow(a, c) * b},
      {"V2*V1^V3", b * std::pow(a, c)},
      {"V1^V3^V4", std::pow(std::pow(a, c), d)},
      {"-V1*V2", -(a * b)},
      {"-V1+V2", -a + b},
      {"-V1^V3", -std::pow(a, c)},
      {"V1*-V2", a * -b},
      {"V1*-2.5", a * -2.5},
      {"V3^-1", std::pow(c, -1.0)},
      {"1.5E-3*V1", 1.5e-3 * a},
      {"V1*2e2 + .5", a * 2e2 + 0.5},
      {"2.5e+1 - V1", 25.0 - a},
      {"MAX(V1,V2)+1", std::max(a, b) + 1},
      {"2*MIN(V1-V2,V3)", 2 * std::min(a - b, c)},
      {"V1 - MAX(V2, V3 - V4) * V3", a - std::max(b, c - d) * c},
      {"MAX(MIN(V1,V2),V4)", std::max(std::min(a, b), d)},
      {"SQRT(V1*V1+V2*V2)", std::sqrt(a * a + b * b)},
      {"exp(V3)-LOG(V4)", std::exp(c) - std::log(d)},
      {"ABS(V2-V1*V3)/2", std::fabs(b - a * c) / 2},
      {"COS(V1)+SIN(V2)*ACOS(V4)-ASIN(V4)", std::cos(a) + std::sin(b) * std::acos(d) - std::asin(d)},
      {"V1", a},
      {"7", 7.0},
  };
  for (const auto& t : cases) {
    const double got = evaluate(std::string("W1 = ") + t.expr);
    // The tolerance is relative for results above 1 and absolute below: 700.5 may be off by about
    // 7e-10.
    EXPECT_NEAR(got, t.want, 1e-12 * std::max(1.0, std::fabs(t.want))) << t.expr;
  }
  // A long chain reuses its temporaries.
  std::string chain = "V1";
  double want = a;
  // Even steps append -V2 and odd ones +V3, so each pair adds 1.25 + 2 and the 40 operators lead
  // from 3.5 to 68.5.
  for (int i = 0; i < 40; ++i) {
    chain += i % 2 ? "+V3" : "-V2";
    want = i % 2 ? want + c : want - b;
  }
  EXPECT_NEAR(evaluate("W1 = " + chain), want, 1e-12);
  // Definitions on one line run in order, registers carrying results.
  EXPECT_NEAR(evaluate("A1 = 2 + 3 * 4; B1 = SQRT(A); W1 = B * V3"), std::sqrt(14.0) * c, 1e-12);
}

TEST_F(Calc, MalformedDefinitionsAreRefused) {
  const char* cases[] = {
      "W1 = (V1 + V2",      "W1 = V1 + V2)",     "W1 = FOO(V1)",  "W1 = V123",     "W1 = AB + 1",
      "W1 = MAX(V1)",       "W1 = MAX(V1,V2,V3)", "W1 = V1 +",     "W1 = V1 V2",    "W1 = 2A",
      "W1 V1 + 2",          "W12X = 1",          "= V1",           "W1 = V1, V2",   "W1 = SQRT(,)",
      "W1 = 1e400",
  };
  for (const char* def : cases) {
    SetUp();
    // With a good definition on each side the count tells the outcomes apart: 2 would mean that C
    // = 3 was still compiled, 0 that A = 1 was lost.
    const std::string in = std::string("!IF !CALC A = 1; ") + def + "; C = 3";
    EXPECT_EQ(test_line(in), 1) << def;
    // The definition before stays; the one in error and those after make nothing.
    EXPECT_EQ(calcarray::ncalc, 1) << def;
    // The warning shows at most the first 40 characters of the line; the opening up to the bad
    // definition takes 17 of them.
    EXPECT_TRUE(contains(listing(), " Warning: Skipping line " + std::string(kv::rtrim(in.substr(0, 40))) + "\n"))
        << def;
    EXPECT_EQ(zkverrlev(4), 1) << def;
  }
  // Definitions shorter than three characters are passed over.
  SetUp();
  // The lone x would be an error if it were parsed, so the absence of a message shows that it was
  // passed over.
  EXPECT_EQ(test_line("!IF !CALC ; A=1;;x; B = 2 ;"), 1);
  EXPECT_EQ(calcarray::ncalc, 2);
  EXPECT_EQ(zkverrlev(4), 0);
}

TEST_F(Calc, RecordCountIsChecked) {
  // 97 records in use: three more fit, a fourth does not.
  for (int32_t start : {97, 98}) {
    SetUp();
    calcarray::ncalc = start;
    // The three additions take three records. From 97 they end exactly at 100; from 98 the third
    // would be number 101, and the count returns to 98, so the two that had room do not stay
    // either.
    test_line("!IF !CALC W1 = V1 + V2 + V3 + V4");
    EXPECT_EQ(calcarray::ncalc, start == 97 ? 100 : 98) << start;
    EXPECT_EQ(kvtest::stored_containing(4, "Too many !CALC operations: at most 100"), start == 98) << start;
  }
}

}  // namespace
