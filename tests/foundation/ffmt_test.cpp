#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/ffmt.h"

namespace {

using namespace kv::ffmt;

struct Case {
  const char* what;
  std::string got;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Ffmt, FixedPointRoundsHalfAwayOnTheExactValue) {
  check({
      {"exact tie rounds up", F(0.125, 5, 2), " 0.13"},
      {"negative exact tie rounds away", F(-0.125, 6, 2), " -0.13"},
      {"tie at one decimal", F(2.25, 4, 1), " 2.3"},
      {"2.675 is stored below the tie", F(2.675, 5, 2), " 2.67"},
      {"just below a tie stays down", F(std::nextafter(0.125, 0.0), 5, 2), " 0.12"},
      {"no decimals keeps the point", F(2.5, 5, 0), "   3."},
      {"small value with no decimals", F(0.4, 5, 0), "   0."},
      {"negative rounding to zero keeps the sign", F(-0.001, 6, 2), " -0.00"},
      {"leading zero dropped when it alone does not fit", F(0.5, 3, 2), ".50"},
      {"negative, leading zero dropped", F(-0.5, 4, 2), "-.50"},
      {"carry into a new digit", F(9.996, 6, 2), " 10.00"},
      {"too wide: asterisks over the width", F(12345.0, 6, 2), "******"},
      {"sign makes it too wide", F(-99.5, 4, 1), "****"},
      {"exactly fills the width", F(-99.5, 5, 1), "-99.5"},
      {"zero", F(0.0, 6, 3), " 0.000"},
      {"NaN", F(std::nan(""), 5, 2), "  NaN"},
      {"infinity", F(std::numeric_limits<double>::infinity(), 9, 2), " Infinity"},
      {"F0.d keeps the leading zero", F0(0.5, 2), "0.50"},
      {"F0.d negative", F0(-3.14159, 3), "-3.142"},
      {"Fw.d with w=0 is F0.d", F(12.5, 0, 1), "12.5"},
  });
}

TEST(Ffmt, IntegersAndTexts) {
  check({
      {"right-aligned", I(-42, 5), "  -42"},
      {"minimum digits", I(7, 6, 4), "  0007"},
      {"negative with minimum digits", I(-7, 6, 4), " -0007"},
      {"too wide", I(1234, 3), "***"},
      {"sign makes it too wide", I(-123, 3), "***"},
      {"most negative 64-bit value", I0(INT64_MIN), "-9223372036854775808"},
      {"I0", I0(-17), "-17"},
      {"A cuts to the leftmost characters", A("abcdef", 3), "abc"},
      {"A right-aligns a shorter text", A("ab", 5), "   ab"},
      {"A without width", A("ab "), "ab "},
      {"X", X(3), "   "},
      {"X of zero", X(0), ""},
  });
}

TEST(Ffmt, ExponentForms) {
  check({
      {"E rounds an exact tie up", E(1234.5, 12, 4), "  0.1235E+04"},
      {"E tie in the tens", E(125.0, 10, 2), "  0.13E+03"},
      {"E negative small", E(-0.00012345, 10, 3), "-0.123E-03"},
      {"E drops the leading zero to fit", E(-0.00012345, 9, 3), "-.123E-03"},
      {"E too narrow", E(-0.00012345, 8, 3), "********"},
      {"E carry moves the exponent", E(9.9996, 10, 3), " 0.100E+02"},
      {"E zero", E(0.0, 10, 3), " 0.000E+00"},
      {"E three-digit exponent loses the letter", E(1e-120, 11, 4), " 0.1000-119"},
      {"E with a wider exponent", E(1e5, 12, 4, 3), " 0.1000E+006"},
      {"E exponent too wide for Ee", E(1e200, 12, 4, 1), "************"},
      {"ES", ES(12345.0, 10, 3), " 1.235E+04"},
      {"ES negative", ES(-0.0625, 10, 2), " -6.25E-02"},
      {"ES zero", ES(0.0, 10, 3), " 0.000E+00"},
  });
}

TEST(Ffmt, GeneralChoosesFixedOrExponentOnTheRoundedValue) {
  check({
      {"0.1 is fixed", G(0.1, 10, 3), " 0.100    "},
      {"rounds up into the fixed range", G(0.09996, 10, 3), " 0.100    "},
      {"below 0.1 is exponent", G(0.0999, 10, 3), " 0.999E-01"},
      {"below 10**d is fixed", G(999.4, 10, 3), "  999.    "},
      {"rounds up to 10**d: exponent", G(999.6, 10, 3), " 0.100E+04"},
      {"decimals follow the exponent", G(12.344, 12, 4), "   12.34    "},
      {"negative", G(-1.5, 10, 2), "  -1.5    "},
      {"large", G(-123456.0, 11, 3), " -0.123E+06"},
      {"zero in fixed form", G(0.0, 10, 3), "  0.00    "},
      {"wider exponent leaves e+2 blanks", G(2.0, 12, 3, 3), "   2.00     "},
  });
}

TEST(Ffmt, ListDirected) {
  check({
      {"real in fixed form", list(1.5), " 1.50000000"},
      {"nine significant digits", list(1.0 / 3.0), " 0.333333333"},
      {"nine digits before the point", list(123456789.0), " 123456789."},
      {"small real", list(-0.05), " -5.00000000E-02"},
      {"large real", list(1e10), " 1.00000000E+10"},
      {"zero", list(0.0), " 0.00000000"},
      {"integer", list(int64_t{42}), " 42"},
      {"32-bit integer", list(int32_t{-3}), " -3"},
      {"text", list(std::string_view("abc")), " abc"},
  });
}

}  // namespace
