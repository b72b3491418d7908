// The structure display, the two-way BLUP tables and the spline trend,
// against hand-worked values and values computed in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/lapack.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "graphics/polarvariogram.h"
#include "report/displays.h"
#include "support/capture.h"

namespace {

namespace u = kv::units;

std::vector<double> numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> v;
  for (double d; in >> d;) v.push_back(d);
  return v;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A structure column of 16 words.
struct Column {
  std::vector<int32_t> w = std::vector<int32_t>(16, 0);
  Column(int32_t n, int32_t p, int32_t c, int32_t g, int32_t parts = 1) {
    w[0] = n, w[1] = p, w[2] = c, w[3] = g, w[14] = parts;
  }
  kv::IntView view() { return kv::IntView(w.data(), 16); }
};

struct Displays : ::testing::Test {
  kvtest::Capture capture{u::kListing, u::kRes, 11};
  std::vector<std::vector<double>> eigen_calls;
  Displays() {
    workch::smodel(9 + 113) = "US";
    workch::smodel(15 + 113) = "XFA";
    display_calls() = default_display_calls();
  }
  ~Displays() override { display_calls() = default_display_calls(); }
  void record_eigen() {
    display_calls().eigen = [this](kv::RealView p, int32_t n, std::string_view, std::string_view, double s) {
      std::vector<double> v(p.data(), p.data() + kv::packed_size(n));
      for (double& x : v) x *= s;
      eigen_calls.push_back(v);
    };
  }
};

TEST_F(Displays, UnstructuredRowsCovariancesBelowCorrelationsAbove) {
  record_eigen();
  // V = [4 2 1; 2 9 -3; 1 -3 16] in the parameters from index 3 on.
  std::vector<double> g = {0, 0, 4, 2, 9, 1, -3, 16};
  Column col(3, 6, 9, 3);
  MatprtArgs a;
  a.gammas = kv::RealView(g.data(), 8);
  a.column = col.view();
  a.name = "Residual            ";
  a.sigma2 = 2.0;
  matprt(a);
  const auto l = lines(capture.take(u::kListing));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], " Covariance/Variance/Correlation Matrix US Residual");
  // Row 1: 2 V11, then V21/(2*3) and V31/(2*4); row 3 ends at its diagonal.
  const std::vector<std::vector<double>> want = {
      {8, 2.0 / 6, 1.0 / 8}, {4, 18, -3.0 / 12}, {2, -6, 32}};
  for (size_t i = 0; i < 3; ++i) {
    const auto v = numbers(l[i + 1]);
    ASSERT_EQ(v.size(), 3u);
    for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(v[j], want[i][j], 5e-4 * std::fabs(want[i][j]) + 1e-4);
  }
  ASSERT_EQ(eigen_calls.size(), 1u);
  EXPECT_EQ(eigen_calls[0], (std::vector<double>{8, 4, 18, 2, -6, 32}));
}

TEST_F(Displays, IdentityPrintsNothingAndAnalysesNothing) {
  record_eigen();
  std::vector<double> g = {1, 0, 1, 0, 0, 1};
  Column col(3, 6, 9, 1);
  MatprtArgs a;
  a.gammas = kv::RealView(g.data(), 6);
  a.column = col.view();
  a.name = "Residual";
  matprt(a);
  EXPECT_EQ(capture.take(u::kListing), "");
  EXPECT_TRUE(eigen_calls.empty());
  // A structure that fits no display rule (a diagonal model without a
  // descriptor) shows nothing either.
  Column diag(3, 3, 8, 1);
  a.column = diag.view();
  matprt(a);
  EXPECT_EQ(capture.take(u::kListing), "");
}

TEST_F(Displays, EigenvaluesInResEqualThoseOfTheMatrix) {
  std::vector<double> g = {4, 2, 9, 1, -3, 16};
  Column col(3, 6, 9, 1);
  MatprtArgs a;
  a.gammas = kv::RealView(g.data(), 6);
  a.column = col.view();
  a.name = "Residual";
  a.sigma2 = 2.0;
  matprt(a);
  // The eigenvalues of 2V by LAPACK's packed symmetric solver.
  std::vector<double> ap = {8, 4, 18, 2, -6, 32}, w(3), z(9);
  // Row-wise lower packed is column-wise upper packed.
  ASSERT_EQ(kv::la::dspev('N', 'U', 3, ap.data(), w.data(), z.data(), 3), 0);
  const std::string res = capture.take(u::kRes);
  const size_t e = res.find(" Eigen values");
  ASSERT_NE(e, std::string::npos) << res;
  auto v = numbers(res.substr(e + 13, res.find('\n', e) - e - 13));
  ASSERT_EQ(v.size(), 3u);
  // Printed in descending order with four decimals.
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(v[k], w[2 - k], 5e-5) << k;
}

