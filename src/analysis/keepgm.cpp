// The parameter history; see keepgm.h.  Writes stream 11 (record and print
// modes) and the caller's stream (regress mode), the message store, and
// workdp::stepsz through resetstep.
#include "analysis/keepgm.h"

#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/workdp.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::F;
using kv::ffmt::I;

// Single-precision constants of the rules, widened.
constexpr double kTiny = static_cast<double>(1e-7f);
constexpr double kTenth = static_cast<double>(0.1f);
constexpr double kMilli = static_cast<double>(0.001f);
constexpr double kTop = static_cast<double>(9999.9f);
constexpr double kBottom = static_cast<double>(-999.9f);
constexpr double kOscTol = static_cast<double>(1e-6f);
constexpr double kKeep = static_cast<double>(0.9f);  // 0.8999999761581421

// Codes outside 1 to 12 give a blank, so an unknown type still keeps its place in the row; code 3
// gives R.
std::string letter(int32_t code) {
  static const char table[] = "VGRCPLUKNzzz";
  return A(code >= 1 && code <= 12 ? std::string(1, table[code - 1]) : std::string(" "), 2);
}

// The percentage change from a to b, rounded to 0.1; divided by a when
// `divide` holds; limited to -999.9 .. 9999.9.
double percent(double a, double b, bool divide) {
  // Half is added away from zero and the cast truncates, so the difference is rounded before any
  // division. From a = 2 to b = 2.5 this gives 500.5, then 500, then 50.0, and 25.0 after dividing
  // by a.
  double t = 1000.0 * (b - a);
  t += t >= 0.0 ? 0.5 : -0.5;
  double r = static_cast<double>(static_cast<int64_t>(t)) * kTenth;
  if (divide) r /= a;
  // The tests stop at 9999.0 and -999.0, so that the result fits an F7.1 field.
  if (r > 9999.0) r = kTop;
  if (r < -999.0) r = kBottom;
  return r;
}

int32_t decimals(double q) { return std::fabs(q) < 10.0 ? 6 : std::fabs(q) < 1000.0 ? 4 : 2; }

struct History {
  KeepgmArgs& a;
  double& col(int32_t i, int32_t k) { return a.hist(7 * int64_t(i - 1) + k); }
};

void out(std::string_view s) { units::write_line(units::kRes, s); }

// The heading rows over the given columns (chronological), in the layouts
// (A, I5, 7I11) and (A, F10.3, 7F11.3).
void heading(KeepgmArgs& a, const std::vector<int32_t>& cols, const char* logl_label) {
  auto ints = [&](const char* label, int32_t off) {
    std::string s = label;
    // The offsets 0, 7, 14 and 21 choose one of the four rows of seven in itab.
    for (size_t k = 0; k < cols.size(); ++k) s += I(a.itab(cols[k] + off), k == 0 ? 5 : 11);
    out(s);
  };
  auto reals = [&](const char* label, auto value) {
    std::string s = label;
    for (size_t k = 0; k < cols.size(); ++k) s += F(value(cols[k]), k == 0 ? 10 : 11, 3);
    out(s);
  };
  out("");
  ints(" Iteration", 0);
  reals(logl_label, [&](int32_t c) { return a.logl(c); });
  ints(" Change % ", 7);
  ints(" Adjusted ", 14);
  reals(" StepSz", [&](int32_t c) { return a.itab(c + 21) * kMilli; });
}

