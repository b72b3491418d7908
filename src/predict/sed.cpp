// The variance outputs of one prediction table (see sed.h), in the order
// the report prints them: variance matrix, SED matrix and summary, t
// statistics with critical values, two-stage weights, contrasts.
//
// Reads the predictions, the variance profile and the PCODE marks left by
// the absorption, the Wald-test table and the contrast list; writes the
// prediction stream and, for the weights, the XML report.  A difference
// or contrast without a variance prints "*" instead of a ratio.
#include "predict/sed.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/timer.h"
#include "foundation/tukey.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"
#include "linalg/densinv.h"

namespace kv::predict {
namespace {

namespace ffmt = kv::ffmt;
using units::write_line;

// View of one table inside the job-wide arrays: positions run 1..n, and p0 shifts them to the
// shared numbering, so with p0 = 10 position 3 is prediction 13. The struct holds a reference to
// the arguments, so they must outlive it.
struct Table {
  explicit Table(SedArgs& args) : a(args), n(args.n1 * args.n2) {}
  SedArgs& a;
  int32_t n = 0;               // predictions in the table
  std::vector<int32_t> shown;  // printed predictions (table positions 1..n)

  // The second word of a prediction's PCODE pair. Its magnitude is the first column stored for
  // that row of the profile, in the shared numbering; a value below 1 marks the prediction as
  // nonestimable. v() takes the absolute value, so a negative mark still locates the row.
  int32_t first(int32_t i) const { return a.pcode(2 * int64_t{a.p0 + i}); }
  // The first word of the pair is an offset, not an address: adding a column number to it gives
  // the profile index.
  int32_t base(int32_t i) const { return a.pcode(2 * int64_t{a.p0 + i} - 1); }
  double y(int32_t i) const { return a.pv(a.p0 + i); }
  // V of table positions i >= j (0 outside the stored band).
  double v(int32_t i, int32_t j) const {
    // V is symmetric and only the part with row >= column is looked up, so either argument order
    // gives the same element.
    if (j > i) std::swap(i, j);
    const int32_t f = std::abs(first(i)), p = a.p0 + i, q = a.p0 + j;
    if (f == 0) return 0.0;
    // An off-diagonal element left of the row's first stored column is a structural zero. With p =
    // 13 and first = 12, column 11 gives 0; with first = 11 and base = 40 it is read from
    // profile(51). The diagonal skips this test.
    if (q != p && (f > q || f >= p)) return 0.0;
    const int64_t at = int64_t{base(i)} + q;
    return at >= 1 && at <= a.profile.size() ? a.profile(at) : 0.0;
  }
  // Var(a - b) = Var(a) + Var(b) - 2 Cov(a, b). The absolute value lets callers take a square root
  // even when rounding leaves a tiny negative result.
  double diffvar(int32_t i, int32_t j) const { return std::fabs(v(i, i) + v(j, j) - 2.0 * v(i, j)); }
};

// One record of the matrix layout: five G fields to a line.
void record(int32_t unit, const std::vector<double>& x, const FormSed& f) {
  std::string line;
  // A line is flushed after every fifth field and after the last one, so 7 values give lines of 5
  // and 2, and 5 values leave no empty line behind.
  for (size_t k = 0; k < x.size(); ++k) {
    line += ffmt::G(x[k], f.width, f.digits);
    if ((k + 1) % 5 == 0 || k + 1 == x.size()) {
      write_line(unit, line);
      line.clear();
    }
  }
}

// The first argument of fn selects the level: 1 for 5%, 2 for 1%, 3 for 0.1%. tukey and bfcv share
// this signature, which lets one routine print both lines.
std::string critical_line(const char* head, float (*fn)(int32_t, int32_t, float), int32_t means, float df) {
  return std::string(head) + ffmt::F(fn(1, means, df), 5, 2) + ", 1% " + ffmt::F(fn(2, means, df), 5, 2) +
         " and 0.1% " + ffmt::F(fn(3, means, df), 5, 2) + ".";
}

void critical_values(int32_t unit, int32_t means, float df) {
  write_line(unit, critical_line(" Two sided Tukey critical values: 5% ", &tukey, means, df));
  write_line(unit, critical_line(" Two sided Bonferroni values:     5% ", &bfcv, means, df));
}

std::string cut(const std::string& s, size_t n) { return s.substr(0, std::min(s.size(), n)); }

}  // namespace

// Only the parity of the decimals matters. The default of -1 has remainder -1, not 0, and so takes
// the narrower 15-wide form.
FormSed formsed(int32_t decimals) { return decimals % 2 == 0 ? FormSed{18, 9} : FormSed{15, 6}; }

void zkvsed(SedArgs& a) {
  Table t(a);
  const FormSed form = formsed(a.decimals);
  const int32_t unit = a.unit;
  const std::string sep(1, a.gflag.empty() ? ' ' : a.gflag[0]);
  int32_t omitted = 0;
  bool nonestimable = false;
  // nonestimable is noted whether or not such rows are omitted, because the contrast section needs
  // it later. shown keeps original table positions, so the factor arithmetic below still holds
  // after omissions.
  for (int32_t i = 1; i <= t.n; ++i) {
    if (t.first(i) < 1) nonestimable = true;
    if (a.omit && t.first(i) < 1) {
      ++omitted;
    } else {
      t.shown.push_back(i);
    }
  }
  // 1. The variance matrix.
  if ((a.bits & 1) != 0) {
    write_line(unit, "");
    write_line(unit, " Predicted values with Var(PV)");
    for (size_t k = 0; k < t.shown.size(); ++k) {
      const int32_t i = t.shown[k];
      std::vector<double> x{t.y(i)};
      // Lower triangle with the diagonal: the first record has the prediction and 1 variance, the
      // third has the prediction and 3 elements.
      for (size_t l = 0; l <= k; ++l) x.push_back(t.v(i, t.shown[l]));
      record(unit, x, form);
    }
    if (omitted > 0)
      write_line(unit, " Warning: " + ffmt::I(omitted, 4) + " nonestimable predictions omitted");
  }
  // 2. SED matrix and the statistics of the three groups.
  a.stats.fill(0.0);
  // Each group holds minimum, sum, maximum and count in that order. The minimum starts huge so
  // that the first SED replaces it; a group with count 0 still carries 1e25 on return.
  for (int g = 0; g < 3; ++g) a.stats[size_t(4 * g)] = 1e25;
  if ((a.bits & 2) != 0) {
    write_line(unit, "");
    write_line(unit, " Predicted values with SED(PV)");
  }
  // This loop runs even when the SED matrix is not requested, since the summary and a.stats are
  // filled here; only the printing depends on the option bit.
  for (size_t k = 0; k < t.shown.size(); ++k) {
    const int32_t i = t.shown[k];
    std::vector<double> x{t.y(i)};
    for (size_t l = 0; l < k; ++l) {
      const int32_t j = t.shown[l];
      const double sed = t.v(j, j) > 0.0 ? std::sqrt(t.diffvar(i, j)) : 0.0;
      x.push_back(sed);
      // A zero SED keeps its place in the printed row but stays out of the statistics, where it
      // would pull the minimum to 0.
      if (sed == 0.0 || t.first(j) < 1) continue;
      // The second factor varies fastest. With n1 = 2 and n2 = 3, positions 1 and 4 share the
      // second factor's level (group 0), 4 and 6 share the first's (group 1), and 1 and 5 share
      // neither (group 2).
      const bool same_fast = (i - 1) % a.n2 == (j - 1) % a.n2, same_slow = (i - 1) / a.n2 == (j - 1) / a.n2;
      const int g = a.n1 == 1 || same_fast ? 0 : same_slow ? 1 : 2;
      double* s = &a.stats[size_t(4 * g)];
      s[0] = std::min(s[0], sed);
      s[1] += sed;
      s[2] = std::max(s[2], sed);
      s[3] += 1.0;
    }
    if ((a.bits & 2) != 0) record(unit, x, form);
  }
  // 3. The SED summary.
  const auto group = [&](int g) { return &a.stats[size_t(4 * g)]; };
  // With n2 = 1 each remainder above is 0, so every pair has landed in group 0 and the other two
  // are empty.
  if (a.n2 == 1) {
    const double* s = group(0);
    if (s[3] > 0)
      write_line(unit, " SED: Standard Error of Difference: Min" + sep + ffmt::F(s[0], 11, 4) + sep +
                           "   Mean" + sep + ffmt::F(s[1] / s[3], 11, 4) + sep + "   Max" + sep +
                           ffmt::F(s[2], 11, 4) + sep);
  } else {
    const std::string labels[3] = {"same level of " + cut(a.name2, 13) + ":",
                                   "same level of " + cut(a.name1, 13) + ":", "different levels of factors:"};
    for (int g : {1, 0, 2}) {
      const double* s = group(g);
      // Skipping an empty group also avoids dividing by its zero count and printing the 1e25 start
      // value.
      if (s[3] <= 0) continue;
      std::string label = labels[g];
      // Pads short labels so the columns line up; the longest is 14 + 13 + 1 = 28 characters, so
      // nothing is cut.
      label.resize(28, ' ');
      write_line(unit, " SED: for " + label + " Min" + ffmt::F(s[0], 11, 4) + "   Mean" +
                           ffmt::F(s[1] / s[3], 11, 4) + "   Max" + ffmt::F(s[2], 11, 4));
    }
  }
  // 4. t statistics.
  if ((a.bits & 8) != 0) {
    write_line(unit, "");
    write_line(unit, " Predicted values with t statistics");
    if (a.dendf[1] > 0) {
      write_line(unit, "");
      write_line(unit, " Denominator DF lie between :");
    }
    // The Wald table is stored by columns of nfactp rows: with nfactp = 6, w(5, 4) is wald(23).
    const auto w = [&](int64_t r, int c) { return a.wald((c - 1) * int64_t{a.nfactp} + r); };
    const int32_t means = t.n;
    const int32_t d0 = a.nfactd + 1;
    // The terms' rows, and the strata below them (none when every model
    // term is dense: the terms' df are still read).
    const bool table_rows = a.wald.size() >= 4 * int64_t{a.nfactp};
    const bool strata = table_rows && a.nfactp >= d0;
    double mv[2] = {0, 0}, df[2] = {0, 0};
    // Starting values from row d0; they remain for a factor that is skipped below or whose degrees
    // of freedom match no stratum.
    if (strata) mv[0] = mv[1] = w(d0, 4), df[0] = df[1] = w(d0, 3);
    bool lines = false;
    const std::string names[2] = {a.name1, a.name2};
    for (int j = 0; j < 2; ++j) {
      const int32_t r = a.dendf[size_t(j)];
      if (r <= 0 || !table_rows || r > a.nfactp || a.levels[size_t(j)] == 0) continue;
      const float d = static_cast<float>(w(r, 4));
      // Finds the stratum in which the factor is tested by matching degrees of freedom within
      // 0.01; the first match wins and supplies the mean square and df used for the combined value
      // below.
      for (int32_t s = d0; s <= a.nfactp; ++s)
        if (std::fabs(w(s, 1) - d) <= 0.01) {
          mv[j] = w(s, 2);
          df[j] = w(s, 1);
          break;
        }
      write_line(unit,
                 std::string(6, ' ') + ffmt::F0(d, 1) + " denominator degrees of freedom for " + names[j]);
      critical_values(unit, means, d);
      lines = true;
    }
    if (a.dendf[1] >= 1 && strata && w(d0, 3) > 0.0) {
      // The factor with more df gives the comparisons within a level of the other. Remaining
      // contrasts mix both strata, and their df follow Satterthwaite's approximation: m1 = 30, d1
      // = 5, m2 = 10, d2 = 20 and 3 levels of the second factor give aa = 20 and nu = 50² /
      // (400/20 + 900/5) = 12.5.
      const double m1 = mv[0], m2 = mv[1], d1 = df[0], d2 = df[1];
      float aa = 0.0f, nu = 0.0f;
      double within = 0.0;
      std::string held;
      if (d2 > d1) {
        aa = static_cast<float>((a.levels[1] - 1) * m2);
        nu = static_cast<float>((m1 + aa) * (m1 + aa) / (aa * aa / d2 + m1 * m1 / d1));
        within = d2;
        held = a.name1;
      } else {
        aa = static_cast<float>((a.levels[0] - 1) * m1);
        nu = static_cast<float>((m2 + aa) * (m2 + aa) / (m2 * m2 / d2 + aa * aa / d1));
        within = d1;
        held = a.name2;
      }
      write_line(unit, std::string(6, ' '));
      write_line(unit, std::string(6, ' ') + ffmt::F0(within, 1) + " denominator degrees of freedom for " +
                           "contrasts with same " + held);
      write_line(unit, std::string(6, ' ') + ffmt::F0(nu, 1) + " denominator degrees of freedom for " +
                           "all other contrasts");
      critical_values(unit, means, nu);
    } else if (!lines) {
      // Reached only when neither factor printed its own df and no combined value could be formed.
      write_line(unit,
                 " Critical values for testing these values are not "
                 "available because");
      write_line(unit,
                 " degrees of freedom are not available and/or the table "
                 "is too complex.");
    }
    write_line(unit, std::string(6, ' '));
    // Set by the first |t| above 99.99, which would crowd the 7-wide field, and never reset: that
    // row and all later ones use the 12-wide exponent form, while rows already written stay
    // narrow.
    bool wide = false;
    for (size_t k = 0; k < t.shown.size(); ++k) {
      const int32_t i = t.shown[k];
      std::vector<double> tv;
      std::vector<bool> star;
      for (size_t l = 0; l < k; ++l) {
        const int32_t j = t.shown[l];
        const double d = t.diffvar(i, j);
        if (t.v(j, j) <= 0.0) {
          // A column prediction without variance shows a plain 0, unlike the star for a vanishing
          // variance of the difference.
          tv.push_back(0.0);
          star.push_back(false);
        } else if (d > 1e-10) {
          tv.push_back((t.y(i) - t.y(j)) / std::sqrt(d));
          star.push_back(false);
          if (std::fabs(static_cast<float>(tv.back())) > 99.99f) wide = true;
        } else {
          // No variance of the difference: no t.
          tv.push_back(0.0);
          star.push_back(true);
        }
      }
      std::string line = ffmt::G(t.y(i), 12, 4);
      for (size_t l = 0; l < tv.size(); ++l) {
        // Ten statistics to a line; continuation lines start with 12 blanks, the width of the
        // prediction, to keep the columns aligned.
        if (l > 0 && l % 10 == 0) {
          write_line(unit, line);
          line = std::string(12, ' ');
        }
        const int wdt = wide ? 12 : 7;
        line += star[l] ? ffmt::A("*", wdt) : wide ? ffmt::E(tv[l], 12, 4) : ffmt::F(tv[l], 7, 2);
      }
      write_line(unit, line);
    }
  }
  // 5. Two-stage weights.
  if ((a.bits & 4) != 0) {
    write_line(unit, "");
    // The printed figure is sigma2 times the diagonal of the inverse. With sigma2 = 4 and a
    // diagonal of 0.5 the ER is 2, and dividing by 4 returns the weight 0.5; with sigma2 = 1 the
    // two coincide.
    if (a.sigma2 == 1.0) {
      write_line(unit, " Predicted values with Second Stage Weights");
    } else {
      write_line(unit, " Predicted values with Effective Replication (ER)");
      write_line(unit, " Divide ER by variance (" + ffmt::G(a.sigma2, 14, 7) + ") to get weights.");
    }
    aixml::xmlr("Variance", a.sigma2, false);
    // Nonestimable predictions are left out here regardless of the omit option, and est maps
    // matrix rows back to table positions.
    std::vector<int32_t> est;
    for (int32_t i = 1; i <= t.n; ++i)
      if (t.first(i) > 0) est.push_back(i);
    const int32_t m = static_cast<int32_t>(est.size());
    if (m > 0) {
      // Packed lower triangle by rows, with 5m + 32 further elements in the same view for
      // zkvsmige: m = 3 gives 6 + 47.
      std::vector<double> pk(size_t(m) * (m + 1) / 2 + 5 * size_t(m) + 32, 0.0);
      int64_t at = 0;
      for (int32_t r = 0; r < m; ++r)
        for (int32_t c = 0; c <= r; ++c) pk[size_t(at++)] = t.v(est[size_t(r)], est[size_t(c)]);
      std::vector<int32_t> codes(size_t(m), 0);
      const bool timing = a.screen_unit == units::kLog && m > 995;
      if (timing) zkvtme(a.screen_unit, "Invert Var(PV)");
      double logdet = 0.0;
      int32_t nneg = 0;
      a.nsing = -100;
      zkvsmige(kv::RealView(pk.data(), int64_t(pk.size()), "two-stage V"), 0, at, logdet,
               kv::IntView(codes.data(), m, "two-stage codes"), a.nsing, m, nneg, 0);
      if (timing) zkvtme(a.screen_unit, "Inverted Var(PV)" + ffmt::list(m) + ffmt::list(a.nsing));
      // Weights are written only when the two counts sum to less than 1; otherwise the notice
      // reports both with the matrix order.
      if (a.nsing + nneg < 1) {
        for (int32_t r = 0; r < m; ++r) {
          const int32_t i = est[size_t(r)];
          // The inverse replaces V in pk, and the diagonal of zero-based row r sits at r(r+1)/2 +
          // r, that is 0, 2, 5 and so on.
          const double wgt = a.sigma2 * pk[size_t(int64_t(r) * (r + 1) / 2 + r)];
          write_line(unit, " Index:" + sep + ffmt::I(i, 5) + sep + ffmt::G(t.y(i), 14, 6) + sep +
                               ffmt::G(wgt, 14, 6));
          aixml::xmla("TwoStageWeight", "reopen");
          // The XML cell is the job-wide prediction number, whereas the printed Index is the
          // position in this table.
          aixml::xmli("Cell", a.p0 + i);
          aixml::xmlr("PredValue", t.y(i), false);
          aixml::xmlr("Weight", wgt, false);
          aixml::xmla("TwoStageWeight", "close");
        }
      } else {
        write_line(unit, " Notice: !TWOSTAGE predict option failed" + ffmt::I(nneg, 5) + ffmt::I(a.nsing, 5) +
                             ffmt::I(m, 5));
      }
    }
  }
  // 6. Contrasts.
  if ((a.bits & 16) != 0 && a.contrasts >= 1 && a.contrasts <= a.pvals.size() && t.n > 0) {
    // The list starts with its coefficient count, followed by n coefficients per contrast. A count
    // of 12 with n = 4 gives 3 contrasts, the third starting 9 places after the count; an
    // incomplete last set is dropped by the integer division.
    const int64_t total = static_cast<int64_t>(a.pvals(a.contrasts));
    const int64_t k = total / t.n;
    write_line(unit, "");
    write_line(unit, "    Contrast  Stnd_Error t-value    Coefficients");
    int32_t improper = 0;
    for (int64_t c = 0; c < k; ++c) {
      const int64_t at = a.contrasts + 1 + c * t.n;
      // Stops before a contrast whose coefficients would run past the end of the pool.
      if (at + t.n - 1 > a.pvals.size()) break;
      const auto co = [&](int32_t i) { return a.pvals(at + i - 1); };
      double value = 0.0, var = 0.0, sum = 0.0;
      // Accumulates c'y and c'Vc from the lower triangle, doubling the off-diagonal terms.
      // Coefficients belong to all n table positions, including rows omitted from the printout.
      for (int32_t i = 1; i <= t.n; ++i) {
        value += co(i) * t.y(i);
        var += co(i) * co(i) * t.v(i, i);
        for (int32_t j = 1; j < i; ++j) var += 2.0 * co(i) * co(j) * t.v(i, j);
        sum += co(i);
      }
      // The comparison is exact, so rounded coefficients such as 1 and three times -0.333 count as
      // not summing to zero.
      if (sum != 0.0) ++improper;
      const double se = var > 0.0 ? std::sqrt(var) : 0.0;
      std::string line = ffmt::F(value, 12, 4) + ffmt::F(se, 12, 4) +
                         (se > 0.0 ? ffmt::F(value / se, 8, 2) : ffmt::A("*", 8));
      // Up to five coefficients are printed in full; a longer contrast shows the first four and
      // the last, so n = 8 prints 1 to 4 and 8.
      if (t.n < 6) {
        for (int32_t i = 1; i <= t.n; ++i) line += ffmt::F(co(i), 10, 3);
      } else {
        for (int32_t i = 1; i <= 4; ++i) line += ffmt::F(co(i), 10, 3);
        line += " ... " + ffmt::F(co(t.n), 10, 3);
      }
      write_line(unit, line);
    }
    // Depends on the table as a whole, not on whether a contrast gives weight to a nonestimable
    // position.
    if (nonestimable)
      write_line(unit,
                 " Note: Contrasts involving Non-Estimable values are "
                 "likely Non-Estimable");
    if (improper > 0)
      write_line(unit, " Note: " + ffmt::I0(improper) +
                           " of these Contrasts are not 'proper' in that they "
                           "do not sum to zero.");
  }
}

}  // namespace kv::predict
