// The variance outputs of a 2 x 3 prediction table whose values and
// variance matrix come from the dense reference (D b and D C^-1 D' of a
// canned model), against SEDs, t values, critical-value lines, weights and
// contrasts computed here.
#include "predict/sed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/tukey.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/refmodel.h"

namespace {

namespace ffmt = kv::ffmt;
namespace units = kv::units;
using kvref::Mat;

// Splits captured output at newlines. A closing newline adds no extra element, while blank lines
// inside the text stay as empty strings, so the index and count checks below count them too.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
// Matches a whole line exactly, leading blanks included; a line that merely contains the text does
// not count.
bool has(const std::vector<std::string>& ls, const std::string& l) {
  return std::find(ls.begin(), ls.end(), l) != ls.end();
}

// A table of six predictions after `p0` = 2 others, one common first(p),
// stored in the variable-band layout the absorption leaves.
struct Fixture {
  Mat v;                  // 6 x 6
  std::vector<double> y;  // 6
  // Backing storage for the views in a, which hold pointers into these vectors. Changing an
  // element later is seen through the view, but growing a vector or copying the Fixture would
  // leave a view on the wrong memory.
  std::vector<double> pv, profile, pvals, wald;
  std::vector<int32_t> pcode;
  kv::predict::SedArgs a;

