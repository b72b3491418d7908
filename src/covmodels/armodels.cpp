// AR1, AR2, AR3, MA1, MA2 and ARMA(1,1) components; see armodels.h.
//
// Called by the structure formation after its variance step, with the
// component's scale references set.  AR1 and AR2 have closed-form band
// inverses and sandwiches (the sandwich is minus the derivative of the
// inverse); AR3, MA2 and ARMA invert the expanded V in the scratch at the
// bottom of W; MA1 uses the tridiagonal inverse zkvvma.  Blocks come from
// the top of W through Blocks, which keeps them clear of that scratch.
#include "covmodels/armodels.h"

#include <cmath>
#include <string>

#include "covmodels/kernels.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

namespace covmodels {
namespace {

namespace ff = kv::ffmt;

// Single-precision constants of the bounds, widened.
constexpr double kEdge = kv::sp(0.99f);
constexpr double kPad = kv::sp(0.01f);
constexpr double kNudge = kv::sp(0.01f);
constexpr double kShrink = kv::sp(0.9f);
constexpr double kArmaPad = kv::sp(1.01f);
constexpr double kTiny = 1e-20;

// The nested-block layout of a component (word 9 naming a record of kind
// 10): each row's pair in the analysis store begins with the first row of
// its block.
class Nesting {
 public:
  Nesting(VsfArgs& a, const Component& comp) {
    const int32_t k = comp.e.layout_record();
    if (k < 1 || k > a.nainv) return;
    const kv::ExtRecord rec(*a.lcainv, k);
    if (!rec.is_nested()) return;
    ints_ = a.storeints;
    pairs_ = rec.index();
    on_ = true;
  }
  // Rows i and i + 1 lie in different blocks.
  bool boundary(int64_t i) const {
    return on_ && ints_(pairs_ + 2 * (i + 1) - 1) != ints_(pairs_ + 2 * i - 1);
  }

