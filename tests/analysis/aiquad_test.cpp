// The quadrature pass on small fixtures: records served from a table, design
// rows of the theta equations, an intercept and a covariate, then the extra
// rows of the groups.  The expected posteriors, averaged working variates,
// theta coefficients, weights, qzz and group blocks are computed here
// directly from the node likelihoods (plain products of the node factors,
// normalised), apart from the large group, whose reference works with
// logarithms because the product underflows.
#include "analysis/aiquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/kvconst.h"
#include "support/capture.h"

namespace {

using namespace kv::glm;
constexpr double M = kv::kMissing;

// Record columns.
enum Col { kGroup = 1, kY, kW, kOff, kZ1, kZ2, kX, kCols = kX };

struct Fixture {
  std::vector<std::vector<double>> rec;
  int32_t r = 1, nth = 1, nqp = 0, levels = 0, neq = 0, nrow = 0;
  std::vector<double> coef, weights, sol, zval, zqa, zqw, zwrk, qzz, summary;
  std::vector<int32_t> eqn, start;
  AiquadCall a;
  AiquadSaved s;

  // Equations: 1 response, 2..nth+1 theta, nth+2 intercept, nth+3 covariate.
  Fixture(std::vector<std::vector<double>> records, int32_t zcol, int32_t qpoint, int32_t nlevels)
      : rec(std::move(records)), r(zcol), nth(theta_count(zcol)), levels(nlevels) {
    nqp = zcol == 2 ? qpoint * qpoint : qpoint;
    neq = nth + 3;
    const int32_t n = int32_t(rec.size());
    for (int32_t i = 0; i < n; ++i) {
      start.push_back(int32_t(coef.size()));
      coef.push_back(-7.0), eqn.push_back(1);
      for (int32_t k = 1; k <= nth; ++k) coef.push_back(9.0), eqn.push_back(1 + k);
      coef.push_back(1.0), eqn.push_back(nth + 2);
      coef.push_back(rec[size_t(i)][kX - 1]), eqn.push_back(nth + 3);
    }
    for (int32_t p = 0; p < levels * (nqp + 1); ++p) {
      start.push_back(int32_t(coef.size()));
      for (int32_t e = 1; e <= neq; ++e) coef.push_back(0.0), eqn.push_back(e);
    }
    coef.push_back(0.0), eqn.push_back(0);
    nrow = int32_t(start.size());
    weights.assign(size_t(nrow), 0.0);
    sol.assign(size_t(neq), 0.0);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < r; ++j) zval.push_back(rec[size_t(i)][size_t(kZ1 - 1 + j)]);
    // The grid of quinit.
    zqa.assign(size_t(nqp * r), 0.0);
    zqw.assign(size_t(nqp), 0.0);
    QuinitCall q;
    q.zcol = r;
    q.ngroups = 0;
    q.nodes = view(zqa, "zqa");
    q.weights = view(zqw, "zqw");
    q.nqp = nqp;
    q.qpoint = qpoint;
    {
      kvtest::Capture quiet{kv::units::kScreen};
      EXPECT_EQ(quinit(q), 0);
    }
    zwrk.assign(size_t(nqp), 0.0);
    qzz.assign(size_t((nth + 1) * (nth + 2) / 2), -5.0);
    summary.assign(4 * kCols, 0.0);
    a.fetch = [this](int32_t k, kv::RealView buf) {
      for (size_t j = 0; j < kCols; ++j) buf(int64_t(j) + 1) = rec[size_t(k - 1)][j];
    };
    a.lbin = kCols;
    a.records = n;
    a.coef = view(coef, "coef");
    a.eqn = kv::IntView(eqn.data(), int64_t(eqn.size()), "eqn");
    a.start = kv::IntView(start.data(), int64_t(start.size()), "start");
    a.weights = view(weights, "weights");
    a.nrow = nrow;
    a.actrow = n;
    a.neq = neq;
    a.summary = view(summary, "summary");
    a.nycol = kY;
    a.gcol = kGroup;
    a.levels = levels;
    a.zcol = r;
    a.nqp = nqp;
    a.qpoint = qpoint;
    a.zval = view(zval, "zval");
    a.zqa = view(zqa, "zqa");
    a.zqw = view(zqw, "zqw");
    a.zwrk = view(zwrk, "zwrk");
    a.qzz = view(qzz, "qzz");
    a.sol = view(sol, "sol");
  }
  static kv::RealView view(std::vector<double>& v, const char* name) {
    return kv::RealView(v.data(), int64_t(v.size()), name);
  }
  void mean_of(int32_t col, double m) { summary[size_t(4 * (col - 1) + 1)] = m; }
  double& cell(int32_t row, int32_t k) { return coef[size_t(start[size_t(row - 1)] + k)]; }  // k = 1: response slot
  // Element e of row q (0: base) of group g's block.
  double block(int32_t g, int32_t q, int32_t e) const {
    const int32_t b = a.actrow + (g - 1) * (nqp + 1) + 1;
    return coef[size_t(start[size_t(b - 1)] + q * neq + e - 1)];
  }
  int32_t run() {
    kvtest::Capture quiet{kv::units::kScreen, kv::units::kListing, kv::units::kLog};
    const int32_t res = aiquad(a, s);
    listing = quiet.take(kv::units::kListing);
    log = quiet.take(kv::units::kLog);
    return res;
  }
  std::string listing, log;
};