TEST_F(Displays, ExtendedFactorAnalyticRowsAndTheBoundedFactorSearch) {
  record_eigen();
  // Order 5, 9 parameters: 2 factors, 3 variates.
  EXPECT_EQ(xfa_factors(5, 9), 2);
  EXPECT_EQ(xfa_factors(5, 5), 1);   // (5-1)(1+1) = 8 >= 5
  EXPECT_EQ(xfa_factors(3, 100), 0); // no k <= n-1 explains it: the search ends
  std::vector<double> z(15);
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= i; ++j) z[static_cast<size_t>(kv::packed_lower(i, j) - 1)] = i == j ? 4.0 * i : 0.5 * (i + j);
  Column col(5, 9, 15, 1);
  MatprtArgs a;
  a.z = kv::RealView(z.data(), 15);
  a.column = col.view();
  a.descriptor = {9, 0, 1, 0, 0, 0};
  a.name = "Site";
  a.sigma2 = 4.0;
  matprt(a);
  const auto l = lines(capture.take(u::kListing));
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0], " Covariance/Variance/Correlation Matrix XFA Site");
  auto m = [](int i, int j) { return i == j ? 4.0 * i : 0.5 * (i + j); };
  for (int i = 4; i <= 5; ++i) {
    const auto v = numbers(l[static_cast<size_t>(i)]);
    ASSERT_EQ(v.size(), 5u);
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(v[static_cast<size_t>(j - 1)], m(i, j) * 2.0, 1e-3);  // loadings times sqrt(4)
    for (int j = 4; j <= i; ++j) EXPECT_NEAR(v[static_cast<size_t>(j - 1)], m(i, j), 1e-3);        // as stored
    if (i == 4) {
      EXPECT_NEAR(v[4], m(5, 4) / std::sqrt(m(4, 4) * m(5, 5)), 1e-4);
    }
  }
  // A variate row: covariances times sigma2.
  EXPECT_NEAR(numbers(l[2])[0], m(2, 1) * 4.0, 1e-3);
  // A parameter count that no factor count explains: the plain covariance form.
  Column odd(5, 100, 15, 1);
  a.column = odd.view();
  matprt(a);
  const auto l2 = lines(capture.take(u::kListing));
  ASSERT_EQ(l2.size(), 6u);
  EXPECT_NEAR(numbers(l2[5])[0], m(5, 1) * 4.0, 1e-3);
}

// A table of n1 = 3 rows of solutions.
std::vector<double> table(int n2) {
  std::vector<double> t;
  for (int i = 1; i <= 3; ++i)
    for (int k = 1; k <= n2; ++k) t.push_back(std::sin(1.3 * i * k) + 0.1 * i);
  return t;
}

TEST_F(Displays, BlupTablesNeedMoreThanTenExtraLevels) {
  std::vector<double> g = {2.0};
  auto t13 = table(13);
  AiduusArgs a;
  a.u = kv::RealView(t13.data(), 39);
  a.n1 = 3;
  a.n2 = 13;
  a.gammas = kv::RealView(g.data(), 1);
  a.z = 1;
  aiduus(a);  // a size code of 1: nothing at all
  a.z = 2;
  std::vector<double> g2 = {0, 2.0};
  a.gammas = kv::RealView(g2.data(), 2);
  aiduus(a);
  EXPECT_EQ(capture.take(11), "");
  auto t14 = table(14);
  a.u = kv::RealView(t14.data(), 42);
  a.n2 = 14;
  a.name = "Gen.Env";
  aiduus(a);
  const auto l = lines(capture.take(11));
  // [BLUPS]: title and three rows; rescaled: title and three rows.
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l[1], " Covariance \\\\ Variance \\\\ Correlation matrix from Gen.Env" + std::string(41, ' ') + "[BLUPS]");
  EXPECT_EQ(l[6], " Rescaled Covariance \\\\ Variance matrix from Gen.Env" + std::string(41, ' '));
  double P[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 14; ++k) s += t14[static_cast<size_t>(i * 14 + k)] * t14[static_cast<size_t>(j * 14 + k)];
      P[i][j] = s / 13;
    }
  for (int i = 0; i < 3; ++i) {
    const auto v = numbers(l[static_cast<size_t>(2 + i)]);
    ASSERT_EQ(v.size(), 3u);
    for (int j = 0; j < 3; ++j) {
      const double want = j <= i ? P[i][j] : P[j][i] / std::sqrt(P[i][i] * P[j][j]);
      EXPECT_NEAR(v[static_cast<size_t>(j)], want, 5e-3 * std::fabs(want) + 1e-12);
    }
    // Rescaled to variance 2: the correlations times 2.
    const auto r = numbers(l[static_cast<size_t>(7 + i)]);
    ASSERT_EQ(r.size(), static_cast<size_t>(i + 1));
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(r[static_cast<size_t>(j)], 2 * P[i][j] / std::sqrt(P[i][i] * P[j][j]), 1e-4);
  }
}