 private:
  bool on_ = false;
  kv::IntView ints_;
  int64_t pairs_ = 0;
};

// The AR2 bounds (also MA2's): a pair whose sum or difference passes 0.99 in
// magnitude is pulled inside.
void bound_pair(double& x1, double& x2) {
  const double s = std::fabs(x1 + x2);
  if (s > kEdge) {
    x1 /= s + kPad;
    x2 /= s + kPad;
  }
  const double d = std::fabs(x2 - x1);
  if (d > kEdge) {
    x1 /= d + kPad;
    x2 /= d + kPad;
  }
}

// A correlation parameter that the model formed does not use: a zero
// derivative, no trace, and held fixed so that the update leaves it alone.
void drop_parameter(VsfArgs& a, int32_t k) {
  stlbri(a, k, -1, 0, 0, -1, 0, 0);
  a.trace(k) = 0.0;
  a.rgmstr(k) = pcode::kFixed;
  a.ptype(k) = 3;
}

void debug_line(VsfArgs& a, std::string line) { kv::units::write_line(a.stream, line); }

// ---------------------------------------------------------------------------
// AR1.

int32_t form_ar1(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q, j = comp.j;
  const int64_t qq = q;
  const bool corr = comp.e.option() == 1;

  double rho = a.gammas(j);
  if (std::fabs(rho) >= a.armax) {
    rho = std::copysign(std::fabs(a.armax), rho);
    a.gammas(j) = rho;
    a.rgmstr(j) = pcode::kBoundary;
  }
  if (comp.p == 2 && a.rgmstr(j + 1) == pcode::kBoundary) a.rgmstr(j) = pcode::kBoundary;

  int64_t first = 0;
  if (blocks.take(6 * qq - 2, first) != 0) return kv::kInsufficientWorkspace;
  const kv::RealView t = a.w.sub(first, qq);
  const kv::RealView inv = a.w.sub(first + qq, 2 * qq - 1);
  const kv::RealView dt = a.w.sub(first + 3 * qq - 1, qq);
  const kv::RealView sand = a.w.sub(first + 4 * qq - 1, 2 * qq - 1);

  // First rows; a block of a nested layout starts the row afresh.
  const Nesting nest(a, comp);
  const double c = 1.0 - rho * rho;
  const double t0 = corr ? 1.0 : 1.0 / c;
  const double dt0 = corr ? 0.0 : 2.0 * rho / (c * c);
  double cur = t0, dcur = dt0;
  int64_t nblocks = 1;
  for (int64_t i = 1; i <= qq; ++i) {
    if (i > 1) {
      if (nest.boundary(i - 1)) {
        ++nblocks;
        cur = t0;
        dcur = dt0;
      } else {
        dcur = cur + rho * dcur;
        cur = rho * cur;
      }
    }
    t(i) = std::fabs(cur) <= kTiny ? 0.0 : cur;
    dt(i) = std::fabs(dcur) <= kTiny ? 0.0 : dcur;
  }

  // Inverse and sandwich bands, block by block.  A block of one row is the
  // 1 x 1 matrix t0: its inverse is 1/t0 and its sandwich -d(1/t0)/drho.
  const double end_d = corr ? 1.0 / c : 1.0;
  const double mid_d = corr ? (1.0 + rho * rho) / c : 1.0 + rho * rho;
  const double off = corr ? -rho / c : -rho;
  const double end_s = corr ? -2.0 * rho / (c * c) : 0.0;
  const double mid_s = corr ? -4.0 * rho / (c * c) : -2.0 * rho;
  const double off_s = corr ? (1.0 + rho * rho) / (c * c) : 1.0;
  const double one_d = corr ? 1.0 : c;
  const double one_s = corr ? 0.0 : 2.0 * rho;
  for (int64_t i = 1; i <= qq; ++i) {
    const bool starts = i == 1 || nest.boundary(i - 1);
    const bool ends = i == qq || nest.boundary(i);
    if (starts && ends) {
      inv(i) = one_d;
      sand(i) = one_s;
    } else if (starts || ends) {
      inv(i) = end_d;
      sand(i) = end_s;
    } else {
      inv(i) = mid_d;
      sand(i) = mid_s;
    }
  }
  for (int64_t i = 1; i < qq; ++i) {
    const bool cut = nest.boundary(i);
    inv(qq + i) = cut ? 0.0 : off;
    sand(qq + i) = cut ? 0.0 : off_s;
  }
  if (2 * nblocks > qq) zkverror("Possible !SUBSECTION error: Check order of data", errlev::kWarning);

  const double nb = static_cast<double>(nblocks);
  if (corr) {
    a.logdet(comp.s) = static_cast<double>(qq - nblocks) * std::log(c);
    a.trace(j) = -2.0 * rho * static_cast<double>(qq - nblocks) / c;
  } else {
    a.logdet(comp.s) = -nb * std::log(c);
    a.trace(j) = 2.0 * rho * nb / c;
  }
  comp_handle(a, comp.s).set(2, comp.sref1, first, 3, comp.sref2, first + qq);
  set_correlation_handle(a, comp, j, 3, first + 3 * qq - 1, first + 4 * qq - 1);
  return kFormed;
}

// ---------------------------------------------------------------------------
// AR2.

int32_t form_ar2(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q, j = comp.j;
  const int64_t qq = q;
  const bool corr = comp.e.option() == 1;

  double f1 = a.gammas(j), f2 = a.gammas(j + 1);
  bound_pair(f1, f2);
  a.gammas(j) = f1;
  a.gammas(j + 1) = f2;

  const int64_t band = 3 * qq - 3;
  int64_t first = 0;
  if (blocks.take(12 * qq - 9, first) != 0) return kv::kInsufficientWorkspace;
  const int64_t pt = first, pinv = pt + qq;
  const int64_t pd1 = pinv + band, ps1 = pd1 + qq;
  const int64_t pd2 = ps1 + band, ps2 = pd2 + qq;
  const kv::RealView t = a.w.sub(pt, qq), inv = a.w.sub(pinv, band);
  const kv::RealView d1 = a.w.sub(pd1, qq), s1 = a.w.sub(ps1, band);
  const kv::RealView d2 = a.w.sub(pd2, qq), s2 = a.w.sub(ps2, band);

  // Starting values and their derivatives, then the Yule-Walker recurrence.
  const double g = (1.0 - f2) * (1.0 - f2) - f1 * f1;
  const double D = (1.0 + f2) * g;
  if (corr) {
    t(1) = 1.0;
    t(2) = f1 / (1.0 - f2);
    d1(1) = d2(1) = 0.0;
    d1(2) = 1.0 / (1.0 - f2);
    d2(2) = f1 / ((1.0 - f2) * (1.0 - f2));
  } else {
    const double dD1 = -2.0 * f1 * (1.0 + f2);
    const double dD2 = g - 2.0 * (1.0 + f2) * (1.0 - f2);
    t(1) = (1.0 - f2) / D;
    t(2) = f1 / D;
    d1(1) = -(1.0 - f2) * dD1 / (D * D);
    d2(1) = (-D - (1.0 - f2) * dD2) / (D * D);
    d1(2) = (D - f1 * dD1) / (D * D);
    d2(2) = -f1 * dD2 / (D * D);
  }
  for (int64_t i = 3; i <= qq; ++i) {
    t(i) = f1 * t(i - 1) + f2 * t(i - 2);
    d1(i) = t(i - 1) + f1 * d1(i - 1) + f2 * d1(i - 2);
    d2(i) = t(i - 2) + f1 * d2(i - 1) + f2 * d2(i - 2);
  }

  // The band inverse is f/N elementwise; its sandwiches -(df/N - f dN/N^2).
  const double N = corr ? D / (1.0 - f2) : 1.0;
  const double N1 = corr ? -2.0 * f1 * (1.0 + f2) / (1.0 - f2) : 0.0;
  const double N2 = corr ? -2.0 * (f2 + f1 * f1 / ((1.0 - f2) * (1.0 - f2))) : 0.0;
  auto put = [&](int64_t pos, double f, double df1, double df2) {
    inv(pos) = f / N;
    s1(pos) = -(df1 / N - f * N1 / (N * N));
    s2(pos) = -(df2 / N - f * N2 / (N * N));
  };
  for (int64_t i = 1; i <= qq; ++i) {
    if (qq == 3 && i == 2) {
      put(i, 1.0 + f1 * f1 - f2 * f2, 2.0 * f1, -2.0 * f2);
      continue;
    }
    const bool lag1 = i >= 2 && i <= qq - 1;
    const bool lag2 = i >= 3 && i <= qq - 2;
    put(i, 1.0 + (lag1 ? f1 * f1 : 0.0) + (lag2 ? f2 * f2 : 0.0), lag1 ? 2.0 * f1 : 0.0,
        lag2 ? 2.0 * f2 : 0.0);
  }
  for (int64_t i = 1; i <= qq - 1; ++i) {
    if (i == 1 || i == qq - 1)
      put(qq + i, -f1, -1.0, 0.0);
    else
      put(qq + i, -f1 * (1.0 - f2), -(1.0 - f2), f1);
  }
  for (int64_t i = 1; i <= qq - 2; ++i) put(2 * qq - 1 + i, -f2, 0.0, -1.0);

  const double dq = static_cast<double>(qq);
  a.logdet(comp.s) = dq * std::log(N) - std::log((1.0 + f2) * D);
  a.trace(j) = 2.0 * f1 * (1.0 + f2) / D + dq * N1 / N;
  a.trace(j + 1) = (4.0 * f2 * (1.0 - f2) + 2.0 * f1 * f1) / D + dq * N2 / N;

  comp_handle(a, comp.s).set(2, comp.sref1, pt, 4, comp.sref2, pinv);
  set_correlation_handle(a, comp, j, 4, pd1, ps1);
  set_correlation_handle(a, comp, j + 1, 4, pd2, ps2);
  return kFormed;
}

// ---------------------------------------------------------------------------
// AR3 (correlation form only).

// zkvvsa: the packed derivative of the first row dt, trace(k) = tr(Vi dV)
// and the packed sandwich Vi dV Vi.
void derivative_sandwich(VsfArgs& a, int32_t k, kv::RealView dt, kv::RealView vinv, int32_t q,
                         kv::RealView dv, kv::RealView sand, kv::RealView wk) {
  expand_toeplitz(dt, q, dv);
  a.trace(k) = zkvvtr(vinv, dv, q);
  zkvvaa(sand, vinv, dv, wk, q);
}

int32_t form_ar3(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q, j = comp.j;
  const int64_t qq = q;
  const double f1 = a.gammas(j), f2 = a.gammas(j + 1), f3 = a.gammas(j + 2);

  Band3Layout lay;
  if (take_band3_layout(a, blocks, q, 3, lay) != 0) return kv::kInsufficientWorkspace;
  const auto& [band, pt, pinv, pd, ps, t, d, vinv, dv, sp, wk] = lay;

  // Starting values t1, t2 and their derivatives in closed form.
  const Ar3Start st3 = ar3_start(f1, f2, f3);
  t(1) = 1.0;
  t(2) = st3.t2;
  t(3) = st3.t3;
  for (int m = 0; m < 3; ++m) {
    d[m](1) = 0.0;
    d[m](2) = st3.dn2[m] / st3.L;
    d[m](3) = st3.dn3[m] / st3.L;
  }
  const double phi[3] = {f1, f2, f3};
  for (int64_t i = 4; i <= qq; ++i) {
    t(i) = f1 * t(i - 1) + f2 * t(i - 2) + f3 * t(i - 3);
    for (int m = 0; m < 3; ++m) {
      double v = t(i - m - 1);
      for (int l = 0; l < 3; ++l) v += phi[l] * d[m](i - l - 1);
      d[m](i) = v;
    }
  }
  if (a.debug) {
    std::string line = " AR3" + ff::list(t(2)) + ff::list(t(3));
    for (int m = 0; m < 3; ++m) line += ff::list(d[m](2)) + ff::list(d[m](3));
    debug_line(a, line);
  }

  // Invert V in the scratch; its band is the inverse block.
  expand_toeplitz(t, q, vinv);
  double logdet = 0.0;
  int32_t st = 0;
  smilm(vinv, vinv, q, logdet, false, st);
  if (st != 0) zkverror("Failed to invert AR3 structure", errlev::kError);
  a.logdet(comp.s) = logdet;
  band3_from_packed(vinv, q, a.w.sub(pinv, band));

  for (int m = 0; m < 3; ++m) {
    derivative_sandwich(a, j + m, d[m], vinv, q, dv, sp, wk);
    band3_from_packed(sp, q, a.w.sub(ps[m], band));
    set_correlation_handle(a, comp, j + m, 5, pd[m], ps[m]);
  }
  if (a.debug && q < 16) {
    debug_line(a, "AR3 tr1 tr2 logdet" + ff::list(a.trace(j)) + ff::list(a.trace(j + 1)) +
                      ff::list(logdet));
  }
  comp_handle(a, comp.s).set(2, comp.sref1, pt, 5, comp.sref2, pinv);
  return kFormed;
}

// ---------------------------------------------------------------------------
// MA1.

int32_t form_ma1(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q, j = comp.j;
  const int64_t qq = q, pk = kv::packed_size(q);
  const bool corr = comp.e.option() == 1;

  double th = a.gammas(j);
  if (std::fabs(th) > kEdge) th = 0.995 * th / std::fabs(th);
  a.gammas(j) = th;

  int64_t first = 0;
  if (blocks.take(2 * qq + 2 * pk, first) != 0) return kv::kInsufficientWorkspace;
  kv::RealView area;
  if (blocks.scratch(pk + qq * qq, area) != 0) return kv::kInsufficientWorkspace;
  const kv::RealView dv = area.sub(1, pk), wk = area.sub(pk + 1, qq * qq);
  const int64_t pt = first, pinv = pt + qq, pd = pinv + pk, ps = pd + qq;
  const kv::RealView t = a.w.sub(pt, qq), inv = a.w.sub(pinv, pk);
  const kv::RealView dt = a.w.sub(pd, qq), sand = a.w.sub(ps, pk);

  const double u = 1.0 + th * th;
  const double t0 = corr ? 1.0 : u;
  const double t1 = corr ? -th / u : -th;
  for (int64_t i = 1; i <= qq; ++i) t(i) = dt(i) = 0.0;
  t(1) = t0;
  dt(1) = corr ? 0.0 : 2.0 * th;
  if (qq >= 2) {
    t(2) = t1;
    dt(2) = corr ? -1.0 / u + 2.0 * th * th / (u * u) : -1.0;
  }

  // log|V| from the continuant D_k = t0 D_{k-1} - t1^2 D_{k-2}, summed as
  // logs of the ratios D_k / D_{k-1} so that long series do not overflow.
  double logdet = std::log(std::fabs(t0));
  double ratio = t0;
  for (int64_t k = 2; k <= qq; ++k) {
    ratio = t0 - t1 * t1 / ratio;
    logdet += std::log(std::fabs(ratio));
  }
  a.logdet(comp.s) = logdet;

  zkvvma(t0, t1, inv, q);
  expand_toeplitz(dt, q, dv);
  zkvvaa(sand, inv, dv, wk, q);
  double tr = 0.0;
  for (int64_t i = 1; i <= qq; ++i) tr += wk((i - 1) * qq + i);
  a.trace(j) = tr;

  comp_handle(a, comp.s).set(2, comp.sref1, pt, 9, comp.sref2, pinv);
  set_correlation_handle(a, comp, j, 9, pd, ps);
  return kFormed;
}

// ---------------------------------------------------------------------------
// MA2 and ARMA(1,1).

// First rows of the covariance form and their derivatives.
void ma2_rows(double th1, double th2, int64_t q, kv::RealView t, kv::RealView d1,
              kv::RealView d2) {
  for (int64_t i = 1; i <= q; ++i) t(i) = d1(i) = d2(i) = 0.0;
  t(1) = 1.0 + th1 * th1 + th2 * th2;
  t(2) = -th1 * (1.0 - th2);
  t(3) = -th2;
  d1(1) = 2.0 * th1;
  d1(2) = -(1.0 - th2);
  d2(1) = 2.0 * th2;
  d2(2) = th1;
  d2(3) = -1.0;
}

void arma_rows(double ph, double th, int64_t q, kv::RealView t, kv::RealView d1,
               kv::RealView d2) {
  const double c = 1.0 - ph * ph;
  const double num0 = 1.0 - 2.0 * ph * th + th * th;
  const double num1 = (1.0 - ph * th) * (ph - th);
  t(1) = num0 / c;
  t(2) = num1 / c;
  d1(1) = (-2.0 * th * c + 2.0 * ph * num0) / (c * c);
  d2(1) = (-2.0 * ph + 2.0 * th) / c;
  d1(2) = (1.0 - 2.0 * ph * th + th * th) / c + num1 * 2.0 * ph / (c * c);
  d2(2) = (-1.0 - ph * ph + 2.0 * ph * th) / c;
  for (int64_t i = 3; i <= q; ++i) {
    t(i) = ph * t(i - 1);
    d1(i) = t(i - 1) + ph * d1(i - 1);
    d2(i) = ph * d2(i - 1);
  }
}

// Covariance rows to correlation rows: t/t0 and the derivatives of the
// quotient.
void to_correlation(int64_t q, kv::RealView t, kv::RealView d1, kv::RealView d2) {
  const double t0 = t(1), a1 = d1(1), a2 = d2(1);
  for (int64_t i = 1; i <= q; ++i) {
    d1(i) = (d1(i) * t0 - t(i) * a1) / (t0 * t0);
    d2(i) = (d2(i) * t0 - t(i) * a2) / (t0 * t0);
    t(i) /= t0;
  }
}

int32_t form_ma2_arma(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q, j = comp.j;
  const int64_t qq = q, pk = kv::packed_size(q);
  const bool corr = comp.e.option() == 1;
  const bool arma = comp.c == vmodel::kArma;

  double x1 = a.gammas(j), x2 = a.gammas(j + 1);
  if (x1 == 0.0) x1 = kNudge;
  if (x2 == 0.0) x2 = kNudge;
  if (x2 == x1) x2 = kShrink * x1;
  if (arma) {
    if (std::fabs(x1) > 0.999) x1 = std::copysign(0.999, x1);
    if (std::fabs(x2) > 0.995) x2 = std::copysign(0.995, x2);
    if (std::fabs((x1 - x2) * (1.0 - x1 * x2)) > 1.0 - x2 * (2.0 * x1 - x2)) {
      const double g = std::fabs(kArmaPad * x1 * x2);
      x1 /= g;
      x2 /= g;
    }
  } else {
    bound_pair(x1, x2);
  }
  a.gammas(j) = x1;
  a.gammas(j + 1) = x2;

  int64_t first = 0;
  if (blocks.take(3 * qq + 3 * pk, first) != 0) return kv::kInsufficientWorkspace;
  kv::RealView area;
  if (blocks.scratch(2 * qq * qq + pk, area) != 0) return kv::kInsufficientWorkspace;
  const kv::RealView vwork = area.sub(1, qq * qq);
  const kv::RealView dv = area.sub(qq * qq + 1, pk);
  const kv::RealView wk = area.sub(qq * qq + pk + 1, qq * qq);
  const int64_t pt = first, pinv = pt + qq;
  const int64_t pd1 = pinv + pk, ps1 = pd1 + qq, pd2 = ps1 + pk, ps2 = pd2 + qq;
  const kv::RealView t = a.w.sub(pt, qq), inv = a.w.sub(pinv, pk);
  const kv::RealView d1 = a.w.sub(pd1, qq), d2 = a.w.sub(pd2, qq);

  if (arma)
    arma_rows(x1, x2, qq, t, d1, d2);
  else
    ma2_rows(x1, x2, qq, t, d1, d2);
  if (corr) to_correlation(qq, t, d1, d2);

  expand_toeplitz(t, q, vwork);
  if (a.debug) zkvplt(" ARMA", vwork.data(), q, a.stream);
  double logdet = 0.0;
  int32_t st = 0;
  smilm(vwork, vwork, q, logdet, false, st);
  if (st != 0) zkverror("Failed to invert ARMA structure", errlev::kError);
  a.logdet(comp.s) = logdet;
  for (int64_t i = 1; i <= pk; ++i) inv(i) = vwork(i);
  if (a.debug) zkvplt(" ARMAinv", inv.data(), q, a.stream);

  const kv::RealView d[2] = {d1, d2};
  const int64_t pd[2] = {pd1, pd2}, ps[2] = {ps1, ps2};
  for (int m = 0; m < 2; ++m) {
    expand_toeplitz(d[m], q, dv);
    if (a.debug) zkvplt(m == 0 ? "DERIV1" : "DERIV2", dv.data(), q, a.stream);
    a.trace(j + m) = zkvvtr(inv, dv, q);
    zkvvaa(a.w.sub(ps[m], pk), inv, dv, wk, q);
    set_correlation_handle(a, comp, j + m, 9, pd[m], ps[m]);
  }
  comp_handle(a, comp.s).set(2, comp.sref1, pt, 9, comp.sref2, pinv);
  return kFormed;
}

// ---------------------------------------------------------------------------
// Fall-backs.

// An order or dimension the models do not cover becomes AR1 with the first
// parameter.  Without variances the entry is rewritten (words 2 and 3 := 1)
// and formed again.  With variances, which follow the correlation
// parameters, shortening word 2 would turn a correlation parameter into the
// variance (and loop for ever when no correlation parameter is left), so
// the entry keeps its parameters, becomes code 1 and is formed as AR1 here;
// the correlation parameters after the first are dropped either way.
int32_t fall_back_to_ar1(VsfArgs& a, Component& comp, Blocks& blocks) {
  kv::StructEntry e = comp.e;
  for (int32_t k = comp.j + 1; k <= comp.j + comp.r - 1; ++k) drop_parameter(a, k);
  e.model() = 1;
  if (comp.p == comp.r) {
    e.npar() = 1;
    return kReprocess;
  }
  comp.c = 1;
  if (comp.q == 1) {
    become_identity(comp);
    return kReprocess;
  }
  return form_ar1(a, comp, blocks);
}

}  // namespace

void set_correlation_handle(VsfArgs& a, const Component& comp, int32_t k, int64_t inv_kind,
                            int64_t deriv_pos, int64_t sand_pos) {
  stlbri(a, k, 2, comp.sref1, deriv_pos, inv_kind, comp.sref2, sand_pos);
  a.ptype(k) = 3;
}

int32_t take_band3_layout(VsfArgs& a, Blocks& blocks, int32_t q, int nd, Band3Layout& lay) {
  const int64_t qq = q, pk = kv::packed_size(q);
  lay.band = 4 * qq - 6;
  int64_t first = 0;
  if (blocks.take(qq + lay.band + nd * (qq + lay.band), first) != 0) return kv::kInsufficientWorkspace;
  kv::RealView area;
  if (blocks.scratch(2 * qq * qq + 2 * pk, area) != 0) return kv::kInsufficientWorkspace;
  lay.vinv = area.sub(1, qq * qq);
  lay.dv = area.sub(qq * qq + 1, pk);
  lay.sp = area.sub(qq * qq + pk + 1, pk);
  lay.wk = area.sub(qq * qq + 2 * pk + 1, qq * qq);

  lay.pt = first;
  lay.pinv = lay.pt + qq;
  lay.t = a.w.sub(lay.pt, qq);
  for (int m = 0; m < nd; ++m) {
    lay.pd[m] = lay.pinv + lay.band + m * (qq + lay.band);
    lay.ps[m] = lay.pd[m] + qq;
    lay.d[m] = a.w.sub(lay.pd[m], qq);
  }
  return 0;
}

void expand_toeplitz(kv::RealView t, int32_t q, kv::RealView packed) {
  for (int64_t i = 1; i <= q; ++i) {
    for (int64_t j = 1; j <= i; ++j) packed(kv::packed_lower(i, j)) = t(i - j + 1);
  }
}

Ar3Start ar3_start(double f1, double f2, double f3) {
  Ar3Start s;
  s.L = 1.0 - f2 - f3 * (f1 + f3);
  const double dL[3] = {-f3, -1.0, -f1 - 2.0 * f3};
  s.t2 = (f1 + f2 * f3) / s.L;
  s.t3 = (f2 * (1.0 - f2) + f1 * (f1 + f3)) / s.L;
  const double n1[3] = {1.0, f3, f2};
  const double n2[3] = {2.0 * f1 + f3, 1.0 - 2.0 * f2, f1};
  for (int l = 0; l < 3; ++l) {
    s.dn2[l] = n1[l] - s.t2 * dL[l];
    s.dn3[l] = n2[l] - s.t3 * dL[l];
  }
  return s;
}

void band3_from_packed(kv::RealView packed, int32_t q, kv::RealView band) {
  const int64_t qq = q;
  for (int64_t i = 1; i <= qq; ++i) band(i) = packed(kv::packed_lower(i, i));
  int64_t o = qq;
  for (int64_t k = 1; k <= 3; ++k) {
    for (int64_t i = 1; i + k <= qq; ++i) band(o + i) = packed(kv::packed_lower(i + k, i));
    o += qq - k;
  }
}

int32_t form_ar(VsfArgs& a, Component& comp, Blocks& blocks) {
  // A component without a correlation parameter is its variance alone.
  if (comp.r < 1) {
    become_identity(comp);
    return kReprocess;
  }
  switch (comp.r) {
    case 1:
      if (comp.q == 1) {
        become_identity(comp);
        return kReprocess;
      }
      return form_ar1(a, comp, blocks);
    case 2:
      if (comp.q >= 3) return form_ar2(a, comp, blocks);
      break;
    case 3:
      if (comp.q >= 4) return form_ar3(a, comp, blocks);
      break;
    default:
      break;
  }
  return fall_back_to_ar1(a, comp, blocks);
}

int32_t form_ma(VsfArgs& a, Component& comp, Blocks& blocks) {
  if (comp.r < 1) {
    become_identity(comp);
    return kReprocess;
  }
  if (comp.c == vmodel::kMa && comp.r == 1) return form_ma1(a, comp, blocks);
  if (comp.r == 2 && comp.q >= 3) return form_ma2_arma(a, comp, blocks);
  return fall_back_to_ar1(a, comp, blocks);
}

}  // namespace covmodels