  // Builds the table from the canned model. With duplicate set, predictions 5 and 6 become the
  // same linear function, which makes V singular and the SED between them zero.
  explicit Fixture(bool duplicate = false) {
    const kvref::Model m = kvref::canned(kvref::Canned::two_terms);
    const kvref::Fit f = kvref::fit(m);
    const int q = int(f.sol.size());
    Mat d(6, q);
    // The fixed seed gives each Fixture the same D, so the tests can build several and compare
    // them with the same numbers.
    kvref::Rng rng(4);
    for (int p = 1; p <= 6; ++p) {
      // Each prediction takes the first effect with coefficient 1; each of the others enters with
      // probability 0.4 and a coefficient between -1 and 1.
      d(p, 1) = 1.0;
      for (int e = 2; e <= q; ++e)
        if (rng.uniform() < 0.4) d(p, e) = rng.uniform(-1, 1);
    }
    if (duplicate)
      for (int e = 1; e <= q; ++e) d(6, e) = d(5, e);
    // V = D C^-1 D', the variance matrix of the six predictions, computed densely so that it owes
    // nothing to the code under test.
    v = d * f.cinv * kvref::transpose(d);
    y.assign(6, 0.0);
    for (int p = 1; p <= 6; ++p)
      for (int e = 1; e <= q; ++e) y[size_t(p - 1)] += d(p, e) * f.sol[size_t(e - 1)];
    // Predictions 1, 2 alone, then the table 3..8 with first = 3.
    pv = {0.5, 0.7};
    pv.insert(pv.end(), y.begin(), y.end());
    // Pairs of (offset, first) for each prediction: element (p, q) of the profile sits at
    // one-based position offset + q, for q from first to p. Predictions 1 and 2 store only their
    // diagonals, at positions 1 and 2.
    pcode = {0, 1, 0, 2};
    // The variances of the two predictions outside the table. They do not come from V, so a lookup
    // that forgot p0 would give visibly different SEDs.
    profile = {9.0, 9.0};
    // c counts the values stored so far. Row 3 starts with c = 2 and offset 0, so (3,3) is at
    // position 3; row 4 has c = 3 and offset 1, so (4,3) and (4,4) are at 4 and 5; row 5 has c = 5
    // and offset 3.
    int64_t c = 2;
    for (int p = 3; p <= 8; ++p) {
      pcode.push_back(int32_t(c - 3 + 1));
      pcode.push_back(3);
      for (int qq = 3; qq <= p; ++qq) profile.push_back(v(p - 2, qq - 2));
      c += p - 3 + 1;
    }
    // The views are taken only after the vectors have their final size, because a later push_back
    // could move the data.
    a.pv = kv::RealView(pv.data(), int64_t(pv.size()), "pv");
    a.profile = kv::RealView(profile.data(), int64_t(profile.size()), "profile");
    a.pcode = kv::IntView(pcode.data(), int64_t(pcode.size()), "pcode");
    a.p0 = 2;
    // Two rows by three columns with the second factor running fastest: predictions 1 to 3 are the
    // first variety, 4 to 6 the second.
    a.n1 = 2;
    a.n2 = 3;
    a.unit = units::kListing;
    a.name1 = "Variety";
    // Longer than the 13 characters the SED summary gives a factor name, so the label there is cut
    // to NitrogenLevel, while the degrees of freedom lines print it whole.
    a.name2 = "NitrogenLevelsApplied";
  }
  // Reference SED from V. The absolute value keeps rounding error from putting a small negative
  // number under the root when two predictions coincide.
  double sed(int i, int j) const { return std::sqrt(std::fabs(v(i, i) + v(j, j) - 2 * v(i, j))); }
};

class Sed : public ::testing::Test {
 protected:
  // Takes the fixture by reference because zkvsed also leaves results in f.a.stats. Each call
  // returns just the lines written since the previous take, so one test can run several fixtures.
  std::vector<std::string> run(Fixture& f) {
    kv::predict::zkvsed(f.a);
    return lines_of(capture_.take(units::kListing));
  }
  kvtest::Capture capture_{units::kListing};
};

TEST_F(Sed, VarianceMatrixRowsInTheMatrixLayout) {
  for (int dec : {8, -1}) {
    SCOPED_TRACE("decimals " + std::to_string(dec));
    Fixture f;
    f.a.bits = 1;
    f.a.decimals = dec;
    // Eight decimals widen the fields to 18 with 9 significant digits; -1 stands for the default
    // of 15 and 6.
    const int w = dec == 8 ? 18 : 15, g = dec == 8 ? 9 : 6;
    std::vector<std::string> want = {"", " Predicted values with Var(PV)"};
    for (int p = 1; p <= 6; ++p) {
      std::vector<double> x{f.y[size_t(p - 1)]};
      for (int q = 1; q <= p; ++q) x.push_back(f.v(p, q));
      std::string l;
      for (size_t k = 0; k < x.size(); ++k) {
        l += ffmt::G(x[k], w, g);
        // Five numbers fit on a line. Row 4 has exactly five (the value and four variances) and
        // must not be followed by an empty line; rows 5 and 6 wrap onto a second one.
        if ((k + 1) % 5 == 0 || k + 1 == x.size()) {
          want.push_back(l);
          l.clear();
        }
      }
    }
    const auto got = run(f);
    ASSERT_GE(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << k;
    // The first row holds the prediction and its own variance, hence two fields.
    EXPECT_EQ(got[2].size(), size_t(2 * w));
    EXPECT_EQ(got.size(), want.size() + 3) << "then the three SED summary lines";
  }
}

TEST_F(Sed, SedMatrixAndSummaryByGroup) {
  Fixture f;
  f.a.bits = 2;
  const auto got = run(f);
  ASSERT_GE(got.size(), 2u + 7u);
  EXPECT_EQ(got[1], " Predicted values with SED(PV)");
  // The SED matrix leaves out the zero diagonal, so row i has i numbers. Rows 1 to 5 take one line
  // each after the blank and the heading, and row 6 starts at index 7 and wraps its sixth number
  // to index 8.
  EXPECT_EQ(got[7], ffmt::G(f.y[5], 15, 6) + ffmt::G(f.sed(6, 1), 15, 6) + ffmt::G(f.sed(6, 2), 15, 6) +
                        ffmt::G(f.sed(6, 3), 15, 6) + ffmt::G(f.sed(6, 4), 15, 6));
  EXPECT_EQ(got[8], ffmt::G(f.sed(6, 5), 15, 6));
  // Groups: same nitrogen level (same column), same variety (same row),
  // the rest.
  double mn[3] = {1e25, 1e25, 1e25}, sm[3] = {0, 0, 0}, mx[3] = {0, 0, 0};
  int cnt[3] = {0, 0, 0};
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j < i; ++j) {
      // With three columns, predictions 1 and 4 share a column (group 0), 2 and 3 share a row
      // (group 1), and 1 and 5 share neither (group 2). The 15 pairs split into 3, 6 and 6.
      const int g = (i - 1) % 3 == (j - 1) % 3 ? 0 : (i - 1) / 3 == (j - 1) / 3 ? 1 : 2;
      mn[g] = std::min(mn[g], f.sed(i, j));
      mx[g] = std::max(mx[g], f.sed(i, j));
      sm[g] += f.sed(i, j);
      ++cnt[g];
    }
  EXPECT_EQ(cnt[0], 3);
  EXPECT_EQ(cnt[1], 6);
  EXPECT_EQ(cnt[2], 6);
  const auto line = [&](const std::string& label, int g) {
    return " SED: for " + label + " Min" + ffmt::F(mn[g], 11, 4) + "   Mean" +
           ffmt::F(sm[g] / cnt[g], 11, 4) + "   Max" + ffmt::F(mx[g], 11, 4);
  };
  ASSERT_EQ(got.size(), 12u);
  // The listing puts the same-row group first, then the same-column group, whereas stats below
  // keeps them in the order 0, 1, 2.
  EXPECT_EQ(got[9], line("same level of Variety:      ", 1));
  EXPECT_EQ(got[10], line("same level of NitrogenLevel:", 0));
  EXPECT_EQ(got[11], line("different levels of factors:", 2));
  // stats holds four numbers per group: minimum, mean, maximum and number of pairs. Entry 5, for
  // example, is the mean of group 1.
  for (int k = 0; k < 12; ++k)
    EXPECT_NEAR(f.a.stats[size_t(k)],
                k % 4 == 0   ? mn[k / 4]
                : k % 4 == 1 ? sm[k / 4]
                : k % 4 == 2 ? mx[k / 4]
                             : cnt[k / 4],
                1e-12);
}

// An empty bit set writes the summary alone; a one-way table its one line.
TEST_F(Sed, OneWaySummaryAndEmptyBitSet) {
  Fixture f;
  // Reinterprets the first three predictions as a one-way table, which has three pairs and no
  // grouping.
  f.a.n1 = 3;
  f.a.n2 = 1;
  // The comma becomes the separator after each label and number in the summary line, which
  // otherwise uses blanks.
  f.a.gflag = ",   ";
  const auto got = run(f);
  double mn = 1e25, mx = 0, sm = 0;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j < i; ++j) {
      mn = std::min(mn, f.sed(i, j));
      mx = std::max(mx, f.sed(i, j));
      sm += f.sed(i, j);
    }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], " SED: Standard Error of Difference: Min," + ffmt::F(mn, 11, 4) + ",   Mean," +
                        ffmt::F(sm / 3, 11, 4) + ",   Max," + ffmt::F(mx, 11, 4) + ",");
}

