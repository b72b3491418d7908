// The EM and PX-EM updates of US blocks against dense references: the
// kernels against dense algebra; the single-step EM of a G block (US first
// and second) against the EM-REML update (1/q) sum(u u' + C^ll) formed from
// the dense reference fit, and of a residual I x US block against its
// closed form; the iterated EM at and away from the REML estimate that
// dense Newton steps reach; and the fall-back paths.
#include "update/emupdate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/refmodel.h"
#include "support/updref.h"
#include "update/runner.h"

namespace {

using kvref::Canned;
using kvref::Mat;
using updtest::Runner;
namespace units = kv::units;

kv::RealView rv(std::vector<double>& v) { return kv::RealView(v.data(), int64_t(v.size())); }

Mat unpack(const std::vector<double>& p, int n) {
  Mat m(n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = p[size_t(kv::packed_lower(i, j) - 1)];
  return m;
}

TEST(EmKernels, AgainstDenseAlgebra) {
  const Mat g = unpack({2.0, 0.5, 1.5, -0.3, 0.2, 1.1}, 3);
  const Mat s = unpack({0.7, -0.4, 0.9, 0.1, 0.3, -0.6}, 3);
  std::vector<double> gp = kvref::pack_lower(g), sp = kvref::pack_lower(s), w(3), out(6);
  // zkvemp: G S G.
  zkvemp(rv(out), rv(gp), rv(sp), rv(w), 3);
  EXPECT_LT(kvref::maxabs_diff(unpack(out, 3), g * s * g), 1e-13);
  // zkvems: A x.
  std::vector<double> x{1.0, -2.0, 0.5}, y(3);
  zkvems(rv(gp), rv(x), rv(y), 3);
  const Mat ax = g * Mat::column(x);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(y[size_t(i - 1)], ax(i, 1), 1e-14);
  // zkvemm: P G P' copied into G, P by columns and not symmetric.
  Mat p(3, 3);
  std::vector<double> pv{1.0, 0.2, -0.1, 0.4, 0.9, 0.3, 0.0, -0.5, 1.2};
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) p(i, j) = pv[size_t((j - 1) * 3 + i - 1)];
  std::vector<double> g2 = gp, work(6);
  zkvemm(rv(pv), rv(g2), rv(w), rv(work), 3);
  EXPECT_LT(kvref::maxabs_diff(unpack(g2, 3), p * g * kvref::transpose(p)), 1e-13);
  // zkvsct: half the quadratic form over positions k1..k2.
  std::vector<double> xs{0.3, -1.0, 2.0};
  struct Sct {
    int k1, k2;
    double want;
  };
  const double full = 0.5 * (kvref::transpose(Mat::column(xs)) * g * Mat::column(xs))(1, 1);
  for (const Sct& c : {Sct{2, 1, 0.0}, Sct{2, 2, 0.5 * 1.0 * 1.5}, Sct{1, 3, full}}) {
    SCOPED_TRACE(c.k1 * 10 + c.k2);
    EXPECT_NEAR(zkvsct(rv(xs), rv(gp), c.k1, c.k2), c.want, 1e-14);
  }
  // zkvemb: n = 1, an SPD system, and a pivot of 1e-8 or less.
  {
    std::vector<double> b{3.0}, a{4.0};
    EXPECT_EQ(zkvemb(rv(b), rv(a), 1), 0);
    EXPECT_DOUBLE_EQ(b[0], 0.75);
  }
  {
    std::vector<double> b{1.0, 2.0, 3.0}, a = gp;
    EXPECT_EQ(zkvemb(rv(b), rv(a), 3), 0);
    const Mat z = kvref::inverse_spd(g) * Mat::column({1.0, 2.0, 3.0});
    for (int i = 1; i <= 3; ++i) EXPECT_NEAR(b[size_t(i - 1)], z(i, 1), 1e-13);
  }
  for (double tiny : {1e-8, 0.0, -1e-3}) {
    SCOPED_TRACE(tiny);
    std::vector<double> b{1.0, 2.0}, a{1.0, 0.5, tiny};
    EXPECT_EQ(zkvemb(rv(b), rv(a), 2), 1);
    for (double v : b) EXPECT_TRUE(std::isfinite(v));
  }
}

// A model with a US x I (or I x US) G term fitted densely at theta, bound
// to the update's arguments: parameter k at AI position k, the program's
// AI matrix as the restart AI, its score, the structures and terms, the
// solutions and Ci of the reference.
struct EmCase {
  kvref::Model m;
  std::vector<double> theta;
  updref::ProgramForm pf;
  kvref::Fit f;
  Runner r;
  std::vector<double> sol;
  int q = 0, p = 0, gfirst = 0;
  bool us_second = false;

