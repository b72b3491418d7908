// The model-term set-up as a job runs it: the records of a small data file
// go through the real data pass, the model line through the real model
// parser, the column statistics are gathered as the data pass of the job
// set-up gathers them, and aidsum then sizes the terms, forms the bases in
// the basis area and writes the data summary.  Expected values are worked
// by hand from the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "design/aidsum.h"
#include "design/qtlinterval.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/readmd.h"
#include "support/capture.h"
#include "support/datapass.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;

bool contains(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

class Aidsum : public ::testing::Test {
 protected:
  void SetUp() override {
    aixml::xmlout = true;
    aixml::luxml = units::kXml;
    aixml::tags.clear();
    aixml::xmld = 0;
    aixml::xmlp = 1;
    workdp::cyhld.fill(0);
    workin::ncspln = 0;
    workin::kzbkey.fill(0);
    workin::mvmeth = 0;
    workin::ncol = workin::ncol2 = workin::nycol = workin::offset = workin::censor = 0;
    workin::knots = 0;
    workdp::splscale = 0.0;
    workdp::splstp.fill(0.0);
    for (int32_t k : {3, 5, 7, 10}) workdp::splstp(k) = 10000.0;
    workin::dvmdlu = units::kLog;
    facode::icycle = 1;
    facode::debug = false;
    aidsum_reset();
  }
  void TearDown() override {
    aixml::xmlout = false;
    aixml::tags.clear();
    aixml::xmld = 0;
    aixml::xmlp = 1;
    workin::ncspln = 0;
    workin::nfactp = 0;
    workin::nrow = workin::nobs = 0;
    workin::dvmdlu = 0;
    facode::ntrt = 0;
    facode::nfact = 0;
    workdp::kyxz = 0;
    workin::lyxz = 0;
  }

  // Reads the fields and data, gathers the statistics, reads the model
  // line (the response is the first field) and sets the job's counts.
  void job(const std::string& fields, const std::string& data, const std::string& model) {
    const auto r = pass_.run(fields, "data.txt", data);
    ASSERT_EQ(r.definitions, 0) << r.listing;
    records_ = r.records;
    // The job driver places each field in the record after the definitions.
    for (int32_t k = 1, offset = 0; k <= facode::nfact; offset += facode::nlev(k), ++k) {
      facode::inter(3, k) = offset;
      facode::inter(1, k) = facode::flevel(k);
      facode::inter(2, k) = facode::flevel(k) == -1 ? -1 : 0;
      facode::inter(4, k) = 0;
      facode::faconst(k) = 0.0;
    }
    const int32_t nrec = static_cast<int32_t>(records_.size());
    workin::nrow = workin::nobs = nrec;
    // The gathering of the data pass: smallest and largest nonzero value,
    // sum and sum of squares of nonzero values, missing and zero counts.
    zeros_.assign(static_cast<size_t>(reord::lbin) + 1, 0);
    for (int32_t k = 1; k <= reord::lbin; ++k) {
      double lo = 1e24f, hi = -1e24f, sum = 0.0, ss = 0.0;
      int32_t miss = 0;
      for (const auto& rec : records_) {
        const double v = rec[static_cast<size_t>(k - 1)];
        if (v == kv::kMissing) ++miss;
        else if (v == 0.0) ++zeros_[static_cast<size_t>(k - 1)];
        else {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
          sum += v;
          ss += v * v;
        }
      }
      smllcm::gcvlabequivsummry(4 * k - 3) = lo;
      smllcm::gcvlabequivsummry(4 * k - 2) = sum;
      smllcm::gcvlabequivsummry(4 * k - 1) = hi;
      smllcm::gcvlabequivsummry(4 * k) = ss;
      smllcm::rlevel(k) = miss;
    }
    // The model.
    alphacommon::line = model;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    std::vector<int32_t> terms(kv::kMaxFactors, 0), grp(kv::kMaxFactors, 0), sm(kv::kMaxFactors, 0);
    int32_t n = 0;
    int32_t unit = units::kJob;
    workin::infile = units::kJob;
    ASSERT_EQ(readmd(unit, kv::IntView(terms.data(), kv::kMaxFactors), n, kv::IntView(grp.data(), 7500),
                     kv::IntView(sm.data(), 7500), false, false, units::kScreen),
              0);
    workin::nfactp = n;
    for (int32_t k = 1; k <= n; ++k) workin::neword(k) = terms[static_cast<size_t>(k - 1)];
    facode::ntrt = 1;
    response_ = {1};
    workdp::kyxz = 100;  // the blocks below the bases (the value list) end here
    capture_.take(units::kListing);
    capture_.take(units::kScreen);
    zkverror("", 0);  // what the reading stored is not the set-up's
  }

  int32_t run(std::string& text) {
    args_.x = pass_.workspace();
    args_.xi = kv::workspace::int_overlay(args_.x);
    args_.basis_limit = pass_.options.lenx / 4;
    args_.records_read = workin::nobs;
    args_.zeros = kv::IntView(zeros_.data(), reord::lbin);
    args_.response_columns = kv::IntView(response_.data(), 1);
    args_.labels = pass_.labels();
    return aidsum(args_, text);
  }

  static int32_t term(const std::string& name) {
    for (int32_t t = 1; t <= facode::nfact; ++t)
      if (alphacommon::factor(t).trimmed() == name) return t;
    ADD_FAILURE() << "no term " << name;
    return 1;
  }

  // The summary row of term t on the listing.
  static std::string row(const std::string& listing, int32_t t) {
    const std::string head = (t < 10 ? "   " : "  ") + std::to_string(t) + " ";
    size_t p = 0;
    while ((p = listing.find(head, p)) != std::string::npos) {
      if (p == 0 || listing[p - 1] == '\n') return listing.substr(p, listing.find('\n', p) - p);
      ++p;
    }
    return "";
  }

  kvtest::WorkFolder folder_{"kavrel-aidsum"};
  kvtest::DataPass pass_;
  kvtest::Capture capture_{units::kListing, units::kScreen, units::kRes, units::kXml, units::kLog};
  std::vector<std::vector<double>> records_;
  std::vector<int32_t> zeros_;
  std::vector<int32_t> response_;
  AidsumArgs args_;
};

// y, A (coded 1..7, named), C (coded 1..7, not named), H (1..7 and 7.5),
// Z (0..6), and the keyword terms mu and units.
TEST_F(Aidsum, SizesOfFieldsAndKeywordTerms) {
  std::string data;
  for (int i = 1; i <= 7; ++i)
    data += std::to_string(10 + i) + " " + std::to_string(i) + " " + std::to_string(8 - i) + " " +
            (i == 7 ? "7.5" : std::to_string(i)) + " " + std::to_string(i - 1) + "\n";
  job("y\nA\nC\nH\nZ\n", data, "y ~ mu A H Z !r units");
  std::string text;
  ASSERT_EQ(run(text), 0) << text;
  EXPECT_EQ(facode::flevel(term("A")), 7);
  EXPECT_EQ(facode::flevel(term("C")), 1);  // not named in the model
  EXPECT_EQ(facode::flevel(term("H")), 1);  // largest 7.5
  EXPECT_EQ(facode::flevel(term("Z")), 1);  // smallest 0
  EXPECT_EQ(facode::flevel(term("mu")), 1);
  EXPECT_EQ(facode::flevel(term("units")), 7);
  const std::string listing = capture_.take(units::kListing);
  EXPECT_TRUE(contains(row(listing, term("mu")), " Constant Term")) << listing;
  EXPECT_TRUE(contains(row(listing, term("units")), " Units")) << listing;
  // A as a factor: size, #miss, #zero, 1, mean 4, 7.
  EXPECT_EQ(row(listing, term("A")), "   2 A                   7     0     0      1     4.0000          7");
  // y is the response: the Variate row.
  EXPECT_TRUE(contains(row(listing, 1), "Variate")) << listing;
  const std::string xml = capture_.take(units::kXml);
  EXPECT_TRUE(contains(xml, "<Records_retained>7</Records_retained>")) << xml;
  EXPECT_FALSE(contains(xml, "Records_read"));
}

// An interaction of a declared factor of 4 levels with codes up to 6 and a
// plain factor of 5 levels.
TEST_F(Aidsum, DeclaredFactorsAndInteractions) {
  std::string data;
  for (int i = 1; i <= 30; ++i)
    data += std::to_string(i) + " " + std::to_string((i - 1) % 6 + 1) + " " + std::to_string((i - 1) % 5 + 1) + "\n";
  job("y\nA 4\nB\n", data, "y ~ mu A B A.B");
  std::string text;
  ASSERT_EQ(run(text), 0) << text;
  const int32_t ab = term("A.B");
  EXPECT_EQ(facode::flevel(term("A")), 6);
  EXPECT_EQ(facode::flevel(term("B")), 5);
  EXPECT_EQ(facode::flevel(ab), 30);
  EXPECT_EQ(facode::inter(3, ab), 6);
  EXPECT_EQ(facode::inter(4, ab), 5);
  const std::string listing = capture_.take(units::kListing);
  EXPECT_TRUE(contains(listing, "  Warning: More levels found in A than specified")) << listing;
  EXPECT_TRUE(contains(row(listing, ab), "A         :   6")) << listing;
}

// spl(x) over 1, 2, 2, 3, 10: four design points, knots at all of them,
// two columns; the register entry and the basis area as the design rows
// read them.
TEST_F(Aidsum, SplineBasisInTheBasisArea) {
  job("y\nx\n", "1 1\n2 2\n3 2\n4 3\n5 10\n", "y ~ mu x !r spl(x)");
  std::string text;
  ASSERT_EQ(run(text), 0) << text;
  const int32_t t = term("spl(x)");
  EXPECT_EQ(facode::flevel(t), 2);
  EXPECT_EQ(facode::nlev(t), 0);
  EXPECT_EQ(facode::inter(4, t), 4);  // curve points
  ASSERT_EQ(workin::ncspln, 1);
  EXPECT_EQ(facode::inter(2, t), 1);
  const kv::RealView x = pass_.workspace();
  const kv::IntView xi = kv::workspace::int_overlay(x);
  const int32_t first = workin::kzbkey(1), second = workin::kzbkey(2), index = workin::kzbkey(3);
  EXPECT_EQ(index, 200);            // twice the mark before the basis
  EXPECT_EQ(first, 100 + 3);        // five records take three words
  EXPECT_EQ(second, first + 4);
  const std::vector<int32_t> points = {1, 2, 2, 3, 4};
  for (int32_t r = 1; r <= 5; ++r) EXPECT_EQ(xi(index + r), points[r - 1]) << r;
  const std::vector<double> values = {1, 2, 3, 10};
  for (int32_t i = 1; i <= 4; ++i) EXPECT_EQ(x(first + i), values[i - 1]);
  // Knots at the design points: Z's rows at the end knots are zero and each
  // column sums to zero over the knots (Q' 1 = 0 passes to Z).
  for (int32_t j = 1; j <= 2; ++j) {
    double sum = 0.0;
    for (int32_t i = 1; i <= 4; ++i) sum += x(second + (i - 1) * 2 + j);
    EXPECT_NEAR(sum, 0.0, 1e-12);
  }
  EXPECT_EQ(workdp::kyxz, second + 8);
  EXPECT_EQ(workin::lyxz, workdp::kyxz);
  const std::string res = capture_.take(units::kRes);
  EXPECT_TRUE(contains(res, " spl(x) Z matrix for data points: Scale factor      1.0000")) << res;
  EXPECT_TRUE(contains(res, "spl(x) has 2 levels.  Z matrix standardized for scale.")) << res;
  // A later cycle finds the term sized and forms nothing again.
  capture_.take(units::kListing);
  facode::icycle = 2;
  workdp::cyhld(1) = 1;
  ASSERT_EQ(run(text), 0) << text;
  EXPECT_EQ(workin::ncspln, 1);
  EXPECT_EQ(facode::flevel(t), 2);
}

// pol(x,2) over 1, 2, 3 stored column by column with the stride of the
// number of points; fac(x) gives each record its level.
TEST_F(Aidsum, PolynomialAndCovariateFactor) {
  job("y\nx\n", "1 3\n2 1\n3 2\n4 3\n", "y ~ mu pol(x,2) fac(x)");
  std::string text;
  ASSERT_EQ(run(text), 0) << text;
  const kv::RealView x = pass_.workspace();
  const kv::IntView xi = kv::workspace::int_overlay(x);
  const int32_t pol = term("pol(x,2)"), fac = term("fac(x)");
  ASSERT_EQ(facode::flevel(pol), 2);
  const int32_t m = facode::inter(2, pol);
  const int32_t first = workin::kzbkey(3 * m - 2), second = workin::kzbkey(3 * m - 1);
  ASSERT_EQ(second - first, 3);
  const double want[2][3] = {{-1, 0, 1}, {1, -2, 1}};
  for (int32_t j = 1; j <= 2; ++j)
    for (int32_t i = 1; i <= 3; ++i) EXPECT_NEAR(x(second + (j - 1) * 3 + i), want[j - 1][i - 1], 1e-12) << j << i;
  EXPECT_EQ(facode::flevel(fac), 3);
  const int32_t mf = facode::inter(2, fac);
  ASSERT_EQ(mf, 2);
  const std::vector<int32_t> levels = {3, 1, 2, 3};
  for (int32_t r = 1; r <= 4; ++r) EXPECT_EQ(xi(workin::kzbkey(3 * mf) + r), levels[r - 1]);
  const std::string res = capture_.take(units::kRes);
  EXPECT_TRUE(contains(res, "Variate coded as factor fac(x)")) << res;
  const std::string listing = capture_.take(units::kListing);
  EXPECT_TRUE(contains(row(listing, fac), " fac(x)")) << listing;
}

// fac(x,y): design points on both coordinates, ordered on y then x; the
// !PVALS points are left out with the Notice unless they take part.
TEST_F(Aidsum, TwoCoordinateFactor) {
  const std::string data = "1 1 1\n2 2 1\n3 1 2\n4 1 1\n5 2 2\n";
  job("y\nx\nz\n", data, "y ~ mu fac(x,z)");
  args_.prediction_points = {3, 3};
  std::string text;
  ASSERT_EQ(run(text), 0) << text;
  const int32_t t = term("fac(x,z)");
  EXPECT_EQ(facode::flevel(t), 4);
  EXPECT_EQ(facode::inter(3, t), 1 + 1000 * 3);  // x is column 2, z column 3
  const kv::IntView xi = kv::workspace::int_overlay(pass_.workspace());
  const std::vector<int32_t> points = {1, 2, 3, 1, 4};  // (1,1) (2,1) (1,2) (2,2)
  for (int32_t r = 1; r <= 5; ++r) EXPECT_EQ(xi(workin::kzbkey(3) + r), points[r - 1]) << r;
  const std::string listing = capture_.take(units::kListing);
  EXPECT_TRUE(contains(listing, " Notice: Although !PVALS was set, !GKRIGE was not set and this is not a"));
  EXPECT_TRUE(contains(listing, "iteration time when modeling spatial dependence."));
  EXPECT_TRUE(contains(row(listing, t), "  2     3 x z")) << listing;

  // Taking part, the point (3, 3) is a fifth level.
  job("y\nx\nz\n", data, "y ~ mu fac(x,z)");
  workin::ncspln = 0;
  args_.gkrige = true;
  ASSERT_EQ(run(text), 0) << text;
  EXPECT_EQ(facode::flevel(term("fac(x,z)")), 5);
  EXPECT_FALSE(contains(capture_.take(units::kListing), "!PVALS"));
}

// The 251st basis of a job ends the set-up.
TEST_F(Aidsum, TooManyBases) {
  job("y\nx\n", "1 1\n2 2\n3 3\n4 4\n", "y ~ mu !r spl(x)");
  workin::ncspln = 250;
  std::string text;
  EXPECT_EQ(run(text), 1);
  EXPECT_EQ(text, "Too many splines attempted");
  EXPECT_TRUE(contains(capture_.take(units::kListing), " Maximum allowed is"));
}

// Terms that cannot be formed end the set-up with the reason in the text.
TEST_F(Aidsum, TermsThatCannotBeFormed) {
  struct Case {
    std::string model;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"y ~ mu !r spl(x)", " Insufficient points for spl(x)"},  // two points: no spline column
           {"y ~ mu mbf(x)", "mbf(x) must be predefined with !MBF qualifier"}}) {
    SCOPED_TRACE(c.model);
    job("y\nx\n", "1 1\n2 2\n3 1\n", c.model);
    std::string text;
    EXPECT_EQ(run(text), 1);
    EXPECT_EQ(text, c.text);
  }
}

