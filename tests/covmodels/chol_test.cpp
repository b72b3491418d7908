// CHOL and ANTE components: the triangular routines on small examples and
// on random factors against dense products; V, V^-1, log|V| and the traces
// against L D L' and (U D U')^-1 built here; the first iteration's handling
// of starting covariance matrices, band codes and rescaling; the codes
// moved in later iterations.
#include "covmodels/chol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/structures.h"
#include "vsf_fixture.h"

namespace {

using kvtest::Dense;
using vsftest::Former;
namespace units = kv::units;

kv::RealView view(std::vector<double>& v) { return kv::RealView(v.data(), int64_t(v.size())); }

Dense transpose(const Dense& a) {
  Dense t(a.n);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) t(i, j) = a(j, i);
  return t;
}

// Unit lower L and diagonal D from packed factors.
void split(const std::vector<double>& f, int m, Dense& l, Dense& d) {
  l = Dense::identity(m);
  d = Dense(m);
  for (int r = 1; r <= m; ++r)
    for (int c = 1; c <= r; ++c) {
      const double x = f[size_t(r * (r - 1) / 2 + c - 1)];
      if (r == c)
        d(r, r) = x;
      else
        l(r, c) = x;
    }
}

Dense ldl(const std::vector<double>& f, int m) {
  Dense l, d;
  split(f, m, l, d);
  return kvtest::multiply(kvtest::multiply(l, d), transpose(l));
}

// U D U' with U(c, r) held at the lower position (r, c).
Dense udu(const std::vector<double>& f, int m) {
  Dense l, d;
  split(f, m, l, d);
  const Dense u = transpose(l);
  return kvtest::multiply(kvtest::multiply(u, d), l);
}

std::vector<double> random_factors(int m, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> f(size_t(kv::packed_size(m)));
  for (int r = 1; r <= m; ++r)
    for (int c = 1; c <= r; ++c)
      f[size_t(r * (r - 1) / 2 + c - 1)] = r == c ? 0.5 + 2.0 * std::fabs(u(gen)) : u(gen);
  return f;
}

class CholAnte : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing};
  std::string messages() { return capture_.messages(kv::units::kListing); }
};

TEST_F(CholAnte, TriangularRoutines) {
  // D = (2, 3), L21 = 0.5.
  std::vector<double> f = {2.0, 0.5, 3.0};
  zkvldl(view(f), 2);
  EXPECT_EQ(f, (std::vector<double>{2.0, 1.0, 3.5}));
  f = {2.0, 0.5, 3.0};
  double ld = 0.0;
  zkvldi(view(f), ld, 2);
  zkvudu(view(f), 2);
  EXPECT_NEAR(ld, std::log(6.0), 1e-15);
  const Dense vinv = kvtest::chol_inverse(kvtest::unpack(std::vector<double>{2, 1, 3.5}.data(), 2));
  EXPECT_LT(kvtest::maxdiff(kvtest::unpack(f.data(), 2), vinv), 1e-15);
  // D = (2, 3), U12 = 0.5.
  f = {2.0, 0.5, 3.0};
  zkvudu(view(f), 2);
  EXPECT_EQ(f, (std::vector<double>{2.75, 1.5, 3.0}));
  // A zero pivot stays 0 and leaves the log-determinant alone.
  f = {2.0, 0.5, 0.0};
  zkvldi(view(f), ld, 2);
  EXPECT_EQ(f[2], 0.0);
  EXPECT_EQ(f[0], 0.5);
  EXPECT_NEAR(ld, std::log(2.0), 1e-15);
  // Order 1 and 0.
  f = {4.0};
  zkvldl(view(f), 1);
  EXPECT_EQ(f[0], 4.0);
  zkvldi(view(f), ld, 0);
  EXPECT_EQ(ld, 0.0);

  for (int m : {3, 5, 7}) {
    const std::vector<double> x = random_factors(m, 11u + unsigned(m));
    std::vector<double> a = x;
    zkvldl(view(a), m);
    const Dense v = ldl(x, m);
    EXPECT_LT(kvtest::maxdiff(kvtest::unpack(a.data(), m), v), 1e-13) << m;
    a = x;
    zkvldi(view(a), ld, m);
    EXPECT_NEAR(ld, kvtest::log_abs_det(v), 1e-11) << m;
    zkvudu(view(a), m);
    EXPECT_LT(kvtest::maxdiff(kvtest::unpack(a.data(), m), kvtest::chol_inverse(v)),
              1e-10 * kvtest::maxabs(kvtest::chol_inverse(v)))
        << m;
    a = x;
    zkvudu(view(a), m);
    EXPECT_LT(kvtest::maxdiff(kvtest::unpack(a.data(), m), udu(x, m)), 1e-13) << m;
  }
}

