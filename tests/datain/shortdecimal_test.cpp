// The short-decimal reader against the general parser: the same value to the
// bit wherever it takes a text, and no text taken that it cannot read so.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

#include "datain/shortdecimal.h"

namespace {

using kv::datain::read_short_decimal;

// The general parser's value of s (the whole text), or false.
bool general(const std::string& s, double& v) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

void agrees(const std::string& s) {
  double fast = 12345.0;
  if (!read_short_decimal(s, fast)) {
    EXPECT_EQ(fast, 12345.0) << s;
    return;
  }
  double v = 0.0;
  ASSERT_TRUE(general(s, v)) << s;
  EXPECT_EQ(std::bit_cast<uint64_t>(fast), std::bit_cast<uint64_t>(v)) << s;
}

TEST(ShortDecimal, TakesPlainDecimalsAndLeavesTheRest) {
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"0", true},         {"-0", true},          {"-0.000", true},      {"7", true},
      {"4218", true},      {"9.465821", true},    {"-12.375", true},     {"0.1", true},
      {"0.3", true},       {"00012.50", true},    {"123456789012345", true},
      {"-99999999999999.9", true},                {"0.00000000000001", true},
      {"1234567890123456", false},                {"0.000000000000001", false},
      {"", false},         {"-", false},          {".", false},          {"5.", false},
      {".5", false},       {"-.5", false},        {"+5", false},         {"1e5", false},
      {"1E-3", false},     {"2d3", false},        {"1.2.3", false},      {"--1", false},
      {"1-", false},       {"12a", false},        {" 1", false},         {"inf", false},
      {"nan", false},      {"0x10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double v = 0.0;
    EXPECT_EQ(read_short_decimal(c.text, v), c.taken);
    agrees(c.text);
  }
}

TEST(ShortDecimal, RandomDigitsRoundAsTheGeneralParser) {
  // Every length up to 16 characters, the point anywhere, leading zeros and
  // signs; values whose last digit sits at a halfway case of the binary
  // grid are frequent among them.
  std::mt19937_64 gen(20261217);
  for (int k = 0; k < 300000; ++k) {
    const int len = 1 + int(gen() % 16);
    std::string s;
    if (gen() % 3 == 0) s += '-';
    for (int i = 0; i < len; ++i) s += char('0' + gen() % 10);
    const int point = int(gen() % (len + 2));
    if (point < len) s.insert(s.size() - size_t(point), 1, '.');
    agrees(s);
  }
}

}  // namespace
