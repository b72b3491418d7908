// The residual covariance matrices of a section: the empirical matrix
// against a dense computation (variables on the smaller component, the
// first on a tie, the degrees of freedom shared out), the printed square
// with its wrapped rows and undefined correlations, and the fitted matrix
// by its record's code and position, read without touching the store.
#include "graphics/varres.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "support/capture.h"

namespace units = kv::units;
using kv::ffmt::F;

namespace {

std::vector<double> residuals(int32_t d1, int32_t d2) {
  std::vector<double> e(size_t(d1 * d2));
  for (size_t k = 0; k < e.size(); ++k) e[k] = std::sin(0.37 * double(k * k % 101)) + 0.2 * double(k % 5);
  return e;
}

// Dense V: rows of the residual matrix R (d1 x d2, second index fastest)
// as replicates, or its columns.
std::vector<std::vector<double>> dense(const std::vector<double>& e, int32_t d1, int32_t d2, int32_t nedf) {
  const bool first = d1 <= d2;
  const int32_t n = first ? d1 : d2, m = first ? d2 : d1;
  std::vector<std::vector<double>> V(size_t(n), std::vector<double>(size_t(n), 0.0));
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < n; ++k)
      for (int32_t r = 0; r < m; ++r) {
        const double a = first ? e[size_t(i * d2 + r)] : e[size_t(r * d2 + i)];
        const double b = first ? e[size_t(k * d2 + r)] : e[size_t(r * d2 + k)];
        V[size_t(i)][size_t(k)] += a * b * n / std::max(nedf, 1);
      }
  return V;
}

struct Printed {
  std::string res;
  std::vector<std::string> lines;
};

Printed run(kv::graphics::VarresArgs a, std::vector<double>& e) {
  a.resid = kv::RealView(e.data(), int64_t(e.size()));
  a.label = "Residuals";
  kvtest::Capture cap{units::kRes};
  varres(a);
  Printed p{cap.take(units::kRes), {}};
  std::istringstream in(p.res);
  for (std::string s; std::getline(in, s);) p.lines.push_back(s);
  return p;
}

