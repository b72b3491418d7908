// Applying the transformation list to one record.
//
// Before: the field definitions have built the list and the value list and
// checked every column in them against the record width; the data reader
// has filled columns 1..workin::lread.  aidtrn works in place and allocates
// nothing; what it keeps across records is the run counter of each column
// (code 41, with its previous value in facode::trval itself) and the state
// of the random streams.  Reads facode, reord::lbin and workin::lread.
#include "datain/transform.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/monday.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/zkkcrn.h"
#include "foundation/ffmt.h"
#include "foundation/random.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::list;

constexpr int32_t kColumns = 50000;
constexpr double kDegrees = static_cast<double>(57.295799255371094f);
constexpr double kMatchLow = static_cast<double>(0.9999989867210388f);
constexpr double kMatchHigh = static_cast<double>(1.0000009536743164f);
constexpr double kReplaceTol = static_cast<double>(9.99999993922529e-09f);
constexpr double kCompareTol = 1e-8;

// One run counter per record column for the whole job (code 41).
std::array<int32_t, kColumns + 1> run_counter{};

// Nearest whole number, halves away from zero.
int64_t nint(double v) { return static_cast<int64_t>(v < 0 ? v - 0.5 : v + 0.5); }

// The value of column j of the record, missing outside it.
double column_value(kv::RealView x, int64_t j, double m) { return (j >= 1 && j <= x.size()) ? x(j) : m; }

// Codes that act on a missing value.
bool acts_on_missing(int32_t code) {
  switch (code) {
    case 6: case 22: case 15: case 51: case 62: case 63: case 68: case 69: case 70:
      return true;
    default:
      return false;
  }
}

// Codes applied once, whatever repetition is in force.
bool once(int32_t code) {
  return code == 31 || (code >= 33 && code <= 49 && code != 46 && code != 47) || code == 63 || code == 69 ||
         code == 70;
}

// Marker imputation between the nearest scored flanks (Haldane's map).
void impute_markers(kv::RealView x, int64_t c, kv::RealView L, int64_t p, double m) {
  const int64_t M = nint(L(p)) - 1;
  double lastpos = 0;
  double lastval = m;
  for (int64_t j = 1; j <= M; ++j) {
    double& y = x(c + j - 1);
    const double pj = L(p + j);
    if (y != m) {
      lastpos = pj;
      lastval = y;
      continue;
    }
    int64_t q = j + 1;
    while (q <= M && x(c + q - 1) == m) ++q;
    if (q > M) {
      if (lastpos > 0) y = lastval * std::exp(-2 * (pj - lastpos));
      continue;
    }
    const double rv = x(c + q - 1);
    const double pq = L(p + q);
    if (lastval == m) {
      y = rv * std::exp(-2 * (pq - pj));
      continue;
    }
    const double r1 = (1 - std::exp(-2 * (pj - lastpos))) / 2;
    const double r2 = (1 - std::exp(-2 * (pq - pj))) / 2;
    const double r = r1 + r2 - 2 * r1 * r2;
    y = (lastval * r2 * (1 - r2) * (1 - 2 * r1) + rv * r1 * (1 - r1) * (1 - 2 * r2)) / (r * (1 - r));
  }
}

// Arc-sine square-root transformation of a proportion v of n; missing when
// n leaves no room for the adjusted value.
double arc(double v, double n, double m) {
  double t = v;
  if (v <= 0) t = 0.25;
  if (t >= n) t = n - 0.25;
  if (t < 0) return m;
  return std::atan(std::sqrt(t / (n - t))) * kDegrees;
}

// Code 41: the run counter of column c.
double run_count(double v, int32_t r, int32_t i, int64_t c) {
  double& previous = facode::trval(i);
  int32_t& counter = run_counter[static_cast<size_t>(c)];
  if (r == 1 || previous == 0) {
    counter = 1;
    previous = v;
    return 1;
  }
  if (v == previous) return counter;
  previous = v;
  return ++counter;
}

}  // namespace