// Two bisquare terms over different fields each keep their own grid:
// x and u run 0..10 and 0..20, z 0..10, K = 20: steps (10 + 10)/20 = 1 and
// (20 + 10)/20 = 1.5 (the zeros count in the coordinate ranges).
TEST_F(Aidsum, EachBisquareTermKeepsItsLayout) {
  std::string data;
  for (int i = 0; i <= 10; ++i)
    data += std::to_string(i + 1) + " " + std::to_string(i) + " " + std::to_string(2 * i) + " " +
            std::to_string(10 - i) + "\n";
  job("y\nx\nu\nz\n", data, "y ~ mu !r bis(x,z,20) bis(u,z,20)");
  std::string text;
  ASSERT_EQ(run(text), 0) << text;
  const int32_t t1 = term("bis(x,z,20)"), t2 = term("bis(u,z,20)");
  EXPECT_DOUBLE_EQ(bisquare_layout(t1).step, 1.0);
  EXPECT_DOUBLE_EQ(bisquare_layout(t2).step, 1.5);
  // x by z: 13 by 13 base points (origin -2), 5 by 5 and 2 by 2 coarser;
  // u by z: 15 by 9 (origins -2 and -2.5), 5 by 3 and 2 by 1.
  EXPECT_EQ(facode::flevel(t1), 169 + 25 + 4);
  EXPECT_EQ(facode::flevel(t2), 135 + 15 + 2);
  EXPECT_EQ(bisquare_layout(facode::nfact + 1).total, 0);
  const std::string res = capture_.take(units::kRes);
  EXPECT_TRUE(contains(res, " Setup for model term bis(x,z,20)")) << res;
  const std::string listing = capture_.take(units::kListing);
  EXPECT_EQ(row(listing, t1), "   6 bis(x,z,20)       198");
  EXPECT_EQ(row(listing, t2), "   7 bis(u,z,20)       152");
}

