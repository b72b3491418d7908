// Rows of every derivative-kind family against central finite differences
// of a dense matrix built here from the model's definition: the first
// triple of a parameter's handle must give dV/dtheta, the second
// V^-1 dV/dtheta V^-1 = -dV^-1/dtheta (differences of the dense inverse).
// Components are formed by the structure formation where a model writes
// the family; the correlation families and the third loading form, which no
// model of this kind writes here, get hand-made handles over stored
// matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "covmodels/zkvvrw.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/structures.h"
#include "vsf_fixture.h"

namespace {

using kvtest::Dense;
using vsftest::Former;
using Model = std::function<Dense(const std::vector<double>&)>;

// Central differences of V and of V^-1 with respect to parameter q.
struct Differences {
  Dense dv, dinv;
};

Differences differences(const Model& model, std::vector<double> theta, int q) {
  const double h = 1e-5 * std::max(1.0, std::fabs(theta[size_t(q - 1)]));
  const double x = theta[size_t(q - 1)];
  theta[size_t(q - 1)] = x + h;
  const Dense vp = model(theta);
  theta[size_t(q - 1)] = x - h;
  const Dense vm = model(theta);
  Differences d;
  d.dv = kvtest::scaled(kvtest::add(vp, vm, -1.0), 1.0 / (2 * h));
  d.dinv = kvtest::scaled(
      kvtest::add(kvtest::chol_inverse(vp), kvtest::chol_inverse(vm), -1.0), 1.0 / (2 * h));
  return d;
}

// Every parameter of a formed component: rows of both triples against the
// differences at the values the formation left.
void check_component(Former& f, int order, const Model& model, double tol) {
  for (int q = 1; q <= int(f.gam.size()); ++q) {
    const Differences d = differences(model, f.gam, q);
    const double scale = std::max(1.0, kvtest::maxabs(d.dinv));
    EXPECT_LT(kvtest::maxdiff(f.rows(f.param(q).matrix(), order), d.dv), tol)
        << "first triple, parameter " << q << ", kind " << f.param(q).matrix().kind();
    EXPECT_LT(kvtest::maxdiff(f.rows(f.param(q).inverse(), order), kvtest::scaled(d.dinv, -1.0)),
              tol * scale)
        << "second triple, parameter " << q << ", kind " << f.param(q).inverse().kind();
  }
}

Dense packed_lower(const std::vector<double>& t, int m, int first = 0) {
  Dense a(m);
  for (int r = 1; r <= m; ++r)
    for (int c = 1; c <= r; ++c) a(r, c) = t[size_t(first + r * (r - 1) / 2 + c - 1)];
  return a;
}

class DerivRows : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing};
};

TEST_F(DerivRows, DiagonalAndUnstructured) {
  Former d(8, 4, {1.5, 2.0, 0.7, 3.0}, false);
  ASSERT_EQ(d.run(2), 0);
  check_component(d, 4, [](const std::vector<double>& t) {
    Dense v(4);
    for (int i = 1; i <= 4; ++i) v(i, i) = t[size_t(i - 1)];
    return v;
  }, 1e-7);

  const Dense v0 = kvtest::random_spd(3, 0.0, 7);
  Former u(9, 3, kvtest::pack(v0), false);
  ASSERT_EQ(u.run(2), 0);
  check_component(u, 3, [](const std::vector<double>& t) { return kvtest::unpack(t.data(), 3); },
                  1e-7);
}

// V = L D L' with the parameters D on the diagonal and L below it.
Dense chol_model(const std::vector<double>& t, int m) {
  Dense l = packed_lower(t, m), d(m);
  for (int i = 1; i <= m; ++i) {
    d(i, i) = l(i, i);
    l(i, i) = 1.0;
  }
  Dense lt(m);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) lt(i, j) = l(j, i);
  return kvtest::multiply(kvtest::multiply(l, d), lt);
}