void zkvvma(double a, double b, kv::RealView c, int32_t n) {
  if (n < 1) return;
  if (n == 1) {
    c(1) = 1.0 / a;
    return;
  }
  if (n == 2) {
    const double det = a * a - b * b;
    c(1) = a / det;
    c(2) = -b / det;
    c(3) = a / det;
    return;
  }
  const int64_t nn = n;
  auto at = [&](int64_t i, int64_t j) -> double& { return c(kv::packed_lower(i, j)); };
  const double d = a / b;

  // Last row: u1 = 1, u2 = -d, u_k = -(d u_{k-1} + u_{k-2}), scaled so that
  // row n of T times it gives 1.  The u grow geometrically; the part found
  // so far is scaled down whenever they approach the overflow range.
  at(nn, 1) = 1.0;
  at(nn, 2) = -d;
  for (int64_t k = 3; k <= nn; ++k) {
    const double u = -(d * at(nn, k - 1) + at(nn, k - 2));
    at(nn, k) = u;
    if (std::fabs(u) > 1e150) {
      for (int64_t l = 1; l <= k; ++l) at(nn, l) *= 1e-150;
    }
  }
  const double s = 1.0 / (at(nn, nn) * a + at(nn, nn - 1) * b);
  for (int64_t k = 1; k <= nn; ++k) at(nn, k) *= s;

  // Rows above, from the equations of the row below: for k <= i,
  // b C(i,k) + a C(i+1,k) + b C(i+2,k) = 0.
  for (int64_t i = nn - 1; i >= 1; --i) {
    for (int64_t k = 1; k <= i; ++k) {
      const double below2 = i + 2 <= nn ? at(i + 2, k) : 0.0;
      at(i, k) = -d * at(i + 1, k) - below2;
    }
  }
}
