#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "foundation/blocks/all.h"
#include "foundation/lapack.h"

namespace {

TEST(MonthTable, DaysBeforeEachMonthOfACommonYear) {
  using namespace std::chrono;
  const sys_days jan1 = year{2023} / January / 1;
  for (unsigned m = 1; m <= 12; ++m) {
    const sys_days first = year{2023} / month{m} / 1;
    EXPECT_EQ(monday::months(m), (first - jan1).count()) << m;
  }
  EXPECT_EQ(monday::months(3), 59);  // a date in March
}

// The n-point Gauss-Hermite rule for the standard normal density, from the
// eigen decomposition of its Jacobi matrix (off-diagonal sqrt(k)).
struct Rule {
  std::vector<double> x, w;
};
Rule gauss_hermite(int n) {
  std::vector<double> j(static_cast<size_t>(n * n), 0.0);
  for (int k = 1; k < n; ++k) j[static_cast<size_t>((k - 1) * n + k)] = std::sqrt(double(k));
  Rule r;
  r.x.resize(static_cast<size_t>(n));
  EXPECT_EQ(kv::la::dsyev('V', 'L', n, j.data(), n, r.x.data()), 0);
  for (int k = 0; k < n; ++k) {
    const double v = j[static_cast<size_t>(k * n)];  // first component of eigenvector k
    r.w.push_back(v * v);
  }
  return r;
}

TEST(Quadrature, StoredRulesAreGaussHermiteToTheirDigits) {
  struct Case {
    int n, first;        // rule size, its first position
    double xtol, wrel;   // agreement with the exact rule
    double sumtol;
  };
  // The 10-point values are cut, not rounded, after their last digit.  Of the
  // 20-point weights, the one at positions 15 and 26 is 5 units off in its
  // last digit (0.0001288268 for 0.00012882628).
  const Case cases[] = {{10, 1, 1e-5, 1e-4, 2e-5}, {20, 11, 5e-8, 5e-6, 1e-7}};
  for (const Case& c : cases) {
    const Rule ref = gauss_hermite(c.n);
    double sum = 0, m2 = 0;
    for (int k = 0; k < c.n; ++k) {
      const double x = quadaw::qua(c.first + k), w = quadaw::quw(c.first + k);
      EXPECT_NEAR(x, ref.x[static_cast<size_t>(k)], c.xtol) << c.n << " point " << k + 1;
      EXPECT_NEAR(w, ref.w[static_cast<size_t>(k)], c.wrel * ref.w[static_cast<size_t>(k)])
          << c.n << " point " << k + 1;
      sum += w;
      m2 += w * x * x;
    }
    EXPECT_NEAR(sum, 1.0, c.sumtol) << c.n;
    EXPECT_NEAR(m2, 1.0, 10 * c.sumtol) << c.n;  // variance of the standard normal
  }
}

}  // namespace