// V^-1 = U D U' with D on the diagonal and U(c, r) at the position (r, c).
Dense ante_model(const std::vector<double>& t, int m) {
  const Dense f = packed_lower(t, m);
  Dense u = Dense::identity(m), d(m);
  for (int r = 1; r <= m; ++r) {
    d(r, r) = f(r, r);
    for (int c = 1; c < r; ++c) u(c, r) = f(r, c);
  }
  Dense ut(m);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) ut(i, j) = u(j, i);
  return kvtest::chol_inverse(kvtest::multiply(kvtest::multiply(u, d), ut));
}

TEST_F(DerivRows, CholeskyAndAntedependenceFactors) {
  // Order 4: d = (2, 1.5, 3, 0.8), factor values below the diagonal.
  const std::vector<double> par = {2.0, 0.4, 1.5, -0.3, 0.6, 3.0, 0.2, -0.5, 0.25, 0.8};
  Former c(11, 4, par, false);
  c.entry().fatype() = 1;
  ASSERT_EQ(c.run(2), 0);
  EXPECT_EQ(c.param(2).matrix().kind(), 6002);
  EXPECT_EQ(c.param(3).matrix().scale(), -2);
  EXPECT_EQ(c.param(4).matrix().scale(), 3);
  check_component(c, 4, [](const std::vector<double>& t) { return chol_model(t, 4); }, 1e-6);

  Former a(12, 4, par, false);
  a.entry().fatype() = 1;
  a.entry().option() = 0;
  ASSERT_EQ(a.run(2), 0);
  EXPECT_EQ(a.param(10).matrix().kind(), 7010);
  check_component(a, 4, [](const std::vector<double>& t) { return ante_model(t, 4); }, 1e-6);

  // Fixed parameters and position 0 give empty rows.
  Former z(11, 3, {1, 0.5, 2, 0.1, 0.2, 3}, false);
  z.entry().fatype() = 1;
  z.codes[1] = 4;
  ASSERT_EQ(z.run(2), 0);
  EXPECT_EQ(z.param(2).matrix().kind(), 6001);
  EXPECT_EQ(z.param(2).matrix().position(), 0);
  EXPECT_EQ(kvtest::maxabs(z.rows(z.param(2).matrix(), 3)), 0.0);
  EXPECT_EQ(kvtest::maxabs(z.rows(z.param(2).inverse(), 3)), 0.0);
}

// FA: V = S C S, C = L L' with a unit diagonal; FACV: G = L L' + Psi.
Dense fa_model(const std::vector<double>& t, int n, int k, bool facv) {
  Dense c(n);
  for (int f = 0; f < k; ++f)
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) c(i, j) += t[size_t(f * n + i - 1)] * t[size_t(f * n + j - 1)];
  for (int i = 1; i <= n; ++i) {
    const double v = t[size_t(n * k + i - 1)];
    if (facv) {
      c(i, i) += v;
    } else {
      c(i, i) = 1.0;
    }
  }
  if (facv) return c;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      c(i, j) *= std::sqrt(t[size_t(n * k + i - 1)] * t[size_t(n * k + j - 1)]);
  return c;
}

TEST_F(DerivRows, FactorAnalyticLoadings) {
  // Two factors on four traits (beyond (n-1)/2, with word 8 set): the
  // loadings of factor 2 have numbers above n(n-1)/2 and are still read
  // from the stored loadings.
  const std::vector<double> par = {0.5, 0.3, -0.4, 0.6, 0.2, -0.3, 0.1, 0.25,
                                   2.0, 1.5, 0.8, 1.2};
  for (int code : {10, 13}) {
    Former f(code, 4, par, false);
    f.entry().option() = 2;
    f.entry().fatype() = 1;
    ASSERT_EQ(f.run(2), 0) << code;
    EXPECT_EQ(f.param(7).matrix().kind(), 1000 * code + 7);
    EXPECT_GT(f.param(7).matrix().position(), 0);
    EXPECT_LT(f.param(7).inverse().position(), 0);
    const bool facv = code == 13;
    // The FA variances are per-level variances (kind 9 with selectors), not
    // a derivative kind; only the loadings (and FACV's psi) are checked.
    const Model model = [&](const std::vector<double>& t) { return fa_model(t, 4, 2, facv); };
    for (int q = 1; q <= (facv ? 12 : 8); ++q) {
      const Differences d = differences(model, f.gam, q);
      EXPECT_LT(kvtest::maxdiff(f.rows(f.param(q).matrix(), 4), d.dv), 1e-6) << code << " " << q;
      EXPECT_LT(kvtest::maxdiff(f.rows(f.param(q).inverse(), 4), kvtest::scaled(d.dinv, -1.0)),
                1e-5)
          << code << " " << q;
    }
  }
}