// ---------------------------------------------------------------------------
// The reference: everything from the node likelihoods, as the method defines it.

struct Expected {
  std::vector<std::vector<double>> post;      // per group, per node
  std::vector<double> weight, slot;           // per data row
  std::vector<std::vector<double>> thcoef;    // per data row, per theta
  std::vector<double> qzz;
  std::vector<std::vector<std::vector<double>>> block;  // group, row 0..nqp, element 1..neq
};

struct Node {
  double mu, dmu, eta;
};

Node at_node(const Fixture& f, int32_t dist, double eta) {
  if (dist == kBinomial) {
    eta = std::clamp(eta, -10.0, 10.0);
    double mu = std::clamp(1.0 / (1.0 + std::exp(-eta)), 1e-4, 0.9999);
    const double d = mu * (1.0 - mu);
    mu = std::clamp(mu, 1e-6, 0.999999);
    return {mu, d, eta};
  }
  eta = std::clamp(eta, -15.0, 15.0);
  (void)f;
  return {std::exp(eta), std::exp(eta), eta};
}

double covariate(int32_t k, const double* z, const double* n) {
  static const int32_t A[] = {1, 2, 2, 3, 3, 3}, B[] = {1, 1, 2, 1, 2, 3};
  return z[A[k - 1] - 1] * n[B[k - 1] - 1];
}

