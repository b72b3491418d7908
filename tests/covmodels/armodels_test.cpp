// AR, MA and ARMA components formed by zkvvsf, against references computed
// here: rho^|i-j| with its closed-form tridiagonal inverse and determinant
// for AR1, Yule-Walker autocovariances for AR2 and AR3, the MA and ARMA
// autocovariance sums, dense Cholesky inverses and log-determinants, and
// central finite differences for every derivative.
#include "covmodels/armodels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "covmodels/zkvvsf.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/structures.h"
#include "vsf_fixture.h"

namespace {

using kvtest::Dense;
using vsftest::Former;

// ---------------------------------------------------------------------------
// References.

// Autocorrelations rho_0..rho_{n-1} of a stationary AR(p), p <= 3, from the
// Yule-Walker equations rho_k = sum_i phi_i rho_|k-i| (k = 1..p), solved by
// Gaussian elimination, then the recurrence; gamma0 of the process with unit
// innovation variance is 1 / (1 - sum_i phi_i rho_i).
std::vector<double> ar_acf(const std::vector<double>& phi, int n, double* gamma0) {
  const int p = int(phi.size());
  double m[3][4] = {};
  for (int k = 1; k <= p; ++k) {
    double* row = m[k - 1];
    row[k - 1] += 1.0;
    for (int i = 1; i <= p; ++i) {
      const int lag = std::abs(k - i);
      if (lag == 0)
        row[p] += phi[size_t(i - 1)];
      else
        row[lag - 1] -= phi[size_t(i - 1)];
    }
  }
  for (int c = 0; c < p; ++c) {
    int piv = c;
    for (int r = c + 1; r < p; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
    for (int x = 0; x <= p; ++x) std::swap(m[c][x], m[piv][x]);
    for (int r = 0; r < p; ++r) {
      if (r == c) continue;
      const double f = m[r][c] / m[c][c];
      for (int x = 0; x <= p; ++x) m[r][x] -= f * m[c][x];
    }
  }
  std::vector<double> rho(size_t(std::max(n, p + 1)), 0.0);
  rho[0] = 1.0;
  for (int k = 1; k <= p; ++k) rho[size_t(k)] = m[k - 1][p] / m[k - 1][k - 1];
  for (int k = p + 1; k < n; ++k)
    for (int i = 1; i <= p; ++i) rho[size_t(k)] += phi[size_t(i - 1)] * rho[size_t(k - i)];
  double s = 0;
  for (int i = 1; i <= p; ++i) s += phi[size_t(i - 1)] * rho[size_t(i)];
  if (gamma0) *gamma0 = 1.0 / (1.0 - s);
  rho.resize(size_t(n));
  return rho;
}

// Autocovariances of x_t = sum_k c_k e_{t-k} (c_0 = 1), unit white noise.
std::vector<double> linear_acov(const std::vector<double>& c, int n) {
  std::vector<double> g(size_t(n), 0.0);
  for (int h = 0; h < n; ++h)
    for (size_t k = 0; k + size_t(h) < c.size(); ++k) g[size_t(h)] += c[k] * c[k + size_t(h)];
  return g;
}

// The first row of V for a model code and its parameters, as the process
// defines it (correlation form divides by gamma0).
std::vector<double> reference_row(int code, const std::vector<double>& par, int q, bool corr) {
  std::vector<double> g;
  if (code == 1) {
    double g0 = 1;
    g = ar_acf(par, q, &g0);
    if (corr) return g;
    for (double& x : g) x *= g0;
    return g;
  }
  if (code == 2) {
    std::vector<double> c = {1.0};
    for (double th : par) c.push_back(-th);
    g = linear_acov(c, q);
  } else {
    // ARMA(1,1): psi weights 1, phi - theta, phi (phi - theta), ...
    const double ph = par[0], th = par[1];
    std::vector<double> c = {1.0};
    double psi = ph - th;
    while (std::fabs(psi) > 1e-18 && c.size() < 20000) {
      c.push_back(psi);
      psi *= ph;
    }
    g = linear_acov(c, q);
  }
  if (corr) {
    const double g0 = g[0];
    for (double& x : g) x /= g0;
  }
  return g;
}

Dense toeplitz(const std::vector<double>& t) {
  const int n = int(t.size());
  Dense a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a(i, j) = t[size_t(std::abs(i - j))];
  return a;
}

Dense reference_v(int code, const std::vector<double>& par, int q, bool corr) {
  return toeplitz(reference_row(code, par, q, corr));
}

// Central difference of V with respect to parameter m.
Dense fd_derivative(int code, std::vector<double> par, int m, int q, bool corr) {
  const double h = 1e-6;
  par[size_t(m)] += h;
  const Dense up = reference_v(code, par, q, corr);
  par[size_t(m)] -= 2 * h;
  const Dense dn = reference_v(code, par, q, corr);
  return kvtest::scaled(kvtest::add(up, dn, -1.0), 1.0 / (2 * h));
}

double trace_of(const Dense& a) {
  double t = 0;
  for (int i = 1; i <= a.n; ++i) t += a(i, i);
  return t;
}

class ArModels : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kScreen};
};