// The solutions of an interaction come in equation order, the first factor
// fastest; the display shows the same table as one given to it row by row.
TEST_F(Displays, TermSolutionsInEquationOrderGiveTheRowTable) {
  const auto t = table(14);
  std::vector<double> x(1 + 42);
  for (int i = 1; i <= 3; ++i)
    for (int k = 1; k <= 14; ++k) x[static_cast<size_t>(1 + (i - 1) + 3 * (k - 1))] = t[static_cast<size_t>((i - 1) * 14 + k - 1)];
  const int32_t fk = 9;
  const int32_t keep3 = facode::inter(3, fk), keep4 = facode::inter(4, fk);
  const double keepg = facode::gammas(2);
  const std::string keepname(alphacommon::factor(fk).view());
  facode::inter(3, fk) = 3;
  facode::inter(4, fk) = 14;
  facode::gammas(2) = 2.0;
  alphacommon::factor(fk) = "Gen.Env";
  aiduus_term(kv::RealView(x.data(), static_cast<int64_t>(x.size())), kv::IntView(), fk, 2, 2);
  const std::string shown = capture.take(11);
  facode::inter(3, fk) = keep3;
  facode::inter(4, fk) = keep4;
  facode::gammas(2) = keepg;
  alphacommon::factor(fk) = keepname;
  std::vector<double> g = {0, 2.0};
  AiduusArgs a;
  a.u = kv::RealView(const_cast<double*>(t.data()), 42);
  a.n1 = 3;
  a.n2 = 14;
  a.gammas = kv::RealView(g.data(), 2);
  a.z = 2;
  const std::string name48 = "Gen.Env" + std::string(41, ' ');
  a.name = name48;
  aiduus(a);
  const std::string want = capture.take(11);
  ASSERT_NE(want, "");
  EXPECT_EQ(shown, want);
}

TEST_F(Displays, ZeroLevelAndNegativeDiagonalVariance) {
  auto t = table(14);
  for (int k = 0; k < 14; ++k) t[static_cast<size_t>(14 + k)] = 0.0;  // level 2 all zero
  // A diagonal model for the first factor: variances -3.5, 1, 2.
  std::vector<int32_t> structab(32, 0);
  structab[0] = 3, structab[2] = 8, structab[3] = 1, structab[1] = 3;
  structab[16] = 14, structab[18] = 0;
  std::vector<double> g = {-3.5, 1.0, 2.0};
  AiduusArgs a;
  a.u = kv::RealView(t.data(), 42);
  a.n1 = 3;
  a.n2 = 14;
  a.structab = kv::IntView(structab.data(), 32);
  a.z = 20001;
  a.gammas = kv::RealView(g.data(), 3);
  a.name = "Gen.Env";
  aiduus(a);
  const auto l = lines(capture.take(11));
  ASSERT_EQ(l.size(), 10u);
  // Level 2: 1e-12 on the diagonal, correlations 0.
  const auto r2 = numbers(l[3]);
  EXPECT_EQ(r2[1], 1e-12);
  EXPECT_EQ(numbers(l[2])[1], 0.0);
  EXPECT_EQ(r2[2], 0.0);
  EXPECT_EQ(l[7], " NEGATIVE ON DIAGONAL   1 [" + kv::ffmt::G(-3.5, 14, 6) + "] IGNORED");
  EXPECT_NEAR(numbers(l[8])[0], 3.5, 1e-4);
  // No rescaled row for the zero level; level 3's row follows.
  EXPECT_EQ(numbers(l[9]).size(), 3u);
  EXPECT_NEAR(numbers(l[9])[2], 2.0, 1e-4);
}

TEST_F(Displays, SpatialTermGoesToThePlots) {
  std::vector<int32_t> structab(32, 0);
  structab[0] = 3, structab[2] = 1;    // ar1 over 3 rows
  structab[16] = 14, structab[18] = 0;  // 14 columns
  auto t = table(14);
  std::vector<std::string> calls;
  display_calls().s2dsvg = [&](std::string_view label, std::string_view, kv::RealView, int32_t nr, int32_t nc) {
    calls.push_back("s2dsvg " + std::string(label) + std::to_string(nr) + " " + std::to_string(nc));
  };
  display_calls().plotres = [&](std::string_view label, std::string_view, kv::RealView, int32_t q, int32_t r) {
    calls.push_back("plotres " + std::string(label) + std::to_string(q) + " " + std::to_string(r));
  };
  AiduusArgs a;
  a.u = kv::RealView(t.data(), 42);
  a.n1 = 3;
  a.n2 = 14;
  a.structab = kv::IntView(structab.data(), 32);
  a.z = 20001;
  a.f = 7;
  const bool resan = worklg::resan;
  worklg::resan = true;
  aiduus(a);
  worklg::resan = resan;
  EXPECT_EQ(calls, (std::vector<std::string>{"s2dsvg   MT-7  3 14", "plotres   MT-7  14 3"}));
  EXPECT_EQ(capture.take(11), "");
}

