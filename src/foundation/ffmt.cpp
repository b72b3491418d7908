// Fortran-like edit descriptors.
//
// Numbers are rounded half away from zero on their exact decimal value, as
// the printed layouts expect (0.125 in F5.2 is 0.13).  The C library rounds
// exact ties to even, and ties are rare: a value is a tie at a decimal
// position exactly when its binary expansion ends one decimal digit after
// that position.  So the library does the rounding, and a tie is first moved
// up by one unit in the last place, which changes nothing else.
#include "foundation/ffmt.h"

#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kv::ffmt {

namespace {

std::string stars(int w) { return std::string(static_cast<size_t>(w > 0 ? w : 0), '*'); }

std::string right(std::string s, int w) {
  if (static_cast<int>(s.size()) > w) return stars(w);
  s.insert(0, static_cast<size_t>(w) - s.size(), ' ');
  return s;
}

// Number of decimal digits after the point in the exact expansion of a (> 0).
int fraction_digits(double a) {
  int e = 0;
  double f = std::frexp(a, &e);  // a = f * 2^e, 0.5 <= f < 1
  const auto m = static_cast<uint64_t>(std::ldexp(f, 53));
  const int lowest = e - 53 + std::countr_zero(m);  // a = odd * 2^lowest
  return lowest >= 0 ? 0 : -lowest;
}

// True when a (> 0) lies exactly half-way between two multiples of 10^-p.
bool is_tie(double a, int p) {
  if (!(a > 0) || !std::isfinite(a)) return false;
  int j = fraction_digits(a);
  if (p >= 0) return j == p + 1;
  if (j != 0) return false;
  // Rounding to tens or above: the integer must end in 5 followed by -p-1 zeros.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.0f", a);
  int q = -p;
  if (n < q) return false;
  if (buf[n - q] != '5') return false;
  for (int k = n - q + 1; k < n; ++k)
    if (buf[k] != '0') return false;
  return true;
}

// The conversions go through std::to_chars, which rounds the exact value as
// printf does in the C locale, at a fraction of its cost (result files of a
// million lines are written through here).

// Decimal exponent x of a (> 0) with 10^x <= a < 10^(x+1), exact value.
int decimal_exponent(double a) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 17);
  *r.ptr = '\0';
  return std::atoi(std::strchr(buf, 'e') + 1);
}

// a (>= 0) with d decimals, half away from zero: "12.35", or "12" for d = 0.
std::string fixed_digits(double a, int d) {
  if (is_tie(a, d)) a = std::nextafter(a, std::numeric_limits<double>::infinity());
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, d);
  if (r.ec == std::errc()) return std::string(buf, r.ptr);
  int n = std::snprintf(nullptr, 0, "%.*f", d, a);
  std::string s(static_cast<size_t>(n), '\0');
  std::snprintf(s.data(), s.size() + 1, "%.*f", d, a);
  return s;
}

// a (> 0) to nsig significant digits, half away from zero: the digits
// without a point and the exponent x of the d.ddd form.
struct Sig {
  std::string digits;
  int x = 0;
};

// The library's rounding of a to nsig digits into buf ("d.ddde+xx"): its
// exponent, and in e the position of the 'e'.
int library_sig(double a, int nsig, char* buf, size_t size, const char*& e) {
  const auto t = std::to_chars(buf, buf + size, a, std::chars_format::scientific, nsig - 1);
  if (t.ec == std::errc()) {
    *t.ptr = '\0';
    e = t.ptr;
    while (*--e != 'e') {
    }
  } else {
    std::snprintf(buf, size, "%.*e", nsig - 1, a);
    e = std::strchr(buf, 'e');
  }
  int x = 0;
  for (const char* c = e + 2; *c != '\0'; ++c) x = 10 * x + (*c - '0');
  return e[1] == '-' ? -x : x;
}