// The printed square row by row: covariances to the diagonal, then
// correlations.
std::vector<std::string> square(const std::vector<std::vector<double>>& V) {
  const size_t n = V.size();
  std::vector<std::string> rows;
  for (size_t i = 0; i < n; ++i) {
    std::string row;
    for (size_t k = 0; k <= i; ++k) row += F(V[i][k], 9, 3);
    for (size_t k = i + 1; k < n; ++k) row += F(V[k][i] / std::sqrt(V[i][i] * V[k][k]), 9, 3);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

TEST(Varres, EmpiricalMatrixAgainstDenseSums) {
  struct Case {
    const char* what;
    int32_t d1, d2, nedf;
  };
  const Case cases[] = {{"8 columns by 30 rows", 30, 8, 200},
                        {"rows fewer than columns", 5, 9, 40},
                        {"a tie: the first component", 4, 4, 10},
                        {"no residual degrees of freedom", 6, 3, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> e = residuals(c.d1, c.d2);
    const auto V = dense(e, c.d1, c.d2, c.nedf);
    const auto got = kv::graphics::empirical_covariance(kv::RealView(e.data(), int64_t(e.size())), c.d1, c.d2, c.nedf);
    ASSERT_EQ(size_t(got.n), V.size());
    for (int32_t i = 1; i <= got.n; ++i)
      for (int32_t k = 1; k <= i; ++k) EXPECT_NEAR(got(i, k), V[size_t(i - 1)][size_t(k - 1)], 1e-12);
    kv::graphics::VarresArgs a;
    a.section = 2;
    a.d1 = c.d1;
    a.d2 = c.d2;
    a.nedf = c.nedf;
    const Printed p = run(a, e);
    ASSERT_EQ(p.lines.size(), V.size() + 2);
    EXPECT_EQ(p.lines[0], "");
    EXPECT_EQ(p.lines[1], "  Covariance/Variance/Correlation matrix of Residuals    Section  2");
    const auto want = square(V);
    for (size_t i = 0; i < V.size(); ++i) EXPECT_EQ(p.lines[i + 2], "  " + want[i]) << i;
  }
}

TEST(Varres, LongRowsWrapAndZeroVariancesPrintNA) {
  // 12 variables: eight fields, then the rest on a line of its own.
  std::vector<double> e = residuals(12, 20);
  for (int32_t r = 0; r < 20; ++r) e[size_t(3 * 20 + r)] = 0.0;  // variable 4 has no spread
  kv::graphics::VarresArgs a;
  a.d1 = 12;
  a.d2 = 20;
  a.nedf = 100;
  const Printed p = run(a, e);
  ASSERT_EQ(p.lines.size(), 2u + 2 * 12);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(p.lines[size_t(2 + 2 * i)].size(), 2u + 8 * 9) << i;
    EXPECT_EQ(p.lines[size_t(3 + 2 * i)].size(), 2u + 4 * 9) << i;
  }
  // Row 1's correlation with variable 4, and row 4's correlations.
  EXPECT_EQ(p.lines[2].substr(2 + 3 * 9, 9), "       NA");
  EXPECT_EQ(p.lines[2 + 6].substr(2 + 3 * 9, 9), "    0.000");  // the variance itself
  EXPECT_EQ(p.lines[2 + 6].substr(2 + 4 * 9, 9), "       NA");
}

TEST(Varres, FittedMatrixByCodeAndPosition) {
  std::vector<double> e = residuals(6, 3);  // three variables over the second component
  std::vector<double> store(1100);
  for (size_t k = 0; k < store.size(); ++k) store[k] = 0.001 * double(k + 1);
  kv::Fixed1<kv::Text<12>, 128> names;
  names(1 + 113) = "AR1V";
  names(9 + 113) = "US";
  names(3 + 113) = "ARMA";
  struct Case {
    int32_t code, model;
    int64_t pos;
    std::vector<std::string> fitted;
  };
  const std::string head = "  Fitted Covariance/Variance matrix of Residuals    is ";
  const Case cases[] = {
      {9, 9, 1001, {"", head + "US          ", "      1.001", "      1.002    1.003", "      1.004    1.005    1.006"}},
      {2, 1, 1050, {"", head + "AR1V        ", "      1.050    1.051    1.052"}},
      {8, 1, 1001, {"", head + "AR1V        ", "      1.001    1.002    1.003"}},
      {5, 3, 1001, {"", head + "ARMA        "}},
      {9, 9, 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " at " + std::to_string(c.pos));
    kv::graphics::VarresArgs a;
    a.d1 = 6;
    a.d2 = 3;
    a.nedf = 10;
    a.fitted_code = c.code;
    a.fitted_pos = c.pos;
    a.model = c.model;
    a.store = kv::RealView(store.data(), int64_t(store.size()));
    a.names = &names;
    const Printed p = run(a, e);
    ASSERT_EQ(p.lines.size(), 5 + c.fitted.size());
    for (size_t k = 0; k < c.fitted.size(); ++k) EXPECT_EQ(p.lines[5 + k], c.fitted[k]) << k;
  }
}

// A section of 50 variables: the empirical matrix (1275 + 50 words) lies in
// a buffer of its own; the stored fitted matrix just above position 1000
// prints as stored and stays unchanged.
TEST(Varres, LargeSectionLeavesTheStoredMatrixAlone) {
  std::vector<double> e = residuals(50, 60);
  std::vector<double> store(1000 + 1275);
  for (size_t k = 0; k < store.size(); ++k) store[k] = 0.5 + 0.001 * double(k % 997);
  const std::vector<double> before = store;
  kv::graphics::VarresArgs a;
  a.d1 = 50;
  a.d2 = 60;
  a.nedf = 500;
  a.fitted_code = 9;
  a.fitted_pos = 1001;
  a.model = 9;
  a.store = kv::RealView(store.data(), int64_t(store.size()));
  const Printed p = run(a, e);
  EXPECT_EQ(store, before);
  // Fitted row 50 after the heading (2 + 50 x 7 empirical lines, blank,
  // heading), fitted row i taking (i + 7) / 8 lines.
  size_t row50 = 2 + 50 * 7 + 2;
  for (size_t i = 1; i <= 49; ++i) row50 += (i + 7) / 8;
  ASSERT_EQ(p.lines.size(), row50 + 7);
  std::string want = "  ";
  for (int32_t j = 1; j <= 8; ++j) want += F(store[size_t(1000 + 49 * 50 / 2 + j - 1)], 9, 3);
  EXPECT_EQ(p.lines[row50], want);
}