// Every matrix of a formed component against the dense references.
void check_component(Former& f, int code, int q, bool corr, int64_t inv_kind,
                     double tol = 1e-7) {
  const int np = int(f.gam.size());
  const std::vector<double> par = f.gam;  // after any bound
  const Dense v = reference_v(code, par, q, corr);
  double ld = 0;
  const Dense vi = kvtest::chol_inverse(v);
  ld = kvtest::chol_logdet(v);
  const double scale = std::max(1.0, kvtest::maxabs(vi));

  ASSERT_EQ(f.comp().matrix().kind(), 2);
  EXPECT_EQ(f.comp().inverse().kind(), inv_kind);
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), q), v), tol) << "V";
  EXPECT_LT(kvtest::maxdiff(f.read(f.comp().inverse(), q), vi), tol * scale) << "V inverse";
  EXPECT_NEAR(f.logdet[0], ld, tol * std::max(1.0, std::fabs(ld))) << "log|V|";

  for (int m = 0; m < np; ++m) {
    SCOPED_TRACE("parameter " + std::to_string(m + 1));
    const kv::MatrixHandle h = f.param(m + 1);
    ASSERT_EQ(h.matrix().kind(), 2);
    EXPECT_EQ(h.inverse().kind(), inv_kind);
    EXPECT_EQ(f.ptype[size_t(m)], 3);
    const Dense dv = fd_derivative(code, par, m, q, corr);
    const double dscale = std::max(1.0, kvtest::maxabs(dv));
    EXPECT_LT(kvtest::maxdiff(f.read(h.matrix(), q), dv), 2e-6 * dscale) << "dV";
    const Dense sand = kvtest::multiply(kvtest::multiply(vi, dv), vi);
    const double sscale = std::max(1.0, kvtest::maxabs(sand));
    EXPECT_LT(kvtest::maxdiff(f.read(h.inverse(), q), sand), 2e-6 * sscale) << "sandwich";
    const double tr = trace_of(kvtest::multiply(vi, dv));
    EXPECT_NEAR(f.trace[size_t(m)], tr, 2e-6 * std::max(1.0, std::fabs(tr))) << "trace";
  }
}

// ---------------------------------------------------------------------------

