// The program's form of the dense reference for the update tests; see updref.h.
#include "support/updref.h"

#include <algorithm>
#include <cmath>

#include "update/steprules.h"

namespace updref {

// Recasts the fit of a dense reference model into an AI matrix, score and log-likelihood with the
// residual scale profiled out. program_form does this with the codes from types_of, newton solves
// for the step, and steps_within_rules runs that step through the step rules. start_model draws
// responses from a model's own V and then moves its parameters, while tied_pair stands apart and
// builds two models on the same records. Generators are seeded, so the order of draws fixes the
// data.
TiedPair tied_pair() {
  kvref::Rng rng(17);
  const int n = 40;
  TiedPair p;
  kvref::Model& two = p.two;
  two.x = kvref::random_fixed(n, 2, rng);
  const kvref::Mat z1 = kvref::random_factor(n, 5, rng), z2 = kvref::random_factor(n, 4, rng);
  two.y = kvref::random_response(two.x, rng);
  std::vector<double> u(9);
  for (double& v : u) v = 1.5 * rng.normal();
  // u holds the five effects of z1, then the four of z2, so column l of z2 takes u[4 + l], which
  // is u[5] for l = 1.
  for (int i = 1; i <= n; ++i)
    for (int l = 1; l <= 5; ++l)
      two.y[size_t(i - 1)] += z1(i, l) * u[size_t(l - 1)] + (l <= 4 ? z2(i, l) * u[size_t(4 + l)] : 0.0);
  two.r = kvref::Structure{1, {kvref::Component::identity(n)}};
  two.terms.push_back({z1, kvref::Structure{2, {kvref::Component::identity(5)}}, "a"});
  two.terms.push_back({z2, kvref::Structure{3, {kvref::Component::identity(4)}}, "b"});
  p.one = two;
  p.one.terms = {{kvref::hcat(z1, z2), kvref::Structure{2, {kvref::Component::identity(9)}}, "ab"}};
  p.one.theta = {1.0, 0.5};
  return p;
}

using kvref::Canned;
using kvref::Component;
using kvref::Mat;

std::vector<int32_t> types_of(const kvref::Model& m) {
  std::vector<int32_t> t(size_t(m.nparams()), 2);
  // Codes of a US block follow its packed lower triangle by rows: with n = 3 and first = 4,
  // parameters 4 to 9 get 2, 4, 2, 4, 4, 2.
  auto comps = [&](const kvref::Structure& s, int32_t scale_type) {
    if (s.scale > 0) t[size_t(s.scale - 1)] = scale_type;
    for (const Component& c : s.comps) {
      if (c.kind == Component::Kind::ar1) t[size_t(c.first - 1)] = 3;
      if (c.kind == Component::Kind::us)
        for (int i = 1, k = c.first; i <= c.n; ++i)
          for (int j = 1; j <= i; ++j, ++k) t[size_t(k - 1)] = i == j ? 2 : 4;
    }
  };
  for (const auto& term : m.terms) comps(term.g, 2);
  comps(m.r, 1);
  return t;
}

ProgramForm program_form(const kvref::Model& m, const std::vector<double>& theta) {
  const kvref::Fit f = kvref::fit(m, theta);
  ProgramForm p;
  const int32_t k = m.nparams();
  p.types = types_of(m);
  p.scale = m.ntr == 1 && m.r.scale > 0 ? m.r.scale : 0;
  const int nu = int(f.y.size()) - m.p();
  p.sigma2 = p.scale > 0 ? f.ypy / nu : 1.0;
  // W: dV/dtheta_k P y, the scale column replaced by y.
  Mat w = f.wv;
  const Mat py = f.p * Mat::column(f.y);
  // P V P y equals P y, so under P the vector y gives the same products as the scale's own
  // derivative.
  if (p.scale > 0)
    for (int i = 1; i <= w.rows; ++i) w(i, p.scale) = f.y[size_t(i - 1)];
  p.ai = kvref::scaled(kvref::transpose(w) * f.p * w, 0.5 / p.sigma2);
  p.score.assign(size_t(k), 0.0);
  for (int j = 1; j <= k; ++j) {
    double q = 0.0;  // y'P dV_j P y
    for (int i = 1; i <= w.rows; ++i) q += py(i, 1) * f.wv(i, j);
    // Only the quadratic part of the score depends on sigma2, so it is taken out and put back
    // divided: q = 4 and sigma2 = 2 change the score by -2 + 1 = -1.
    p.score[size_t(j - 1)] = f.score[size_t(j - 1)] - 0.5 * q + 0.5 * q / p.sigma2;
  }
  if (p.scale > 0) {
    // sigma2 = y'Py / nu already maximises the likelihood over the scale, so this derivative is
    // zero.
    p.score[size_t(p.scale - 1)] = 0.0;
    // The scale's working variable is really y / sigma2, so its row and column take one more
    // division and its diagonal two, leaving 0.5 nu / sigma2^2 there.
    for (int j = 1; j <= k; ++j) {
      p.ai(p.scale, j) /= p.sigma2;
      if (j != p.scale) p.ai(j, p.scale) /= p.sigma2;
    }
    p.ai(p.scale, p.scale) /= p.sigma2;
    // Replaces the quadratic term at scale 1, -0.5 y'Py, by its value at sigma2, where y'Py /
    // sigma2 = nu, and adds the nu log sigma2 of the determinants.
    p.loglik = f.loglik_projection + 0.5 * f.ypy - 0.5 * (nu * std::log(p.sigma2) + nu);
  } else {
    p.loglik = f.loglik_projection;
  }
  return p;
}

// The dense Newton step I_A^-1 s (0 for the profiled scale).
std::vector<double> newton(const ProgramForm& p) {
  const Mat inv = kvref::inverse_spd(p.ai);
  const int k = p.ai.rows;
  std::vector<double> d(size_t(k), 0.0);
  for (int i = 1; i <= k; ++i)
    for (int j = 1; j <= k; ++j) d[size_t(i - 1)] += inv(i, j) * p.score[size_t(j - 1)];
  // The inverse couples the scale to the other parameters, so its entry can be non-zero despite a
  // zero score.
  if (p.scale > 0) d[size_t(p.scale - 1)] = 0.0;
  return d;
}

// Whether the dense Newton step from model.theta leaves every parameter
// to its plain new value under the step rules (the covariances of a US
// block are not tested: a block that is positive definite passes).
bool steps_within_rules(const kvref::Model& model) {
  const ProgramForm p = program_form(model, model.theta);
  const Mat inv = kvref::inverse_spd(p.ai);
  if (!std::isfinite(inv(1, 1))) return false;
  const std::vector<double> d = newton(p);
  for (int i = 1; i <= p.ai.rows; ++i) {
    if (i == p.scale) continue;
    steprule::Context c;
    const double g = model.theta[size_t(i - 1)];
    c.se = std::sqrt(std::fabs(inv(i, i)));
    c.old = g;
    c.prev = 0.95 * g;
    c.type = p.types[size_t(i - 1)];
    c.current = g;
    double delta = d[size_t(i - 1)];
    const double now = steprule::apply(g, delta, 0, c);
    if (!std::isfinite(now) || std::fabs(now - (g + d[size_t(i - 1)])) > 1e-10 || c.code != 1)
      return false;
  }
  // US blocks stay positive definite (else the update would need EM).
  std::vector<double> next = model.theta;
  // The whole step is taken before testing, since definiteness depends on a block's elements
  // together.
  for (size_t i = 0; i < next.size(); ++i) next[i] += d[i];
  auto pd = [&](const kvref::Structure& st) {
    for (const Component& c : st.comps)
      if (c.kind == Component::Kind::us && !std::isfinite(kvref::logdet_spd(c.matrix(next))))
        return false;
    return true;
  };
  for (const auto& t : model.terms)
    if (!pd(t.g)) return false;
  return pd(model.r);
}

namespace {

// The model with its responses drawn from its own V (seeded), so that the
// REML optimum lies near its parameters; missing responses stay missing.
kvref::Model simulated(kvref::Model m, uint64_t seed) {
  const kvref::Fit f = kvref::fit(m);
  const int n = f.v.rows;
  // Cholesky factor V = LL' by columns, each using those before it: V = [4 2; 2 5] gives l11 = 2,
  // l21 = 1, l22 = 2. V must be positive definite.
  Mat l(n, n);
  for (int j = 1; j <= n; ++j) {
    double d = f.v(j, j);
    for (int k = 1; k < j; ++k) d -= l(j, k) * l(j, k);
    l(j, j) = std::sqrt(d);
    for (int i = j + 1; i <= n; ++i) {
      double v = f.v(i, j);
      for (int k = 1; k < j; ++k) v -= l(i, k) * l(j, k);
      l(i, j) = v / l(j, j);
    }
  }
  kvref::Rng rng(seed);
  std::vector<double> z(size_t(n), 0.0);
  for (double& v : z) v = rng.normal();
  const std::vector<int> present = m.present();
  for (int i = 1; i <= n; ++i) {
    // Row i of V belongs to record present[i - 1]. Adding L z to the mean gives the responses
    // covariance LL' = V.
    double y = 2.0 * m.x(present[size_t(i - 1)], 1);
    for (int k = 1; k <= i; ++k) y += l(i, k) * z[size_t(k - 1)];
    m.y[size_t(present[size_t(i - 1)] - 1)] = y;
  }
  return m;
}

struct StartPoint {
  uint64_t seed;
  double shift, factor;
};
StartPoint start_point(Canned c) {
  switch (c) {
    case Canned::scalar_diag:
    case Canned::us_term:
      return {29, 0.0, 0.25};
    case Canned::bivariate_us:
      return {41, 0.0, 0.5};
    case Canned::bivariate_ped:
      return {41, 0.0, 0.25};
    case Canned::ar1_term:
      return {29, 0.0, 1.5};
    case Canned::two_terms:
      return {53, 0.6, 1.0};
    default:
      return {29, 0.0, 1.0};
  }
}


}  // namespace

kvref::Model start_model(Canned c) {
  const StartPoint sp = start_point(c);
  return start_model(c, sp.seed, sp.shift, sp.factor);
}

kvref::Model start_model(Canned c, uint64_t seed, double shift, double factor) {
  const StartPoint sp{seed, shift, factor};
  // Responses are drawn before theta moves; otherwise their V would follow the moved parameters.
  kvref::Model m = simulated(kvref::canned_away(c), sp.seed);
  const std::vector<int32_t> types = types_of(m);
  for (int32_t i = 0; i < m.nparams(); ++i) {
    double& v = m.theta[size_t(i)];
    // Correlations are held within 0.9 of zero, so 0.5 + 0.6 becomes 0.9. US covariances take the
    // same factor as their variances, so a positive factor keeps a block positive definite.
    if (types[size_t(i)] == 3)
      v = std::clamp(v + sp.shift, -0.9, 0.9);
    else if (i + 1 != m.r.scale)
      v *= sp.factor;
  }
  return m;
}

}  // namespace updref