// The oscillation test of parameter i; true when it reset q.
bool oscillation(KeepgmArgs& a, History& h, int32_t i, double p, double& q) {
  const double r = q / p;
  // Only a sign change or a clear move goes on: from p = 1 to q = 1.12 the ratio is 0.12/2.12 =
  // 0.057 and passes, while q = 1.1 gives 0.048 and does not.
  if (!((r > 0.0 && std::fabs(q - p) / std::fabs(q + p) > 0.05) || r < 0.0)) return false;
  const double c2 = h.col(i, 2), c3 = h.col(i, 3), c4 = h.col(i, 4), c5 = h.col(i, 5),
               c6 = h.col(i, 6);
  const auto sq = [](double x) { return x * x; };
  if (a.types(i) == 3 && a.oscillate > 0 && a.rgmstr(i) / 4 != 1) {
    // Values two columns apart must nearly agree while neighbours differ: 1, 2, 1, 2, 1 passes
    // with 3e-6 > 0. A constant history gives 0 > 0 and is left alone.
    if (!(kOscTol * (sq(c2 - c3) + sq(c4 - c5) + sq(c5 - c6)) > sq(c2 - c4) + sq(c3 - c5) + sq(c4 - c6)))
      return false;
    q = (q + p) / 2.0;
  } else {
    // The values must alternate strictly from column 3 through p to q; one equal pair ends the
    // pattern.
    const bool zig = (c3 > c4 && c4 < c5 && c5 > c6 && c6 < p && p > q) ||
                     (c3 < c4 && c4 > c5 && c5 < c6 && c6 > p && p < q);
    if (!zig) return false;
    const double avg = (q + p) * 0.5;
    out(" Note: Given" + F(p, 12, 6) + ", resetting" + F(q, 13, 6) + " to" + F(avg, 13, 6));
    q = avg;
  }
  zkvcormsg("Oscillating parameter reset at average", 1);
  return true;
}

double record(KeepgmArgs& a) {
  History h{a};
  *a.count += 1;
  if (*a.count == 1) {
    out("");
    out(" Convergence sequence of variance parameters");
  }
  int32_t c = *a.cursor + 1;
  bool writing = false, turn = false;
  // Columns 1 to 6 are full. Writing restarts at column 2 so that column 1 keeps its values; from
  // a cursor of 0 this happens on calls 7, 12, 17 and so on, when columns 1 to 6 stand in time
  // order.
  if (c == 7) {
    *a.wrap = 6;
    *a.cursor = 2;
    c = 2;
    if (a.block) {
      writing = true;
      heading(a, {1, 2, 3, 4, 5, 6}, " LogL ");
      const double l5 = a.logl(5), l6 = a.logl(6), l = a.loglik;
      // True when the LogL changed direction over the last three records, as in -100, -98, -99;
      // equal values do not count.
      turn = (l5 < l6 && l < l6) || (l6 < l5 && l6 < l);
    }
  } else {
    *a.cursor = c;
  }
  if (a.nit == 1)
    for (int32_t i = 1; i <= a.n; ++i) h.col(i, 1) = 0.0;
  bool reset = false;
  for (int32_t i = 1; i <= a.n; ++i) {
    const double p = a.prvgam(i);
    // A parameter still equal to its column 1 value is neither printed nor tested for oscillation.
    if (writing && p != h.col(i, 1)) {
      const double c5 = h.col(i, 5), c6 = h.col(i, 6);
      std::string s = I(i, 4) + letter(a.types(i));
      if (std::fabs(c5) < kTiny) {
        for (int32_t k = 1; k <= 6; ++k) s += F(h.col(i, k), 11, 6);
      } else {
        const int32_t d = decimals(a.gammas(i));
        for (int32_t k = 1; k <= 6; ++k) s += F(h.col(i, k), 11, d);
        s += F(percent(c5, c6, std::fabs(c5) > kTiny), 7, 1);
      }
      out(s);
      // Entries 26 and 27 are the step sizes of columns 5 and 6, so a reset needs two full steps
      // (1000 thousandths) as well as a turn in the LogL.
      if (a.itab(26) == 1000 && a.itab(27) == 1000 && turn) {
        double q = a.gammas(i);
        if (oscillation(a, h, i, p, q)) {
          a.gammas(i) = q;
          reset = true;
        }
      }
    }
    // This must follow the row and the oscillation test, which still read the old column 2 after a
    // wrap.
    h.col(i, c) = p;
  }
  a.itab(c) = a.nit;
  a.itab(c + 7) = a.change;
  a.itab(c + 14) = a.nadj;
  a.itab(c + 21) = a.step;
  a.logl(c) = a.loglik;
  // The step is cut once per call, however many parameters were reset.
  if (reset) resetstep(0.4f);
  return 0.0;
}