TEST_F(ArModels, Ar1AgainstClosedForms) {
  for (bool corr : {true, false}) {
    for (int q : {2, 3, 7}) {
      for (double rho : {0.6, -0.35, 0.0}) {
        SCOPED_TRACE("corr " + std::to_string(corr) + " q " + std::to_string(q) + " rho " +
                     std::to_string(rho));
        Former f(1, q, {rho}, corr);
        ASSERT_EQ(f.run(), 0);
        const double c = 1 - rho * rho, s = corr ? 1.0 : 1.0 / c;
        // V = s rho^|i-j|; V^-1 tridiagonal (1, 1+rho^2, ..., 1+rho^2, 1)
        // and -rho off the diagonal, divided by s c; log|V| = q log s +
        // (q-1) log c.
        Dense v(q), vi(q);
        for (int i = 1; i <= q; ++i) {
          for (int j = 1; j <= q; ++j) v(i, j) = s * std::pow(rho, std::abs(i - j));
          vi(i, i) = (i == 1 || i == q ? 1.0 : 1.0 + rho * rho) / (s * c);
          if (i < q) vi(i, i + 1) = vi(i + 1, i) = -rho / (s * c);
        }
        EXPECT_LT(kvtest::maxdiff(f.read(f.comp().matrix(), q), v), 1e-14);
        EXPECT_LT(kvtest::maxdiff(f.read(f.comp().inverse(), q), vi), 1e-13);
        EXPECT_NEAR(f.logdet[0], q * std::log(s) + (q - 1) * std::log(c), 1e-13);
        check_component(f, 1, q, corr, 3);
      }
    }
  }
}

// A debug run lists the matrices of a component of order up to 20 row by
// row: label, row number, the row; larger components are not listed.
TEST_F(ArModels, DebugRunListsTheMatricesOfSmallComponents) {
  struct Case {
    const char* what;
    int q;
    std::vector<double> par;
    std::vector<std::string> labels;  // in their order
  };
  const std::vector<Case> cases = {
      {"AR1", 3, {0.6}, {"r", "ri", "dr", "dri"}},
      {"AR2", 4, {0.5, 0.3}, {"r", "ri", "dr", "dri", "dr2", "dri2"}},
      {"AR1 of order 21", 21, {0.6}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Former f(1, c.q, c.par, true);
    f.a.debug = true;
    f.a.stream = 19;
    kv::units::attach_memory(19);
    ASSERT_EQ(f.run(), 0);
    const std::string text = kv::units::take_memory(19);
    kv::units::detach_memory(19);
    std::vector<std::string> got;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::string label;
      int row = 0;
      in >> label;
      if (label == "STRUC") continue;
      ASSERT_TRUE(in >> row) << line;
      if (row == 1) got.push_back(label);
      const kv::MatrixHandle h =
          label[0] == 'r' ? f.comp() : f.param(label.back() == '2' ? 2 : 1);
      const bool inverse = label == "ri" || label.substr(0, 3) == "dri";
      const Dense m = f.read(inverse ? h.inverse() : h.matrix(), c.q);
      for (int col = 1; col <= c.q; ++col) {
        double x = 0.0;
        ASSERT_TRUE(in >> x) << line;
        EXPECT_NEAR(x, m(row, col), 1e-8 * std::max(1.0, std::fabs(m(row, col)))) << line;  // nine digits
      }
    }
    EXPECT_EQ(got, c.labels);
  }
}

TEST_F(ArModels, Ar1BoundHeldWithCodeB) {
  Former f(1, 4, {0.9995}, true);
  ASSERT_EQ(f.run(), 0);
  EXPECT_DOUBLE_EQ(f.gam[0], 0.99);
  EXPECT_EQ(f.codes[0], 7);
  Former g(1, 4, {-1.5}, false);
  ASSERT_EQ(g.run(), 0);
  EXPECT_DOUBLE_EQ(g.gam[0], -0.99);
  EXPECT_EQ(g.codes[0], 7);
  check_component(g, 1, 4, false, 3);
  // With a scaling variance coded B the correlation follows it.
  Former h(1, 4, {0.5, 2.0}, true);
  h.entry().scalep() = 2;
  h.codes[1] = 7;
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(h.codes[0], 7);
  EXPECT_DOUBLE_EQ(h.gam[0], 0.5);
}