TEST_F(CholAnte, CholFormsLdlAndItsInverse) {
  const int m = 4;
  const std::vector<double> x = random_factors(m, 3);
  Former f(11, m, x, false);
  f.entry().fatype() = 1;
  ASSERT_EQ(f.run(2), 0);
  EXPECT_EQ(f.gam, x);
  const Dense v = ldl(x, m);
  ASSERT_EQ(f.comp().matrix().kind(), 9);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), m), v), 1e-13);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().inverse(), m), kvtest::chol_inverse(v)), 1e-10);
  EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().inverse(), m), kvtest::chol_inverse(v)), 1e-10);
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-12);
  // Traces: d log|V| / dtheta = 1/d_r for d_r, 0 for L.
  for (int r = 1; r <= m; ++r) {
    for (int c = 1; c <= r; ++c) {
      const int k = r * (r - 1) / 2 + c;
      EXPECT_NEAR(f.trace[size_t(k - 1)], r == c ? 1.0 / x[size_t(k - 1)] : 0.0, 1e-14) << k;
      EXPECT_EQ(f.param(k).matrix().scale(), r == c ? -r : r);
    }
  }
  // Blocks: V, the parameters, V^-1, the inverse factors, from the top.
  const int64_t top = int64_t(f.w.size());
  EXPECT_EQ(f.comp().matrix().position(), top - 10 + 1);
  EXPECT_EQ(f.param(1).matrix().position(), top - 20 + 1);
  EXPECT_EQ(f.comp().inverse().position(), top - 30 + 1);
  EXPECT_EQ(f.param(1).inverse().position(), -(top - 40 + 1));
  EXPECT_EQ(f.a.avail, top - 40);
}

TEST_F(CholAnte, CholFirstIteration) {
  // A starting covariance matrix becomes its L D L' factors; V reproduces it.
  const Dense v0 = kvtest::random_spd(4, 0.0, 5);
  Former f(11, 4, kvtest::pack(v0), false);
  f.entry().option() = 4;  // band of order 4: nothing outside
  ASSERT_EQ(f.run(1), 0);
  EXPECT_LT(kvtest::maxdiff(ldl(f.gam, 4), v0), 1e-12);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), 4), v0), 1e-12);
  for (int32_t t : f.ptype) EXPECT_EQ(t, 7);

  // Order 1: every L value is fixed at 0 and V is diagonal.
  Former g(11, 3, {2, 0.5, 3, 0.2, 0.1, 4}, false);
  g.entry().fatype() = 1;
  g.entry().option() = 1;
  ASSERT_EQ(g.run(1), 0);
  EXPECT_EQ(g.gam, (std::vector<double>{2, 0, 3, 0, 0, 4}));
  EXPECT_EQ(g.codes, (std::vector<int32_t>{1, 4, 1, 4, 4, 1}));
  EXPECT_EQ(g.param(2).matrix().position(), 0);
  EXPECT_LT(kvtest::maxdiff(g.read(g.comp().matrix(), 3), ldl({2, 0, 3, 0, 0, 4}, 3)), 0.0 + 1e-15);

  // Order 2: only the first subdiagonal is free; a free zero is nudged.
  Former h(11, 3, {2, 0.0, 3, 0.2, 0.1, 4}, false);
  h.entry().fatype() = 1;
  h.entry().option() = 2;
  h.codes[2] = 3;  // d_2 coded U takes the first parameter's code
  ASSERT_EQ(h.run(1), 0);
  EXPECT_EQ(h.gam, (std::vector<double>{2, kv::sp(1e-4f), 3, 0, 0.1, 4}));
  EXPECT_EQ(h.codes, (std::vector<int32_t>{1, 1, 1, 4, 1, 1}));

  // A starting matrix with a negative pivot: status 1111 when coded P.
  Former bad(11, 2, {1, 2, 1}, false);
  EXPECT_EQ(bad.run(1), 1111);
  Former ok(11, 2, {1, 2, 1}, false);
  ok.codes = {3, 3, 3};
  EXPECT_EQ(ok.run(1), 0);

  // Parameter count and order 1.
  Former count(11, 3, {1, 0, 1, 0, 1}, false);
  EXPECT_EQ(count.run(2), 1110);
  Former one(11, 1, {2.5}, false);
  ASSERT_EQ(one.run(2), 0);
  EXPECT_EQ(one.entry().model(), 0);
  EXPECT_NEAR(one.logdet[0], std::log(2.5), 1e-15);
}

TEST_F(CholAnte, CholVanishingPivotFixesItsColumn) {
  Former f(11, 3, {2, 0.5, 5e-7, 0.2, 0.3, 4}, false);
  f.entry().fatype() = 1;
  ASSERT_EQ(f.run(2), 0);
  // d_2 below 1e-6: fixed itself, and L(3, 2) zeroed and fixed.
  EXPECT_EQ(f.codes, (std::vector<int32_t>{1, 1, 4, 1, 4, 1}));
  EXPECT_EQ(f.gam[4], 0.0);
  // A fixed pivot fixes its column but keeps the values.
  Former g(11, 3, {2, 0.5, 3, 0.2, 0.3, 4}, false);
  g.entry().fatype() = 1;
  g.codes[0] = 4;
  ASSERT_EQ(g.run(2), 0);
  EXPECT_EQ(g.codes, (std::vector<int32_t>{4, 4, 1, 4, 1, 1}));
  EXPECT_EQ(g.gam, (std::vector<double>{2, 0.5, 3, 0.2, 0.3, 4}));
}