// theta, eta_fix per row; groups are runs of equal values.  log_space:
// normalise the logarithms (the large group) instead of the products; they
// are summed in extended precision, since a sum of thousands of logarithms
// in doubles is itself off by about 1e-10.
Expected reference(const Fixture& f, int32_t dist, bool counts, const std::vector<double>& theta,
                   const std::vector<double>& eta_fix, int32_t it, bool log_space = false) {
  Expected x;
  const int32_t n = int32_t(f.rec.size()), nth = f.nth, nqp = f.nqp, neq = f.neq, r = f.r;
  x.weight.assign(size_t(n), 1.0);
  x.slot.assign(size_t(n), 0.0);
  x.thcoef.assign(size_t(n), std::vector<double>(size_t(nth), 9.0));
  x.qzz.assign(size_t((nth + 1) * (nth + 2) / 2), 0.0);
  auto cvec = [&](int32_t i, int32_t q) {
    std::vector<double> c(static_cast<size_t>(nth));
    for (int32_t k = 1; k <= nth; ++k) c[size_t(k - 1)] = covariate(k, &f.zval[size_t(i * r)], &f.zqa[size_t(q * r)]);
    return c;
  };
  auto eta_q = [&](int32_t i, int32_t q) {
    double e = eta_fix[size_t(i)];
    const auto c = cvec(i, q);
    for (int32_t k = 0; k < nth; ++k) e += theta[size_t(k)] * c[size_t(k)];
    return e;
  };
  for (int32_t i0 = 0; i0 < n;) {
    int32_t i1 = i0;
    while (i1 < n && f.rec[size_t(i1)][0] == f.rec[size_t(i0)][0]) ++i1;
    // Posterior of the nodes.
    std::vector<long double> L(static_cast<size_t>(nqp));
    for (int32_t q = 0; q < nqp; ++q) {
      double prod = f.zqw[size_t(q)];
      long double lg = std::log(static_cast<long double>(f.zqw[size_t(q)]));
      for (int32_t i = i0; i < i1; ++i) {
        const auto& v = f.rec[size_t(i)];
        const double y = v[kY - 1], w = v[kW - 1];
        if (y == M || !(w > 0.0)) continue;
        const Node nd = at_node(f, dist, eta_q(i, q));
        double fac = 0.0;
        long double lf = 0.0L;
        const long double mu = nd.mu;
        if (dist == kBinomial) {
          fac = counts ? std::pow(nd.mu, y) * std::pow(1.0 - nd.mu, w - y)
                       : std::pow(nd.mu, y * w) * std::pow(1.0 - nd.mu, w - y * w);
          lf = counts ? y * std::log(mu) + (w - y) * std::log(1.0L - mu)
                      : y * w * std::log(mu) + (w - y * w) * std::log(1.0L - mu);
        } else {
          fac = std::pow(nd.mu / std::exp(eta_fix[size_t(i)]), y) * std::exp(-nd.mu);
          lf = y * (static_cast<long double>(nd.eta) - eta_fix[size_t(i)]) - mu;
        }
        prod *= fac;
        lg += lf;
      }
      L[size_t(q)] = log_space ? lg : static_cast<long double>(prod);
    }
    std::vector<double> p(static_cast<size_t>(nqp));
    if (log_space) {
      long double top = L[0];
      for (long double v : L) top = std::max(top, v);
      long double S = 0.0L;
      for (long double v : L) S += std::exp(v - top);
      for (int32_t q = 0; q < nqp; ++q) p[size_t(q)] = static_cast<double>(std::exp(L[size_t(q)] - top) / S);
    } else {
      double S = 0.0;
      for (long double v : L) S += static_cast<double>(v);
      for (int32_t q = 0; q < nqp; ++q) p[size_t(q)] = static_cast<double>(L[size_t(q)]) / S;
    }
    x.post.push_back(p);
    std::vector<std::vector<double>> blk(size_t(nqp + 1), std::vector<double>(size_t(neq + 1), 0.0));
    for (int32_t i = i0; i < i1; ++i) {
      const auto& v = f.rec[size_t(i)];
      const double y = v[kY - 1], w = v[kW - 1], o = v[kOff - 1] == M ? 0.0 : v[kOff - 1];
      if (y == M) continue;
      if (dist == kBinomial && !(w > 0.0)) {
        x.weight[size_t(i)] = 0.0;
        x.thcoef[size_t(i)].assign(size_t(nth), 0.0);
        continue;
      }
      double Sw = 0, Sz = 0, Szz = 0;
      std::vector<double> A(static_cast<size_t>(nth)), B(static_cast<size_t>(nth)), C(static_cast<size_t>(nth * nth));
      for (int32_t q = 0; q < nqp; ++q) {
        const Node nd = at_node(f, dist, eta_q(i, q));
        const auto c = cvec(i, q);
        double R, z, W;
        if (dist == kBinomial) {
          R = counts ? y - w * nd.mu : (y - nd.mu) * w;
          const double D = w * nd.dmu;
          z = nd.eta - o + R / D;
          W = D * D / (nd.mu * (1.0 - nd.mu) * w);
        } else {
          R = y - nd.mu;
          z = nd.eta - o + R / nd.dmu;
          W = nd.dmu * nd.dmu / nd.mu;
        }
        const double P = p[size_t(q)] * W;
        Sw += P, Sz += P * z, Szz += P * z * z;
        for (int32_t k = 0; k < nth; ++k) {
          A[size_t(k)] += P * c[size_t(k)];
          B[size_t(k)] += P * z * c[size_t(k)];
          for (int32_t l = 0; l < nth; ++l) C[size_t(k * nth + l)] += P * c[size_t(k)] * c[size_t(l)];
        }
        auto& row = blk[size_t(q + 1)];
        if (it > 555) row[1] = R * nd.eta + row[2];
        for (int32_t k = 0; k < nth; ++k) row[size_t(2 + k)] += R * c[size_t(k)];
        row[size_t(nth + 2)] += R * 1.0;
        row[size_t(nth + 3)] += R * v[kX - 1];
      }
      x.weight[size_t(i)] = Sw;
      x.slot[size_t(i)] = Sz / Sw;
      for (int32_t k = 0; k < nth; ++k) x.thcoef[size_t(i)][size_t(k)] = A[size_t(k)] / Sw;
      // (z, c_1 .. c_nth) packed by rows.
      std::vector<double> mom;
      mom.push_back(Szz - Sz * Sz / Sw);
      for (int32_t k = 0; k < nth; ++k) {
        mom.push_back(B[size_t(k)] - Sz / Sw * A[size_t(k)]);
        for (int32_t l = 0; l <= k; ++l) mom.push_back(C[size_t(k * nth + l)] - A[size_t(k)] * A[size_t(l)] / Sw);
      }
      for (size_t e = 0; e < mom.size(); ++e) x.qzz[e] += mom[e];
    }
    double e1 = 0.0;
    for (int32_t q = 0; q < nqp; ++q) {
      e1 += p[size_t(q)] * blk[size_t(q + 1)][1] * blk[size_t(q + 1)][1];
      for (int32_t e = 1; e <= neq; ++e) blk[0][size_t(e)] += p[size_t(q)] * blk[size_t(q + 1)][size_t(e)];
    }
    x.qzz[0] += e1 - blk[0][1] * blk[0][1];
    x.block.push_back(blk);
    i0 = i1;
  }
  return x;
}