Sig sig_digits(double a, int nsig) {
  char buf[400];
  // The library rounds first; its exponent is a's own (X) or one more when
  // the rounding carried into a new digit.  A tie is possible only at the
  // decimal positions nsig - 1 - X those two allow (see is_tie): only then
  // is X found exactly and the tie tested, which spares the exact exponent
  // on nearly every value.
  const char* e = nullptr;
  int x = library_sig(a, nsig, buf, sizeof buf, e);
  const int j = fraction_digits(a);
  const int p_hi = nsig - x, p_lo = nsig - 1 - x;  // X = x - 1 or X = x
  const bool maybe = j > 0 ? (j - 1 == p_lo || j - 1 == p_hi) : p_lo < 0;
  if (maybe && is_tie(a, nsig - 1 - decimal_exponent(a)))
    x = library_sig(std::nextafter(a, std::numeric_limits<double>::infinity()), nsig, buf, sizeof buf, e);
  Sig r;
  r.x = x;
  r.digits.reserve(static_cast<size_t>(e - buf));
  for (const char* c = buf; c < e; ++c)
    if (*c != '.') r.digits.push_back(*c);
  return r;
}

// Infinity and NaN as the run-time library writes them.
bool special(double v, int w, std::string& out) {
  if (std::isnan(v)) {
    out = w >= 3 ? right("NaN", w) : stars(w);
    return true;
  }
  if (std::isinf(v)) {
    std::string s = v < 0 ? "-" : "";
    if (w >= static_cast<int>(s.size()) + 8) {
      s += "Infinity";
    } else {
      s += "Inf";
    }
    out = right(s, w);
    return true;
  }
  return false;
}

// Exponent part: with the usual e = 2, E+xx up to two digits and +xxx (no
// letter) for three; with other e, E and e digits.  Empty when it cannot be
// written.
std::string exponent_text(int x, int e) {
  const char sign = x < 0 ? '-' : '+';
  const int ax = std::abs(x);
  // sign, then ax in exactly `digits` digits (ax < 10^digits).
  const auto text = [sign, ax](bool letter, int digits) {
    std::string s;
    if (letter) s.push_back('E');
    s.push_back(sign);
    s.append(static_cast<size_t>(digits), '0');
    int v = ax;
    for (size_t k = s.size(); v > 0; v /= 10) s[--k] = static_cast<char>('0' + v % 10);
    return s;
  };
  if (e == 2) {
    if (ax <= 99) return text(true, 2);
    if (ax <= 999) return text(false, 3);
    return {};
  }
  e = e < 1 ? 1 : (e > 9 ? 9 : e);  // an int exponent never needs more
  int lim = 1;
  for (int k = 0; k < e && lim < 1000000000; ++k) lim *= 10;
  if (ax >= lim) return {};
  return text(true, e);
}

// Leading "0." kept when it fits, dropped when that alone makes it fit.
std::string fit_leading_zero(const std::string& sign, const std::string& body, int w) {
  std::string s = sign + body;
  if (static_cast<int>(s.size()) > w && body.size() > 1 && body[0] == '0' && body[1] == '.')
    s = sign + body.substr(1);
  return right(s, w);
}

}  // namespace

std::string I(int64_t v, int w, int m) {
  uint64_t a = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = std::to_string(a);
  if (m > static_cast<int>(digits.size())) digits.insert(0, static_cast<size_t>(m) - digits.size(), '0');
  return right((v < 0 ? "-" : "") + digits, w);
}

std::string I0(int64_t v) {
  uint64_t a = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return (v < 0 ? "-" : "") + std::to_string(a);
}

std::string F(double v, int w, int d) {
  if (w <= 0) return F0(v, d);
  std::string out;
  if (special(v, w, out)) return out;
  d = d < 0 ? 0 : d;
  std::string body = fixed_digits(std::fabs(v), d);
  if (d == 0) body += ".";
  return fit_leading_zero(std::signbit(v) ? "-" : "", body, w);
}

