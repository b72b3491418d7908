#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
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

// An independent reference for the rounding: the exact decimal expansion
// of the double (the C library prints every digit of it when asked for
// enough), rounded half away from zero by hand on the digit string.
struct Decimal {
  std::string digits;  // significant digits, first one non-zero
  int x = 0;           // exponent of the d.ddd form
};

Decimal exact(double a) {
  char buf[1200];
  std::snprintf(buf, sizeof buf, "%.1000e", a);
  Decimal r;
  const char* e = std::strchr(buf, 'e');
  for (const char* c = buf; c < e; ++c)
    if (*c != '.') r.digits.push_back(*c);
  r.x = std::atoi(e + 1);
  return r;
}

// The first `keep` digits of the exact expansion (keep >= 0), rounded half
// away from zero; a carry out of the first digit raises x.
Decimal rounded(const Decimal& d, int keep) {
  Decimal r{d.digits.substr(0, static_cast<size_t>(keep)), d.x};
  if (d.digits[static_cast<size_t>(keep)] < '5') return r;
  int k = keep - 1;
  for (; k >= 0 && r.digits[static_cast<size_t>(k)] == '9'; --k) r.digits[static_cast<size_t>(k)] = '0';
  if (k >= 0) {
    ++r.digits[static_cast<size_t>(k)];
  } else {
    r.digits.insert(0, "1");
    r.digits.pop_back();
    ++r.x;
  }
  return r;
}

std::string pad(const std::string& s, int w) { return std::string(static_cast<size_t>(w) - s.size(), ' ') + s; }

// Fixed point with dec decimals, from the exact digits of a value (> 0).
std::string ref_fixed(const Decimal& d, int dec) {
  // s: the digits with `before` of them ahead of the point (at least one).
  int before = d.x + 1;
  std::string s = d.digits;
  if (before < 1) {
    s.insert(0, static_cast<size_t>(1 - before), '0');
    before = 1;
  }
  const size_t keep = static_cast<size_t>(before + dec);
  s.resize(std::max(s.size(), keep + 1), '0');
  const bool up = s[keep] >= '5';
  s.resize(keep);
  if (up) {
    size_t k = keep;
    for (; k > 0 && s[k - 1] == '9'; --k) s[k - 1] = '0';
    if (k > 0) {
      ++s[k - 1];
    } else {
      s.insert(0, "1");
      ++before;
    }
  }
  std::string whole = s.substr(0, static_cast<size_t>(before));
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
  return whole + "." + s.substr(static_cast<size_t>(before));
}

std::string ref_e(double v, const Decimal& exact_a, int w, int d) {
  const Decimal r = rounded(exact_a, d);
  const int x = r.x + 1;
  char et[16];
  std::snprintf(et, sizeof et, "E%c%02d", x < 0 ? '-' : '+', std::abs(x));
  return pad((v < 0 ? "-0." : "0.") + r.digits + et, w);
}

std::string ref_g(double v, const Decimal& exact_a, int w, int d) {
  const int k = rounded(exact_a, d).x + 1;
  if (k < 0 || k > d) return ref_e(v, exact_a, w, d);
  return pad((v < 0 ? "-" : "") + ref_fixed(exact_a, d - k), w - 4) + "    ";
}

// Values that are exact ties at some decimal position (odd multiples of a
// power of two, integers ending in 5 and zeros, n.5 at every scale), near
// ties, carries into a new digit, and plain values over many scales.
std::vector<double> rounding_values() {
  std::mt19937_64 rng(115);
  std::vector<double> v = {0.125, 2.5, 12.5, 125.0, 1250.0, 1234.5, 9.9995, 99.95, 0.0625, 0.95, 0.05,
                           999.5, 9999.5, 0.09995, 5.0, 15.0, 25.0, 2.675, 1e-7, 0.1, 1e6, 3.0};
  std::uniform_int_distribution<int64_t> whole(1, 2000000);
  std::uniform_int_distribution<int> twos(0, 12), tens(-8, 8);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 1500; ++i) {
    v.push_back(std::ldexp(static_cast<double>(whole(rng)), -twos(rng)));
    v.push_back(static_cast<double>(whole(rng) * 10 + 5) * std::pow(10.0, tens(rng) > 0 ? tens(rng) % 4 : 0));
    v.push_back(unit(rng) * std::pow(10.0, tens(rng)));
    const double near = std::ldexp(static_cast<double>(2 * whole(rng) + 1), -twos(rng) - 1);
    v.push_back(std::nextafter(near, 0.0));
    v.push_back(std::nextafter(near, 1e300));
  }
  return v;
}

TEST(Ffmt, RoundingMatchesTheExactDecimalExpansionOverManyValues) {
  int failures = 0;
  for (const double a : rounding_values()) {
    const Decimal xa = exact(a);
    for (const double v : {a, -a}) {
      for (int d = 1; d <= 9 && failures < 20; ++d) {
        const std::string g = G(v, 24, d), rg = ref_g(v, xa, 24, d);
        const std::string e = E(v, 24, d), re = ref_e(v, xa, 24, d);
        EXPECT_EQ(g, rg) << "G24." << d << " of " << std::hexfloat << v;
        EXPECT_EQ(e, re) << "E24." << d << " of " << std::hexfloat << v;
        failures += (g != rg) + (e != re);
      }
      for (int dec = 0; dec <= 8 && failures < 20 && std::fabs(v) < 1e12; ++dec) {
        const std::string want = pad((v < 0 ? "-" : "") + ref_fixed(xa, dec), 30);
        EXPECT_EQ(F(v, 30, dec), want) << "F30." << dec << " of " << std::hexfloat << v;
        failures += F(v, 30, dec) != want;
      }
    }
  }
}

}  // namespace

