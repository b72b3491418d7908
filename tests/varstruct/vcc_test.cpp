// Constraint lines: links and scales of items written as numbers or as
// random terms, signs and coefficients, repeats, ranges and offsets, the
// .res lines, and every way a line fails with its listing.  Expected links,
// scales and values are worked by hand from the parameter values below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "varstruct/vcc.h"

namespace {

constexpr int32_t kN = 20;

class VccTest : public vstest::StructTest {
 protected:
  void SetUp() override {
    StructTest::SetUp();
    kv::units::attach_memory(kv::units::kRes);
    workin::ngamma = kN;
    workin::nfactp = 0;
    for (int32_t p = 1; p <= kv::kMaxGammas; ++p) {
      facode::gammas(p) = 0.0;
      facode::rgmstr(p) = 0;
    }
    // Parameter p holds p / 10.
    for (int32_t p = 1; p <= kN; ++p) {
      facode::gammas(p) = p / 10.0;
      facode::rgmstr(p) = 1;
    }
    rpgn.assign(kN, 0);
    rpscale.assign(kN, 0.0);
    weight.assign(kN, -3.0);
    items.assign(2 * kN, -3);
    coefs.assign(kN, -3.0);
    args = AivccArgs{};
    args.weight = kv::RealView(weight.data(), kN);
    args.n = kN;
    args.items = kv::IntView(items.data(), 2 * kN);
    args.coefs = kv::RealView(coefs.data(), kN);
    args.table = tab();
    args.nstruc = 0;
    args.rpgn = kv::IntView(rpgn.data(), kN);
    args.rpscale = kv::RealView(rpscale.data(), kN);
  }
  void TearDown() override {
    kv::units::detach_memory(kv::units::kRes);
    workin::ngamma = 0;
    workin::nfactp = 0;
    StructTest::TearDown();
  }

  int32_t run(const std::string& line) {
    jptest::set_line(line);
    return aivcc(args);
  }
  int32_t gn(int32_t p) const { return rpgn[size_t(p - 1)]; }
  double scale(int32_t p) const { return rpscale[size_t(p - 1)]; }
  static std::string res() { return kv::units::take_memory(kv::units::kRes); }

  // Random terms animal and sire (parameters 1 and 2) and a field herd
  // that is not random.
  void random_terms() {
    animal = add_field("animal", 40);
    sire = add_field("sire", 10);
    herd = add_field("herd", 5);
    workin::neword(1) = animal;
    workin::neword(2) = sire;
    workin::neword(3) = herd;
    workin::nfactp = 2;
  }

  std::vector<int32_t> rpgn, items;
  std::vector<double> rpscale, weight, coefs;
  AivccArgs args;
  int32_t animal = 0, sire = 0, herd = 0;
};

struct Link {
  int32_t p, gn;
  double scale, value;
};

TEST_F(VccTest, ItemsLinkLaterParametersToTheFirstWithTheRatioOfTheirCoefficients) {
  struct Case {
    std::string line;
    std::vector<Link> links;
  };
  const std::vector<Case> cases = {
      {"2 3", {{2, 2, 1.0, 0.2}, {3, 2, 1.0, 0.2}}},
      {"2 3*0.5", {{2, 2, 1.0, 0.2}, {3, 2, 0.5, 0.1}}},
      {"-2 3", {{2, 2, 1.0, 0.2}, {3, 2, -1.0, -0.2}}},
      // blanks before a suffix and "+" or "," between items
      {"+2 * 0.5, 3 + 4 *2", {{2, 2, 1.0, 0.2}, {3, 2, 2.0, 0.4}, {4, 2, 4.0, 0.8}}},
      // the first in number order heads the set, whatever the item order
      {"5 3", {{3, 3, 1.0, 0.3}, {5, 3, 1.0, 0.3}}},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(run(c.line), 0) << c.line;
    EXPECT_EQ(args.counter, 1) << c.line;
    for (const Link& l : c.links) {
      EXPECT_EQ(gn(l.p), l.gn) << c.line << " parameter " << l.p;
      EXPECT_DOUBLE_EQ(scale(l.p), l.scale) << c.line << " parameter " << l.p;
      EXPECT_NEAR(facode::gammas(l.p), l.value, 1e-15) << c.line << " parameter " << l.p;
    }
    EXPECT_EQ(listing(), "") << c.line;
    TearDown();
  }
  SetUp();
}

TEST_F(VccTest, RepeatsAndRangesApplyOneConstraintPerStep) {
  for (const std::string line : {"2 5 !DO 3", "!BL 3 2 5", "2 : 4 5", "2:4,5"}) {
    SetUp();
    EXPECT_EQ(run(line), 0) << line;
    EXPECT_EQ(args.counter, 3) << line;
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(gn(2 + i), 2 + i) << line;
      EXPECT_EQ(gn(5 + i), 2 + i) << line;
      EXPECT_NEAR(facode::gammas(5 + i), (2 + i) / 10.0, 1e-15) << line;
    }
    EXPECT_EQ(gn(8), 0) << line;
    TearDown();
  }
  SetUp();
}

TEST_F(VccTest, OffsetStaysForLaterLinesAndShiftsRangeEndsToo) {
  EXPECT_EQ(run("!OF 10 4 5"), 0);
  EXPECT_EQ(listing(), " Notice: VCC parameter numbers adjusted 10 positions\n");
  EXPECT_EQ(gn(15), 14);
  EXPECT_EQ(args.offset, 10);

  EXPECT_EQ(run("2 3"), 0);
  EXPECT_EQ(gn(12), 12);
  EXPECT_EQ(gn(13), 12);

  // A range end is a parameter number too: 2:4 5 under the offset is
  // (12,15), (13,16), (14,17); 14 and 15 are taken, so use fresh vectors.
  rpgn.assign(kN, 0);
  EXPECT_EQ(run("2:4 5"), 0);
  EXPECT_EQ(args.counter, 3);
  EXPECT_EQ(gn(15), 12);
  EXPECT_EQ(gn(16), 13);
  EXPECT_EQ(gn(17), 14);
  EXPECT_EQ(gn(18), 0);
}