std::string F0(double v, int d) {
  std::string out;
  if (special(v, 0, out)) return std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity");
  d = d < 0 ? 0 : d;
  std::string body = fixed_digits(std::fabs(v), d);
  if (d == 0) body += ".";
  return (std::signbit(v) ? "-" : "") + body;
}

namespace {

// Ew.d of a value whose digits (d of them, a > 0) are in s, or of a zero.
std::string e_form(double v, int w, int d, int e, const Sig* s) {
  std::string digits = s ? s->digits : std::string(static_cast<size_t>(d), '0');
  const int x = s ? s->x + 1 : 0;  // exponent of the 0.ddd form
  std::string et = exponent_text(x, e);
  if (et.empty()) return stars(w);
  return fit_leading_zero(std::signbit(v) ? "-" : "", "0." + digits + et, w);
}

}  // namespace

std::string E(double v, int w, int d, int e) {
  std::string out;
  if (special(v, w, out)) return out;
  d = d < 1 ? 1 : d;
  const double a = std::fabs(v);
  if (!(a > 0)) return e_form(v, w, d, e, nullptr);
  const Sig s = sig_digits(a, d);
  return e_form(v, w, d, e, &s);
}

std::string ES(double v, int w, int d, int e) {
  std::string out;
  if (special(v, w, out)) return out;
  d = d < 0 ? 0 : d;
  double a = std::fabs(v);
  std::string digits(static_cast<size_t>(d + 1), '0');
  int x = 0;
  if (a > 0) {
    Sig s = sig_digits(a, d + 1);
    digits = s.digits;
    x = s.x;
  }
  std::string et = exponent_text(x, e);
  if (et.empty()) return stars(w);
  std::string body = digits.substr(0, 1) + "." + digits.substr(1) + et;
  return right((std::signbit(v) ? "-" : "") + body, w);
}

// The value rounded to d significant digits decides: with its exponent k in
// the 0.ddd form, 0 <= k <= d is written as F(w-n).(d-k) and n blanks (n = 4,
// or e+2 with a wider exponent); a zero as F(w-n).(d-1); all else as Ew.d.
//
// In the F case the value rounded to d digits is the value rounded to d - k
// decimals (the same decimal position; when the rounding carried into a new
// digit, both give the same power of ten), so the F form is laid out from
// the digits already found.
std::string G(double v, int w, int d, int e) {
  std::string out;
  if (special(v, w, out)) return out;
  int n = (e < 1 ? 1 : e) + 2;
  double a = std::fabs(v);
  if (d <= 0) return E(v, w, d, e);
  if (a == 0) return F(v, w - n, d - 1) + X(n);
  const Sig s = sig_digits(a, d);
  const int k = s.x + 1;
  if (k < 0 || k > d) return e_form(v, w, d, e, &s);
  // k digits before the point (none: "0."), d - k after it.
  std::string body;
  body.reserve(static_cast<size_t>(d) + 2);
  if (k == 0) {
    body = "0.";
    body += s.digits;
  } else {
    body.assign(s.digits, 0, static_cast<size_t>(k));
    body.push_back('.');
    body.append(s.digits, static_cast<size_t>(k));
  }
  const char* sign = std::signbit(v) ? "-" : "";
  // F with no width is F0.
  std::string f = w - n <= 0 ? sign + body : fit_leading_zero(sign, body, w - n);
  return f.append(static_cast<size_t>(n), ' ');
}