namespace {

// The appending forms give G's and I's characters: against the exact
// decimal expansion in the width where every value fits, against G itself
// where the width drops the leading zero or fills with asterisks, and on
// the values the fast path leaves to G (ties, zeros, specials, exponents of
// three digits).
TEST(Ffmt, AppendingFormsGiveTheSameCharacters) {
  int failures = 0;
  std::string got;
  for (const double a : rounding_values()) {
    const Decimal xa = exact(a);
    for (const double v : {a, -a}) {
      for (int d = 1; d <= 9 && failures < 20; ++d) {
        got = "|";
        append_G(got, v, 24, d);
        EXPECT_EQ(got, "|" + ref_g(v, xa, 24, d)) << "G24." << d << " of " << std::hexfloat << v;
        failures += got != "|" + ref_g(v, xa, 24, d);
        for (const int w : {5, 6, 8, 10, 12}) {
          got.clear();
          append_G(got, v, w, d);
          EXPECT_EQ(got, G(v, w, d)) << "G" << w << "." << d << " of " << std::hexfloat << v;
          failures += got != G(v, w, d);
        }
      }
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (const double v : {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(), -1e-37, 1e-37, 1e-100,
                         -9.99996e99, 9.99996e99, 1e300, 5e-324, 0.099995, 0.0999949, 99999.5, 9.99995}) {
    for (const int w : {3, 8, 12, 24})
      for (const int d : {1, 4, 5}) {
        got.clear();
        append_G(got, v, w, d);
        EXPECT_EQ(got, G(v, w, d)) << "G" << w << "." << d << " of " << std::hexfloat << v;
      }
  }
  for (const int64_t v : {int64_t{0}, int64_t{7}, int64_t{-7}, int64_t{12345678}, int64_t{123456789},
                          int64_t{-1234567}, int64_t{-12345678}, std::numeric_limits<int64_t>::min()})
    for (const int w : {0, 1, 8, 12, 21}) {
      got = "x";
      append_I(got, v, w);
      EXPECT_EQ(got, "x" + I(v, w)) << "I" << w << " of " << v;
    }
}

}  // namespace

namespace {

// Values that put the quick rounding of the appending forms to the test:
// random bit patterns over the whole range, powers of ten and their
// neighbours, values a few units in the last place either side of a
// half-way point of d significant digits (the ties among them), the edges
// where rounding carries into a new digit, denormals, zeros, infinities
// and NaN.
std::vector<double> hard_values() {
  std::mt19937_64 rng(4711);
  std::vector<double> v;
  const auto around = [&v](double x, int ulps) {
    double lo = x, hi = x;
    v.push_back(x);
    for (int k = 0; k < ulps; ++k) {
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, std::numeric_limits<double>::infinity());
      v.push_back(lo);
      v.push_back(hi);
    }
  };
  for (int i = 0; i < 30000; ++i) {
    const double x = std::bit_cast<double>(rng());
    if (!std::isnan(x)) v.push_back(x);
  }
  for (int k = -30; k <= 30; ++k) around(std::pow(10.0, k), 3);
  std::uniform_int_distribution<int> digits(1, 9), scale(-12, 12);
  for (int i = 0; i < 6000; ++i) {
    // (m + 1/2) 10^x with m of d digits: a half-way point of d digits.
    const int d = digits(rng);
    const auto m = static_cast<double>(std::uniform_int_distribution<int64_t>(
        static_cast<int64_t>(std::pow(10.0, d - 1)), static_cast<int64_t>(std::pow(10.0, d)) - 1)(rng));
    const int x = scale(rng);
    around((m + 0.5) * std::pow(10.0, x), 2);
    around((m + 0.5) / std::pow(10.0, -x), 1);
    // Exact binary ties: odd multiples of a power of two.
    around(std::ldexp(2.0 * m + 1.0, -std::uniform_int_distribution<int>(1, 20)(rng)), 1);
  }
  for (const double x : {9.99995, 99999.5, 0.099995, 9999.95, 999.995, 0.99995, 9.9995, 99.995, 0.0099995,
                         999999999.5, 9.999999995, 1e-5, 99999.0, 100000.0, 0.1, 0.09999999999999999})
    around(x, 4);
  for (const double x : {5e-324, 1e-310, 2.2250738585072014e-308, 1e-300, 1e300, 1.7976931348623157e308})
    around(x, 2);
  const double inf = std::numeric_limits<double>::infinity();
  for (const double x : {0.0, inf, std::numeric_limits<double>::quiet_NaN(), -1e-37}) v.push_back(x);
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  return v;
}

// The appending and writing forms give G's characters for every value of
// the table, in the two layouts of the fitted-values file (G12.5, G12.4),
// for every digit count in a wide field, and in narrow fields where the
// leading zero goes or asterisks fill.
TEST(Ffmt, QuickFormsEqualGOnHardValues) {
  int failures = 0;
  std::string got;
  char buf[64];
  const auto same = [&](double v, int w, int d) {
    const std::string want = G(v, w, d);
    got.clear();
    append_G(got, v, w, d);
    const bool ok = got == want && std::string(buf, put_G(buf, v, w, d)) == want;
    if (!ok && ++failures <= 20)
      ADD_FAILURE() << "G" << w << "." << d << " of " << std::hexfloat << v << ": [" << got << "] want [" << want
                    << "]";
  };
  const std::vector<double> values = hard_values();
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    same(v, 12, 5);
    same(v, 12, 4);
    if (i % 6 == 0)
      for (int d = 1; d <= 9; ++d) same(v, 24, d);
    if (i % 16 == 0)
      for (const int w : {5, 6, 7, 9, 40}) same(v, w, 1 + int(i / 16 % 9));
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
