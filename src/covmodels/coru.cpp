// COR components; see coru.h.
//
// CORU: V = (1 - rho) I + rho J has the inverse I/(1 - rho) + b J with
// b = -rho / (a (1 - rho)), a = 1 + (q-1) rho, and V is positive definite
// only for -1/(q-1) < rho < 1: values outside are held just inside (and
// marked B), so that a and 1 - rho stay positive.  CORB and CORG form V,
// invert it by a Cholesky factorisation and take the traces from the
// inverse.
#include "covmodels/coru.h"

#include <cmath>
#include <string>

#include "foundation/faultcodes.h"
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

constexpr double kNearOne = kv::sp(1e-4f);
constexpr double kAlmostOne = 0.999;
constexpr double kStart = kv::sp(0.01f);
constexpr double kShrink = kv::sp(0.99f);
constexpr int32_t kMaxShrinks = 10;
constexpr int32_t kBounded = 7;  // constraint code B

void debug_values(const VsfArgs& a, const std::string& label, kv::RealView v, int64_t n) {
  std::string line = label;
  for (int64_t i = 1; i <= n; ++i) line += ff::list(v(i));
  kv::units::write_line(a.stream, line);
}

// ---------------------------------------------------------------------------
// CORU.

int32_t form_coru(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q, j = comp.j;
  const int64_t qq = q;
  const double dq = static_cast<double>(q);

  double rho = a.gammas(j);
  if (q >= 3) {
    // Keep a = 1 + (q-1) rho and 1 - rho at least 0.001 (times q-1 for a).
    const double lowest = -kAlmostOne / (dq - 1.0);
    if (rho <= lowest) {
      rho = lowest;
      a.gammas(j) = rho;
      a.rgmstr(j) = kBounded;
    } else if (rho >= 1.0 + kNearOne) {
      rho = kAlmostOne;
      a.gammas(j) = rho;
      a.rgmstr(j) = kBounded;
    }
  }
  // A value at 1 in magnitude is formed, for this iteration only, as 0.999.
  if (std::fabs(1.0 - std::fabs(rho)) < kNearOne) rho = rho < 0.0 ? -kAlmostOne : kAlmostOne;

  int64_t first = 0;
  if (blocks.take(4 * qq, first) != 0) return kv::kInsufficientWorkspace;
  const int64_t pt = first, pinv = pt + qq, pd = pinv + qq, ps = pd + qq;
  const kv::RealView t = a.w.sub(pt, qq), inv = a.w.sub(pinv, qq);
  const kv::RealView dt = a.w.sub(pd, qq), sand = a.w.sub(ps, qq);

  const double one = 1.0 - rho;
  const double av = 1.0 + (dq - 1.0) * rho;
  const double b = -rho / (av * one);
  // V^-1 (J - I) V^-1 = -dV^-1/drho: off-diagonal -db/drho.
  const double s_off = (1.0 + (dq - 1.0) * rho * rho) / (one * one * av * av);
  const double s_diag = -1.0 / (one * one) + s_off;
  for (int64_t i = 1; i <= qq; ++i) {
    const bool diag = i == 1;
    t(i) = diag ? 1.0 : rho;
    inv(i) = diag ? 1.0 / one + b : b;
    dt(i) = diag ? 0.0 : 1.0;
    sand(i) = diag ? s_diag : s_off;
  }
  a.trace(j) = dq * (dq - 1.0) * b;
  a.logdet(comp.s) = (dq - 1.0) * std::log(std::fabs(one)) + std::log(std::fabs(av));
  a.ptype(j) = 3;
  if (a.debug && q <= 20) {
    debug_values(a, "r", t, qq);
    debug_values(a, "ri", inv, qq);
    debug_values(a, "dr", dt, qq);
    debug_values(a, "dri", sand, qq);
  }

  comp_handle(a, comp.s).set(2, comp.sref1, pt, 2, comp.sref2, pinv);
  stlbri(a, j, 2, comp.sref1, pd, 2, comp.sref2, ps);
  return kFormed;
}

// ---------------------------------------------------------------------------
// CORB and CORG.

// The packed inverse of the packed V in vinv (V copied there first); 0 or
// the factorisation's status.
int32_t invert(const kv::RealView& v, const kv::RealView& vinv, const kv::RealView& work,
               int32_t q, double& logdet) {
  const int64_t pk = kv::packed_size(q);
  for (int64_t i = 1; i <= pk; ++i) vinv(i) = v(i);
  int32_t st = 0;
  smilm(vinv, work, q, logdet, false, st);
  return st;
}