void near_rel(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::abs(want))) << what;
}

void compare(Fixture& f, const Expected& x, int32_t it, double rel = 1e-12) {
  const int32_t n = int32_t(f.rec.size());
  for (int32_t i = 1; i <= n; ++i) {
    const std::string at = "row " + std::to_string(i);
    near_rel(f.weights[size_t(i - 1)], x.weight[size_t(i - 1)], rel, "weight " + at);
    near_rel(f.cell(i, 0), x.slot[size_t(i - 1)], rel, "working variate " + at);
    for (int32_t k = 1; k <= f.nth; ++k)
      near_rel(f.cell(i, k), x.thcoef[size_t(i - 1)][size_t(k - 1)], rel, "theta coefficient " + at);
  }
  for (size_t e = 0; e < x.qzz.size(); ++e) near_rel(f.qzz[e], x.qzz[e], rel, "qzz " + std::to_string(e + 1));
  for (int32_t g = 1; g <= int32_t(x.block.size()); ++g) {
    const int32_t b = n + (g - 1) * (f.nqp + 1) + 1;
    EXPECT_EQ(f.weights[size_t(b - 1)], it > 555 ? 1.0 : 0.0);
    for (int32_t q = 0; q <= f.nqp; ++q) {
      if (q >= 1) {
        near_rel(f.weights[size_t(b + q - 1)], it > 555 ? -x.post[size_t(g - 1)][size_t(q - 1)] : 0.0, rel,
                 "node row weight");
      }
      for (int32_t e = 1; e <= f.neq; ++e)
        near_rel(f.block(g, q, e), x.block[size_t(g - 1)][size_t(q)][size_t(e)], rel,
                 "block " + std::to_string(g) + " row " + std::to_string(q) + " element " + std::to_string(e));
    }
  }
  // zwrk keeps the last group's posterior.
  for (int32_t q = 1; q <= f.nqp; ++q) near_rel(f.zwrk[size_t(q - 1)], x.post.back()[size_t(q - 1)], rel, "zwrk");
}

// Records: group, y, w, offset, z1, z2, x.
std::vector<std::vector<double>> small_binomial() {
  return {{1, 3, 10, 0, 1.0, 0.4, 1.2},  {1, 7, 12, 0, 1.0, -0.8, 0.3}, {1, 0, 4, 0, 1.0, 1.1, -0.7},
          {2, 5, 5, 0, 1.0, 0.2, 0.9},   {2, 2, 9, 0, 1.0, -0.3, 2.1}, {3, 1, 6, 0, 1.0, 0.6, -1.4},
          {3, M, 8, 0, 1.0, 0.5, 0.1}};
}
std::vector<std::vector<double>> small_poisson() {
  return {{1, 3, 1, 0.2, 1.0, 0.4, 1.2}, {1, 0, 1, -0.1, 1.0, -0.8, 0.3}, {2, 8, 1, 0.5, 1.0, 1.1, -0.7},
          {2, 2, 1, 0.0, 1.0, 0.2, 0.9}, {2, 4, 1, 0.3, 1.0, -0.3, 0.4}, {3, 1, 1, -0.4, 1.0, 0.6, -1.4}};
}

