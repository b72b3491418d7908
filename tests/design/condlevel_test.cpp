// Thresholds of condition terms: a level given as a number, shifted for
// ge( and le(; a term that names no factor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "design/condlevel.h"
#include "support/capture.h"

namespace {

TEST(ConditionLevel, NumberedLevels) {
  struct Case {
    const char* name;
    double want;
  };
  for (const Case& c : std::vector<Case>{
           {"ge(x,3)", 3 - 1e-5}, {"le(x,3)", 3 + 1e-5}, {"gt(x,3)", 3}, {"lt(x,3)", 3}, {"at(Trait,2)", 2}}) {
    double faconst = -99;
    condition_level(c.name, 2, {}, {}, faconst);
    EXPECT_EQ(faconst, c.want) << c.name;
  }
}

TEST(ConditionLevel, NoFactorLeavesTheValue) {
  kvtest::Capture capture;
  double faconst = -99;
  condition_level("gt(x,3)", 0, {}, {}, faconst);
  EXPECT_EQ(faconst, -99);
  EXPECT_TRUE(kvtest::stored_starting(0, "Failed to parse Level Argument in gt(x,3)"));
}

}  // namespace
