// Conversions of stored restart values into a changed structure model.
// Stored values are chosen here and the expected values worked out by hand
// (or, for the eigen-based US to XFA case, from the 2 x 2 closed form).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/modelcodes.h"
#include "varstruct/restart.h"

namespace {

constexpr double f(float x) { return static_cast<double>(x); }

struct Converted {
  std::vector<double> params;
  bool clears = false;
  int32_t penalty = 0;
  int64_t ail = 0;
};

Converted convert(int32_t s, int32_t c, int32_t ss, int32_t cs, std::vector<double> stored,
                  std::vector<double> current, int64_t ail = 0) {
  Converted out;
  out.params = std::move(current);
  out.ail = ail;
  RsvConversion cv;
  cv.size = s;
  cv.npar = int32_t(out.params.size());
  cv.model = c;
  cv.ssize = ss;
  cv.snpar = int32_t(stored.size());
  cv.smodel = cs;
  cv.stored = kv::RealView(stored.data(), int64_t(stored.size()));
  cv.params = kv::RealView(out.params.data(), int64_t(out.params.size()));
  cv.penalty = &out.penalty;
  cv.ailoading = &out.ail;
  cv.maxit = 20;
  cv.name = "term";
  out.clears = rsv_convert(cv);
  return out;
}

void expect_values(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << what << " position " << i + 1;
}

using namespace vmodel;

TEST(RsvConvert, Table) {
  struct Case {
    const char* what;
    int32_t s, c, ss, cs;
    std::vector<double> stored, current, want;
    bool clears;
    int32_t penalty;
    int64_t ail;
  };
  const std::vector<Case> cases{
      {"DIAG into FA1", 3, kFa, 3, kDiag, {2, 3, 4}, {0, 0.2, 0, 9, 9, 9}, {f(0.1f), 0.2, f(0.1f), 2, 3, 4}, true, 0, 0},
      {"COR into FA1", 3, kFa, 3, kCor, {-0.36, 2, 3, 4}, {9, 9, 9, 9, 9, 9}, {0.6, 0.6, 0.6, 2, 3, 4}, true, 0, 0},
      {"FA1 into FA2", 3, kFa, 3, kFa, {0.5, 0.6, 0.7, 2, 3, 4}, {1, 1, 0, 0.1, 0.1, 0.1, 9, 9, 9},
       {0.5, 0.6, 0, 0.1, 0.1, 0.1, 2, 3, 4}, true, 0, 4},
      {"FACV with one factor more", 2, kFacv, 2, kFacv, {0.5, 0.6, 2, 3}, {1, 1, 0.1, 0.1, 0, 9},
       {0.5, 0.6, 0.1, 0.1, 0, 3}, false, 0, 4},
      {"DIAG into XFA", 3, kXfa, 2, kDiag, {2, 8}, {9, 9, 9, 9},
       {1, 4, std::sqrt(f(0.1f) * 2), std::sqrt(f(0.1f) * 8)}, true, 30, 0},
      {"US into XFA two sizes larger", 4, kXfa, 2, kUs, {4, 2, 3}, {9, 9, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9}, false, 0, 0},
      {"DIAG into CORU", 3, kCor, 3, kDiag, {2, 3, 4}, {0, 9, 9, 9}, {f(0.1f), 2, 3, 4}, true, 0, 0},
      {"DIAG into CORB", 3, kCor, 3, kDiag, {2, 3, 4}, {0.3, 0, 9, 9, 9}, {0.3, f(0.1f), 2, 3, 4}, true, 0, 0},
      {"FA1 into CORG", 3, kCor, 3, kFa, {0.5, 0.6, 0.7, 2, 3, 4}, {9, 9, 9, 9, 9, 9},
       {0.3, 0.35, 0.42, 2, 3, 4}, true, 0, 0},
      // DIAG of 4 into US of 4: correlations 1, 0.75, 0.5, 0.25 by distance.
      {"DIAG into US", 4, kUs, 4, kDiag, {1, 4, 9, 16}, std::vector<double>(10, 9.0),
       {1, 1.5, 4, 1.5, 4.5, 9, 1, 4, 9, 16}, true, 0, 0},
      {"CORU into US", 3, kUs, 3, kCor, {0.5, 1, 4, 9}, std::vector<double>(6, 9.0), {1, 1, 4, 1.5, 3, 9}, true, 0, 0},
      {"CORB into US", 3, kUs, 3, kCor, {0.5, 0.2, 1, 4, 9}, std::vector<double>(6, 9.0), {1, 1, 4, 0.6, 3, 9}, true, 0, 0},
      // FA1: products of the loadings scaled by the root of the variances.
      {"FA1 into US", 3, kUs, 3, kFa, {0.5, 0.6, 0.7, 2, 3, 4}, std::vector<double>(6, 9.0),
       {2, 0.3 * std::sqrt(6.0), 3, 0.35 * std::sqrt(8.0), 0.42 * std::sqrt(12.0), 4}, true, 0, 0},
      // XFA of 2 variables and one factor: Psi plus the outer product.
      {"XFA into US", 2, kUs, 3, kXfa, {1, 2, 0.5, 0.6}, {9, 9, 9}, {1.25, 0.3, 2.36}, false, 0, 0},
      {"an unknown pair", 3, kAr, 3, kDiag, {2, 3, 4}, {9}, {9}, false, 0, 0},
  };
  for (const Case& c : cases) {
    const Converted got = convert(c.s, c.c, c.ss, c.cs, c.stored, c.current);
    expect_values(got.params, c.want, c.what);
    EXPECT_EQ(got.clears, c.clears) << c.what;
    EXPECT_EQ(got.penalty, c.penalty) << c.what;
    EXPECT_EQ(got.ail, c.ail) << c.what;
  }
  // The AIL setting of the user stays.
  EXPECT_EQ(convert(3, kFa, 3, kFa, {0.5, 0.6, 0.7, 2, 3, 4}, std::vector<double>(9, 1.0), 7).ail, 7);
}

TEST(RsvConvert, DiagIntoUsCorrelationsFallLinearly) {
  const Converted got = convert(4, kUs, 4, kDiag, {1, 4, 9, 16}, std::vector<double>(10, 0.0));
  auto at = [&](int i, int j) { return got.params[size_t(i * (i - 1) / 2 + j - 1)]; };
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= i; ++j)
      EXPECT_NEAR(at(i, j) / std::sqrt(at(i, i) * at(j, j)), 1.0 - 0.25 * (i - j), 1e-12) << i << "," << j;
}