// 0/1 responses of weight 1, and proportions of weights that are not whole.
std::vector<std::vector<double>> small_binary() {
  return {{1, 1, 1, 0, 1.0, 0.4, 1.2},  {1, 0, 1, 0, 1.0, -0.8, 0.3}, {1, 1, 1, 0, 1.0, 1.1, -0.7},
          {2, 1, 1, 0, 1.0, 0.2, 0.9},  {2, 0, 1, 0, 1.0, -0.3, 2.1}, {3, 0, 1, 0, 1.0, 0.6, -1.4},
          {3, 1, 1, 0, 1.0, 0.5, 0.1}};
}
std::vector<std::vector<double>> small_proportions() {
  return {{1, 0.3, 2.5, 0, 1.0, 0.4, 1.2},  {1, 0.7, 1.5, 0, 1.0, -0.8, 0.3}, {1, 0.0, 4, 0, 1.0, 1.1, -0.7},
          {2, 0.4, 0.5, 0, 1.0, 0.2, 0.9},  {2, 0.2, 9, 0, 1.0, -0.3, 2.1},  {3, 0.15, 6.2, 0, 1.0, 0.6, -1.4},
          {3, 0.5, 8, 0, 1.0, 0.5, 0.1}};
}

enum Data { kCounts, kPoissonData, kBinary, kProportions };

struct Case {
  const char* name;
  int32_t zcol, qpoint, dist;
  Data data;
  int64_t keep_limit;  // 0: every row's nodes formed again in the second pass
};

// The first call (theta = 0.13 in single precision for every group, eta
// from the start value), then a call in the node-row mode (iteration 556)
// with theta and the fixed effects from the solutions: every rewritten
// quantity equals the direct computation.
TEST(Aiquad, RewrittenRowsQzzAndGroupBlocksEqualTheDirectComputation) {
  constexpr int64_t kKeep = int64_t{1} << 22;
  const Case cases[] = {
      {"one coefficient, 10 points, binomial counts", 1, 10, kBinomial, kCounts, kKeep},
      {"two coefficients, 20 points, Poisson with offsets", 2, 20, kPoisson, kPoissonData, kKeep},
      {"two coefficients, 10 points, binomial counts", 2, 10, kBinomial, kCounts, kKeep},
      {"two coefficients, 20 points, 0/1 responses", 2, 20, kBinomial, kBinary, kKeep},
      {"two coefficients, 10 points, proportions", 2, 10, kBinomial, kProportions, kKeep},
      {"two coefficients, 20 points, binomial counts, nodes formed again", 2, 20, kBinomial, kCounts, 0},
      {"one coefficient, 10 points, Poisson, nodes formed again", 1, 10, kPoisson, kPoissonData, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.data == kPoissonData   ? small_poisson()
              : c.data == kBinary      ? small_binary()
              : c.data == kProportions ? small_proportions()
                                       : small_binomial(),
              c.zcol, c.qpoint, 3);
    f.a.distbn = c.dist;
    f.a.link = c.dist == kBinomial ? kLogit : kLog;
    f.a.ncol = c.dist == kBinomial ? kW : 0;
    f.a.offset = c.data == kPoissonData ? kOff : 0;
    f.a.btotal = c.data == kCounts;
    f.a.keep_limit = c.keep_limit;
    f.mean_of(kY, c.data == kBinary || c.data == kProportions ? 0.4 : 3.0);
    f.mean_of(kW, 9.0);
    ASSERT_EQ(f.nqp, c.zcol == 2 ? c.qpoint * c.qpoint : c.qpoint);
    ASSERT_EQ(f.qzz.size(), c.zcol == 2 ? 10u : 3u);
    // 1. The first call.
    f.a.nit = 1;
    f.a.first = true;
    ASSERT_EQ(f.run(), 0) << f.listing << f.log;
    EXPECT_NE(f.listing.find(" Using" + std::string(c.qpoint == 10 ? "   10" : "   20") + " point Quadrature"),
              std::string::npos)
        << f.listing;
    ASSERT_EQ(f.s.theta.size(), size_t(f.nth));
    for (double t : f.s.theta) EXPECT_EQ(t, 0.12999999523162842);
    const std::vector<double> eta0(f.rec.size(), f.s.yb);
    compare(f, reference(f, c.dist, f.a.btotal, f.s.theta, eta0, 1), 1);
    // 2. Iteration 556: theta and the linear predictor from the solutions.
    std::vector<double> theta;
    for (int32_t k = 1; k <= f.nth; ++k) theta.push_back(f.sol[size_t(k)] = 0.3 + 0.1 * k);
    const double b0 = f.sol[size_t(f.nth + 1)] = 0.4, b1 = f.sol[size_t(f.nth + 2)] = -0.25;
    std::vector<double> eta;
    for (const auto& v : f.rec) eta.push_back(b0 + b1 * v[kX - 1] + (f.a.offset > 0 ? v[kOff - 1] : 0.0));
    f.a.nit = 556;
    f.a.first = false;
    ASSERT_EQ(f.run(), 0) << f.listing << f.log;
    for (int32_t k = 1; k <= f.nth; ++k) {
      EXPECT_EQ(f.s.theta[size_t(k - 1)], theta[size_t(k - 1)]);
      EXPECT_EQ(f.sol[size_t(k)], 0.0) << "theta equation " << k << " cleared";
    }
    compare(f, reference(f, c.dist, f.a.btotal, theta, eta, 556), 556);
    // Fewer than 8 equations: the solutions taken also follow the count of
    // theta equations, (I4, 6G11.4).
    if (f.neq < 8) {
      const std::string head = std::string(f.nth == 1 ? "   1" : "   3");
      const size_t at = f.log.find("\n" + head);
      ASSERT_NE(at, std::string::npos) << f.log;
      const std::string line = f.log.substr(at + 1, f.log.find('\n', at + 1) - at - 1);
      EXPECT_EQ(line.size(), size_t(4 + 11 * (f.neq - 1))) << line;
    }
  }
}

