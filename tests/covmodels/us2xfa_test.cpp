// us2xfa against LAPACK's eigen decomposition of the US matrix: the
// loadings reproduce the leading part of the spectral decomposition and the
// specific variances what they leave of the diagonal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "covmodels/us2xfa.h"
#include "foundation/lapack.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/structures.h"

namespace {

using kvtest::Dense;

class Us2Xfa : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kListing};
  std::string messages() { return capture_.messages(kv::units::kListing); }

  // Runs the conversion into an output vector filled with `fill`.
  static std::vector<double> convert(const Dense& s, int k, double fill = -5.0) {
    const int p = s.n;
    std::vector<double> packed = kvtest::pack(s);
    std::vector<double> work(size_t(2 * p * p + 6 * p) + 1, 0.0);
    std::vector<double> out(size_t(p * (k + 1)), fill);
    us2xfa(kv::RealView(packed.data(), int64_t(packed.size())),
           p, kv::RealView(work.data(), int64_t(work.size())),
           kv::RealView(out.data(), int64_t(out.size())), k, "site.variety");
    return out;
  }
};

// Sum over the factors of L_f L_f' from the output vector.
Dense loading_product(const std::vector<double>& out, int p, int k) {
  Dense g(p);
  for (int f = 1; f <= k; ++f)
    for (int i = 1; i <= p; ++i)
      for (int j = 1; j <= p; ++j)
        g(i, j) += out[size_t(p * f + i - 1)] * out[size_t(p * f + j - 1)];
  return g;
}

TEST_F(Us2Xfa, LoadingsAreTheLeadingSpectralPart) {
  const Dense s = kvtest::random_spd(5, 0.0, 17);
  Dense vec = s;
  std::vector<double> ev(5);
  ASSERT_EQ(kv::la::dsyev('V', 'L', 5, vec.v.data(), 5, ev.data()), 0);  // ascending
  for (int k : {1, 2, 3}) {
    SCOPED_TRACE("k " + std::to_string(k));
    const std::vector<double> out = convert(s, k);
    Dense ref(5);
    for (int f = 0; f < k; ++f) {
      const int c = 5 - f;  // largest first
      for (int i = 1; i <= 5; ++i)
        for (int j = 1; j <= 5; ++j) ref(i, j) += ev[size_t(c - 1)] * vec(i, c) * vec(j, c);
    }
    const Dense got = loading_product(out, 5, k);
    EXPECT_LT(kvtest::maxdiff(got, ref), 1e-5 * kvtest::maxabs(s));
    for (int j = 1; j <= 5; ++j) EXPECT_NEAR(out[size_t(j - 1)], s(j, j) - got(j, j), 1e-12);
  }
  EXPECT_EQ(messages().find("US to XFA"), std::string::npos);
}

// A diagonal S of order 3 or more used to fail the decomposition and leave
// the starting values unconverted.
TEST_F(Us2Xfa, DiagonalMatrixIsConverted) {
  Dense s(3);
  s(1, 1) = 1;
  s(2, 2) = 4;
  s(3, 3) = 2;
  const std::vector<double> out = convert(s, 1);
  EXPECT_NEAR(std::fabs(out[3 + 1]), 2.0, 1e-5);  // trait 2 carries the factor
  EXPECT_NEAR(out[3 + 0], 0.0, 1e-6);
  EXPECT_NEAR(out[3 + 2], 0.0, 1e-6);
  EXPECT_NEAR(out[0], 1.0, 1e-6);
  EXPECT_NEAR(out[1], 0.0, 1e-5);
  EXPECT_NEAR(out[2], 2.0, 1e-6);
}

// A negative eigenvalue among the leading k gives zero loadings, never NaN;
// the specific variances come out as they are.
TEST_F(Us2Xfa, NegativeEigenvalueGivesZeroLoadings) {
  Dense s(3);
  s(1, 1) = 2;
  s(2, 2) = -0.5;
  s(3, 3) = -0.25;
  const std::vector<double> out = convert(s, 3);
  for (double x : out) EXPECT_FALSE(std::isnan(x));
  EXPECT_NEAR(std::fabs(out[3]), std::sqrt(2.0), 1e-5);
  for (int f = 2; f <= 3; ++f)
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(out[size_t(3 * f + j - 1)], 0.0);
  EXPECT_NEAR(out[1], -0.5, 1e-12);
  EXPECT_NE(messages().find("US to XFA conversion of site.variety: negative eigenvalue"),
            std::string::npos);
}

// An eigenvalue of S at -1 (of S + I at 0) leaves that factor untouched.
TEST_F(Us2Xfa, FactorAtMinusOneIsSkipped) {
  Dense s(2);
  s(1, 1) = 3;
  s(2, 2) = -1;
  const std::vector<double> out = convert(s, 2, 0.75);
  EXPECT_NEAR(std::fabs(out[2]), std::sqrt(3.0), 1e-5);
  EXPECT_EQ(out[4], 0.75);
  EXPECT_EQ(out[5], 0.75);
}

// More factors than traits: only p are converted, the rest keep their
// values; no eigenvector beyond p is read.
TEST_F(Us2Xfa, MoreFactorsThanTraits) {
  const Dense s = kvtest::random_spd(2, 0.0, 4);
  const std::vector<double> out = convert(s, 4, 0.0);
  const Dense got = loading_product(out, 2, 4);
  EXPECT_LT(kvtest::maxdiff(got, s), 1e-5 * kvtest::maxabs(s));
  for (size_t i = 6; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0);
  EXPECT_NE(messages().find("only as many factors as traits"), std::string::npos);
}

TEST_F(Us2Xfa, RefusalsLeaveTheValuesAndNameTheStructure) {
  const Dense big = kvtest::random_spd(21, 0.0, 8);
  std::vector<double> out = convert(big, 1);
  for (double x : out) EXPECT_EQ(x, -5.0);
  EXPECT_NE(messages().find("US to XFA conversion of site.variety: more than 20 traits"),
            std::string::npos);

  Dense bad = kvtest::random_spd(3, 0.0, 8);
  bad(2, 1) = bad(1, 2) = std::numeric_limits<double>::infinity();
  out = convert(bad, 1);
  for (double x : out) EXPECT_EQ(x, -5.0);
  EXPECT_NE(messages().find("eigen decomposition failed"), std::string::npos);
}

}  // namespace