// G = [[L L' + Psi, L], [L', I]].
Dense xfa_model(const std::vector<double>& t, int p, int k) {
  Dense g(p + k);
  for (int i = 1; i <= p; ++i) {
    for (int j = 1; j <= p; ++j)
      for (int f = 1; f <= k; ++f) g(i, j) += t[size_t(p * f + i - 1)] * t[size_t(p * f + j - 1)];
    g(i, i) += t[size_t(i - 1)];
    for (int f = 1; f <= k; ++f) g(i, p + f) = g(p + f, i) = t[size_t(p * f + i - 1)];
  }
  for (int f = 1; f <= k; ++f) g(p + f, p + f) = 1.0;
  return g;
}

TEST_F(DerivRows, XfaParameters) {
  const std::vector<double> par = {0.5, 0.8, 0.3, 1.1, 0.9, -0.4, 0.7, 0.2, 0.3, 0.6, -0.5, 0.4};
  Former x(15, 6, par, false);
  x.entry().option() = 2;
  x.xfa.assign(par.size(), 0.0);
  ASSERT_EQ(x.run(2), 0);
  check_component(x, 6, [](const std::vector<double>& t) { return xfa_model(t, 4, 2); }, 1e-6);

  // A loading whose stored inverse diagonal is negligible: its trait row
  // is the factor column with value 1, other trait rows column i with 0.
  std::vector<double> w(40, 0.0);
  kvtest::StructTable table(1);
  table.set(1, 3, 0, 0, 0);
  // p = 2, one factor: H with H(2, 2) = 1e-17.
  w[9] = 1.0;
  w[11] = 1e-17;
  kvtest::RowSource src;
  src.comp = table.entry(1);
  src.block = table.entry(1);
  std::vector<int64_t> t = {15004, 2, -10};
  src.triple = kv::HandleTriple(t.data());
  src.start = kv::RealView(w.data(), 40);
  const kvtest::Gathered g = kvtest::gather_rows(src, 3);
  EXPECT_EQ(g.cols[1], std::vector<int32_t>{3});
  EXPECT_EQ(g.m(2, 3), 1.0);
  EXPECT_EQ(g.cols[0], std::vector<int32_t>{2});
  EXPECT_EQ(g.m(1, 2), 0.0);
  EXPECT_EQ(g.m(3, 2), 1.0);
}

// Hand-made handles over stored matrices, for the families no model here
// writes: banded and general correlation, and the third loading form.
class StoredRows : public DerivRows {
 protected:
  static constexpr int64_t kO = 101;
  std::vector<double> w = std::vector<double>(400, 0.0);
  std::vector<int64_t> triple = std::vector<int64_t>(3, 0);
  kvtest::StructTable table{1};

  kvtest::Gathered rows(int n, int64_t kind, int64_t scale, int64_t pos) {
    table.set(1, n, 0, 0, 0);
    triple = {kind, scale, pos};
    kvtest::RowSource src;
    src.comp = table.entry(1);
    src.block = table.entry(1);
    src.triple = kv::HandleTriple(triple.data());
    src.start = kv::RealView(w.data(), int64_t(w.size()));
    return kvtest::gather_rows(src, n);
  }
  void store(int64_t at, const Dense& a) {
    const std::vector<double> p = kvtest::pack(a);
    for (size_t i = 0; i < p.size(); ++i) w[size_t(at - 1) + i] = p[i];
  }
};