// The t table; split-plot degrees of freedom and critical values from the
// Wald table: two terms (rows 1, 2), two strata (rows 3, 4).
TEST_F(Sed, TStatisticsWithSplitPlotDegreesOfFreedom) {
  Fixture f;
  f.a.bits = 8;
  f.a.nfactd = 2;
  f.a.nfactp = 4;
  // Columns: 1 df / stratum df, 2 - / stratum variance, 3 - / default df,
  // 4 denominator df / default variance.
  const double df1 = 3.0, df2 = 12.0, m1 = 4.5, m2 = 1.25;
  // Four rows by four columns, stored column by column. The default df 9.0 and variance 2.0 differ
  // from the strata values, so falling back on them would change the lines expected below.
  f.wald = {0, 0, df1, df2, 0, 0, m1, m2, 0, 0, 9.0, 0, df1, df2, 2.0, 0};
  f.a.wald = kv::RealView(f.wald.data(), 16, "wald");
  f.a.dendf = {1, 2};
  f.a.levels = {2, 3};
  // |t| of 150 between predictions 5 and 1: from row 5 on, E12.4.
  f.pv[size_t(2 + 4)] = f.y[0] + 150.0 * f.sed(5, 1);
  // The expected values must follow the prediction changed through pv. V is untouched, so the SEDs
  // stay as they were.
  f.y[4] = f.pv[size_t(6)];
  const auto got = run(f);
  // The critical values come from the library's own tukey and bfcv, for six predictions; what is
  // checked is which degrees of freedom are passed and how the line is laid out.
  const auto tk = [](float d) {
    return " Two sided Tukey critical values: 5% " + ffmt::F(tukey(1, 6, d), 5, 2) + ", 1% " +
           ffmt::F(tukey(2, 6, d), 5, 2) + " and 0.1% " + ffmt::F(tukey(3, 6, d), 5, 2) + ".";
  };
  const auto bf = [](float d) {
    return " Two sided Bonferroni values:     5% " + ffmt::F(bfcv(1, 6, d), 5, 2) + ", 1% " +
           ffmt::F(bfcv(2, 6, d), 5, 2) + " and 0.1% " + ffmt::F(bfcv(3, 6, d), 5, 2) + ".";
  };
  // d2 > d1: a = (L2 - 1) m2, nu = (m1 + a)^2 / (a^2/d2 + m1^2/d1).
  const float a = float((3 - 1) * m2);
  // Here a = 2 x 1.25 = 2.5, so nu = 49 / (6.25/12 + 20.25/3) = 6.74, printed as 6.7. It is
  // narrowed to float before being printed and passed to the critical value functions.
  const float nu = float((m1 + a) * (m1 + a) / (a * a / df2 + m1 * m1 / df1));
  const std::vector<std::string> head = {
      "",
      " Predicted values with t statistics",
      "",
      " Denominator DF lie between :",
      "      3.0 denominator degrees of freedom for Variety",
      tk(3.0f),
      bf(3.0f),
      "      12.0 denominator degrees of freedom for NitrogenLevelsApplied",
      tk(12.0f),
      bf(12.0f),
      "      ",
      "      12.0 denominator degrees of freedom for contrasts with same "
      "Variety",
      "      " + ffmt::F0(nu, 1) + " denominator degrees of freedom for all other contrasts",
      tk(nu),
      bf(nu),
      "      "};
  // After the three lines of the SED summary.
  ASSERT_EQ(got.size(), 3 + head.size() + 6);
  for (size_t k = 0; k < head.size(); ++k) EXPECT_EQ(got[3 + k], head[k]) << k;
  // The sign is row minus column, so a larger later prediction gives a positive t.
  const auto tval = [&](int i, int j) { return (f.y[size_t(i - 1)] - f.y[size_t(j - 1)]) / f.sed(i, j); };
  for (int i = 1; i <= 6; ++i) {
    std::string want = ffmt::G(f.y[size_t(i - 1)], 12, 4);
    for (int j = 1; j < i; ++j) want += i >= 5 ? ffmt::E(tval(i, j), 12, 4) : ffmt::F(tval(i, j), 7, 2);
    EXPECT_EQ(got[3 + head.size() + size_t(i - 1)], want) << "row " << i;
  }
}