  EmCase(const kvref::Model& model, const std::vector<double>& th)
      : m(model), theta(th), pf(updref::program_form(model, th)), f(kvref::fit(model, th)),
        r(model.nparams(), model.nparams()) {
    const kvref::Structure& g = m.terms[0].g;
    us_second = g.comps[0].kind != kvref::Component::Kind::us;
    const kvref::Component& us = g.comps[us_second ? 1 : 0];
    q = g.comps[us_second ? 0 : 1].n;
    p = m.p();
    gfirst = us.first;
    r.gammas = r.entry = r.current = r.prvgam = theta;
    r.tgamma = pf.types;
    r.set_ai(pf.ai);
    r.rai = r.ai;
    r.score = pf.score;
    r.score.push_back(0.0);
    // The G term's structures, then I x US of the residual when it has one.
    if (us_second) r.add_struct(q, 0, 0, 0);
    r.add_struct(us.n, us.n * (us.n + 1) / 2, 9, us.first);
    if (!us_second) r.add_struct(q, 0, 0, 0);
    if (m.r.comps.size() == 2 && m.r.comps[1].kind == kvref::Component::Kind::us) {
      r.add_struct(m.r.comps[0].n, 0, 0, 0);
      r.add_struct(m.r.comps[1].n, 3, 9, m.r.comps[1].first);
      r.a.nspat = 2;
      r.a.nsect = 1;
      r.sections = {m.nrec(), 0, 3};
    }
    r.tyfact = {0, 20001};
    r.rlevel = {p, us.n * q};
    r.a.nfactp = 2;
    r.a.sigma2 = pf.sigma2;
    r.bind();
    sol.assign(size_t(m.neq()), 0.0);
    for (int e = 2; e <= m.neq(); ++e) sol[size_t(e - 1)] = f.sol[size_t(e - 2)];
    r.a.sol = rv(sol);
    r.a.ci = [this](int32_t e, int32_t c) { return e >= 2 && c >= 2 ? f.cinv(e - 1, c - 1) : 0.0; };
  }
  // The reference's index (1-based into sol / cinv without the response)
  // of US index k at level l (0-based).
  int index(int k, int l, int d) const { return p + (us_second ? l * d + k : (k - 1) * q + l + 1); }
  // (1/q) sum over levels of (u u' / sigma2 + C^ll): the EM-REML update.
  Mat em_reml(int d) const {
    Mat t(d, d);
    for (int l = 0; l < q; ++l)
      for (int i = 1; i <= d; ++i)
        for (int j = 1; j <= d; ++j)
          t(i, j) += f.sol[size_t(index(i, l, d) - 1)] * f.sol[size_t(index(j, l, d) - 1)] / pf.sigma2 +
                     f.cinv(index(i, l, d), index(j, l, d));
    return kvref::scaled(t, 1.0 / q);
  }
  Mat block(int first, int d) const {
    std::vector<double> v(r.current.begin() + first - 1, r.current.begin() + first - 1 + d * (d + 1) / 2);
    return unpack(v, d);
  }
  Mat block0(int first, int d) const {
    std::vector<double> v(theta.begin() + first - 1, theta.begin() + first - 1 + d * (d + 1) / 2);
    return unpack(v, d);
  }
};

// bivariate_us with the G term written as I_q x US(2): the design's columns
// taken level by level.
kvref::Model us_second(kvref::Model m) {
  kvref::RandomTerm& t = m.terms[0];
  const int q = t.g.comps[1].n;
  Mat z(t.z.rows, t.z.cols);
  for (int tr = 1; tr <= 2; ++tr)
    for (int l = 1; l <= q; ++l)
      for (int i = 1; i <= z.rows; ++i) z(i, (l - 1) * 2 + tr) = t.z(i, (tr - 1) * q + l);
  t.z = z;
  std::swap(t.g.comps[0], t.g.comps[1]);
  return m;
}

// us_term with the residual parameter at 1: the program's parameterisation
// with the scale profiled.  Seed 4 draws responses whose estimate is
// inside the parameter space.
kvref::Model scaled_us_term() {
  kvref::Model m = updref::start_model(Canned::us_term, 4, 0.0, 1.0);
  m.theta[0] = 1.0;
  return m;
}

class Emu : public ::testing::Test {
 protected:
  kvtest::Capture capture{units::kScreen, units::kLog};
};

TEST_F(Emu, SingleStepIsTheEmRemlUpdate) {
  const kvref::Model biv = kvref::canned_away(Canned::bivariate_us);
  for (const kvref::Model& model : {biv, us_second(biv), scaled_us_term()}) {
    SCOPED_TRACE(model.name + (model.terms[0].g.comps[0].kind == kvref::Component::Kind::us ? "" : " US second"));
    EmCase c(model, model.theta);
    const std::vector<double> before = c.r.score;
    EmuCall call;
    call.mode = 5;
    call.selector = c.gfirst;
    c.r.a.nspat = 1;  // the G block only
    zkvemu(c.r.a, call);
    const Mat g0 = c.block0(c.gfirst, 2), got = c.block(c.gfirst, 2);
    // The closed form G0 + G0 S G0 / q and the EM-REML update.
    Mat s(2, 2);
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= i; ++j)
        s(i, j) = s(j, i) = c.pf.score[size_t(c.gfirst + kv::packed_lower(i, j) - 2)] * (i == j ? 2.0 : 1.0);
    const Mat closed = g0 + kvref::scaled(g0 * s * g0, 1.0 / c.q);
    EXPECT_LT(kvref::maxabs_diff(got, closed), 1e-12 * kvref::maxabs(closed));
    const Mat em = c.em_reml(2);
    EXPECT_LT(kvref::maxabs_diff(got, em), 1e-10 * kvref::maxabs(em));
    EXPECT_EQ(call.flag, 1);
    EXPECT_EQ(call.limited, 3);
    // The other free scores follow the change; the block is marked.
    for (int j = 1; j <= model.nparams(); ++j) {
      const bool own = j >= c.gfirst && j < c.gfirst + 3;
      if (own) {
        EXPECT_EQ(c.r.rgmstr[size_t(j - 1)], 61);
        continue;
      }
      double want = before[size_t(j - 1)];
      for (int i = c.gfirst; i < c.gfirst + 3; ++i)
        want -= c.pf.ai(j, i) * (c.r.current[size_t(i - 1)] - c.theta[size_t(i - 1)]);
      EXPECT_NEAR(c.r.score[size_t(j - 1)], want, 1e-12 * (1.0 + std::fabs(want)));
    }
  }
}