// A group of one record: its posterior is the node weight times its node
// factor, normalised.
TEST(Aiquad, OneRecordGroupPosteriorIsNodeWeightTimesNodeFactor) {
  Fixture f({{4, 2, 6, 0, 1.0, 0, 0.5}}, 1, 10, 1);
  f.a.distbn = kBinomial;
  f.a.link = kLogit;
  f.a.ncol = kW;
  f.a.btotal = true;
  f.mean_of(kY, 2.0);
  f.mean_of(kW, 6.0);
  ASSERT_EQ(f.run(), 0);
  std::vector<double> want(static_cast<size_t>(f.nqp));
  double S = 0.0;
  for (int32_t q = 0; q < f.nqp; ++q) {
    const double mu = 1.0 / (1.0 + std::exp(-(f.s.yb + 0.12999999523162842 * f.zqa[size_t(q)])));
    want[size_t(q)] = f.zqw[size_t(q)] * mu * mu * std::pow(1.0 - mu, 4);
    S += want[size_t(q)];
  }
  for (int32_t q = 0; q < f.nqp; ++q) EXPECT_NEAR(f.zwrk[size_t(q)], want[size_t(q)] / S, 1e-13);
}

// 5,000 binomial records in one group: the plain product of the node
// factors underflows to 0 (the reference shows it), yet the posteriors are
// finite and equal the log-space computation.
TEST(Aiquad, LargeGroupPosteriorsAreFiniteWhereThePlainProductUnderflows) {
  std::vector<std::vector<double>> recs;
  for (int32_t i = 0; i < 5000; ++i) recs.push_back({1, double((i * 7) % 11), 10, 0, 1.0, 0, 0.1 * (i % 5)});
  Fixture f(recs, 1, 10, 1);
  f.a.distbn = kBinomial;
  f.a.link = kLogit;
  f.a.ncol = kW;
  f.a.btotal = true;
  f.mean_of(kY, 5.0);
  f.mean_of(kW, 10.0);
  ASSERT_EQ(f.run(), 0);
  const std::vector<double> eta0(recs.size(), f.s.yb);
  const Expected plain = reference(f, kBinomial, true, f.s.theta, eta0, 1, false);
  for (double p : plain.post[0]) EXPECT_TRUE(std::isnan(p)) << "the plain product no longer underflows";
  const Expected logs = reference(f, kBinomial, true, f.s.theta, eta0, 1, true);
  for (int32_t q = 1; q <= f.nqp; ++q) {
    EXPECT_TRUE(std::isfinite(f.zwrk[size_t(q - 1)]));
    EXPECT_NEAR(f.zwrk[size_t(q - 1)], logs.post[0][size_t(q - 1)], 1e-12);
  }
  for (int32_t i = 1; i <= 5000; i += 997) {
    EXPECT_TRUE(std::isfinite(f.cell(i, 0)));
    EXPECT_NEAR(f.weights[size_t(i - 1)], logs.weight[size_t(i - 1)], 1e-12 * logs.weight[size_t(i - 1)]);
  }
}