TEST_F(CholAnte, CholDoubledFormKeepsVOnly) {
  Former f(11, 4, {2, 0.5, 3}, false);
  f.entry().fatype() = 1;
  f.entry().sfactor() = 2;
  ASSERT_EQ(f.run(2), 0);
  EXPECT_EQ(f.comp().matrix().kind(), 0);
  EXPECT_EQ(f.comp().inverse().kind(), 9);
  EXPECT_LT(kvtest::maxdiff(kvtest::from_packed(f.W(), f.comp().inverse().position(), 2),
                            ldl({2, 0.5, 3}, 2)),
            1e-15);
  EXPECT_EQ(f.logdet[0], 0.0);
}

TEST_F(CholAnte, AnteFormsTheInverseOfUdu) {
  const int m = 4;
  const std::vector<double> x = random_factors(m, 9);
  Former f(12, m, x, false);
  f.entry().fatype() = 1;
  ASSERT_EQ(f.run(2), 0);
  const Dense vinv = udu(x, m), v = kvtest::chol_inverse(vinv);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().inverse(), m), vinv), 1e-13);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), m), v), 1e-10 * kvtest::maxabs(v));
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-11);
  for (int r = 1; r <= m; ++r) {
    const int k = kv::packed_size(r);
    EXPECT_NEAR(f.trace[size_t(k - 1)], -1.0 / x[size_t(k - 1)], 1e-12) << r;
  }
  // The factors of V (pivots 1/d_r) sit in block 2.
  const int64_t top = int64_t(f.w.size());
  EXPECT_EQ(f.param(1).matrix().position(), top - 20 + 1);
  EXPECT_NEAR(f.w[size_t(top - 20)], 1.0 / x[0], 1e-12);
}

TEST_F(CholAnte, AnteFirstIteration) {
  // A covariance matrix becomes the factors of its inverse.
  const Dense v0 = kvtest::random_spd(4, 0.0, 8);
  Former f(12, 4, kvtest::pack(v0), false);
  f.entry().option() = 4;
  ASSERT_EQ(f.run(1), 0);
  EXPECT_LT(kvtest::maxdiff(kvtest::chol_inverse(udu(f.gam, 4)), v0), 1e-10);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), 4), v0), 1e-10);

  // Factor values: order 2 keeps the first band; huge d_r are fixed.
  Former g(12, 3, {2, 0.5, 3e6, 0.2, 0.1, 4}, false);
  g.entry().fatype() = 1;
  g.entry().option() = 2;
  g.codes[2] = 3;
  ASSERT_EQ(g.run(1), 0);
  EXPECT_EQ(g.gam, (std::vector<double>{2, 0.5, 3e6, 0, 0.1, 4}));
  EXPECT_EQ(g.codes, (std::vector<int32_t>{1, 1, 4, 4, 1, 1}));

  // Not positive definite: rescaled (variances up, covariances down) until
  // it is, with a Warning each time.
  Former h(12, 2, {1, 1.05, 1}, false);
  h.entry().option() = 2;
  ASSERT_EQ(h.run(1), 0);
  EXPECT_NE(messages().find("Rescale initial matrix for ANTE to make it PD"), std::string::npos);
  // One rescaling: 1.05 * 0.95 < 1.02.
  const Dense v1 = kvtest::unpack(std::vector<double>{kv::sp(1.02f), 1.05 * kv::sp(0.95f),
                                                      kv::sp(1.02f)}.data(), 2);
  EXPECT_LT(kvtest::maxdiff(h.read(h.comp().matrix(), 2), v1), 1e-12);
  // Still not positive definite after three rescalings: 1124.
  Former bad(12, 2, {1, 2, 1}, false);
  bad.entry().option() = 2;
  EXPECT_EQ(bad.run(1), 1124);
}

TEST_F(CholAnte, AnteCapsLargePivots) {
  Former f(12, 2, {2e5, 0.5, 3}, false);
  f.entry().fatype() = 1;
  ASSERT_EQ(f.run(2), 0);
  EXPECT_EQ(f.gam[0], 100000.0);
  EXPECT_EQ(f.codes[0], 5);
  // Coded F: left alone.
  Former g(12, 2, {2e5, 0.5, 3}, false);
  g.entry().fatype() = 1;
  g.codes[0] = 4;
  ASSERT_EQ(g.run(2), 0);
  EXPECT_EQ(g.gam[0], 2e5);
  Former count(12, 3, {1, 0, 1}, false);
  EXPECT_EQ(count.run(2), 1120);
}

TEST_F(CholAnte, NoRoomGivesStatus6) {
  Former f(11, 3, {2, 0.5, 3, 0.2, 0.1, 4}, false, 30);
  f.entry().fatype() = 1;
  EXPECT_EQ(f.run(2), 6);
  Former g(12, 3, {2, 0.5, 3, 0.2, 0.1, 4}, false, 40);
  g.entry().fatype() = 1;
  EXPECT_EQ(g.run(2), 6);
}

}  // namespace