TEST_F(Sed, WithoutDegreesOfFreedomNoCriticalValuesAndZeroVarianceGivesAStar) {
  Fixture f(true);
  f.a.bits = 8;
  // No Wald table or factor counts are set, so the notice replaces the critical value lines while
  // the t table is still written.
  const auto got = run(f);
  EXPECT_TRUE(has(got, " Critical values for testing these values are not available because"));
  EXPECT_TRUE(has(got,
                  " degrees of freedom are not available and/or the table "
                  "is too complex."));
  // Predictions 5 and 6 are the same linear function: no t between them.
  const std::string& row6 = got.back();
  // The last entry of row 6 is its t against prediction 5. With a zero SED the star fills the same
  // seven columns as a number, and no division result may leak into the row.
  EXPECT_EQ(row6.substr(row6.size() - 7), "      *") << row6;
  EXPECT_EQ(row6.find("nan"), std::string::npos);
  EXPECT_EQ(row6.find("Inf"), std::string::npos);
}

TEST_F(Sed, TwoStageWeightsFromTheInverse) {
  for (double s2 : {1.0, 2.5}) {
    SCOPED_TRACE("sigma2 " + std::to_string(s2));
    Fixture f;
    f.a.bits = 4;
    f.a.sigma2 = s2;
    // The weights are the diagonal of V^-1, which differs from 1/V(i,i) whenever predictions are
    // correlated.
    const Mat vi = kvref::inverse_spd(f.v);
    const auto got = run(f);
    std::vector<std::string> want = {""};
    if (s2 == 1.0) {
      want.push_back(" Predicted values with Second Stage Weights");
    } else {
      want.push_back(" Predicted values with Effective Replication (ER)");
      want.push_back(" Divide ER by variance (" + ffmt::G(s2, 14, 7) + ") to get weights.");
    }
    // The printed figure is sigma2 times the inverse diagonal, so dividing ER by the variance
    // gives the weight back; with sigma2 = 1 both are the same number and the shorter heading is
    // used.
    for (int i = 1; i <= 6; ++i)
      want.push_back(" Index: " + ffmt::I(i, 5) + " " + ffmt::G(f.y[size_t(i - 1)], 14, 6) + " " +
                     ffmt::G(s2 * vi(i, i), 14, 6));
    ASSERT_GE(got.size(), want.size() + 3);
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k + 3], want[k]) << k;
  }
  // Two equal predictions leave V without an inverse, so the option must end in its notice instead
  // of a table of weights.
  Fixture singular(true);
  singular.a.bits = 4;
  const auto got = run(singular);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().substr(0, 40), " Notice: !TWOSTAGE predict option failed");
}