// With the debug switch the basis is traced on the screen-log stream.
TEST_F(Aidsum, DebugTraces) {
  job("y\nx\n", "1 1\n2 2\n3 3\n4 5\n", "y ~ mu !r spl(x)");
  facode::debug = true;
  std::string text;
  ASSERT_EQ(run(text), 0) << text;
  const std::string log = capture_.take(units::kLog);
  EXPECT_TRUE(contains(log, "Form spl(x)")) << log;
  EXPECT_TRUE(contains(log, "Exit Spline      2")) << log;
}

// qtl(m,x) on a group of three markers at 0.1, 0.2 and 0.3 Morgans (group
// end 0.45): the interval coefficients of Haldane's map function in the
// term's slots; a location past the group's end stops the set-up.
TEST_F(Aidsum, QtlIntervalCoefficients) {
  const std::string fields = "y\nm !G 3 !MM 0.1 0.2 0.3 0.45\n";
  const std::string data = "1 1 -1 1\n2 -1 1 1\n3 1 1 -1\n4 -1 -1 -1\n";
  job(fields, data, "y ~ mu qtl(m,0.15)");
  std::string text;
  ASSERT_EQ(run(text), 0) << text;
  const int32_t t = term("qtl(m,0.15)");
  auto haldane = [](double d) { return (1 - std::exp(-2 * d)) / 2; };
  const double rl = haldane(0.05), rr = haldane(0.05), r = rl + rr - 2 * rl * rr;
  const double cl = (1 - 2 * rl) * rr * (1 - rr) / (r * (1 - r));
  const double cr = rl * (1 - rl) * (1 - 2 * rr) / (r * (1 - r));
  EXPECT_FLOAT_EQ(slot_real(facode::inter(2, t)), static_cast<float>(cl));
  EXPECT_FLOAT_EQ(slot_real(facode::inter(4, t)), static_cast<float>(cr));
  EXPECT_EQ(facode::inter(3, t), 1);  // the first marker's column (2) less 1

  job(fields, data, "y ~ mu qtl(m,0.5)");
  EXPECT_EQ(run(text), 1);
  EXPECT_EQ(text, "qtl() location not on linkage group");
}