TEST_F(Emu, SingleStepOfResidualSectionAndOneByOne) {
  // I x US residual section: G0 + G0 S G0 / n, n the units.  A selector
  // inside it ends the call after the section (the G block untouched).
  const kvref::Model biv = kvref::canned_away(Canned::bivariate_us);
  EmCase c(biv, biv.theta);
  EmuCall call;
  call.mode = 1;
  call.selector = 2;
  zkvemu(c.r.a, call);
  Mat s(2, 2);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= i; ++j)
      s(i, j) = s(j, i) = c.pf.score[size_t(kv::packed_lower(i, j) - 1)] * (i == j ? 2.0 : 1.0);
  const Mat g0 = c.block0(1, 2);
  const Mat want = g0 + kvref::scaled(g0 * s * g0, 1.0 / biv.r.comps[0].n);
  EXPECT_LT(kvref::maxabs_diff(c.block(1, 2), want), 1e-12);
  for (int i = 4; i <= 6; ++i) {
    EXPECT_EQ(c.r.current[size_t(i - 1)], c.theta[size_t(i - 1)]);
    EXPECT_EQ(c.r.rgmstr[size_t(i - 1)], 1);
  }
  // A 1 x 1 block: G0 + 2 s G0^2 / q.
  Runner one(1, 1);
  one.gammas = one.entry = one.current = {0.7};
  one.score = {0.3, 0.0};
  one.add_struct(1, 1, 9, 1);
  one.add_struct(5, 0, 0, 0);
  one.tyfact = {20001};
  one.rlevel = {5};
  one.a.nfactp = 1;
  one.bind();
  EmuCall c1;
  c1.mode = 0;
  zkvemu(one.a, c1);
  EXPECT_NEAR(one.current[0], 0.7 + 2.0 * 0.3 * 0.49 / 5.0, 1e-15);
}

// Dense Newton steps, halved while the log-likelihood would fall, to the
// REML estimate (the profiled scale held).
std::vector<double> reml_estimate(const kvref::Model& m) {
  std::vector<double> th = m.theta;
  for (int it = 0; it < 100; ++it) {
    const updref::ProgramForm pf = updref::program_form(m, th);
    const std::vector<double> d = updref::newton(pf);
    double h = 1.0, big = 0.0;
    std::vector<double> next(th.size());
    for (int half = 0; half < 40; ++half, h *= 0.5) {
      for (size_t i = 0; i < th.size(); ++i) next[i] = th[i] + h * d[i];
      const double l = updref::program_form(m, next).loglik;
      if (std::isfinite(l) && l >= pf.loglik - 1e-12) break;
    }
    for (size_t i = 0; i < th.size(); ++i) big = std::max(big, std::fabs(next[i] - th[i]) / (1.0 + std::fabs(th[i])));
    th = next;
    if (big < 1e-13) break;
  }
  return th;
}