TEST_F(Displays, TrendPointsStrideAndFormats) {
  // 150 points: stride 3 and 51 columns showing points 1, 4, ..., 148, 150.
  std::vector<double> y(150);
  for (int i = 0; i < 150; ++i) y[static_cast<size_t>(i)] = i == 149 ? -50.0 : 500.0 + (i % 3 == 0 ? 0.0 : 400.0);
  strend(y, 11, 1);
  auto l = lines(capture.take(11));
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0].size(), 1u + 51 + 8);
  // Shown points are 500 except the last (-50); unshown points are 900:
  // if any were shown the top band would be marked.
  EXPECT_EQ(l[0].substr(1, 51), std::string(51, ' '));
  EXPECT_EQ(l[7][51], ',');
  // 12 points: every point in 12 columns.
  std::vector<double> y12(12);
  for (int i = 0; i < 12; ++i) y12[static_cast<size_t>(i)] = i;
  strend(y12, 11, 1);
  l = lines(capture.take(11));
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0].size(), 1u + 12 + 8);
  EXPECT_EQ(l[0].substr(1, 12), "          ,'");
  // The value formats by the largest magnitude.
  struct Case {
    std::vector<double> y;
    std::string first;
  } cases[] = {
      {{99.5, -998.0}, kv::ffmt::F(99.5, 10, 3)},
      {{10.0, -3.0}, kv::ffmt::F(10.0, 10, 4)},
      {{9.99, 1.0}, kv::ffmt::F(9.99, 10, 5)},
      {{123456.0}, kv::ffmt::F(123456.0, 10, 0)},
      {{0.00005}, kv::ffmt::G(0.00005, 10, 2)},
  };
  for (const auto& c : cases) {
    strend(c.y, 11, 0);
    EXPECT_EQ(lines(capture.take(11))[0].substr(0, 10), c.first);
  }
  // Nine points: eight to a line.
  strend(std::vector<double>(9, 1.5), 11, 0);
  EXPECT_EQ(lines(capture.take(11)).size(), 2u);
}

}  // namespace

// A term whose structure is distance-based with registered coordinates:
// the polar variogram of its effects, named by the term; other structures
// give nothing.
TEST_F(Displays, DistanceTermGetsThePolarVariogram) {
  std::vector<double> x(400, 0.0);
  const kv::IntView xi(reinterpret_cast<int32_t*>(x.data()), 800);
  std::vector<int32_t> structab(16, 0);
  structab[0] = 4;
  structab[2] = vmodel::kDistance;
  const kv::ExtRecord::Table saved = kvr_constants::lcainv;
  const int32_t nainv = workin::nainv;
  const auto name = alphacommon::factor(5);
  workin::nainv = 3;
  alphacommon::factor(5) = "plot";
  kv::ExtRecord r(kvr_constants::lcainv, 3);
  r.size() = 4;
  r.form() = 6001;
  r.first() = 301;
  r.index() = 200;
  kv::SpatialRecord{xi, 200}.dims() = 2;
  std::vector<double> xy = {0, 0, 1, 0, 0, 1, 2, 2}, u = {1, -1, 0.5, 2};
  std::copy(xy.begin(), xy.end(), x.begin() + 300);
  std::copy(u.begin(), u.end(), x.begin() + 50);
  term_variogram(kv::RealView(x.data(), 400), kv::RealView(x.data(), 400), kv::IntView(structab.data(), 16), -5, 1, 51);
  const std::string got = capture.take(11);
  kv::graphics::SpatvgArgs s;
  s.section = -5;
  s.coords = kv::RealView(xy.data(), 8);
  s.points = 4;
  s.dims = 2;
  s.values = kv::RealView(u.data(), 4);
  s.name = alphacommon::factor(5).view();
  s.sectors = workin::vgsectors;
  spatvg(s);
  EXPECT_EQ(got, capture.take(11));
  EXPECT_NE(got.find(" Spatial variogram for plot"), std::string::npos) << got;
  structab[2] = vmodel::kIdentity;
  term_variogram(kv::RealView(x.data(), 400), kv::RealView(x.data(), 400), kv::IntView(structab.data(), 16), -5, 1, 51);
  EXPECT_EQ(capture.take(11), "");
  kvr_constants::lcainv = saved;
  workin::nainv = nainv;
  alphacommon::factor(5) = name;
}