TEST_F(StoredRows, CorrelationFamilies) {
  const int n = 4;
  // Banded: V = I + sum over lags of rho_l B_l.
  const std::vector<double> rho = {0.3, -0.2, 0.1};
  const Model banded = [&](const std::vector<double>& t) {
    Dense v = Dense::identity(n);
    for (int l = 1; l < n; ++l)
      for (int i = 1; i + l <= n; ++i) v(i, i + l) = v(i + l, i) = t[size_t(l - 1)];
    return v;
  };
  store(kO, kvtest::chol_inverse(banded(rho)));
  for (int l = 1; l < n; ++l) {
    const Differences d = differences(banded, rho, l);
    EXPECT_LT(kvtest::maxdiff(rows(n, 5000 + l, 0, 0).m, d.dv), 1e-8) << l;
    EXPECT_LT(kvtest::maxdiff(rows(n, 5000 + l, 0, -kO).m, kvtest::scaled(d.dinv, -1.0)), 1e-6)
        << l;
  }
  // Lag 2 of order 3: row 1 column 3, row 2 empty, row 3 column 1.
  const kvtest::Gathered b = rows(3, 5002, 0, 0);
  EXPECT_EQ(b.cols[0], std::vector<int32_t>{3});
  EXPECT_TRUE(b.cols[1].empty());
  EXPECT_EQ(b.cols[2], std::vector<int32_t>{1});

  // General: one parameter per pair i > j at (i-1)(i-2)/2 + j.
  const std::vector<double> pairs = {0.2, -0.1, 0.3, 0.15, -0.25, 0.05};
  const Model general = [&](const std::vector<double>& t) {
    Dense v = Dense::identity(n);
    for (int i = 2; i <= n; ++i)
      for (int j = 1; j < i; ++j) v(i, j) = v(j, i) = t[size_t((i - 1) * (i - 2) / 2 + j - 1)];
    return v;
  };
  store(kO, kvtest::chol_inverse(general(pairs)));
  for (int k = 1; k <= 6; ++k) {
    const Differences d = differences(general, pairs, k);
    EXPECT_LT(kvtest::maxdiff(rows(n, 5100 + k, 0, 0).m, d.dv), 1e-8) << k;
    EXPECT_LT(kvtest::maxdiff(rows(n, 5100 + k, 0, -kO).m, kvtest::scaled(d.dinv, -1.0)), 1e-6)
        << k;
  }
  // k = 1, 2, 3 are the pairs (2, 1), (3, 1), (3, 2).
  EXPECT_EQ(rows(n, 5102, 0, 0).cols[2], std::vector<int32_t>{1});
  EXPECT_EQ(rows(n, 5103, 0, 0).cols[2], std::vector<int32_t>{2});
}

TEST_F(StoredRows, ThirdLoadingForm) {
  // Covariance form on four traits, one factor and the first two loadings
  // of a second: L = 6 loadings at most.  Positive positions read the
  // loadings after G, negative ones after G^-1 and G.
  const int n = 4;
  const int64_t K = 10;
  std::vector<double> t = {0.5, 0.3, -0.4, 0.6, 0.2, -0.3, 0.0, 0.0, 2.0, 1.5, 0.8, 1.2};
  const Model model = [&](const std::vector<double>& x) { return fa_model(x, n, 2, true); };
  const Dense g = model(t), gi = kvtest::chol_inverse(g);
  store(kO + K, g);
  store(kO, gi);
  for (int i = 0; i < 8; ++i) w[size_t(kO + 2 * K - 1 + i)] = t[size_t(i)];
  for (int k = 1; k <= 6; ++k) {
    const Differences d = differences(model, t, k);
    EXPECT_LT(kvtest::maxdiff(rows(n, 17500 + k, 0, kO + K).m, d.dv), 1e-8) << k;
    if (k < 6) {
      EXPECT_LT(kvtest::maxdiff(rows(n, 17500 + k, 0, -kO).m, kvtest::scaled(d.dinv, -1.0)),
                1e-6)
          << k;
    }
  }
  EXPECT_EQ(rows(n, 17507, 0, kO + K).status, 119);
  EXPECT_EQ(rows(n, 17506, 0, -kO).status, 119);
}

}  // namespace