TEST_F(Emu, EveryModeLeavesTheRemlEstimate) {
  // Responses drawn from the model (seed 5): the estimate is inside the
  // parameter space.
  const kvref::Model biv = updref::start_model(Canned::bivariate_us, 5, 0.0, 1.0);
  for (const kvref::Model& model : {biv, us_second(biv)}) {
    const std::vector<double> est = reml_estimate(model);
    for (int mode = 0; mode <= 9; ++mode) {
      SCOPED_TRACE(mode);
      EmCase c(model, est);
      c.r.a.nspat = 1;
      EmuCall call;
      call.mode = mode;
      call.selector = c.gfirst;
      zkvemu(c.r.a, call);
      for (int i = c.gfirst; i < c.gfirst + 3; ++i)
        EXPECT_NEAR(c.r.current[size_t(i - 1)], est[size_t(i - 1)], 1e-6 * std::fabs(est[size_t(i - 1)]));
      const int cycles = mode == 0 || mode == 5 ? 0 : mode >= 6 && mode <= 8 ? 1 : 10;
      EXPECT_EQ(call.flag, 1 + cycles);
    }
  }
}

// Full updates with EM for the US block every time, from the reference at
// each point: the parameters after `iterations` updates, and the REML
// log-likelihood of every point.
std::vector<double> em_iterations(const kvref::Model& m, int mode, int iterations, std::vector<double>* logl) {
  std::vector<double> th = m.theta, prev = th;
  zkvupd_saved = {};
  double last = 0.0;
  for (int it = 1; it <= iterations; ++it) {
    EmCase c(m, th);
    if (logl) logl->push_back(c.pf.loglik);
    c.r.prvgam = prev;
    c.r.opt[32] = 1000 + mode;  // EM in every one of the first 100 iterations
    c.r.a.nit = it;
    c.r.a.excluded = c.pf.scale;
    c.r.a.dloglik = it == 1 ? 0.0 : c.pf.loglik - last;
    last = c.pf.loglik;
    c.r.bind();
    c.r.a.sol = rv(c.sol);
    zkvupd(c.r.a);
    prev = th;
    th = c.r.gammas;
  }
  return th;
}

TEST_F(Emu, IteratedEmReachesTheAiEstimate) {
  const kvref::Model m = scaled_us_term();
  const std::vector<double> est = reml_estimate(m);
  struct Case {
    int mode, iterations;
  };
  for (const Case& k : {Case{5, 400}, Case{1, 60}, Case{2, 40}}) {
    SCOPED_TRACE(k.mode);
    std::vector<double> logl;
    const std::vector<double> th = em_iterations(m, k.mode, k.iterations, &logl);
    for (int i = 2; i <= 4; ++i) EXPECT_NEAR(th[size_t(i - 1)], est[size_t(i - 1)], 1e-5 * std::fabs(est[size_t(i - 1)]));
    if (k.mode == 5) {
      for (size_t i = 1; i < logl.size(); ++i) EXPECT_GE(logl[i], logl[i - 1] - 1e-12) << i;
    }
  }
}

TEST_F(Emu, CyclesAndTheSelector) {
  const kvref::Model biv = kvref::canned_away(Canned::bivariate_us);
  // Modes 6, 7, 8 make one cycle; mode 6 starts it from G0, so its result
  // differs from that of mode 8 (the same PX cycle from the single step).
  std::vector<std::vector<double>> after;
  for (int mode : {6, 7, 8}) {
    EmCase c(biv, biv.theta);
    c.r.a.nspat = 1;
    EmuCall call;
    call.mode = mode;
    call.selector = c.gfirst;
    zkvemu(c.r.a, call);
    EXPECT_EQ(call.flag, 2);
    after.push_back(c.r.current);
  }
  EXPECT_GT(std::fabs(after[0][3] - after[2][3]), 1e-8);
  // Modes 3 and 4 ignore the selector: the residual section gets its
  // single step, the G block the iterated EM, and the call ends.
  for (int mode : {3, 4}) {
    EmCase c(biv, biv.theta);
    EmuCall call;
    call.mode = mode;
    call.selector = 2;
    zkvemu(c.r.a, call);
    EXPECT_EQ(c.r.rgmstr[0], 61);
    EXPECT_EQ(c.r.rgmstr[3], 61);
    EXPECT_EQ(call.flag, 1 + 1 + 10);
  }
}