// Nested blocks: V block-diagonal, each block an AR1 of its own; read
// through the row service, which walks the block layout.
TEST_F(ArModels, Ar1NestedBlocks) {
  const std::vector<int> sizes = {3, 1, 4, 2};
  const int q = 10;
  for (bool corr : {true, false}) {
    SCOPED_TRACE(corr ? "correlation form" : "covariance form");
    const double rho = 0.45;
    Former f(1, q, {rho}, corr);
    f.nest(sizes);
    ASSERT_EQ(f.run(), 0);
    EXPECT_EQ(zkverrlev(2), 0);  // 4 blocks in 10 rows: no warning
    auto block_diag = [&](double r) {
      Dense v(q);
      int o = 0;
      for (int s : sizes) {
        const double sc = corr ? 1.0 : 1.0 / (1 - r * r);
        for (int i = 1; i <= s; ++i)
          for (int j = 1; j <= s; ++j) v(o + i, o + j) = sc * std::pow(r, std::abs(i - j));
        o += s;
      }
      return v;
    };
    const Dense v = block_diag(rho);
    const Dense vi = kvtest::chol_inverse(v);
    const double h = 1e-6;
    const Dense dv = kvtest::scaled(kvtest::add(block_diag(rho + h), block_diag(rho - h), -1.0),
                                    1 / (2 * h));
    EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().matrix(), q), v), 1e-14);
    EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().inverse(), q), vi), 1e-12);
    EXPECT_LT(kvtest::maxdiff(f.rows(f.param(1).matrix(), q), dv), 1e-8);
    const Dense sand = kvtest::multiply(kvtest::multiply(vi, dv), vi);
    EXPECT_LT(kvtest::maxdiff(f.rows(f.param(1).inverse(), q), sand), 1e-8);
    EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(v), 1e-12);
    EXPECT_NEAR(f.trace[0], trace_of(kvtest::multiply(vi, dv)), 1e-8);
  }
  // One row per block: more blocks than half the rows.
  Former g(1, 4, {0.3}, true);
  g.nest({1, 1, 1, 1});
  ASSERT_EQ(g.run(), 0);
  EXPECT_EQ(zkverrlev(2), 1);
  EXPECT_LT(kvtest::maxdiff(g.rows(g.comp().inverse(), 4), Dense::identity(4)), 1e-15);
  EXPECT_NEAR(g.logdet[0], 0.0, 1e-15);
}

TEST_F(ArModels, Ar2AgainstYuleWalker) {
  for (bool corr : {true, false}) {
    for (int q : {3, 4, 5, 9}) {
      for (auto phi : {std::vector<double>{0.5, 0.3}, std::vector<double>{-0.4, 0.2},
                       std::vector<double>{0.8, -0.15}}) {
        SCOPED_TRACE("corr " + std::to_string(corr) + " q " + std::to_string(q) + " phi " +
                     std::to_string(phi[0]) + "," + std::to_string(phi[1]));
        Former f(1, q, phi, corr);
        ASSERT_EQ(f.run(), 0);
        EXPECT_EQ(f.gam, phi);  // inside the bounds
        check_component(f, 1, q, corr, 4);
      }
    }
  }
}

TEST_F(ArModels, Ar2BoundsPullThePairInside) {
  Former f(1, 5, {0.6, 0.4}, true);
  ASSERT_EQ(f.run(), 0);
  EXPECT_NEAR(f.gam[0] + f.gam[1], 1.0 / (1.0 + double(0.01f)), 1e-15);
  EXPECT_NEAR(f.gam[0] / f.gam[1], 1.5, 1e-14);
  check_component(f, 1, 5, true, 4, 1e-6);
}

TEST_F(ArModels, Ar3AgainstYuleWalker) {
  for (int q : {4, 5, 8}) {
    for (auto phi : {std::vector<double>{0.4, 0.2, 0.1}, std::vector<double>{-0.3, 0.25, 0.3}}) {
      SCOPED_TRACE("q " + std::to_string(q));
      // Correlation form whatever word 6 says.
      Former f(1, q, phi, false);
      ASSERT_EQ(f.run(), 0);
      check_component(f, 1, q, true, 5, 1e-6);
    }
  }
}