int32_t julian(double& d, double format) {
  const auto c = static_cast<int64_t>(d + 0.5);
  int64_t dd = 0, mm = 0, cc = 0, yy = 0, work = 0;
  if (format < 1.5) {
    if (c > 1010000) {
      dd = c / 1000000, mm = (c / 10000) % 100, cc = (c / 100) % 100, yy = c % 100, work = c % 10000;
    } else if (c > 10100) {
      dd = c / 10000, mm = (c / 100) % 100, yy = c % 100, cc = yy <= 32 ? 20 : 19, work = c % 10000;
    } else {
      dd = c / 100, mm = c % 100, yy = 0, cc = 20, work = c;
    }
  } else if (format < 2.5) {
    if (c > 18000000) {
      cc = c / 1000000, yy = (c / 10000) % 100, mm = (c / 100) % 100, dd = c % 100;
    } else {
      yy = c / 10000, mm = (c / 100) % 100, dd = c % 100, cc = yy <= 32 ? 20 : 19;
    }
    work = c % 10000;
  } else {
    mm = 0;
    if (c > 100000) {
      cc = c / 100000, yy = (c / 1000) % 100, dd = c % 1000, work = c % 100000;
    } else {
      yy = c / 1000, dd = c % 1000, cc = yy <= 32 ? 20 : 19, work = c;
    }
  }
  if (cc == 0) cc = yy <= 32 ? 20 : 19;
  const int64_t y = 100 * cc + yy - 1900;
  // A month of 0 stands only for the day-of-the-year form.
  bool valid = dd >= 1 && mm <= 12 && (mm >= 1 || format >= 2.5) && (mm < 1 || dd <= 31) && y >= 0 && y < 300;
  if (valid && mm == 0 && dd > (y % 4 == 0 ? 366 : 365)) valid = false;
  if (!valid) {
    units::write_line(units::kScreen, "Date error: ddmmccyy" + list(dd) + list(mm) + list(cc) + list(yy) + list(work) +
                                          list(d));
    return 1;
  }
  if (mm >= 1) {
    // Every fourth year counts as a leap year; a day past the month's end
    // runs into the next month, and is said to.
    static constexpr std::array<int64_t, 12> kLength{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int64_t length = mm == 2 ? (y % 4 == 0 ? 29 : 28) : kLength[static_cast<size_t>(mm - 1)];
    if (dd > length)
      units::write_line(units::kListing, " Warning: Date " + list(d) + " has day" + list(dd) + " beyond the end of month" +
                                             list(mm) + "; counted into the next month");
    dd += monday::months(static_cast<int32_t>(mm));
  }
  int64_t n = 365 * y + y / 4 + dd + 1;
  if (mm <= 2 && y % 4 == 0) n -= 1;
  d = static_cast<double>(n);
  return 0;
}

void aidtrn(kv::RealView x, int32_t r, int32_t& status, double m, int32_t& count, kv::RealView L) {
  status = -1;
  // Derived columns start every record missing: nothing of the previous
  // record survives in them.
  for (int32_t c = workin::lread + 1; c <= reord::lbin && c <= x.size(); ++c) x(c) = m;
  int64_t R = 1;
  double step = 0;
  const int64_t width = std::min<int64_t>(reord::lbin, x.size());

  for (int32_t i = 1; i <= facode::ntrval; ++i) {
    const int32_t code0 = facode::trcode(i);
    const int64_t c0 = facode::trcol(i);
    const double w0 = facode::trval(i);
    if (code0 > 71) return;
    if (code0 == 63) {
      R = c0 / 10;
      step = w0;
      continue;
    }
    for (int64_t k = 0; k < R; ++k) {
      const int64_t c = c0 + k;
      if (c < 1 || c > width) break;  // a repetition stops at the record's end
      double w = w0 + static_cast<double>(k) * step;
      double& xc = x(c);
      const double v = xc;
      int32_t code = code0;
      const bool derived = c > workin::lread;

      if (v == m && !acts_on_missing(code)) {
        // Random values and the split fill a derived column that starts missing.
        if (!(derived && (code == 52 || code == 53 || code == 71))) {
          if (code == 16 || code == 17) break;
          if (once(code)) break;
          continue;
        }
      }

      // Field forms: the operand is another column of the record.
      if (code >= 17 && code <= 30) {
        const double W = w <= 0 ? static_cast<double>(r) : column_value(x, nint(w), m);
        if (W == m) {
          xc = m;
          break;
        }
        w = W;
        code -= 16;
      }

      const auto p = nint(w);
      switch (code) {
        case 1: xc = v + w; break;
        case 2: xc = v - w; break;
        case 3: xc = v * w; break;
        case 4:
          if (w != 0) xc = v / w;
          else if (v != 0) xc = m, ++count;
          break;
        case 5:
          if (v < 0) xc = m, ++count;
          else if (v == 0) { if (w == 0) xc = m, ++count; else xc = 0; }
          else xc = w == 0 ? std::log(v) : std::pow(v, w);
          break;
        case 6: xc = w; break;
        case 7: xc = v < w ? 1 : 0; break;
        case 8: xc = v > w ? 1 : 0; break;
        case 9: xc = v != w ? 1 : 0; break;
        case 10: xc = v == w ? 1 : 0; break;
        case 11: xc = v <= w ? 1 : 0; break;
        case 12: xc = v >= w ? 1 : 0; break;
        case 13: if (v == w) xc = m; break;
        case 14: xc = w > 0 ? std::fmod(v, w) : std::fabs(v); break;
        case 15:
          if ((v != m && v == w) || (v == m && w0 == m)) {
            status = 0;
            return;
          }
          break;
        case 33: case 34: case 35: {
          double d = v;
          if (julian(d, code - 32) != 0) {
            units::write_line(units::kListing, "Invalid date " + list(v));
            status = -1;
            return;
          }
          xc = d;
          break;
        }
        case 36: {
          const auto j = static_cast<int64_t>(v + 0.001);
          xc = (j >= 1 && j <= nint(L(p))) ? L(p + j) : 0;
          break;
        }
        case 37: {
          double found = 0;
          const int64_t n = nint(L(p));
          for (int64_t j = 1; j <= n; ++j) {
            const double u = L(p + j);
            const bool match = u >= 0 ? (kMatchLow * u <= v && v <= kMatchHigh * u)
                                      : (kMatchHigh * u <= v && v <= kMatchLow * u);
            if (match) {
              found = static_cast<double>(j);
              break;
            }
          }
          xc = found;
          break;
        }
        case 38: {
          int32_t low = 0;
          uint64_t bits = 0;
          std::memcpy(&bits, &v, sizeof bits);
          const auto low_bits = static_cast<uint32_t>(bits & 0xffffffffu);
          std::memcpy(&low, &low_bits, sizeof low);
          xc = low;
          break;
        }
        case 39: xc = std::sin(v * w); break;
        case 40: xc = std::cos(v * w); break;
        case 41: if (v != 0) xc = run_count(v, r, i, c); break;
        case 42: xc = std::min(v, w); break;
        case 43: xc = std::max(v, w); break;
        case 44: xc = arc(v, w, m); break;
        case 45: xc = arc(v, column_value(x, p, m), m); break;
        case 48: xc = std::min(v, column_value(x, p, m)); break;
        case 49: xc = std::max(v, column_value(x, p, m)); break;
        case 50: xc = std::fabs(v) > 35 ? m : std::exp(v); break;
        case 51: if (v == m) xc = w; break;
        case 52:
          zkkcrn::irseq = static_cast<int32_t>(c % 10) + 1;
          xc = zkvnrv(w0);
          break;
        case 53: {
          double u = 0;
          zkurnm(kv::RealView(&u, 1), 1, static_cast<int32_t>(c % 5) + 1);
          xc = u * w0;
          break;
        }
        case 54: if (v < w) xc = m; break;
        case 55: if (std::fabs(v - w) > kCompareTol) xc = m; break;
        case 56: if (v > w) xc = m; break;
        case 57: case 58: case 59:
          if ((code == 57 && v < w) || (code == 58 && std::fabs(v - w) > kCompareTol) || (code == 59 && v > w)) {
            status = 0;
            return;
          }
          break;
        case 61: if (std::fabs(v - L(p + 1)) < kReplaceTol) xc = L(p + 2); break;
        case 62: if (v == m) xc = column_value(x, p, m); break;
        case 68: impute_markers(x, c, L, p, m); break;
        case 69: {
          const int64_t n = nint(L(p));
          for (int64_t j = 0; j < n && c + j <= width; ++j)
            if (x(c + j) != m) x(c + j) = (L(p + 1) + x(c + j)) * L(p + 2);
          break;
        }
        case 70: {
          const auto n = static_cast<int64_t>(L(p));
          const auto s = static_cast<int64_t>(L(p + n + 1));
          for (int64_t j = 0; j <= n - 2 && c + j <= width && s + j <= width; ++j) {
            const double y = x(s + j);
            x(c + j) = y == m ? m : 2 * (y * y - 0.5);
          }
          break;
        }
        case 71: {
          const auto n = static_cast<int64_t>(L(p));
          const auto s = static_cast<int64_t>(L(p + 1));
          for (int64_t j = 0; j < n && c + j <= width && s + j <= width; ++j) {
            const double y = x(s + j);
            if (y == m) {
              x(c + j) = m;
              continue;
            }
            const auto g = static_cast<int64_t>(y);
            if (g < 100) {
              x(s + j) = static_cast<double>(g / 10);
              x(c + j) = static_cast<double>(g % 10);
            } else {
              x(s + j) = static_cast<double>(g / 100);
              x(c + j) = static_cast<double>(g - 100 * (g / 100));
            }
          }
          break;
        }
        default: break;  // codes without a written form, and 31
      }
      if (once(code0)) break;
    }
  }
  status = 1;
}

void checktrn() {
  for (int32_t i = 1; i <= facode::ntrval; ++i) {
    const int32_t code = facode::trcode(i);
    if ((code == 6 || code == 22) && facode::trcol(i) <= workin::lread)
      units::write_line(units::kListing,
                        " Notice: A transformation is overwriting input variable " + kv::ffmt::I0(facode::trcol(i)));
  }
}