TEST_F(VccTest, OffsetTakingANumberBelowTwoIsAnError) {
  EXPECT_EQ(run("!OF -1 2 3"), 0);
  EXPECT_TRUE(has_stored(4, "VCC OFFSET too large!"));
  // The shifted numbers are used: 1 and 2.
  EXPECT_EQ(gn(1), 1);
  EXPECT_EQ(gn(2), 1);
}

TEST_F(VccTest, RandomTermsNameTheirOwnParameters) {
  random_terms();
  EXPECT_EQ(run("animal sire*0.25"), 0);
  EXPECT_EQ(gn(1), 1);
  EXPECT_EQ(gn(2), 1);
  EXPECT_DOUBLE_EQ(scale(2), 0.25);
  EXPECT_NEAR(facode::gammas(2), 0.025, 1e-15);
}

TEST_F(VccTest, ParameterConstraintLinesGoToTheResStream) {
  EXPECT_EQ(run("2 3 -4*0.5 5"), 0);
  EXPECT_EQ(res(),
            " Parameter Constraint:    2    1.0000    0.2000   3    1.0000    0.3000  -4    0.5000"
            "    0.4000\n"
            "   5    1.0000    0.5000\n");
  // The negated coefficient of parameter 4 gives a scale of -0.5.
  EXPECT_DOUBLE_EQ(scale(4), -0.5);
}

// The failure listing of these fixtures: parameters 1 and 2 are the random
// terms, 3 the residual, 4 to 6 a structure of site with component row,
// 7 is fixed (even code), 8 is 0, 9 is held by no record.
class VccFailTest : public VccTest {
 protected:
  void SetUp() override {
    VccTest::SetUp();
    random_terms();
    site = add_field("site", 6);
    row = add_field("row", 8);
    workin::ngamma = 9;
    args.n = 9;
    kv::StructEntry r = rec(1);
    r.size() = 8;
    r.npar() = 3;
    r.first() = 4;
    r.sterm() = site;
    r.cterm() = row;
    args.nstruc = 1;
    facode::rgmstr(7) = 4;
    facode::gammas(8) = 0.0;
  }
  static std::string failure_listing() {
    return " Defined parameter numbers are:\n"
           " Parameter numbered 1 has value       0.1000   animal\n"
           " Parameter numbered 2 has value       0.2000   sire\n"
           " Parameter numbered 3 has value       0.3000   Residual\n"
           " Parameter numbered 4 has value       0.4000   site;row\n"
           " Parameter numbered 5 has value       0.5000   site;row\n"
           " Parameter numbered 6 has value       0.6000   site;row\n"
           " Parameter numbered 9 has value       0.9000\n";
  }
  void expect_failed(const std::string& line, const std::string& before) {
    EXPECT_EQ(run(line), 1) << line;
    EXPECT_EQ(listing(), before + failure_listing()) << line;
    EXPECT_TRUE(has_stored(4, "Failed to process !VCC constraint lines")) << line;
  }
  int32_t site = 0, row = 0;
};

TEST_F(VccFailTest, ParameterAlreadyLinked) {
  // 5 becomes 0.4 x 1.25, which prints as its own value.
  EXPECT_EQ(run("4 5*1.25"), 0);
  listing();
  expect_failed("2 5*3",
                " Error in Variance Parameter Constraint for parameter   5 [    0.5000] and "
                "coefficient     3.0000\n"
                "          It is already linked to parameter 4 with coefficient    1.2500\n");
  // The failed constraint made no link, not even for its head.
  EXPECT_EQ(gn(2), 0);
}

TEST_F(VccFailTest, OtherFailuresListTheDefinedParameters) {
  struct Case {
    std::string line, before, screen;
  };
  const std::vector<Case> cases = {
      {"herd 1", " Error: Constraint term herd is not in the model\n", ""},
      {"2 12", "  12 is invalid as the number of a variance parameter to be constrained.\n",
       "  12 is invalid as the number of a variance parameter to be constrained.\n"},
      {"2 8", " Error in Variance Parameter Constraint. Parameter 8 is undefined.\n", ""},
      // the second step reaches parameter 10, past the last (the first
      // leaves parameter 9 at 9 x 0.1)
      {"9*9 1 !DO 2", "  10 is invalid as the number of a variance parameter to be constrained.\n",
       "  10 is invalid as the number of a variance parameter to be constrained.\n"},
      {"2 3*", " Error: a number must follow \"*\" in a VCC line\n", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    expect_failed(c.line, c.before);
    EXPECT_EQ(screen(), c.screen) << c.line;
    TearDown();
  }
  SetUp();
}

TEST_F(VccFailTest, UnknownTermFailsThroughTheTermParser) {
  expect_failed("zzz 1", "");
  EXPECT_TRUE(kvtest::stored_containing(4, "zzz is not successfully parsed."));
}

TEST_F(VccTest, MoreItemsThanParametersFailWithoutAMessage) {
  args.n = 3;
  EXPECT_EQ(run("1 2 3 4"), 1);
  EXPECT_EQ(listing(), "");
  EXPECT_EQ(gn(1), 0);
}

}  // namespace