TEST_F(ArModels, Ma1) {
  for (bool corr : {true, false}) {
    for (int q : {1, 2, 3, 6}) {
      for (double th : {0.5, -0.7}) {
        SCOPED_TRACE("corr " + std::to_string(corr) + " q " + std::to_string(q));
        Former f(2, q, {th}, corr);
        ASSERT_EQ(f.run(), 0);
        check_component(f, 2, q, corr, 9);
      }
    }
  }
  Former f(2, 4, {1.0}, true);
  ASSERT_EQ(f.run(), 0);
  EXPECT_DOUBLE_EQ(f.gam[0], 0.995);
}

TEST_F(ArModels, Ma2AndArma) {
  for (int code : {2, 3}) {
    for (bool corr : {true, false}) {
      for (int q : {3, 4, 7}) {
        SCOPED_TRACE("code " + std::to_string(code) + " corr " + std::to_string(corr) + " q " +
                     std::to_string(q));
        const std::vector<double> par =
            code == 2 ? std::vector<double>{0.4, -0.3} : std::vector<double>{0.7, 0.3};
        Former f(code, q, par, corr);
        ASSERT_EQ(f.run(), 0);
        EXPECT_EQ(f.gam, par);
        check_component(f, code, q, corr, 9, 1e-6);
      }
    }
  }
}

TEST_F(ArModels, Ma2AndArmaStartingAdjustments) {
  Former f(3, 4, {0.5, 0.5}, true);  // theta equal to phi
  ASSERT_EQ(f.run(), 0);
  EXPECT_DOUBLE_EQ(f.gam[0], 0.5);
  EXPECT_DOUBLE_EQ(f.gam[1], 0.5 * double(0.9f));
  check_component(f, 3, 4, true, 9, 1e-6);
  Former g(2, 4, {0.0, 0.0}, false);  // zeros nudged, then the second shrunk
  ASSERT_EQ(g.run(), 0);
  EXPECT_DOUBLE_EQ(g.gam[0], double(0.01f));
  EXPECT_DOUBLE_EQ(g.gam[1], double(0.9f) * double(0.01f));
  Former h(3, 5, {1.2, -2.0}, false);  // held inside the ARMA bounds
  ASSERT_EQ(h.run(), 0);
  EXPECT_DOUBLE_EQ(h.gam[0], 0.999);
  EXPECT_DOUBLE_EQ(h.gam[1], -0.995);
}

TEST_F(ArModels, FallBacks) {
  // AR1 of one level is the identity without the correlation.
  {
    Former f(1, 1, {0.5}, true);
    ASSERT_EQ(f.run(), 0);
    EXPECT_EQ(f.entry().model(), 0);
    EXPECT_EQ(f.entry().npar(), 0);
    EXPECT_EQ(f.entry().first(), 0);
    EXPECT_DOUBLE_EQ(f.logdet[0], 0.0);
  }
  // AR2 of two levels, AR3 of three, ARMA with one parameter: AR1 with the
  // first parameter.
  struct Case {
    int code, q;
    std::vector<double> par;
  };
  for (const Case& c : {Case{1, 2, {0.5, 0.2}}, Case{1, 3, {0.4, 0.1, 0.1}}, Case{3, 5, {0.4}},
                        Case{2, 2, {0.3, 0.2}}}) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " q " + std::to_string(c.q));
    Former f(c.code, c.q, c.par, true);
    ASSERT_EQ(f.run(), 0);
    EXPECT_EQ(f.entry().model(), 1);
    EXPECT_EQ(f.entry().npar(), 1);
    Former ref(1, c.q, {c.par[0]}, true);
    ASSERT_EQ(ref.run(), 0);
    EXPECT_DOUBLE_EQ(f.logdet[0], ref.logdet[0]);
    EXPECT_LT(kvtest::maxdiff(f.read(f.comp().inverse(), c.q), ref.read(ref.comp().inverse(), c.q)),
              1e-15);
    for (size_t k = 1; k < c.par.size(); ++k) {
      EXPECT_EQ(f.param(int(k) + 1).matrix().kind(), -1);
      EXPECT_EQ(f.codes[k], 4);
    }
  }
}