TEST_F(Emu, FallBacks) {
  const kvref::Model biv = kvref::canned_away(Canned::bivariate_us);
  // G0 not positive definite: the Warning, the single-step value, mark 60.
  {
    EmCase c(biv, biv.theta);
    c.r.a.nspat = 1;
    c.r.entry[4] = 3.0;  // covariance beyond the variances
    EmuCall call;
    call.mode = 1;
    call.selector = 4;
    zkvemu(c.r.a, call);
    EXPECT_TRUE(kvtest::stored(0, "NonPosDef US matrix: EM update aborted"));
    EXPECT_EQ(call.flag, 1);
    EXPECT_EQ(c.r.rgmstr[3], 61);
  }
  // A level whose block has no stored element: the single-step value.
  {
    EmCase c(biv, biv.theta);
    c.r.a.nspat = 1;
    // Level 0: equations p + 2 and p + 2 + q.
    auto level0 = [&c](int32_t e) { return e == c.p + 2 || e == c.p + 2 + c.q; };
    c.r.a.ci = [&c, level0](int32_t e, int32_t f) { return level0(e) || level0(f) ? 0.0 : c.f.cinv(e - 1, f - 1); };
    std::vector<double> single;
    {
      EmCase s(biv, biv.theta);
      s.r.a.nspat = 1;
      EmuCall call;
      call.mode = 5;
      zkvemu(s.r.a, call);
      single = s.r.current;
    }
    EmuCall call;
    call.mode = 1;
    call.selector = 4;
    zkvemu(c.r.a, call);
    EXPECT_EQ(call.flag, 1);
    for (int i = 4; i <= 6; ++i) EXPECT_DOUBLE_EQ(c.r.current[size_t(i - 1)], single[size_t(i - 1)]);
    EXPECT_EQ(c.r.rgmstr[3], 61);
  }
  // The single step leaves G not positive definite (a large score on the
  // covariance): back to that value, marked with 7.
  {
    EmCase c(biv, biv.theta);
    c.r.a.nspat = 1;
    c.r.score[4] = 40.0;
    EmuCall call;
    call.mode = 1;
    call.selector = 4;
    zkvemu(c.r.a, call);
    EmCase s(biv, biv.theta);
    s.r.a.nspat = 1;
    s.r.score[4] = 40.0;
    EmuCall one;
    zkvemu(s.r.a, one);
    for (int i = 4; i <= 6; ++i) EXPECT_DOUBLE_EQ(c.r.current[size_t(i - 1)], s.r.current[size_t(i - 1)]);
    EXPECT_EQ(c.r.rgmstr[3], 8);
    EXPECT_EQ(call.flag, 1);
  }
  // An almost singular result: the Notice and the mark 7.
  {
    EmCase c(biv, biv.theta);
    c.r.a.nspat = 1;
    // The entry block nearly rank one, with no information from the data.
    c.r.entry[3] = 1.0;
    c.r.entry[4] = 1.0 - 2e-9;
    c.r.entry[5] = 1.0;
    c.r.score[3] = c.r.score[4] = c.r.score[5] = 0.0;
    EmuCall call;
    call.mode = 5;
    call.selector = 4;
    zkvemu(c.r.a, call);
    EXPECT_EQ(c.r.rgmstr[3], 61);  // mode 5 makes no final check
    EmCase d(biv, biv.theta);
    d.r.a.nspat = 1;
    d.r.entry[3] = 1.0;
    d.r.entry[4] = 1.0 - 2e-9;
    d.r.entry[5] = 1.0;
    d.r.score[3] = d.r.score[4] = d.r.score[5] = 0.0;
    // Every level's Ci block equal to G0 and no solutions: nothing learnt
    // from the data, so the cycle keeps the block.
    std::fill(d.sol.begin(), d.sol.end(), 0.0);
    d.r.a.ci = [&d](int32_t e, int32_t f) {
      const int de = (e - d.p - 2) / d.q + 1, df = (f - d.p - 2) / d.q + 1;
      const bool same = (e - d.p - 2) % d.q == (f - d.p - 2) % d.q;
      return same ? d.r.entry[size_t(3 + kv::packed_sym(de, df) - 1)] : 0.0;
    };
    EmuCall it;
    it.mode = 7;
    it.selector = 4;
    zkvemu(d.r.a, it);
    EXPECT_TRUE(kvtest::stored(0, "US structure fixed; almost SINGULAR"));
    EXPECT_EQ(d.r.rgmstr[3], 8);
  }
}

}  // namespace
