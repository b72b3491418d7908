// Number and date texts, day numbers and their bases, month look-ups, and
// the texts of factor levels and cells.
//
// Every text is built under the "C" locale (c_format) with a format made
// for the call; no routine keeps a buffer or a format between calls.
#include "datafiles/core/dates.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datafiles/core/cformat.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {

const char* const month_name[14] = {"***",  "January", "February",  "March",   "April",    "May",      "June",
                                    "July", "August",  "September", "October", "November", "December", "***"};
const char* const month_name_3[14] = {"***", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec", "***"};

namespace {

// The longest length of each month (February of a leap year).
constexpr int mday[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The library-base day of 1 March 1900: from it on the bases differ by
// kGregorianOffset; before it the library counts one day more (its day 60).
constexpr double kFirstMarch1900 = 61;

// The largest day number written as a date.
constexpr double kLastDayNumber = 1e8;

// A civil date split as the writer's calendar leaves it: a two-digit year in
// the 1900s, the full year otherwise.
struct calendar_date {
  long day = 0, month = 0, year = 0;  // year: 0-99 for the 1900s
  long full_year = 0;
};

// The calendar of the Gregorian base, from day number n.
calendar_date calendar_of(double n) {
  const long c = static_cast<long>((n + 0.1) / 36524.25);
  const double d = n - std::floor(c * 36524.25 + 0.1);
  long y = static_cast<long>((d + 0.1) / 365.25);
  const double e = d - std::floor(y * 365.25 + 0.1);
  const long m = static_cast<long>((e - 0.5) / 30.6);
  long day = static_cast<long>(e - std::floor(m * 30.6 + 0.5));
  long month = m + 3;
  long century = c + 16;
  if (month > 12) {
    y += 1;
    month = m - 9;
  }
  if (y > 99) {
    century = c + 17;
    y -= 100;
  }
  if (day < 1) {
    month -= 1;
    day += 29;
  }
  calendar_date out;
  out.day = day;
  out.month = month;
  out.year = century == 19 ? y : y + 100 * century;
  out.full_year = y + 100 * century;
  return out;
}

// The time of day of the fraction of x, to the hundredth of a second.  The
// fraction is rounded, not cut: a time such as 09:05:00 is not exactly a
// binary fraction and would otherwise show as 09:04:59.99.
struct time_of_day {
  long hours = 0, minutes = 0, seconds = 0, hundredths = 0;
};
time_of_day time_of(double x) {
  constexpr double kPerDay = 8'640'000;  // hundredths of a second
  auto t = static_cast<long>(std::floor((x - std::floor(x)) * kPerDay + 0.5));
  t = std::min(t, static_cast<long>(kPerDay) - 1);
  time_of_day out;
  out.hundredths = t % 100;
  t /= 100;
  out.seconds = t % 60;
  t /= 60;
  out.minutes = t % 60;
  out.hours = t / 60;
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Leading characters of a and b that agree ignoring case, over at most n.
std::size_t matching_lead(std::string_view a, std::string_view b, std::size_t n) {
  std::size_t i = 0;
  while (i < n && i < a.size() && i < b.size() && ascii_lower(a[i]) == ascii_lower(b[i])) ++i;
  return i;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && matching_lead(a, b, a.size()) == a.size();
}

// The month look-up shared by the short and full names: an exact match, or
// the month with the most matching leading characters over the first
// `compared(name)` characters (the earliest on ties), at once when all of
// them match.
template <class Name, class Compared>
int month_number(std::string_view text, Name name, Compared compared) {
  if (text.empty()) return 0;
  for (int i = 1; i <= 12; ++i)
    if (equal_ignoring_case(text, name(i))) return i;
  int best = 0;
  std::size_t best_count = 0;
  for (int i = 1; i <= 12; ++i) {
    const std::size_t n = compared(name(i));
    const std::size_t k = matching_lead(text, name(i), n);
    if (k == n && n > 0) return i;
    if (k > best_count) {
      best = i;
      best_count = k;
    }
  }
  return best;
}

}  // namespace

date_settings date_settings_of(const column& c) { return {c.gregorian, c.date_format}; }

// ---- Numbers ------------------------------------------------------------------

namespace {

// printf's "%.*g" in the "C" locale, which std::to_chars gives without
// printf's cost (column widths format every cell of a column).
std::string general_text(double value, int precision) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
  if (r.ec == std::errc()) return std::string(buf, r.ptr);
  return c_format(c_format("%%.%dg", precision).c_str(), value);
}

// The precision of a general number: the decimals when the number has
// fewer integer digits than that, else 6.  (No logarithm when decimals are
// not set: the test cannot hold then.)
int general_precision(double value, std::int64_t decimals) {
  const double a = std::fabs(value);
  if (decimals > 0 && a > 1e-12 && a < 1e12 &&
      std::fabs(std::trunc(std::log10(a)) + 1) < static_cast<double>(decimals))
    return static_cast<int>(std::min<std::int64_t>(decimals, 1000));
  return 6;
}

// ---- Text lengths without the text ----
//
// Column widths need only the length of a number's text.  The length
// follows from the number's decimal exponent and, for the general format,
// from how many significant digits are left once trailing zeros go; both
// are read off the number rounded to its precision.  That rounding is done
// in double arithmetic, whose error is bounded, and only where the bound
// proves the result: a number too near a rounding boundary (or too large,
// too small, not finite, or with too many digits asked for) has no fast
// length, and its text is written and measured instead.

// Powers of ten that are exact doubles.
constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

struct bits_of {
  bool negative = false;
  bool zero = false;    // +0 or -0
  bool normal = false;  // finite, not zero, not subnormal
  int binary_exponent = 0;
};

// Read from the bits, not by comparison: with denormals taken as zero a
// subnormal compares equal to 0 but is written as the number it is.
bits_of classify(double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  bits_of out;
  out.negative = (b >> 63) != 0;
  const int biased = static_cast<int>((b >> 52) & 0x7FF);
  const std::uint64_t fraction = b & ((std::uint64_t{1} << 52) - 1);
  out.zero = biased == 0 && fraction == 0;
  out.normal = biased != 0 && biased != 0x7FF;
  out.binary_exponent = biased - 1023;
  return out;
}

// |v| (normal, finite) rounded to p significant digits, 1 <= p <= 15:
// `digits` in [10^(p-1), 10^p) and the decimal exponent of the rounded
// number.  False when that cannot be told for sure.
bool round_to_significant(double a, int e2, int p, std::uint64_t& digits, int& exponent) {
  // floor(e2 log10 2): a lies in [2^e2, 2^(e2+1)), so its decimal exponent
  // is x or x + 1.
  int x = (e2 * 78913) >> 18;
  auto scaled = [a](int k, double& m) {
    if (k > 22 || k < -22) return false;
    // One correctly rounded operation on exact operands: relative error at
    // most 2^-53.
    m = k >= 0 ? a * kPow10[k] : a / kPow10[-k];
    return true;
  };
  double m = 0;
  if (!scaled(p - 1 - x, m)) return false;
  if (m >= kPow10[p]) {
    ++x;
    if (!scaled(p - 1 - x, m)) return false;
  }
  if (m < kPow10[p - 1] || m >= kPow10[p]) return false;
  // m < 10^15, so its integer part and fraction are exact; the exact
  // product lies within m 2^-53 of m, far inside this margin.
  const double margin = m * 0x1p-50;
  const double whole = std::floor(m);
  const double fraction = m - whole;
  if (std::fabs(fraction - 0.5) <= margin) return false;
  double n = fraction > 0.5 ? whole + 1 : whole;
  if (n >= kPow10[p]) {  // rounded up to the next power of ten
    n = kPow10[p - 1];
    ++x;
  }
  digits = static_cast<std::uint64_t>(n);
  exponent = x;
  return true;
}

std::size_t exponent_digits(int x) { return x <= -100 || x >= 100 ? 3 : 2; }

// The length of "%.<p>g" of v; 0 when it has no fast length.
std::size_t general_length(double v, int p) {
  if (p == 0) p = 1;
  const bits_of b = classify(v);
  const std::size_t sign = b.negative ? 1 : 0;
  if (b.zero) return sign + 1;
  if (!b.normal || p > 15) return 0;
  const double a = std::fabs(v);
  // A whole number of at most p digits is written as it stands.
  if (a < kPow10[p]) {
    const auto whole = static_cast<std::uint64_t>(a);
    if (static_cast<double>(whole) == a && whole > 0) {
      std::size_t digits = 1;
      while (static_cast<double>(whole) >= kPow10[digits]) ++digits;
      return sign + digits;
    }
  }
  std::uint64_t n = 0;
  int x = 0;
  if (!round_to_significant(a, b.binary_exponent, p, n, x)) return 0;
  int s = p;  // significant digits left without trailing zeros
  while (s > 1 && n % 10 == 0) {
    n /= 10;
    --s;
  }
  const auto us = static_cast<std::size_t>(s);
  if (x < -4 || x >= p) return sign + (s > 1 ? us + 1 : 1) + 2 + exponent_digits(x);
  if (x >= 0) {
    const auto whole = static_cast<std::size_t>(x + 1);
    return sign + whole + (us > whole ? us - whole + 1 : 0);
  }
  return sign + 2 + static_cast<std::size_t>(-x - 1) + us;  // 0.000ddd
}

// The length of "%.<q>e" of v; 0 when it has no fast length.
std::size_t exponent_length(double v, std::int64_t q) {
  if (q > 100) return 0;
  const bits_of b = classify(v);
  const std::size_t sign = b.negative ? 1 : 0;
  const std::size_t mantissa = 1 + (q > 0 ? static_cast<std::size_t>(q) + 1 : 0);
  if (b.zero) return sign + mantissa + 4;
  if (!b.normal) return 0;
  // The exponent is floor(log10 |v|), or one more after rounding: only its
  // digit count matters, and it is 2 well inside +-99.
  const int x = (b.binary_exponent * 78913) >> 18;
  if (x < -97 || x > 97) return 0;
  return sign + mantissa + 4;
}

// The length of "%.<q>f" of v; 0 when it has no fast length.
std::size_t fixed_length(double v, std::int64_t q) {
  if (q > 22) return 0;
  const bits_of b = classify(v);
  const std::size_t sign = b.negative ? 1 : 0;
  const std::size_t decimals = q > 0 ? static_cast<std::size_t>(q) + 1 : 0;
  if (b.zero) return sign + 1 + decimals;
  if (!b.normal) return 0;
  const double a = std::fabs(v);
  if (a >= 1e15) return 0;
  std::size_t whole = 1;
  while (a >= kPow10[whole]) ++whole;
  // Rounding to q decimals reaches 10^whole only from within half a unit of
  // the last decimal below it.
  if (kPow10[whole] - a <= 1.0 / kPow10[q]) return 0;
  return sign + whole + decimals;
}

}  // namespace

std::size_t write_num_width(double value, double missing, std::int32_t representation, std::int64_t decimals,
                            const date_settings& dates) {
  if (value <= missing) return 1;
  std::size_t n = 0;
  switch (representation) {
    case kGeneralRepresentation:
      n = general_length(value, general_precision(value, decimals));
      break;
    case kExponentRepresentation:
      n = exponent_length(value, decimals < 1 ? 6 : decimals);
      break;
    case kFixedRepresentation:
      n = fixed_length(value, decimals < 0 ? 6 : decimals);
      break;
    case kDateRepresentation:
      break;
    default:
      n = general_length(value, 6);
      break;
  }
  return n > 0 ? n : write_num(value, missing, representation, decimals, dates).size();
}

namespace {

// The longest "%.6g" text of a positive number whose decimal exponent
// before rounding is x or x + 1 (rounding may add one more): the longest
// of the three forms with all six digits significant.
std::size_t longest_general6(int x) {
  constexpr int p = 6;
  std::size_t out = 0;
  for (int e = x; e <= x + 2; ++e) {
    std::size_t n = 0;
    if (e < -4 || e >= p) n = p + 1 + 2 + exponent_digits(e);
    else if (e >= 0) n = p > e + 1 ? p + 1 : static_cast<std::size_t>(e + 1);
    else n = 2 + static_cast<std::size_t>(-e - 1) + p;
    out = std::max(out, n);
  }
  return out;
}

}  // namespace

std::size_t widest_num_width(std::span<const double> values, double missing, std::int32_t representation,
                             std::int64_t decimals, const date_settings& dates) {
  // Numbers written "%.6g" whose longest possible text (from the sign and
  // the decimal exponent) is no longer than the widest so far are passed by.
  const bool general6 = representation == kGeneralRepresentation
                            ? decimals <= 0
                            : representation != kExponentRepresentation && representation != kFixedRepresentation &&
                                  representation != kDateRepresentation;
  constexpr int kLowest = -330, kHighest = 310;  // decimal exponents of normal doubles, with room
  static const auto loose = [] {
    std::array<std::uint8_t, kHighest - kLowest + 1> t{};
    for (int x = kLowest; x <= kHighest; ++x)
      t[static_cast<std::size_t>(x - kLowest)] = static_cast<std::uint8_t>(longest_general6(x));
    return t;
  }();
  // From 1 to 10^21 the decimal exponent x is found exactly (these powers
  // of ten are exact doubles), and the text is no longer than with x and
  // six significant digits: a rounding that carries into the next power
  // leaves a single digit, which is shorter.
  constexpr int kExact = 21;
  std::size_t widest = 0;
  for (const double v : values) {
    if (general6 && v > missing) {
      const bits_of b = classify(v);
      if (b.normal) {
        const double a = std::fabs(v);
        int x = (b.binary_exponent * 78913) >> 18;
        std::size_t longest = loose[static_cast<std::size_t>(x - kLowest)];
        if (x >= -1 && x < kExact) {
          if (a >= kPow10[x + 1]) ++x;
          if (x >= 0) longest = x < 5 ? 7 : x == 5 ? 6 : 11;
        }
        if ((b.negative ? 1u : 0u) + longest <= widest) continue;
        if (const std::size_t n = general_length(v, 6)) {
          widest = std::max(widest, n);
          continue;
        }
      }
    }
    widest = std::max(widest, write_num_width(v, missing, representation, decimals, dates));
  }
  return widest;
}

std::string write_num(double value, double missing, std::int32_t representation, std::int64_t decimals,
                      const date_settings& dates) {
  if (value <= missing) return "*";
  const long d = static_cast<long>(decimals);
  switch (representation) {
    case kGeneralRepresentation:
      return general_text(value, general_precision(value, decimals));
    case kExponentRepresentation:
      if (decimals < 1) return c_format("%e", value);
      return c_format(c_format("%%.%lie", d).c_str(), value);
    case kFixedRepresentation:
      if (decimals < 0) return c_format("%f", value);
      if (decimals == 0) return c_format("%.0f", value);
      return c_format(c_format("%%.%lif", d).c_str(), value);
    case kDateRepresentation:
      return zks_write_date(value, dates.gregorian, dates.layout);
    default:  // 4, and codes outside 1-5
      return c_format("%g", value);
  }
}

// ---- Dates ----------------------------------------------------------------------

std::string zks_write_date(double x, int gregorian, std::int64_t layout) {
  // A day number beyond 100 million days (some 270,000 years) is no date:
  // the calendar arithmetic below would overflow.
  if (x < 0 || !(x <= kLastDayNumber)) return "*";
  const time_of_day t = layout > 32 ? time_of(x) : time_of_day{};
  double n = std::floor(x);
  if (gregorian == 0) {
    if (n < 60) n += 1;
    n += kGregorianOffset;
  }
  const calendar_date cd = calendar_of(n);
  const long dd = cd.day, mm = cd.month, yy = cd.year, Y = cd.full_year;
  const char* mon = month_name_3[std::clamp(mm, 0L, 13L)];
  const char* month = month_name[std::clamp(mm, 0L, 13L)];
  switch (layout) {
    case 1: return c_format("%02li/%02li/%02li", dd, mm, yy);
    case 2: return c_format("%02li/%02li/%02li", dd, mm, Y);
    case 3: return c_format("%li/%li/%02li", dd, mm, yy);
    case 4: return c_format("%li/%li/%02li", dd, mm, Y);
    case 6: return c_format("%02li%02li%02li", dd, mm, Y);
    case 7: return c_format("%02li%s%02li", dd, mon, yy);
    case 8: return c_format("%02li%s%02li", dd, mon, Y);
    case 9: return c_format("%02li-%3s-%02li", dd, mon, yy);
    case 10: return c_format("%02li-%3s-%02li", dd, mon, Y);
    case 11: return c_format("%li%3s%02li", dd, mon, yy);
    case 12: return c_format("%li%3s%02li", dd, mon, Y);
    case 13: return c_format("%li-%3s-%02li", dd, mon, yy);
    case 14: return c_format("%li-%3s-%02li", dd, mon, Y);
    case 15: return c_format("%li-%s-%02li", dd, month, yy);
    case 16: return c_format("%li-%s-%02li", dd, month, Y);
    case 17: return c_format("%02li%02li%02li", yy, mm, dd);
    case 18: return c_format("%02li%02li%02li", Y, mm, dd);
    case 19: return c_format("%02li/%02li/%02li", yy, mm, dd);
    case 20: return c_format("%02li/%02li/%02li", Y, mm, dd);
    case 21: return c_format("%02li%02li%02li", mm, dd, yy);
    case 22: return c_format("%02li%02li%02li", mm, dd, Y);
    case 23: return c_format("%02li/%02li/%02li", mm, dd, yy);
    case 24: return c_format("%02li/%02li/%02li", mm, dd, Y);
    case 27: return c_format("%04li-%02li-%02li", Y, mm, dd);
    case 33:
      return c_format("%02li/%02li/%02li %02li:%02li:%02li.%02li", dd, mm, yy, t.hours, t.minutes, t.seconds,
                      t.hundredths);
    case 34: return c_format("%04li-%02li-%02li %02li:%02li:%02li", Y, mm, dd, t.hours, t.minutes, t.seconds);
    case 35:
      if (t.hours <= 12) return c_format("%li-%s-%li %li:%02li:%02li am", dd, month, Y, t.hours, t.minutes, t.seconds);
      return c_format("%li-%s-%li %li:%02li:%02li pm", dd, mon, Y, t.hours - 12, t.minutes, t.seconds);
    case 36: return c_format("%2li:%02li:%02li", t.hours, t.minutes, t.seconds);
    case 37:
      if (t.hours <= 12) return c_format("%2li:%02li:%02li am", t.hours, t.minutes, t.seconds);
      return c_format("%2li:%02li:%02li pm", t.hours - 12, t.minutes, t.seconds);
    case 38:
      return c_format("%2li:%02li:%02li", t.hours + 24 * static_cast<long>(std::trunc(x)), t.minutes, t.seconds);
    case 39: return c_format("%.3f", x * 86400);
    case 40: return c_format("%g", x);
    default:  // 5 and every code without a layout of its own
      return c_format("%02li%02li%02li", dd, mm, yy);
  }
}

double zks_day_number(std::int64_t day, std::int64_t month, std::int64_t year, int gregorian) {
  // 1. Impossible dates.
  if (day < 1 || day > 31 || month < 1 || month > 12 || day > mday[month]) return zks_missing;
  if (month == 2 && day == 29 && year % 4 != 0) return zks_missing;

  // 2. Century and year within it; a year below 100 is one of the 1900s.
  std::int64_t century = 0, y = 0;
  if (year < 100) {
    century = 3;
    y = year;
  } else {
    y = year % 100;
    century = std::max<std::int64_t>(year / 100 - 16, 0);
  }

  // 3. The calendar's year starts in March: January and February belong to
  // the year before.
  std::int64_t m = month - 3;
  if (m < 0) {
    y -= 1;
    m = month + 9;
    if (y < 0) {
      century -= 1;
      y += 100;
    }
  }

  // 4. The Gregorian-base day number.
  const double n = std::floor(static_cast<double>(m) * 30.6 + 0.5) + std::floor(static_cast<double>(y) * 365.25 + 0.1) +
                   std::floor(static_cast<double>(century) * 36524.25 + 0.1) + static_cast<double>(day);
  if (gregorian != 0) return n;

  // 5. The library base: from 1 March 1900 on the bases differ by the
  // offset; before it the library counts one day more, and its day 60 is the
  // 29 February 1900 that the calendar puts on 1 March.
  const bool february_29_1900 = month == 2 && day == 29 && (year == 1900 || year == 0);
  if (february_29_1900) return kFirstMarch1900 - 1;
  const double library = n - kGregorianOffset;
  return library >= kFirstMarch1900 ? library : library - 1;
}

void zks_date_1900_to_1600(double* value, double substitute) {
  if (!value) return;
  if (*value < 0) {
    *value = substitute;
    return;
  }
  if (*value < 60) *value += 1;
  *value += kGregorianOffset;
}

void zks_date_1600_to_1900(double* value, double substitute) {
  if (!value) return;
  if (*value < kGregorianOffset) {
    *value = substitute;
  } else {
    *value -= kGregorianOffset;
  }
}

int get_short_month_no(std::string_view text, const defaults_record* names) {
  return month_number(
      text,
      [names](int i) -> std::string_view { return names ? names->month_abbreviations[i].view() : month_name_3[i]; },
      [&text](std::string_view) { return std::min<std::size_t>(3, text.size()); });
}

int get_long_month_no(std::string_view text, const defaults_record* names) {
  return month_number(
      text, [names](int i) -> std::string_view { return names ? names->month_names[i].view() : month_name[i]; },
      [&text](std::string_view name) { return std::min(text.size(), name.size()); });
}

// ---- Factor levels and cells ----------------------------------------------------

int zks_write_factor_value(const column& c, double k, std::string& out) {
  out.clear();
  if (k > static_cast<double>(c.nlevels)) {
    if (k == static_cast<double>(c.nlevels + 1)) out = "Margin";
    return 0;
  }
  const auto index = static_cast<std::int64_t>(k) - 1;  // 0-based level
  switch (c.factor_representation) {
    case 1:
      if (k <= 0) {
        out = "*";
        return 1;
      }
      if (index >= c.nlevel_values()) return 0;
      out = write_num(c.level_values[static_cast<std::size_t>(index)], c.sheet ? c.sheet->missing_value : zks_missing,
                      c.representation, c.decimals, date_settings_of(c));
      return 1;
    case 2:
      if (k <= 0) return 1;
      if (index >= c.nlabels()) return 0;
      out = c.labels[static_cast<std::size_t>(index)].str();
      return 1;
    default:
      out = k <= 0 ? std::string("*") : c_format("%.0f", k);
      return 1;
  }
}

std::string write_cell_item(const sheet& s, std::int64_t position, std::int64_t row) {
  const column* c = get_column(s, position);
  if (!c || row < 0) return {};
  date_settings dates = date_settings_of(*c);
  if (c->representation == kDateRepresentation && dates.layout <= 0) {
    dates = {s.sheet_defaults.gregorian, s.sheet_defaults.date_format};
  }
  std::int64_t cell = row;
  if (c->column_type == kSymmetricMatrixColumn) {
    const std::int64_t first_row = symmetric_first_row(*c);
    if (row < first_row) return {};  // above the diagonal
    cell = row - first_row;
  }
  if (cell >= c->nvalues()) return {};
  if (holds_texts(c->column_type)) return c->texts[static_cast<std::size_t>(cell)].str();
  const double v = c->cells[static_cast<std::size_t>(cell)];
  if (c->column_type == kFactorColumn) {
    std::string out;
    zks_write_factor_value(*c, v, out);
    return out;
  }
  return write_num(v, s.missing_value, c->representation, c->decimals, dates);
}

// ---- Reading dates ----------------------------------------------------------------

namespace {

// The order of day (d), month (m) and year (y) in a layout's text.
const char* field_order(std::int64_t layout) {
  if ((layout >= 17 && layout <= 20) || layout == 27 || layout == 34) return "ymd";
  if (layout >= 21 && layout <= 24) return "mdy";
  return "dmy";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The text split into runs of digits and runs of letters; separators and any
// other character end a run.
std::vector<std::string> date_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) out.push_back(run);
    run.clear();
  };
  for (char ch : text) {
    const bool digit = is_digit(ch), letter = is_letter(ch);
    if (!digit && !letter) {
      flush();
      continue;
    }
    if (!run.empty() && is_digit(run.back()) != digit) flush();
    run += ch;
  }
  flush();
  return out;
}

bool all_digits(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// A month token: a number, or a short or full month name.
long month_of(const std::string& token, const defaults_record* names) {
  if (all_digits(token)) return std::atol(token.c_str());
  if (token.size() <= 3) return get_short_month_no(token, names);
  return get_long_month_no(token, names);
}

// Day, month and year from tokens in the order of `order`; a run of six or
// eight digits alone is split as the layouts without separators write it.
bool date_parts(std::vector<std::string> tokens, const char* order, const defaults_record* names, long& d, long& m,
                long& y, std::size_t& used) {
  if (!tokens.empty() && all_digits(tokens[0]) && (tokens[0].size() == 6 || tokens[0].size() == 8)) {
    const std::string t = tokens[0];
    std::vector<std::string> split;
    std::size_t at = 0;
    for (const char* f = order; *f; ++f) {
      const std::size_t width = (*f == 'y' && t.size() == 8) ? 4 : 2;
      split.push_back(t.substr(at, width));
      at += width;
    }
    tokens.erase(tokens.begin());
    tokens.insert(tokens.begin(), split.begin(), split.end());
    used = 1;
  } else {
    used = 3;
  }
  if (tokens.size() < 3) return false;
  for (int i = 0; i < 3; ++i) {
    const std::string& tok = tokens[static_cast<std::size_t>(i)];
    switch (order[i]) {
      case 'd':
        if (!all_digits(tok)) return false;
        d = std::atol(tok.c_str());
        break;
      case 'm': m = month_of(tok, names); break;
      default:
        if (!all_digits(tok)) return false;
        y = std::atol(tok.c_str());
        break;
    }
  }
  return d >= 1 && d <= 31 && m >= 1 && m <= 12 && y >= 0 && y <= 9999;
}

// The fraction of a day from hours, minutes, seconds and hundredths tokens,
// with "am" or "pm" after them.
double time_fraction(const std::vector<std::string>& tokens, std::size_t from) {
  long part[4] = {0, 0, 0, 0};
  int k = 0;
  bool pm = false;
  for (std::size_t i = from; i < tokens.size(); ++i) {
    if (all_digits(tokens[i]) && k < 4) {
      part[k++] = std::atol(tokens[i].c_str());
    } else if (equal_ignoring_case(tokens[i], "pm")) {
      pm = true;
    }
  }
  if (pm && part[0] < 12) part[0] += 12;
  return (part[0] * 3600.0 + part[1] * 60.0 + part[2] + part[3] / 100.0) / 86400.0;
}

}  // namespace

int zks_read_date(std::string_view text, double& result, int gregorian, std::int64_t layout, double fallback,
                  const defaults_record* names) {
  std::string t(text.substr(0, std::min<std::size_t>(text.size(), kTextWidth)));
  zks_strip_blanks(t);
  result = fallback;
  if (t.empty() || t == "*") return 1;

  // Layouts that are not dates: times, seconds and plain numbers.
  if (layout >= 36 && layout <= 38) {
    result = time_fraction(date_tokens(t), 0);
    return 1;
  }
  if (layout == 39 || layout == 40) {
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str()) return 0;
    result = layout == 39 ? v / 86400 : v;
    return 1;
  }

  long d = 0, m = 0, y = 0;
  std::size_t used = 0;
  const std::vector<std::string> tokens = date_tokens(t);
  if (!date_parts(tokens, field_order(layout), names, d, m, y, used)) {
    // A plain number is the day number itself; otherwise day, month and
    // year in that order.
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() && *end == '\0') {
      if (v <= 0) return 0;
      result = v;
      return 1;
    }
    if (!date_parts(tokens, "dmy", names, d, m, y, used)) return 0;
  }
  const double n = zks_day_number(d, m, y, gregorian);
  if (n == zks_missing) return 0;
  result = n + (layout > 32 ? time_fraction(tokens, used) : 0.0);
  return 1;
}

}  // namespace kavrel::datafiles