// A fall-back of a component scaled by a variance keeps the variance: it
// is formed as AR1 with the first correlation (and used to loop for ever).
TEST_F(ArModels, FallBackKeepsTheVariance) {
  Former f(1, 2, {0.5, 0.2, 3.0}, true);
  f.entry().scalep() = 3;
  ASSERT_EQ(f.run(), 0);
  EXPECT_EQ(f.entry().model(), 1);
  EXPECT_EQ(f.entry().npar(), 3);
  EXPECT_EQ(f.codes[1], 4);
  // V = 3 [[1, 0.5], [0.5, 1]]: log|V| = 2 log 3 + log 0.75.
  EXPECT_NEAR(f.logdet[0], 2 * std::log(3.0) + std::log(0.75), 1e-14);
  EXPECT_NEAR(f.trace[2], 2 / 3.0, 1e-15);

  // The same at one level: an identity scaled by the variance.
  Former g(1, 1, {0.5, 0.2, 3.0}, true);
  g.entry().scalep() = 3;
  ASSERT_EQ(g.run(), 0);
  EXPECT_EQ(g.entry().model(), 0);
  EXPECT_NEAR(g.logdet[0], std::log(3.0), 1e-15);
}

// The bottom-of-W scratch of AR3 and MA2 must stay below the blocks taken
// from the top: too small a W is status 6, never an overwrite.
TEST_F(ArModels, ScratchBelowTheBlocksOrStatus6) {
  const int q = 6;
  const int64_t blocks = 20 * q - 24, scratch = 2 * q * q + q * (q + 1);
  {
    Former f(1, q, {0.4, 0.2, 0.1}, true, blocks + scratch - 5);
    EXPECT_EQ(f.run(), 6);
  }
  {
    Former f(1, q, {0.4, 0.2, 0.1}, true, blocks + scratch + 1);
    EXPECT_EQ(f.run(), 0);
    check_component(f, 1, q, true, 5, 1e-6);
  }
  const int64_t mblocks = 3 * q + 3 * kv::packed_size(q), mscratch = 2 * q * q + kv::packed_size(q);
  {
    Former f(2, q, {0.4, -0.3}, true, mblocks + mscratch);
    EXPECT_EQ(f.run(), 6);
  }
  {
    Former f(2, q, {0.4, -0.3}, true, mblocks + mscratch + 1);
    EXPECT_EQ(f.run(), 0);
    check_component(f, 2, q, true, 9, 1e-6);
  }
}

TEST(Zkvvma, TridiagonalInverse) {
  for (int n : {1, 2, 3, 4, 7}) {
    const double a = 1.25, b = -0.5;
    Dense t(n);
    for (int i = 1; i <= n; ++i) {
      t(i, i) = a;
      if (i < n) t(i, i + 1) = t(i + 1, i) = b;
    }
    std::vector<double> c(size_t(kv::packed_size(n)));
    zkvvma(a, b, kv::RealView(c.data(), int64_t(c.size())), n);
    EXPECT_LT(kvtest::maxdiff(kvtest::unpack(c.data(), n), kvtest::chol_inverse(t)), 1e-13)
        << "n " << n;
  }
  // A long series: the recurrence must neither overflow nor lose the
  // inverse; checked as T C = I row by row.
  const int n = 900;
  const double a = 1.0 + 0.81, b = -0.9;
  std::vector<double> c(size_t(n) * (n + 1) / 2);
  zkvvma(a, b, kv::RealView(c.data(), int64_t(c.size())), n);
  auto C = [&](int i, int j) { return c[size_t(kvtest::tri(i, j) - 1)]; };
  double worst = 0;
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= n; j += 7) {
      double v = a * C(i, j);
      if (i > 1) v += b * C(i - 1, j);
      if (i < n) v += b * C(i + 1, j);
      worst = std::max(worst, std::fabs(v - (i == j ? 1.0 : 0.0)));
    }
  }
  EXPECT_LT(worst, 1e-9);
}

}  // namespace