int32_t form_corb(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q, j = comp.j, r = comp.r;
  const int64_t qq = q, pk = kv::packed_size(qq);
  for (int32_t k = j; k <= j + r - 1; ++k) {
    if (a.rgmstr(k) == pcode::kZero) {
      a.rgmstr(k) = pcode::kFixed;
      a.gammas(k) = 0.0;
    }
  }

  int64_t first = 0;
  if (blocks.take(qq + pk, first) != 0) return kv::kInsufficientWorkspace;
  kv::RealView area;
  if (blocks.scratch(qq * qq + pk, area) != 0) return kv::kInsufficientWorkspace;
  const kv::RealView work = area.sub(1, qq * qq), vp = area.sub(qq * qq + 1, pk);
  const int64_t pt = first, pinv = pt + qq;
  const kv::RealView t = a.w.sub(pt, qq), inv = a.w.sub(pinv, pk);

  t(1) = 1.0;
  for (int64_t k = 1; k <= qq - 1; ++k) t(k + 1) = a.gammas(j + k - 1);
  for (int64_t i = 1; i <= qq; ++i)
    for (int64_t l = 1; l <= i; ++l) vp(kv::packed_lower(i, l)) = t(i - l + 1);

  double logdet = 0.0;
  if (invert(vp, inv, work, q, logdet) != 0) {
    zkverror("Failed to invert CORR structure", errlev::kError);
    return fault::kCorFailed;
  }
  a.logdet(comp.s) = logdet;
  if (a.debug) zkvplt(" CORRinv", inv.data(), q, a.stream);

  for (int32_t k = 1; k <= r; ++k) {
    double s = 0.0;
    for (int64_t i = k + 1; i <= qq; ++i) s += inv(kv::packed_lower(i, i - k));
    a.trace(j + k - 1) = 2.0 * s;
    a.ptype(j + k - 1) = 3;
    stlbri(a, j + k - 1, 5000 + k, comp.sref1, 0, 5000 + k, comp.sref2, pinv);
  }
  if (a.debug) {
    debug_values(a, " CORRtr", a.trace.sub(j, r), r);
    zkvplt(" CORR", vp.data(), q, a.stream);
  }
  comp_handle(a, comp.s).set(2, comp.sref1, pt, 9, comp.sref2, pinv);
  return kFormed;
}

int32_t form_corg(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t q = comp.q, j = comp.j, r = comp.r;
  const int64_t qq = q, pk = kv::packed_size(qq);
  // Parameter of the pair (i, l), l < i: the strict lower triangle by rows.
  auto param = [&](int64_t i, int64_t l) {
    return j + static_cast<int32_t>((i - 1) * (i - 2) / 2 + l) - 1;
  };

  if (a.iter <= 1) {
    for (int32_t k = j; k <= j + r - 1; ++k) {
      if (a.rgmstr(k) == pcode::kZero) {
        a.rgmstr(k) = pcode::kFixed;
        a.gammas(k) = 0.0;
      } else if (a.gammas(k) == 0.0 && a.rgmstr(k) < pcode::kFixed) {
        a.gammas(k) = kStart;
      }
    }
  }

  int64_t first = 0;
  if (blocks.take(2 * pk, first) != 0) return kv::kInsufficientWorkspace;
  kv::RealView area;
  if (blocks.scratch(qq * qq, area) != 0) return kv::kInsufficientWorkspace;
  const int64_t pv = first, pinv = pv + pk;
  const kv::RealView v = a.w.sub(pv, pk), inv = a.w.sub(pinv, pk);

  for (int64_t i = 1; i <= qq; ++i) {
    v(kv::packed_lower(i, i)) = 1.0;
    for (int64_t l = 1; l < i; ++l) v(kv::packed_lower(i, l)) = a.gammas(param(i, l));
  }

  // A matrix that is not positive definite is shrunk towards the identity,
  // in the parameter vector too, until it can be inverted.
  double logdet = 0.0;
  for (int32_t shrinks = 0;; ++shrinks) {
    if (invert(v, inv, area, q, logdet) == 0) break;
    zkverror("Failed to invert CORR structure", errlev::kError);
    if (shrinks == kMaxShrinks) return fault::kCorFailed;
    zkverror("Negative Definite CORG structure modified", errlev::kWarning);
    zkverror("Model may not converge to best solution", errlev::kNotice);
    bool above_one = false;
    for (int64_t i = 2; i <= qq; ++i) {
      for (int64_t l = 1; l < i; ++l) {
        const int32_t k = param(i, l);
        a.gammas(k) *= kShrink;
        v(kv::packed_lower(i, l)) = a.gammas(k);
        if (std::fabs(a.gammas(k)) > 1.0) above_one = true;
      }
    }
    if (above_one) return fault::kCorFailed;
  }
  a.logdet(comp.s) = logdet;
  if (a.debug) zkvplt(" CORRinv", inv.data(), q, a.stream);

  for (int64_t i = 2; i <= qq; ++i) {
    for (int64_t l = 1; l < i; ++l) {
      const int32_t k = param(i, l);
      const int64_t kind = 1000 + kv::packed_lower(i, l);
      a.trace(k) = 2.0 * inv(kv::packed_lower(i, l));
      a.ptype(k) = 3;
      stlbri(a, k, kind, comp.sref1, 0, kind, comp.sref2, pinv);
    }
  }
  if (a.debug) {
    if (r > 0) debug_values(a, " CORRtr", a.trace.sub(j, r), r);
    zkvplt(" CORR", v.data(), q, a.stream);
  }
  comp_handle(a, comp.s).set(9, comp.sref1, pv, 9, comp.sref2, pinv);
  return kFormed;
}

}  // namespace

int32_t form_cor(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int64_t q = comp.q, r = comp.r;
  if (r == kv::packed_size(q - 1)) return form_corg(a, comp, blocks);
  if (r == q - 1) return form_corb(a, comp, blocks);
  if (r == 1) return form_coru(a, comp, blocks);
  return fault::kCorFailed;
}

}  // namespace covmodels
