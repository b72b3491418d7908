// Packed-matrix product kernels against dense products computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "covmodels/kernels.h"
#include "support/structures.h"

namespace {

using kvtest::Dense;

// The view points into v without owning it, so v must outlive the view and must not be resized
// while it is in use.
kv::RealView view(std::vector<double>& v) { return kv::RealView(v.data(), int64_t(v.size())); }

// f must hold n * n values in the storage order of Dense, since it replaces the element vector
// outright.
Dense full_from(const std::vector<double>& f, int n) {
  Dense a(n);
  a.v = f;
  return a;
}

struct Pair {
  Dense a, b;
};

// Symmetric test matrices, one of them with a band pattern, one with an
// element below the product threshold.
Pair sample(int n) {
  Dense a = kvtest::random_spd(n, 0.3, 11u + unsigned(n));
  Dense b = kvtest::random_spd(n, 0.0, 23u + unsigned(n));
  // Both corners are set to keep b symmetric. For n = 1 they are the same element, so b becomes
  // the single value -0.75.
  b(n, 1) = b(1, n) = -0.75;
  return {a, b};
}

// Packed storage holds each off-diagonal pair once, yet the trace needs it twice, which only
// orders above 1 can show. The tolerance grows with the size of the trace.
TEST(Kernels, TraceOfProductMatchesDense) {
  for (int n : {1, 2, 5, 9}) {
    Pair s = sample(n);
    std::vector<double> pa = kvtest::pack(s.a), pb = kvtest::pack(s.b);
    const Dense ab = kvtest::multiply(s.a, s.b);
    double tr = 0.0;
    for (int i = 1; i <= n; ++i) tr += ab(i, i);
    EXPECT_NEAR(zkvvtr(view(pa), view(pb), n), tr, 1e-12 * (1 + std::fabs(tr))) << n;
    // tr(A I) = tr(A).
    std::vector<double> pi = kvtest::pack(Dense::identity(n));
    double ta = 0.0;
    for (int i = 1; i <= n; ++i) ta += s.a(i, i);
    EXPECT_NEAR(zkvvtr(view(pa), view(pi), n), ta, 1e-12 * (1 + std::fabs(ta)));
  }
}

// A B is not symmetric in general and needs all n * n elements, while A B A is symmetric and fits
// packed storage: 36 against 21 values for n = 6.
TEST(Kernels, ProductsMatchDense) {
  for (int n : {1, 3, 6}) {
    Pair s = sample(n);
    std::vector<double> pa = kvtest::pack(s.a), pb = kvtest::pack(s.b);
    // zkvvab writes every element of P, whatever it held.
    std::vector<double> p(size_t(n) * n, 99.0);
    zkvvab(view(p), view(pa), view(pb), n);
    EXPECT_LT(kvtest::maxdiff(full_from(p, n), kvtest::multiply(s.a, s.b)), 1e-12) << n;

    std::vector<double> c(size_t(kvtest::tri(n, n)), 5.0), wk(size_t(n) * n, 7.0);
    zkvvaa(view(c), view(pa), view(pb), view(wk), n);
    const Dense aba = kvtest::multiply(kvtest::multiply(s.a, s.b), s.a);
    EXPECT_LT(kvtest::maxdiff(kvtest::unpack(c.data(), n), aba), 1e-11) << n;
    // zkvvaa also leaves A B in its work array.
    EXPECT_LT(kvtest::maxdiff(full_from(wk, n), kvtest::multiply(s.a, s.b)), 1e-12);
  }
}

TEST(Kernels, ProductsTreatTinyLeftElementsAsZero) {
  const int n = 3;
  Dense a = Dense::identity(n, 2.0);
  // If this element were multiplied, the result would differ from 2 B by about 5e-13 times an
  // element of B, and the exact comparison with zero below would fail.
  a(3, 1) = a(1, 3) = 5e-13;
  Dense b = kvtest::random_spd(n, 0.0, 5u);
  std::vector<double> pa = kvtest::pack(a), pb = kvtest::pack(b);
  std::vector<double> p(size_t(n) * n);
  zkvvab(view(p), view(pa), view(pb), n);
  EXPECT_EQ(kvtest::maxdiff(full_from(p, n), kvtest::scaled(b, 2.0)), 0.0);
  std::vector<double> c(size_t(kvtest::tri(n, n))), wk(size_t(n) * n);
  zkvvaa(view(c), view(pa), view(pb), view(wk), n);
  EXPECT_LT(kvtest::maxdiff(kvtest::unpack(c.data(), n), kvtest::scaled(b, 4.0)), 1e-15);
}

TEST(Kernels, SymmetrisedUpdateMatchesDense) {
  const int n = 4;
  Pair s = sample(n);
  Dense r(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) r(i, j) = 0.1 * i - 0.3 * j + 0.05 * i * j;
  std::vector<double> p = kvtest::pack(s.a), sm = kvtest::pack(s.b), rf = r.v;
  zkvvas(view(p), -0.5, view(sm), view(rf), n);
  // P + s (R S + S R').
  Dense rt(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) rt(i, j) = r(j, i);
  // S R' is the transpose of R S because S is symmetric, so the sum is symmetric and the packed P
  // can hold it.
  const Dense want = kvtest::add(
      s.a, kvtest::add(kvtest::multiply(r, s.b), kvtest::multiply(s.b, rt)), -0.5);
  EXPECT_LT(kvtest::maxdiff(kvtest::unpack(p.data(), n), want), 1e-12);
}

// The one-element arrays would show a stray write: treated as order 1, the last update would add 2
// (4 * 3 + 3 * 4) = 48 to p.
TEST(Kernels, OrderZeroTouchesNothing) {
  std::vector<double> a{3.0}, b{4.0}, p{9.0}, wk{8.0};
  EXPECT_EQ(zkvvtr(view(a), view(b), 0), 0.0);
  zkvvab(view(p), view(a), view(b), 0);
  zkvvaa(view(p), view(a), view(b), view(wk), 0);
  zkvvas(view(p), 2.0, view(a), view(b), 0);
  EXPECT_EQ(p[0], 9.0);
  EXPECT_EQ(wk[0], 8.0);
  int32_t dest = 0;
  // zkvflt stores its second argument in the first and returns 1.
  EXPECT_EQ(zkvflt(dest, 42), 1);
  EXPECT_EQ(dest, 42);
}

}  // namespace