// Records of zero or missing weight carry no weight and no working
// variate, and do not change the group's posterior.
TEST(Aiquad, ZeroOrMissingWeightRecordsCarryNoWeight) {
  auto recs = small_binomial();
  recs.insert(recs.begin() + 1, {1, 0, 0, 0, 1.0, 0.1, 0.2});
  recs.insert(recs.begin() + 4, {2, 0, M, 0, 1.0, 0.1, 0.2});
  Fixture f(recs, 1, 10, 3);
  f.a.distbn = kBinomial;
  f.a.link = kLogit;
  f.a.ncol = kW;
  f.a.btotal = true;
  f.mean_of(kY, 3.0);
  f.mean_of(kW, 9.0);
  ASSERT_EQ(f.run(), 0);
  for (int32_t i : {2, 5}) {
    EXPECT_EQ(f.weights[size_t(i - 1)], 0.0);
    EXPECT_EQ(f.cell(i, 0), 0.0);
    EXPECT_EQ(f.cell(i, 1), 0.0);
  }
  for (double v : f.coef) EXPECT_TRUE(std::isfinite(v));
  // The other records are as without them.
  Fixture g(small_binomial(), 1, 10, 3);
  g.a.distbn = kBinomial;
  g.a.link = kLogit;
  g.a.ncol = kW;
  g.a.btotal = true;
  g.mean_of(kY, 3.0);
  g.mean_of(kW, 9.0);
  ASSERT_EQ(g.run(), 0);
  const int32_t map[] = {1, 3, 4, 6, 7, 8, 9};
  for (int32_t i = 1; i <= 7; ++i) {
    EXPECT_NEAR(f.weights[size_t(map[i - 1] - 1)], g.weights[size_t(i - 1)], 1e-13);
    EXPECT_NEAR(f.cell(map[i - 1], 0), g.cell(i, 0), 1e-13);
  }
}

// The failures end the call with their texts; the grouping check comes
// before anything is written to the extra rows.
TEST(Aiquad, FailuresReturnTheirTexts) {
  struct Fail {
    const char* name;
    std::vector<double> groups;
    int32_t levels, dist;
    int32_t result;
    const char* text;
  };
  const Fail fails[] = {
      {"unsorted grouping", {1, 1, 2, 2, 1}, 2, kPoisson, kAiquadGrouping, "Quadrature grouping factor invalid"},
      {"gamma response", {1, 1, 2, 2, 2}, 2, kGamma, kAiquadFamily, "Gamma Quadrature not enabled"},
      {"negative binomial", {1, 1, 2, 2, 2}, 2, kNegBinomial, kAiquadFamily, "Negative Quadrature not enabled"},
      {"threshold", {1, 1, 2, 2, 2}, 2, kCumMultinomial, kAiquadFamily, "Threshold Quadrature not enabled"},
      {"normal with a link", {1, 1, 2, 2, 2}, 2, kNormal, kAiquadFamily, "LogNormal Quadrature not enabled"},
  };
  for (const Fail& c : fails) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<double>> recs;
    for (double g : c.groups) recs.push_back({g, 0.5, 1, 0, 1.0, 0, 0.3});
    Fixture f(recs, 1, 10, c.levels);
    // A sentinel after the extra rows: nothing may be written there.
    f.weights.push_back(123.0);
    f.a.weights = Fixture::view(f.weights, "weights");
    f.a.distbn = c.dist;
    f.a.link = c.dist == kNormal ? kLog : kLog;
    f.mean_of(kY, 0.5);
    EXPECT_EQ(f.run(), c.result);
    EXPECT_EQ(f.a.message, c.text);
    EXPECT_EQ(f.weights.back(), 123.0);
  }
}

