// SAR components; see sar.h.
//
// SAR is AR2 with phi1 = rho, phi2 = -rho^2/4: its first row follows the
// Yule-Walker recurrence and its band inverse and sandwich are written in
// closed form, every derivative taken with respect to rho through
// dphi1/drho = 1, dphi2/drho = -rho/2.  SAR with two parameters is AR3 with
// phi1 = rho1 + 2 rho2, phi2 = -rho2 (rho2 + 2 rho1), phi3 = rho1 rho2^2;
// its expanded V is inverted in the scratch at the bottom of W and the bands
// of the inverse and of each sandwich are kept.
#include "covmodels/sar.h"

#include <cmath>
#include <string>

#include "covmodels/armodels.h"
#include "covmodels/kernels.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

namespace covmodels {
namespace {

namespace ff = kv::ffmt;

constexpr double kEdge = kv::sp(0.995f);
constexpr double kPad = kv::sp(0.01f);
constexpr double kSplit = kv::sp(0.98f);

void debug_line(const VsfArgs& a, const std::string& line) {
  kv::units::write_line(a.stream, line);
}

// ---------------------------------------------------------------------------
// SAR, one parameter.

int32_t form_sar1(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q, j = comp.j;
  const int64_t qq = q;
  const bool corr = comp.e.option() == 1;

  double rho = a.gammas(j);
  if (std::fabs(rho) > kEdge) rho /= std::fabs(rho) + kPad;
  a.gammas(j) = rho;

  const int64_t band = 3 * qq - 3;
  int64_t first = 0;
  if (blocks.take(8 * qq - 6, first) != 0) return kv::kInsufficientWorkspace;
  const int64_t pt = first, pinv = pt + qq, pd = pinv + band, ps = pd + qq;
  const kv::RealView t = a.w.sub(pt, qq), inv = a.w.sub(pinv, band);
  const kv::RealView dt = a.w.sub(pd, qq), sand = a.w.sub(ps, band);

  // The AR2 coefficients and their derivatives with respect to rho.
  const double f1 = rho, f2 = -0.25 * rho * rho;
  const double g1 = 1.0, g2 = -0.5 * rho;
  const double up = 1.0 + 0.25 * rho * rho;    // 1 - phi2
  const double down = 1.0 - 0.25 * rho * rho;  // 1 + phi2
  const double g = up * up - rho * rho;
  const double D = down * g;
  const double dD = down * (rho * up - 2.0 * rho) - 0.5 * rho * g;

  // First rows.
  if (corr) {
    t(1) = 1.0;
    t(2) = rho / up;
    dt(1) = 0.0;
    dt(2) = down / (up * up);
  } else {
    t(1) = up / D;
    t(2) = rho / D;
    dt(1) = (0.5 * rho * D - up * dD) / (D * D);
    dt(2) = (D - rho * dD) / (D * D);
  }
  for (int64_t i = 3; i <= qq; ++i) {
    t(i) = f1 * t(i - 1) + f2 * t(i - 2);
    dt(i) = g1 * t(i - 1) + g2 * t(i - 2) + f1 * dt(i - 1) + f2 * dt(i - 2);
  }

  // The AR2 band inverse divided by N; the sandwich is minus its derivative.
  const double N = corr ? D / up : 1.0;
  const double dN = corr ? (dD * up - D * 0.5 * rho) / (up * up) : 0.0;
  auto put = [&](int64_t pos, double f, double df) {
    inv(pos) = f / N;
    sand(pos) = -(df / N - f * dN / (N * N));
  };
  for (int64_t i = 1; i <= qq; ++i) {
    if (qq == 3 && i == 2) {
      put(i, 1.0 + f1 * f1 - f2 * f2, 2.0 * f1 * g1 - 2.0 * f2 * g2);
      continue;
    }
    const bool lag1 = i >= 2 && i <= qq - 1;
    const bool lag2 = i >= 3 && i <= qq - 2;
    put(i, 1.0 + (lag1 ? f1 * f1 : 0.0) + (lag2 ? f2 * f2 : 0.0),
        (lag1 ? 2.0 * f1 * g1 : 0.0) + (lag2 ? 2.0 * f2 * g2 : 0.0));
  }
  for (int64_t i = 1; i <= qq - 1; ++i) {
    if (i == 1 || i == qq - 1)
      put(qq + i, -f1, -g1);
    else
      put(qq + i, -f1 * (1.0 - f2), -g1 * (1.0 - f2) + f1 * g2);
  }
  for (int64_t i = 1; i <= qq - 2; ++i) put(2 * qq - 1 + i, -f2, -g2);

  // tr(V^-1 dV) over the band of the inverse.
  double tr = 0.0;
  for (int64_t i = 1; i <= qq; ++i) tr += inv(i) * dt(1);
  for (int64_t i = 1; i <= qq - 1; ++i) tr += 2.0 * inv(qq + i) * dt(2);
  for (int64_t i = 1; i <= qq - 2; ++i) tr += 2.0 * inv(2 * qq - 1 + i) * dt(3);
  a.trace(j) = tr;
  a.logdet(comp.s) = static_cast<double>(qq) * std::log(N) - std::log(down * D);
  if (a.debug && q < 16)
    debug_line(a, "SAR tr1 logdet" + ff::list(rho) + ff::list(tr) + ff::list(a.logdet(comp.s)));

  comp_handle(a, comp.s).set(2, comp.sref1, pt, 4, comp.sref2, pinv);
  set_correlation_handle(a, comp, j, 4, pd, ps);
  return kFormed;
}

// ---------------------------------------------------------------------------
// SAR, two parameters (correlation form).

int32_t form_sar2(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q, j = comp.j;
  const int64_t qq = q;

  const double r1 = a.gammas(j);
  double r2 = a.gammas(j + 1);
  if (r1 == r2) {
    // A triple root: pull the double root away from the single one.
    r2 *= kSplit;
    a.gammas(j + 1) = r2;
  }
  const double phi[3] = {r1 + 2.0 * r2, -r2 * (r2 + 2.0 * r1), r1 * r2 * r2};
  const double dphi[2][3] = {{1.0, -2.0 * r2, r2 * r2},
                             {2.0, -2.0 * r2 - 2.0 * r1, 2.0 * r1 * r2}};
  const double f1 = phi[0], f2 = phi[1], f3 = phi[2];

  Band3Layout lay;
  if (take_band3_layout(a, blocks, q, 2, lay) != 0) return kv::kInsufficientWorkspace;
  const auto& [band, pt, pinv, pd, ps, t, d, vinv, dv, sp, wk] = lay;

  // The AR3 starting values and their derivatives with respect to each phi,
  // then with respect to each rho by the chain rule.
  const Ar3Start st3 = ar3_start(f1, f2, f3);
  t(1) = 1.0;
  t(2) = st3.t2;
  t(3) = st3.t3;
  for (int m = 0; m < 2; ++m) {
    d[m](1) = 0.0;
    d[m](2) = d[m](3) = 0.0;
    for (int l = 0; l < 3; ++l) {
      d[m](2) += dphi[m][l] * st3.dn2[l] / st3.L;
      d[m](3) += dphi[m][l] * st3.dn3[l] / st3.L;
    }
  }
  for (int64_t i = 4; i <= qq; ++i) {
    t(i) = f1 * t(i - 1) + f2 * t(i - 2) + f3 * t(i - 3);
    for (int m = 0; m < 2; ++m) {
      double v = 0.0;
      for (int l = 0; l < 3; ++l) v += dphi[m][l] * t(i - l - 1) + phi[l] * d[m](i - l - 1);
      d[m](i) = v;
    }
  }
  if (a.debug)
    debug_line(a, " SAR2" + ff::list(f1) + ff::list(f2) + ff::list(f3) + ff::list(t(2)) +
                      ff::list(t(3)));

  // Invert V in the scratch; its band is the inverse block.
  expand_toeplitz(t, q, vinv);
  double logdet = 0.0;
  int32_t st = 0;
  smilm(vinv, vinv, q, logdet, false, st);
  if (st != 0) zkverror("Failed to invert SAR3 structure", errlev::kError);
  a.logdet(comp.s) = logdet;
  if (a.debug) zkvplt(" SAR3inv", vinv.data(), q, a.stream);
  band3_from_packed(vinv, q, a.w.sub(pinv, band));

  for (int m = 0; m < 2; ++m) {
    expand_toeplitz(d[m], q, dv);
    if (a.debug) zkvplt(m == 0 ? "dRi1" : "dRi2", dv.data(), q, a.stream);
    a.trace(j + m) = zkvvtr(vinv, dv, q);
    zkvvaa(sp, vinv, dv, wk, q);
    band3_from_packed(sp, q, a.w.sub(ps[m], band));
    set_correlation_handle(a, comp, j + m, 5, pd[m], ps[m]);
  }
  if (a.debug && q < 16)
    debug_line(a, "SAR2 tr1 tr2 logdet" + ff::list(a.trace(j)) + ff::list(a.trace(j + 1)) +
                      ff::list(logdet));
  comp_handle(a, comp.s).set(2, comp.sref1, pt, 5, comp.sref2, pinv);
  return kFormed;
}

// A dimension too small for the model: AR1 with the first parameter, the
// other correlation parameter dropped (no derivative, no trace, fixed).
// Without variances the entry becomes an AR1 with one parameter.  With
// variances, which follow the correlation parameters, the entry keeps its
// count and code and is formed as AR1 here at every iteration.
int32_t fall_back_to_ar1(VsfArgs& a, Component& comp, Blocks& blocks) {
  kv::StructEntry e = comp.e;
  for (int32_t k = comp.j + 1; k <= comp.j + comp.r - 1; ++k) {
    stlbri(a, k, -1, 0, 0, -1, 0, 0);
    a.trace(k) = 0.0;
    a.rgmstr(k) = pcode::kFixed;
    a.ptype(k) = 3;
  }
  if (comp.p == comp.r) {
    e.model() = 1;
    e.npar() = 1;
    return kReprocess;
  }
  if (comp.q == 1) {
    become_identity(comp);
    return kReprocess;
  }
  const int32_t r = comp.r;
  comp.r = 1;
  const int32_t st = form_ar(a, comp, blocks);
  comp.r = r;  // the variance tail counts the variances from here
  return st;
}

}  // namespace

int32_t form_sar(VsfArgs& a, Component& comp, Blocks& blocks) {
  if (comp.r < 1) {
    become_identity(comp);
    return kReprocess;
  }
  if (comp.r == 1 && comp.q >= 3) return form_sar1(a, comp, blocks);
  if (comp.r == 2 && comp.q >= 4) return form_sar2(a, comp, blocks);
  return fall_back_to_ar1(a, comp, blocks);
}

}  // namespace covmodels