double print(KeepgmArgs& a) {
  History h{a};
  const int32_t cur = *a.cursor;
  if (cur <= 0) return 0.0;
  std::vector<int32_t> cols{1};
  // Once the ring has wrapped, the columns after the cursor are the older ones: cursor 3 and wrap
  // 6 give 1, 4, 5, 6, 2, 3. With wrap 0 this loop adds nothing.
  for (int32_t k = cur + 1; k <= *a.wrap; ++k) cols.push_back(k);
  for (int32_t k = 2; k <= cur; ++k) cols.push_back(k);
  heading(a, cols, " LogL");
  for (int32_t i = 1; i <= a.n; ++i) {
    const double p = a.prvgam(i);
    if (p == kv::kMissing || p == h.col(i, 1)) continue;
    const double q = a.gammas(i), last = h.col(i, cur);
    const int32_t d =
        std::fabs(q) < 10.0 || std::fabs(q) < kTiny || std::fabs(last) < kTiny ? 6 : decimals(q);
    std::string s = I(i, 4) + letter(a.types(i));
    for (int32_t k : cols) s += F(h.col(i, k), 11, d);
    s += F(q, 11, d);
    const double pc = percent(last, q, last > kTiny);
    // Seven F11.d fields, then F7.1: a short row puts the percentage in
    // the next F11.d field.
    s += cols.size() + 1 < 7 ? F(pc, 11, d) : F(pc, 7, 1);
    out(s);
  }
  // The two differ when iterations were repeated under the same number, since count goes up with
  // each record call.
  if (a.nit != *a.count) {
    out(" Each LogL value pertains to the parameter values listed below it.");
    out(" Where iteration numbers are repeated, the parameter values were obtained");
    out(" by regressing towards the previous iteration.");
  }
  return 0.0;
}

double regress(KeepgmArgs& a) {
  History h{a};
  const int32_t cur = *a.cursor;
  // The column recorded before the cursor's: with cursor 2 it is 6 after a wrap and 1 before one.
  const int32_t pc = cur >= 3 ? cur - 1 : *a.wrap > 0 ? 6 : 1;
  double sum = 0.0, result = 0.0;
  int32_t count = 0;
  for (int32_t i = 1; i <= a.n; ++i) {
    const double p = a.prvgam(i);
    if (p == kv::kMissing || p == 0.0) continue;
    const double last = h.col(i, cur);
    ++count;
    // With p = 2 and last = 1 the new value is about 1.1. The history and the cursor stay as they
    // are.
    const double now = (1.0 - kKeep) * p + kKeep * last;
    // The term lies between 0 and 1, here 1/3 for 2 against 1; p is not zero, so neither is the
    // divisor.
    sum += std::fabs(p - last) / (std::fabs(p) + std::fabs(last));
    a.gammas(i) = now;
    result = sum;
    if (p != h.col(i, 1) && std::fabs(p / last) > 2.0)
      units::write_line(a.unit, I(i, 4) + letter(a.types(i)) + F(h.col(i, 1), 11, 6) +
                                    F(h.col(i, pc), 11, 6) + F(last, 11, 6) + F(p, 11, 6) +
                                    F(now, 11, 6));
  }
  // With one parameter the result is already its own term, and with none it stays 0.
  if (count > 1) result = sum / count;
  return result;
}

}  // namespace

double keepgm(KeepgmArgs& a) {
  if (a.mode == keepgm_mode::kRecord) return record(a);
  if (a.mode > 0) return print(a);
  return regress(a);
}

void resetstep(float factor) { workdp::stepsz = static_cast<double>(factor) * workdp::stepsz; }

KeepgmAreas keepgm_areas(kv::RealView x, int64_t gmkeep, int32_t n) {
  KeepgmAreas r;
  // For gmkeep = 100 and n = 4 the table takes words 105 to 132, the LogL values 93 to 99 and the
  // integers 77 to 90. The views share the workspace's storage, so it must outlive them.
  r.hist = x.sub(gmkeep + n + 1, 7 * int64_t{n});
  r.logl = x.sub(gmkeep - 7, 7);
  r.itab = kv::IntView(reinterpret_cast<int32_t*>(&x(gmkeep - 23)), 28, "iteration table");
  return r;
}