namespace {

// Exact powers of ten as doubles (10^22 is the last one a double holds).
constexpr double kTens[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// a (> 0, normal) rounded half away from zero to d (1..9) significant
// digits: the digits as the integer r (10^(d-1) <= r < 10^d) and the
// exponent x of the d.ddd form.  One correctly rounded product or quotient
// with an exact power of ten brings a to t = a 10^p in [10^(d-1), 10^d),
// within half a unit in the last place of the exact value; unless t lies
// that near a half-integer, it rounds to the integer the exact value
// rounds to.  (An exact value just below 10^(d-1) that lands on it has
// one exponent less and rounds up to the same digits.)  False where this
// cannot decide: near a half-integer (every tie among them), or p beyond
// the exact powers.
bool quick_digits(double a, int d, uint32_t& r, int& x) {
  const int biased = static_cast<int>(std::bit_cast<uint64_t>(a) >> 52) & 0x7ff;
  if (biased == 0 || biased == 0x7ff) return false;
  // floor(e log10 2) for 2^e <= a < 2^(e+1): the decimal exponent of a or
  // one less.
  int ex = ((biased - 1023) * 78913) >> 18;
  const auto scaled = [a](int p, double& t) {
    if (p < -22 || p > 22) return false;
    t = p >= 0 ? a * kTens[p] : a / kTens[-p];
    return true;
  };
  double t = 0.0;
  if (!scaled(d - 1 - ex, t)) return false;
  if (t >= kTens[d]) {
    ++ex;
    if (!scaled(d - 1 - ex, t)) return false;
  }
  if (t < kTens[d - 1] || t >= kTens[d]) return false;
  const auto whole = static_cast<uint32_t>(static_cast<int64_t>(t));
  const double frac = t - static_cast<double>(whole);  // exact
  // Half a unit in the last place of t is below 10^d 2^-53; the margin is
  // eight times that.
  if (std::fabs(frac - 0.5) <= kTens[d] * 0x1p-50) return false;
  r = whole + (frac > 0.5 ? 1u : 0u);
  if (r == static_cast<uint32_t>(kTens[d])) {
    r = static_cast<uint32_t>(kTens[d - 1]);
    ++ex;
  }
  x = ex;
  return true;
}

// The general way to a's d significant digits (in dig) and exponent x: the
// shortest digits that read back as a (> 0), which std::to_chars finds
// quickly, round to d digits exactly as a's exact value does, except when
// they are themselves a tie at the d-th digit: a tie point lying between
// them and a would have as few digits and be nearer to a, and would have
// been chosen instead.  False for those ties, which G decides.
bool shortest_digits(double a, int d, char* dig, int& x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const char* e = r.ptr;
  while (*--e != 'e') {
  }
  x = 0;
  for (const char* c = e + 2; c < r.ptr; ++c) x = 10 * x + (*c - '0');
  if (e[1] == '-') x = -x;
  // The significant digits, without the point, and their count.
  int nd = 0;
  for (const char* c = buf; c < e && nd < 24; ++c)
    if (*c != '.') dig[nd++] = *c;
  if (nd == d + 1 && dig[d] == '5') return false;
  if (nd > d) {
    if (dig[d] >= '5') {
      int k = d - 1;
      for (; k >= 0 && dig[k] == '9'; --k) dig[k] = '0';
      if (k >= 0) {
        ++dig[k];
      } else {
        dig[0] = '1';  // 9.99..95 became 10.0..0: the zeros stay d digits
        ++x;
      }
    }
  } else {
    for (; nd < d; ++nd) dig[nd] = '0';
  }
  return true;
}

// The item G(v, w, d) gives, at p in exactly w columns (5 <= w <= 40).
char* copy_G(char* p, double v, int w, int d) {
  const std::string s = G(v, w, d);
  assert(static_cast<int>(s.size()) == w);
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

char* put_G(char* p, double v, int w, int d) {
  const double a = std::fabs(v);
  if (!(a > 0) || !std::isfinite(a) || d < 1 || d > 9 || w - 4 < 1 || w > 40) return copy_G(p, v, w, d);
  char dig[32];
  int x = 0;
  uint32_t r = 0;
  if (quick_digits(a, d, r, x)) {
    for (int i = d - 1; i >= 0; --i, r /= 10) dig[i] = static_cast<char>('0' + r % 10);
  } else if (!shortest_digits(a, d, dig, x)) {
    return copy_G(p, v, w, d);
  }
  // The item, built from the right in a field of blanks whose last w
  // columns are the result: F form in w - 4 columns and four blanks, with k
  // digits before the point (none: "0."), else 0.ddddE+xx in w columns.
  char field[48];
  std::memset(field, ' ', sizeof field);
  char* const end = field + sizeof field;
  char* s = end;
  const int k = x + 1;  // exponent of the 0.ddd form
  const bool f_form = k >= 0 && k <= d;
  if (f_form) {
    s -= 4;
    for (int i = d - 1; i >= k; --i) *--s = dig[i];
    *--s = '.';
    for (int i = k - 1; i >= 0; --i) *--s = dig[i];
    if (k == 0) *--s = '0';
  } else {
    if (k < -99 || k > 99) return copy_G(p, v, w, d);
    const int ak = k < 0 ? -k : k;
    *--s = static_cast<char>('0' + ak % 10);
    *--s = static_cast<char>('0' + ak / 10);
    *--s = k < 0 ? '-' : '+';
    *--s = 'E';
    for (int i = d - 1; i >= 0; --i) *--s = dig[i];
    *--s = '.';
    *--s = '0';
  }
  // With its sign: a leading zero goes when that alone makes it fit; an
  // item that still does not fit is asterisks.
  const bool neg = std::signbit(v);
  const int room = f_form ? w - 4 : w;
  const int need = static_cast<int>(end - s) - (f_form ? 4 : 0) + (neg ? 1 : 0);
  if (need > room) {
    if (*s != '0' || need - 1 > room) {
      std::memset(p, '*', static_cast<size_t>(room));
      if (f_form) std::memset(p + room, ' ', 4);
      return p + w;
    }
    ++s;
  }
  if (neg) *--s = '-';
  std::memcpy(p, end - w, static_cast<size_t>(w));
  return p + w;
}

char* put_I(char* p, int64_t v, int w) {
  if (w <= 0) return p;
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const int len = static_cast<int>(r.ptr - buf);
  if (len > w) {
    std::memset(p, '*', static_cast<size_t>(w));
    return p + w;
  }
  std::memset(p, ' ', static_cast<size_t>(w - len));
  std::memcpy(p + (w - len), buf, static_cast<size_t>(len));
  return p + w;
}

void append_G(std::string& out, double v, int w, int d) {
  if (w - 4 < 1 || w > 40) {
    out += G(v, w, d);
    return;
  }
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(w));
  put_G(out.data() + at, v, w, d);
}

void append_I(std::string& out, int64_t v, int w) {
  if (w <= 0) return;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(w));
  put_I(out.data() + at, v, w);
}

std::string A(std::string_view s, int w) {
  if (w <= 0) return std::string(s);
  if (static_cast<int>(s.size()) >= w) return std::string(s.substr(0, static_cast<size_t>(w)));
  std::string r(static_cast<size_t>(w) - s.size(), ' ');
  r.append(s);
  return r;
}

std::string X(int n) { return std::string(static_cast<size_t>(n > 0 ? n : 0), ' '); }

// Nine significant digits: F form from 0.1 up to 10^9, else d.ddddddddE+xx.
std::string list(double v) {
  if (std::isnan(v)) return " NaN";
  if (std::isinf(v)) return v < 0 ? " -Infinity" : " Infinity";
  const std::string sign = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  if (a == 0) return " " + sign + "0.00000000";
  Sig s = sig_digits(a, 9);
  int k = s.x + 1;
  if (k >= 0 && k <= 9) return " " + sign + fixed_digits(a, 9 - k) + (k == 9 ? "." : "");
  return " " + sign + s.digits.substr(0, 1) + "." + s.digits.substr(1) + exponent_text(s.x, 2);
}

std::string list(int64_t v) { return " " + I0(v); }

std::string list(std::string_view s) { return " " + std::string(s); }

}  // namespace kv::ffmt