// Contrasts: value, standard error and t against the table's V; a proper
// and an improper one, and one whose standard error is 0.
TEST_F(Sed, Contrasts) {
  Fixture f;
  f.a.bits = 16;
  // One header number, the coefficient count 18, then three contrasts of six coefficients. The
  // 99.0 stands before the block, so reading from the start of the pool would be noticed.
  f.pvals = {99.0, 18.0, 1, -1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  f.a.pvals = kv::RealView(f.pvals.data(), int64_t(f.pvals.size()), "pvals");
  // One-based position of the count in pvals; the coefficients follow directly after it.
  f.a.contrasts = 2;
  const auto got = run(f);
  // Works for contrasts in predictions 1 and 2 only, with variance c1^2 V11 + c2^2 V22 + 2 c1 c2
  // V21. The line shows the first four coefficients and the last, with dots for the fifth.
  const auto line = [&](double c1, double c2) {
    const double val = c1 * f.y[0] + c2 * f.y[1];
    const double se = std::sqrt(c1 * c1 * f.v(1, 1) + c2 * c2 * f.v(2, 2) + 2 * c1 * c2 * f.v(2, 1));
    return ffmt::F(val, 12, 4) + ffmt::F(se, 12, 4) + ffmt::F(val / se, 8, 2) + ffmt::F(c1, 10, 3) +
           ffmt::F(c2, 10, 3) + ffmt::F(0, 10, 3) + ffmt::F(0, 10, 3) + " ... " + ffmt::F(0, 10, 3);
  };
  ASSERT_EQ(got.size(), 3u + 2u + 3u + 1u);
  EXPECT_EQ(got[4], "    Contrast  Stnd_Error t-value    Coefficients");
  EXPECT_EQ(got[5], line(1, -1));
  EXPECT_EQ(got[6], line(1, 1));
  // The all-zero contrast has standard error 0, so a star takes the place of t. Its coefficients
  // do sum to zero, so only (1, 1), with sum 2, is counted in the note.
  EXPECT_EQ(got[7], ffmt::F(0, 12, 4) + ffmt::F(0, 12, 4) + "       *" + ffmt::F(0, 10, 3) +
                        ffmt::F(0, 10, 3) + ffmt::F(0, 10, 3) + ffmt::F(0, 10, 3) + " ... " +
                        ffmt::F(0, 10, 3));
  EXPECT_EQ(got[8],
            " Note: 1 of these Contrasts are not 'proper' in that they "
            "do not sum to zero.");
}

}  // namespace