TEST(RsvConvert, XfaWithOneFactorMore) {
  // Two variables, one factor stored (Psi 1, 0; loadings 0.6, 0.8).
  const std::vector<double> stored{1.0, 0.0, 0.6, 0.8};
  // Specific variances in use: the largest ratio to the stored row total
  // (row 1: 0.8 / 1.36 against row 2: 0.03 / 0.64) turns its new loading.
  {
    const Converted got = convert(4, kXfa, 3, kXfa, stored, {0.5, 0.3, 0.2, 0.2, 0.1, 0.1});
    const double g1 = f(0.8f) * 1.0;
    const double g2 = f(0.1f) * 0.3;
    expect_values(got.params,
                  {g1, g2, f(0.99f) * 0.6, f(0.99f) * 0.8, -4.0 * (0.5 * std::sqrt(g1) + f(1e-5f)),
                   0.5 * std::sqrt(g2) + f(1e-5f)},
                  "specific variances in use");
    EXPECT_TRUE(got.clears);
    EXPECT_EQ(got.penalty, 20);
    EXPECT_EQ(got.ail, 11);  // min(4 P / d, maxit / 2 + 1)
  }
  // Specific variances all 0: the new loadings start at 0.1 times the
  // carried ones; the largest is scaled by -0.01, the one it displaced by -0.1.
  {
    const Converted got = convert(4, kXfa, 3, kXfa, stored, {0, 0, 0.2, 0.2, 0.1, 0.1});
    const double l1 = f(0.99f) * 0.6, l2 = f(0.99f) * 0.8;
    expect_values(got.params, {0, 0, l1, l2, f(-0.1f) * f(0.1f) * l1, f(-0.01f) * f(0.1f) * l2}, "zero Psi");
  }
  // No larger than the stored one: nothing is taken.
  {
    const Converted got = convert(4, kXfa, 3, kXfa, stored, {0.5, 0.3, 0.2, 0.2});
    expect_values(got.params, {0.5, 0.3, 0.2, 0.2}, "not larger");
  }
}

TEST(RsvConvert, UsIntoXfaOneSizeLarger) {
  // 2 x 2 US (4, 2; 2, 3): first eigenpair in closed form.
  const double a = 4, b = 2, c = 3;
  const double lambda = (a + c) / 2 + std::sqrt((a - c) * (a - c) / 4 + b * b);
  const double nx = b, ny = lambda - a, norm = std::hypot(nx, ny);
  const double l1 = std::sqrt(lambda) * nx / norm, l2 = std::sqrt(lambda) * ny / norm;
  const Converted got = convert(3, kXfa, 2, kUs, {a, b, c}, {9, 9, 9, 9});
  // The conversion agrees with the closed form to about seven digits.
  EXPECT_NEAR(std::fabs(got.params[2]), std::fabs(l1), 2e-6);
  EXPECT_NEAR(std::fabs(got.params[3]), std::fabs(l2), 2e-6);
  EXPECT_NEAR(got.params[0], a - l1 * l1, 2e-6);
  EXPECT_NEAR(got.params[1], c - l2 * l2, 2e-6);
  EXPECT_EQ(got.penalty, 30);
  EXPECT_TRUE(got.clears);
}

}  // namespace
