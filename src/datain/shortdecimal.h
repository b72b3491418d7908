// Short plain decimals read without the general number parser.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv::datain {

// A number written as an optional minus, then digits with at most one point
// between two of them, 15 digits at most ("-12.375", "4218"): v is the
// value and true.  Anything else (a plus, an exponent, a point at either
// end, more digits) is false, v untouched, for the general parser.
//
// The digits make an integer m below 10^15 and the point a power 10^k with
// k <= 15, both held exactly by a double, so the one division m / 10^k is
// the correctly rounded value of the text: the value the general parser
// gives, to the bit (the sign of a zero included).
inline bool read_short_decimal(std::string_view s, double& v) {
  static constexpr double kTen[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = s.data();
  const char* const e = p + s.size();
  const bool minus = p != e && *p == '-';
  if (minus) ++p;
  // At most 15 digits and a point.
  if (p == e || e - p > 16) return false;
  uint64_t m = 0;
  int digits = 0;
  int after = -1;  // digits after the point (-1: no point)
  for (; p != e; ++p) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (d < 10) {
      m = m * 10 + d;
      ++digits;
      if (after >= 0) ++after;
    } else if (*p == '.' && after < 0 && digits > 0) {
      after = 0;
    } else {
      return false;
    }
  }
  if (digits > 15 || after == 0) return false;
  double x = static_cast<double>(m);
  if (after > 0) x /= kTen[after];
  v = minus ? -x : x;
  return true;
}

}  // namespace kv::datain