// at(site,b) names a level by its label: the level argument is completed
// from the level list.  A level beyond the data gives the Notice on the
// listing and the screen, and then stops the set-up with the term, the
// level and the levels there are.
TEST_F(Aidsum, ConditionLevels) {
  const std::string data = "1 a\n2 b\n3 c\n4 b\n";
  job("y\nsite !A\n", data, "y ~ mu at(site,b)");
  std::string text;
  ASSERT_EQ(run(text), 0) << text;
  const int32_t b = term("at(site,b)");
  EXPECT_DOUBLE_EQ(facode::faconst(b), 2.0);
  EXPECT_EQ(facode::inter(4, b), 2);
  EXPECT_EQ(facode::inter(2, b), 3);  // the largest level in the data
  capture_.take(units::kListing);
  capture_.take(units::kScreen);

  job("y\nsite !A\n", data, "y ~ mu at(site,b) at(site,4)");
  EXPECT_EQ(run(text), 1);
  EXPECT_EQ(text, " No such level: at(site,4)");
  const std::string notice = " Notice: at(site,4) condition value 4 is outside range of data";
  const std::string error =
      " Error: the model term at(site,4) asks for level 4 of site, which has 3 levels in the data (1 to 3).";
  const std::string listing = capture_.take(units::kListing);
  const std::string screen = capture_.take(units::kScreen);
  for (const std::string& s : {notice, error}) {
    EXPECT_TRUE(contains(listing, s)) << listing;
    EXPECT_TRUE(contains(screen, s)) << screen;
  }
}

// A basis over a factor's column: the order of its classes shapes the
// basis, which three Notices point out.
TEST_F(Aidsum, BasisOverAFactorColumn) {
  job("y\nA 4\n", "1 1\n2 2\n3 3\n4 4\n5 2\n", "y ~ mu A !r spl(A)");
  std::string text;
  ASSERT_EQ(run(text), 0) << text;
  EXPECT_TRUE(kvtest::stored(2, "The order of classes in A"));
  EXPECT_TRUE(kvtest::stored(2, "    may not be appropriate forming spl(A)"));
  EXPECT_TRUE(kvtest::stored(2, "    Use TABULATE Y ~ A   to investigate."));
  EXPECT_EQ(facode::flevel(term("spl(A)")), 2);
}

}  // namespace
