// Wald F tests of the dense fixed terms; see wald.h.
//
// zkvaovcalc reads workin (nfactd, nfactp, neqd, neqdf, kenwrd, kenadj,
// typeiii, fown, nwv, ngamma, nsect, nedf, dvmdlu, thrlevels), workdp (aiopt,
// sigma2, lxbase, lssp), facode (ntr, gammas, rgmstr, debug), smllcm
// (noeff, rlevel, yssqu), istar8 (lsoln, lai) and the term names; it
// changes workin::kenwrd, workin::typeiii and, while the numerical
// derivatives are formed, the options optslot::kDetail, kExtendedAi,
// kItrMode, kDenseCopy and kPredictions and the parameters.
#include "report/wald.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "foundation/units.h"
#include "report/kenward.h"
#include "report/marginality.h"
#include "linalg/densinv.h"

namespace kv::wald {
namespace {

namespace units = kv::units;
using kv::ffmt::I;

// Numbers in I3, `per` to a line; lines after the first start with `indent` blanks.
void numbers_in_lines(int32_t unit, std::string first, const std::vector<int32_t>& v, int per, int indent) {
  std::string line = std::move(first);
  int on = 0;
  for (const int32_t x : v) {
    if (on == per) {
      units::write_line(unit, line);
      line = std::string(size_t(indent), ' ');
      on = 0;
    }
    line += I(x, 3);
    ++on;
  }
  units::write_line(unit, line);
}

// The head of the .aov file and the numerator-df table (T column-major, g x g).
void aov_head(int32_t unit, const std::vector<int32_t>& T, int32_t g) {
  units::write_line(unit, " This file reports details concerning the calculation and testing of the");
  units::write_line(unit, std::string(10, ' ') + " Wald F-statistics reported in the .kvr file.");
  units::write_line(unit, "");
  units::write_line(unit, " Table showing the reduction in the numerator degrees of freedom");
  units::write_line(unit, std::string(20, ' ') + "for each term as higher terms are absorbed.");
  std::vector<int32_t> head;
  for (int32_t k = g; k >= 1; --k) head.push_back(k);
  numbers_in_lines(unit, "  Source" + std::string(17, ' '), head, 25, 28);
  for (int32_t r = 1; r <= g; ++r) {
    const int32_t j = g - r + 1;
    std::vector<int32_t> row;
    for (int32_t i = 1; i <= j; ++i) row.push_back(T[size_t((j - 1) * g + i - 1)]);
    const std::string name(alphacommon::factor(workin::neword(j)).view().substr(0, 20));
    numbers_in_lines(unit, I(r, 3) + " " + name + " ", row, 25, 25);
  }
}

// A notice after an empty line to the screen, the listing and the log.
void ddf_notice(const std::string& text) {
  for (const int u : {units::kScreen, units::kListing}) {
    units::write_line(u, "");
    units::write_line(u, text);
  }
  if (workin::dvmdlu == units::kLog) {
    units::write_line(units::kLog, "");
    units::write_line(units::kLog, text);
  }
}

// The profiled scale: the residual variance of the one section when it is 1
// with one trait; 0: none.  The section table names that parameter.  It is
// the first one after the model terms' (nfactp + 1) unless the model holds
// entries of its own before it (the variance model of a str() group), so
// the table is read rather than the position assumed.
int32_t scale_parameter(kv::IntView xi) {
  if (facode::ntr > 1 || workin::nsect > 1) return 0;
  int32_t c = workin::nfactp + 1;
  if (workin::nsect == 1 && workin::ksect >= 0 && xi.size() >= int64_t{workin::ksect} + 2) c = xi(workin::ksect + 2);
  return c >= 1 && c <= workin::ngamma && facode::gammas(c) == 1.0 ? c : 0;
}

// The numerical reruns: slot j (j = 1..k) of the DDF area receives the dense
// inverse of the iteration at parameter nfactd + j perturbed (slot k: none).
// The profiled scale is not perturbed: its slot would hold the base point's
// inverse again (the tests read the base slot in its place), so it is not
// rerun but given a copy of the base slot.  Returns the scale of the base
// point.
double numerical_reruns(AovArgs& a, int64_t L, int32_t scale_par) {
  kv::Int64View opt = workdp::aiopt.view();
  const int32_t nd = workin::nfactd, ng = workin::ngamma;
  opt(optslot::kExtendedAi) = -std::abs(opt(optslot::kExtendedAi));
  opt(optslot::kDetail) = 0;
  opt(optslot::kPredictions) = 0;
  if (workin::nwv > 10)
    units::write_line(units::kScreen, " Please wait: Calculating Denominator DF (!DDF -1 to avoid).");
  std::vector<double> saved(size_t(ng) + 1), used(size_t(ng) + 1);
  for (int32_t i = 1; i <= ng; ++i) {
    saved[size_t(i)] = facode::gammas(i);
    used[size_t(i)] = workdp::prvgam(i);
  }
  double base_scale = workdp::sigma2;
  const double sigma2 = workdp::sigma2, sigma2next = workdp::sigma2next, loglik = workdp::loglik;
  const int64_t copy_slot = opt(optslot::kDenseCopy);
  int64_t q = a.ddf_area, scale_slot = 0;
  for (int32_t i = nd + 1; i <= ng + 1; ++i, q += L) {
    kv::RealView slot = a.x.sub(q, L);
    const bool base = i == ng + 1;
    if (!base) {
      const double g = facode::gammas(i);
      if (i <= workin::nfactp && (g == 0.0 || g == kv::kMissing)) {
        for (int64_t e = 1; e <= L; ++e) slot(e) = 0.0;
        continue;
      }
      const int32_t code = facode::rgmstr(i);
      if (code == pcode::kZero || code >= pcode::kFixed) {
        slot(1) = kv::kMissing;
        continue;
      }
      if (i == scale_par) {
        scale_slot = q;
        continue;
      }
      facode::gammas(i) = g + parameter_step(g);
    }
    // A perturbed point ends after the factorisation (mode 1) with the
    // dense part of its C-inverse in the slot (optslot::kDenseCopy), and forms nothing
    // else; the base point runs a whole iteration, which also leaves the
    // solutions, the prediction-error values and the parameter variance
    // matrix of the fit in place again, with its dense inverse at the start
    // of the work area.
    opt(optslot::kItrMode) = base ? 0 : 1;
    opt(optslot::kDenseCopy) = base ? copy_slot : q;
    workin::ifault = 0;
    if (a.rerun) a.rerun(base);
    // Without a rerun, or after one that failed, the slot takes what the
    // work area holds.
    if (base || !a.rerun || workin::ifault != 0)
      for (int64_t e = 1; e <= L; ++e) slot(e) = a.x(workdp::lxbase + e - 1);
    if (base) base_scale = workdp::sigma2;
    if (base && scale_slot > 0)
      for (int64_t e = 1; e <= L; ++e) a.x(scale_slot + e - 1) = slot(e);
    for (int32_t k = 1; k <= ng; ++k) facode::gammas(k) = saved[size_t(k)];
    workin::ifault = 0;
  }
  opt(optslot::kItrMode) = 0;
  opt(optslot::kDenseCopy) = copy_slot;
  // The report shows the fit as the last iteration left it; the slots and
  // the parameter variance matrix belong to the base point.
  workdp::sigma2 = sigma2;
  workdp::sigma2next = sigma2next;
  workdp::loglik = loglik;
  for (int32_t i = 1; i <= ng; ++i) workdp::prvgam(i) = used[size_t(i)];
  return base_scale;
}

}  // namespace

int32_t invert_packed(kv::RealView m, int32_t k) {
  const int64_t len = kv::packed_size(k);
  std::vector<double> w(size_t(len + 2 * k + int64_t{k} * k) + 1, 0.0);
  kv::RealView wv(w.data() + 1, int64_t(w.size()) - 1, "packed inverse");
  std::copy(m.data(), m.data() + len, wv.data());
  std::vector<int32_t> order(static_cast<size_t>(k)), entry(static_cast<size_t>(k));
  double logdet = 0.0;
  int32_t mode = -100, nn = k, nneg = 0;
  zkvsmi(wv, 0, len, logdet, kv::IntView(order.data(), k, "pivot order"), kv::IntView(entry.data(), k, "entry order"),
         mode, nn, nneg);
  std::copy(wv.data(), wv.data() + len, m.data());
  return mode;
}

std::vector<int32_t> first_rows(kv::IntView size, int32_t nt) {
  std::vector<int32_t> r(size_t(std::max(nt, 0)) + 2, 2);
  for (int32_t t = 1; t <= nt; ++t) r[size_t(t + 1)] = r[size_t(t)] + size(t);
  return r;
}

double aotss(kv::RealView d, int32_t first, int32_t count, int32_t m) {
  const double F = d(1);
  if (F <= 0.0 || m < 1) return 0.0;
  std::vector<int32_t> rows;
  for (int32_t i = first; i < first + count; ++i)
    if (at(d, i, 1) != 0.0) rows.push_back(i);
  const int32_t k = static_cast<int32_t>(rows.size());
  if (k != m || k == 0) return 0.0;
  std::vector<double> b(size_t(k) + 1);
  for (int32_t i = 1; i <= k; ++i) b[size_t(i)] = at(d, rows[size_t(i - 1)], 1);
  const auto V = [&](int32_t i, int32_t j) { return at(d, rows[size_t(i - 1)], rows[size_t(j - 1)]); };
  double Q = 0.0;
  if (k == 1) {
    Q = b[1] * b[1] / V(1, 1);
  } else if (k == 2) {
    Q = (b[1] * b[1] * V(2, 2) - 2.0 * b[1] * b[2] * V(2, 1) + b[2] * b[2] * V(1, 1)) /
        (V(1, 1) * V(2, 2) - V(2, 1) * V(2, 1));
  } else {
    std::vector<double> w(size_t(kv::packed_size(k)));
    kv::RealView wv(w.data(), int64_t(w.size()), "aotss block");
    for (int32_t i = 1; i <= k; ++i)
      for (int32_t j = 1; j <= i; ++j) wv(kv::packed_lower(i, j)) = V(i, j);
    if (invert_packed(wv, k) > 0) return 0.0;
    for (int32_t i = 1; i <= k; ++i) {
      Q += b[size_t(i)] * b[size_t(i)] * wv(kv::packed_lower(i, i));
      for (int32_t j = 1; j < i; ++j) Q += 2.0 * b[size_t(i)] * b[size_t(j)] * wv(kv::packed_lower(i, j));
    }
  }
  return Q / F / m;
}

void zkvkdr(kv::RealView d, int32_t n, int32_t first, int32_t last) {
  std::vector<double> w(size_t(n) + 1, 0.0);
  for (int32_t k = first; k <= last; ++k) {
    const double p = at(d, k, k);
    at(d, k, k) = 0.0;
    if (p == 0.0) continue;
    const double r = at(d, k, 1) / p;
    for (int32_t j = 2; j <= n; ++j) {
      if (at(d, j, j) == 0.0) {
        w[size_t(j)] = 0.0;
        continue;
      }
      const double e = at(d, k, j);
      at(d, k, j) = 0.0;
      at(d, j, 1) -= r * e;
      w[size_t(j)] = e / p;
      for (int32_t i = 2; i <= j; ++i) at(d, j, i) -= e * w[size_t(i)];
    }
  }
}

void zkvkds(kv::RealView d, int32_t n, double scale, kv::RealView solutions) {
  d(1) = scale;
  for (int32_t k = 2; k <= n; ++k) at(d, k, 1) = solutions(k);
}

void zkvkai(kv::RealView d, int32_t n, kv::RealView finc, kv::IntView numdf, kv::IntView size, int32_t nt) {
  int32_t dl = 0, sum = 0;
  for (int32_t t = 1; t <= nt; ++t) {
    sum += size(t);
    if (sum >= n) break;
    dl = t;
  }
  if (dl < 1) return;
  std::vector<double> copy(d.data(), d.data() + kv::packed_size(n));
  kv::RealView B(copy.data(), int64_t(copy.size()), "incremental copy");
  const std::vector<int32_t> r = first_rows(size, dl);
  for (int32_t t = 1; t < dl; ++t) {
    if (numdf(t) > 0) finc(t) = aotss(B, r[size_t(t)], size(t), numdf(t));
    zkvkdr(B, n, r[size_t(t)], r[size_t(t)] + size(t) - 1);
  }
  if (numdf(dl) > 0) finc(dl) = aotss(B, r[size_t(dl)], size(dl), numdf(dl));
}

void zkvaovcalc(AovArgs& a) {
  kv::Int64View opt = workdp::aiopt.view();
  const int32_t nd = workin::nfactd, nt = workin::nfactp, n = std::max(workin::neqd, 1);
  const int64_t L = kv::packed_size(n);
  workdp::lssp = L;
  kv::IntView numdf = smllcm::noeff.view().sub(1, std::max(nt, 1));
  kv::IntView size = smllcm::rlevel.view().sub(1, std::max(nt, 1));
  kv::RealView D = a.x.sub(workdp::lxbase, L);
  kv::RealView finc = a.ftable.sub(int64_t{nt} + 1, std::max(nt, 1));

  // 1. The numerator-df table.
  const int64_t p = opt(optslot::kSlices);
  int32_t g = 1;
  std::vector<int32_t> T(1, 0);
  if (p > 1) {
    int64_t total = 0;
    for (int32_t t = 1; t <= nd; ++t) total += numdf(t);
    const int32_t gt = a.xi(p + 1);
    if (total == 0 || a.xi(p) == kv::kRankTableWanted || gt < 1 || gt > nt) return;
    g = gt;
    T.assign(size_t(g) * g, 0);
    for (int64_t c = 1; c <= int64_t{g} * g; ++c) T[size_t(c - 1)] = a.xi(p + c - 1);
    aov_head(a.unit, T, g);
  }

  // 2. Workspace for the denominator df.
  const int32_t w = std::min(workin::nwv, workin::ngamma - nd + 1);
  if (workin::kenwrd > 0 && a.free_words / 4 < int64_t{w + 2} * L) {
    workin::kenwrd = 0;
    units::write_line(units::kListing, " Notice: Increase workspace to calculate denominator degrees of freedom.");
  } else if (workin::kenwrd == 6 && a.ddf_area > 0) {
    zkvkzr(a.pev, a.x.sub(a.ddf_area, (int64_t{workin::ngamma} - nd + 2) * L), L,
           workin::ngamma - nd + 1, n);
  }

  // 3. Scale and solutions into column 1.
  kv::RealView sol = a.x.sub(istar8::lsoln, std::max(workin::neq, 1));
  zkvkds(D, n, workdp::sigma2, sol);

  // 4 - 5. F-inc.  The adjusted matrix of the Kenward adjustment (test
  // mode) takes the place of D where it can be formed.
  std::vector<double> d2;
  bool adjusted = false;
  if (workin::kenadj > 0) {
    d2.assign(size_t(L), 0.0);
    kv::RealView D2(d2.data(), L, "adjusted matrix");
    kv::RealView A = a.x.sub(workin::kenadj, L);
    if (workin::kenwrd == 6) {
      // From the derivative matrices of the final iteration, when it formed
      // them; otherwise the tests use D unchanged.
      if (a.ddf_area > 0 && opt(optslot::kDdf) > 0) {
        const int32_t c = scale_parameter(a.xi);
        KpaArgs k;
        k.d = D;
        k.n = n;
        k.L = L;
        k.nparams = workin::ngamma - nd;
        k.nslots = std::min(workin::nwv, k.nparams + 1);
        k.area = a.x.sub(a.ddf_area, int64_t{std::max(k.nslots, 0) + 1} * L);
        k.nfactd = nd;
        k.airow = a.airow;
        k.vmat = a.x.sub(istar8::lai + 1, std::max<int64_t>(kv::packed_size(workin::nwv), 1));
        k.nwv = workin::nwv;
        k.sigma2 = workdp::sigma2;
        k.scale = c > 0 ? c - nd : 0;
        k.d2 = D2;
        adjusted = zkvkpa(k) == 0;
      }
    } else {
      for (int64_t k = 1; k <= L; ++k) {
        D2(k) = 4.0 * A(k) - 3.0 * D(k);
        A(k) = D2(k);
      }
      adjusted = true;
    }
    if (adjusted) {
      zkvkds(D2, n, workdp::sigma2, sol);
      zkvkai(D2, n, finc, numdf, size, nd);
    }
  }
  if (!adjusted) {
    const bool unit_scale = workin::nsect + facode::ntr > 2 || facode::rgmstr(nt + 1) == pcode::kFixed;
    const double sigma = unit_scale ? 1.0 : workdp::sigma2;
    for (int32_t t = 1; t <= nd; ++t)
      finc(t) = numdf(t) > 0 && sigma != 0.0 ? smllcm::yssqu(t) / numdf(t) / sigma : 0.0;
  }
  kv::RealView M = adjusted ? kv::RealView(d2.data(), L, "adjusted matrix") : D;

  // 6. No stored numerator-df table (the slot holds no work-area address): a table of one.
  if (p <= 500) g = 1;

  // 7. Conditional tests and the marginality pattern.
  FconArgs f;
  if (workin::typeiii > 0) {
    const int64_t o = adjusted ? L + 1 : 1;
    workin::typeiii = static_cast<int32_t>(std::min<int64_t>(4 * (L + o + nt) + 12, INT32_MAX));
    f.mat = M;
    f.n = n;
    f.nfactp = nt;
    f.numdf = numdf;
    f.size = size;
    f.word = workin::neword.view().sub(1, std::max(nt, 1));
    f.neqdf = workin::neqdf;
    f.sets = factor_sets(nt, f.word);
    f.names = term_names(nt);
    f.T = &T;
    f.g = g;
    const int32_t g0 = g;
    f.fcon = a.ftable.sub(1, std::max(nt, 1));
    f.codes = a.margin;
    f.fown = a.fown;
    f.unit = a.unit;
    f.kenwrd = workin::kenwrd;
    zkvfcon(f);
    g = f.g;
    // The pattern takes the place of the numerator-df table.
    if (p > 1)
      for (int32_t j = 1; j <= std::min(g0, g); ++j)
        for (int32_t u = 1; u <= std::min(g0, g); ++u)
          a.xi(p + int64_t{j - 1} * g0 + u - 1) = T[size_t(int64_t{j - 1} * g + u - 1)];
  }

  // 8. The scale parameter.
  const int32_t c = scale_parameter(a.xi);

  // 9. Denominator df.
  const int32_t method = workin::kenwrd;
  if (method == 6 && opt(optslot::kDdf) <= 0) {
    workin::kenwrd = 0;
    ddf_notice(" Notice: Insufficient workspace to calculate Denominator DF");
    return;
  }
  if (workin::nwv > 100) {
    workin::kenwrd = 0;
    ddf_notice(" Notice: Too many components to calculate Denominator    DF");
    return;
  }
  if ((method != 1 && method != 6) || a.ddf_area <= 0) return;
  double scale = workdp::sigma2;
  if (method == 1) {
    scale = numerical_reruns(a, L, c);
    zkvkds(D, n, workdp::sigma2, sol);
  }
  KenwardArgs k;
  k.d = D;
  k.n = n;
  k.L = L;
  // The numerical slots: one per parameter, then the base point; the
  // algebraic matrices: one per working variable after the adjustment term.
  k.nparams = workin::ngamma - nd;
  k.nslots = method == 6 ? std::min(workin::nwv, k.nparams + 1) : k.nparams + 1;
  k.slots = a.x.sub(a.ddf_area + (method == 6 ? L : 0), int64_t{std::max(k.nslots, 1)} * L);
  k.gam = facode::gammas.view().sub(1, std::max(workin::ngamma, 1));
  k.ftable = a.ftable;
  k.method = method;
  k.numdf = numdf;
  k.size = size;
  k.nedf = workin::nedf;
  k.nfactp = nt;
  k.nfactd = nd;
  k.neqdf = workin::neqdf;
  k.vmat = a.x.sub(istar8::lai + 1, std::max<int64_t>(kv::packed_size(workin::nwv), 1));
  k.airow = a.airow;
  k.nwv = workin::nwv;
  k.sigma2 = scale;
  k.names = term_names(nt);
  k.unit = a.unit;
  k.thrlevels = workin::thrlevels;
  k.scale = c > 0 ? c - nd : 0;
  k.pattern = &T;
  k.g = g;
  k.result = a.x.sub(a.ddf_area, 2 * int64_t{std::max(nt, 1)});
  k.kenwrd = workin::kenwrd;
  if (method == 6) {
    k.mode = 2;
    zkvkwd(k);
    if (k.kenwrd > 0 && workin::typeiii > 0) {
      k.mode = 1;
      zkvkwd(k);
    }
  } else {
    k.mode = workin::typeiii > 0 ? 1 : 2;
    zkvkwd(k);
  }
  workin::kenwrd = k.kenwrd;
}

std::vector<std::string> term_names(int32_t nt) {
  std::vector<std::string> v(size_t(std::max(nt, 0)) + 1);
  for (int32_t t = 1; t <= nt; ++t) v[size_t(t)] = std::string(alphacommon::factor(workin::neword(t)).view());
  return v;
}

}  // namespace kv::wald