// Binomial counts whose mean is below 0.99 but with a count of 3: the line
// comes once and the pass starts again from the first record, so that the
// result is that of a pass in counts mode from the start.
TEST(Aiquad, CountsSeenLateRestartThePass) {
  auto recs = small_binomial();
  for (auto& v : recs) v[kY - 1] = v[kY - 1] == M ? M : std::min(v[kY - 1], 1.0);
  recs[4][kY - 1] = 3.0;
  Fixture f(recs, 1, 10, 3), g(recs, 1, 10, 3);
  for (Fixture* x : {&f, &g}) {
    x->a.distbn = kBinomial;
    x->a.link = kLogit;
    x->a.ncol = kW;
    x->mean_of(kY, 0.5);
    x->mean_of(kW, 9.0);
  }
  g.a.btotal = true;
  ASSERT_EQ(f.run(), 0);
  ASSERT_EQ(g.run(), 0);
  EXPECT_TRUE(f.a.btotal);
  const std::string line = " Assuming binomial data expressed as counts";
  const size_t at = f.listing.find(line);
  ASSERT_NE(at, std::string::npos) << f.listing;
  EXPECT_EQ(f.listing.find(line, at + 1), std::string::npos) << "said twice";
  for (int32_t i = 1; i <= int32_t(recs.size()); ++i) {
    EXPECT_EQ(f.weights[size_t(i - 1)], g.weights[size_t(i - 1)]);
    EXPECT_EQ(f.cell(i, 0), g.cell(i, 0));
  }
}

// Invalid data at the first iteration: one line per record on the log,
// the summary on the listing and the failure.
TEST(Aiquad, InvalidDataAreListedAndFail) {
  Fixture f({{1, 12, 10, 0, 1.0, 0, 0.2}, {1, 2, 10, 0, 1.0, 0, 0.1}, {2, -1, 10, 0, 1.0, 0, 0.3}}, 1, 10, 2);
  f.a.distbn = kBinomial;
  f.a.link = kLogit;
  f.a.ncol = kW;
  f.a.btotal = true;
  f.mean_of(kY, 4.0);
  f.mean_of(kW, 10.0);
  EXPECT_EQ(f.run(), kAiquadInvalid);
  EXPECT_NE(f.log.find(" Invalid Binomial/Threshold proportion"), std::string::npos) << f.log;
  EXPECT_NE(f.log.find(" in record  1"), std::string::npos) << f.log;
  EXPECT_NE(f.log.find(" in record  3"), std::string::npos) << f.log;
  EXPECT_NE(f.listing.find("2 INVALID data values for GLMM"), std::string::npos) << f.listing;
}

// The family at a node: clamps and bound counts.
TEST(Aiquad, NodeClampsAndBoundCounts) {
  // Poisson log at eta 20: mu = e^15, nothing counted.
  {
    GlmObservation o;
    o.yobs = 4.0;
    GlmBounds b;
    double eta = 20.0;
    const double lf = node_log_factor(kPoisson, kLog, false, eta, 1.0, 0.1, o, b);
    EXPECT_EQ(eta, 15.0);
    EXPECT_NEAR(o.mu, kExp15, 1e-6);
    EXPECT_NEAR(lf, 4.0 * (15.0 - 1.0) - kExp15, 1e-6);
    EXPECT_EQ(b.nmin + b.nmax, 0);
  }
  // Probit: three nodes below -5 add 3 to nmin and their values to smin;
  // the observation is 1e-4 from the first of them on.
  {
    GlmObservation o;
    o.yobs = 1.0;
    o.wt = 1.0;
    GlmBounds b;
    const double etas[] = {-4.0, -5.5, 0.2, -6.0, -7.25};
    for (double e : etas) node_log_factor(kBinomial, kProbit, false, e, 0.0, 0.0, o, b);
    EXPECT_EQ(b.nmin, 3);
    EXPECT_EQ(b.smin, -5.5 - 6.0 - 7.25);
    EXPECT_EQ(b.nmax, 0);
    EXPECT_EQ(o.yobs, 1e-4);
  }
  // Poisson identity and square root: a mean below the floor is held there.
  for (int32_t link : {int32_t(kIdentity), int32_t(kSqrt)}) {
    GlmObservation o;
    o.yobs = 2.0;
    GlmBounds b;
    double eta = -0.5;
    const double lf = node_log_factor(kPoisson, link, false, eta, -1.0, 0.01, o, b);
    EXPECT_NEAR(o.mu, 0.01, 1e-15);
    EXPECT_TRUE(std::isfinite(lf));
    EXPECT_GT(o.dmudy, 0.0);
  }
}

}  // namespace
