// XFA components (zkvvxf), the rotation of their loadings (zkvvxfar) and
// the rows of their derivatives; see xfa.h.
//
// Called by the structure formation after its variance step, once per
// iteration.  In order: the first iteration's codes and the decision whether
// the staged schedule runs (word 12); in later iterations the schedule
// (FIX, CHECK, SWITCH, CYCLE, RESTART) and the drift control (release of
// held loadings, averaging); the blocks G and H from the top of W; specific
// variances at their boundary; the rotation; G, H, log|G| and the handles.
// Between iterations the schedule lives in the constraint codes (4 fixed by
// the rotation constraints, 11 held), in word 12 and in the stage pair.
#include "covmodels/xfa.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "covmodels/eigen.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/units.h"

namespace covmodels {
namespace {

namespace ff = kv::ffmt;

constexpr int32_t kFault = fault::kXfaFailed;
constexpr int32_t kHeld = 11;
constexpr int32_t kLog = kv::units::kLog;
constexpr double kRevived = kv::sp(2e-5f);
constexpr double kDriftGate = kv::sp(0.01f);
constexpr double kReleaseDrift = kv::sp(0.001f);
constexpr double kAverageLL = kv::sp(0.001f);
constexpr double kAverageDrift = kv::sp(0.01f);
constexpr int64_t kBase = 15000;
constexpr const char* kRotated = "XFA model fitted with rotation.";

// The component's parameters: psi_i is parameter i, the loading of trait i
// on factor f is parameter p f + i (1-based within the component).
struct Xfa {
  VsfArgs& a;
  int32_t j0 = 0, p = 0, k = 0;
  int64_t count() const { return int64_t{p} * (k + 1); }
  int64_t load(int64_t i, int64_t f) const { return int64_t{p} * f + i; }
  double& val(int64_t x) const { return a.gammas(j0 + x - 1); }
  double prev(int64_t x) const { return a.gamprev(j0 + x - 1); }
  int32_t& code(int64_t x) const { return a.rgmstr(j0 + x - 1); }
  int32_t& type(int64_t x) const { return a.ptype(j0 + x - 1); }
  double& psi(int64_t i) const { return val(i); }
  double& lam(int64_t i, int64_t f) const { return val(load(i, f)); }
  bool held(int64_t x) const { return code(x) == kHeld; }
};

void raise_penalty(VsfArgs& a, int64_t by) {
  if (a.xfa_stage(2) > 0) a.xfa_stage(2) += by;
}

void note(std::string_view text) { zkvcormsg(text, 1); }

// zkvvxf::pcafix: the loadings of traits 1..f on factor f, f < k, fixed.
void pcafix(const Xfa& x) {
  for (int64_t f = 1; f < x.k; ++f)
    for (int64_t i = 1; i <= f && i <= x.p; ++i) x.code(x.load(i, f)) = 4;
}

void set_factor_codes(const Xfa& x, int64_t f, int32_t code, bool keep_fixed) {
  for (int64_t i = 1; i <= x.p; ++i) {
    int32_t& c = x.code(x.load(i, f));
    if (!keep_fixed || c != 4) c = code;
  }
}

// First iteration: specific variances at zero are fixed, and the staged
// schedule is chosen or every zero parameter fixed.  Returns whether the
// schedule applies.
bool first_iteration(VsfArgs& a, const Xfa& x, kv::StructEntry e) {
  double big = 1.0;
  for (int64_t i = 1; i <= x.p; ++i) big = std::max(big, std::fabs(x.psi(i)));
  for (int64_t i = 1; i <= x.p; ++i) {
    if (x.code(i) == pcode::kZero) x.psi(i) = 0.0;
    if (std::fabs(x.psi(i)) < 1e-6 * big && x.code(i) < pcode::kFixed) x.psi(i) = 0.0;
    if (x.psi(i) == 0.0) x.code(i) = pcode::kFixed;
  }
  int64_t zcodes = 0;
  int32_t top = 0;
  for (int64_t q = x.p + 1; q <= x.count(); ++q) {
    if (x.code(q) == pcode::kZero) ++zcodes;
    top = std::max(top, x.code(q));
  }
  const bool schedule = x.k >= 2 && zcodes == 0 && top != 4;
  bool hold = false;
  if (schedule) {
    if (2 * int64_t{x.k} + 5 >= a.xfa_stage(1)) {
      e.coordpos() = 1;
      pcafix(x);
      raise_penalty(a, 5);
      if (x.k > 1) note(kRotated);
    } else {
      raise_penalty(a, 5);
      note(" XFA model: lower loadings initially held fixed.");
      e.coordpos() = 1;
      hold = true;
    }
  } else {
    for (int64_t q = x.p + 1; q <= x.count(); ++q) {
      if (x.code(q) == pcode::kZero) x.val(q) = 0.0;
      if (x.val(q) == 0.0) x.code(q) = pcode::kFixed;
    }
  }
  for (int64_t q = 1; q <= x.count(); ++q) x.type(q) = q <= x.p ? 1 : 6;
  if (!schedule) {
    for (int64_t q = 1; q <= x.count(); ++q)
      if (x.val(q) == 0.0) x.code(q) = pcode::kFixed;
  }
  if (hold) {
    for (int64_t f = 1; f < x.k; ++f) set_factor_codes(x, f, kHeld, false);
  }
  return schedule;
}

// The staged schedule of the later iterations.
void staged_schedule(VsfArgs& a, const Xfa& x) {
  int64_t& stage = a.xfa_stage(1);
  double& dll = a.xfa_dll;
  const int64_t k = x.k, iter = a.iter;
  const int64_t limit = x.p / 30 + 2 * k + 4;
  enum Step { fix, check, restart, switch_, cycle, done };
  for (;;) {
    const int64_t m = std::min(std::max<int64_t>(5, stage - 2 * k), limit);
    Step go;
    if (std::fabs(dll) < 1.0 && stage > 5) {
      go = k > 1 ? restart : iter == m ? check : iter < m ? fix : done;
    } else {
      go = iter == m ? check : iter < m ? fix : cycle;
    }
    if (go == check) {
      if (stage <= 5) {
        go = fix;
      } else if (dll > 1.0 && m != limit) {
        ++stage;
        continue;
      } else {
        go = switch_;
      }
    }
    switch (go) {
      case fix:
        if (!x.held(2 * int64_t{x.p})) pcafix(x);
        break;
      case restart:
        dll = 1.0;
        stage = 0;
        raise_penalty(a, 10);
        note(kRotated);
        for (int64_t f = 1; f < k; ++f) set_factor_codes(x, f, 1, false);
        pcafix(x);
        break;
      case switch_:
        raise_penalty(a, 10);
        if (k > 1) note(kRotated);
        if (k > 2) {
          note("XFA model: updating 2 loading vectors each iteration.");
          pcafix(x);
        } else if (k == 2) {
          set_factor_codes(x, 1, 1, false);
          x.code(x.load(1, 1)) = 4;
        }
        break;
      case cycle:
        // Factor k and one other loading vector are updated each iteration.
        if (k >= 3 && (x.held(x.load(x.p, 1)) || x.held(x.load(x.p, 2)))) {
          const int64_t r = iter % (k - 1);
          const int64_t fa = r + 1, fb = r + 2 < k ? r + 2 : 1;
          set_factor_codes(x, fa, kHeld, true);
          set_factor_codes(x, fb, 1, true);
        }
        break;
      default:
        break;
    }
    return;
  }
}

// Values listed ten to a line under " XFA".
void list_values(std::string head, const Xfa& x, int64_t from, int64_t to) {
  std::string line = head;
  int n = 0;
  for (int64_t q = from; q <= to; ++q) {
    line += ff::F(x.val(q), 9, 4);
    if (++n == 10) {
      kv::units::write_line(kLog, line);
      line = " XFA";
      n = 0;
    }
  }
  if (n > 0 || line != " XFA") kv::units::write_line(kLog, line);
}

// Drift control, from the third iteration on.
void drift_control(VsfArgs& a, const Xfa& x) {
  int64_t& stage = a.xfa_stage(1);
  double& dll = a.xfa_dll;
  const int64_t iter = a.iter;
  if (stage == iter && stage > 5 && dll > 1.0) ++stage;
  if (iter <= stage || dll < kDriftGate) {
    for (int64_t i = 1; i <= x.p; ++i) {
      if (x.code(i) == pcode::kZero) {
        x.psi(i) = 0.0;
        x.code(i) = pcode::kBoundary;
        a.diagzero = -1;
      }
    }
    int64_t nheld = 0, nused = 0;
    double drift = 0.0;
    for (int64_t q = x.p + 1; q <= x.count(); ++q) {
      if (x.held(q)) {
        ++nheld;
        continue;
      }
      const double l = x.val(q), lp = x.prev(q);
      if (l * l > 1e-6) {
        drift += (l - lp) * (l - lp) / (l * l + lp * lp);
        ++nused;
      }
    }
    if (nused > 0) {
      drift /= static_cast<double>(nused);
      if (nheld > 0 && drift < kReleaseDrift && iter > stage / 3) {
        // Released here and in every later component.
        for (int32_t t = x.j0; t <= a.np; ++t)
          if (a.rgmstr(t) == kHeld && a.ptype(t) == 6) a.rgmstr(t) = pcode::kPositive;
        note(kRotated);
        dll = 1.0;
        stage = 1;
        raise_penalty(a, 5);
      } else if (nheld == 0 && dll < kAverageLL && drift < kAverageDrift) {
        for (int64_t q = 1; q <= x.count(); ++q) x.val(q) = (x.val(q) + x.prev(q)) / 2.0;
        if (a.stream == kLog) {
          kv::units::write_line(kLog, " Average XFA parameters to reduce drift: DeltaLL,AVE" +
                                          ff::F(dll, 10, 5) + ff::F(drift, 10, 5));
        }
      }
    }
  }
  if (a.stream == -kLog) {
    kv::units::write_line(kLog, " XFA" + ff::I(a.xfa_stage(1), 8) + ff::I(a.xfa_stage(2), 8));
    list_values(" XFA", x, 1, x.p);
    for (int64_t f = 1; f <= x.k; ++f)
      list_values(" XFA" + ff::I(iter, 8) + ff::I(f, 8), x, x.load(1, f), x.load(x.p, f));
  }
}

// Specific variances at their boundary: set to zero when they fall below a
// small fraction of the trait's variance, revived once the log-likelihood
// keeps falling.
void boundary_psi(VsfArgs& a, const Xfa& x) {
  for (int64_t i = 1; i <= x.p; ++i) {
    double& psi = x.psi(i);
    int32_t& code = x.code(i);
    if (a.xfa_llfalls <= 1) {
      double s = psi;
      if (x.k >= 1) s += x.lam(i, 1) * x.lam(i, 1);
      if (x.k > 1) s += x.lam(i, 2) * x.lam(i, 2);
      double& flag = a.xfawork(x.j0 + i - 1);
      if (flag > 0.0 && x.type(i) == 1) {
        if (std::fabs(psi) < 1e-4 * s) {
          psi = 0.0;
          code = pcode::kBoundary;
          flag = 0.0;
          a.diagzero = -1;
        }
      } else if (code == pcode::kBoundary && psi != 0.0 && std::fabs(psi) < 1e-5 * s) {
        psi = 0.0;
        a.diagzero = -1;
      } else if (code < pcode::kFixed && std::fabs(psi) < 1e-5 * s) {
        code = pcode::kHeld;
        psi = 0.0;
        a.diagzero = -1;
      }
    } else if (psi == 0.0 && code > 6) {
      kv::units::write_line(kLog, "Check PSI" + ff::list(static_cast<int64_t>(i)) + ff::list(code));
      code = pcode::kPositive;
      psi = kRevived;
      a.diagzero = -1;
    }
  }
}

void print_rotation(kv::RealView v, int32_t k) {
  if (k < 2 || k > 4) return;
  const int per = k == 3 ? 3 : 4;
  kv::units::write_line(kLog, "XFArot");
  std::string line;
  int n = 0;
  for (int64_t q = 1; q <= int64_t{k} * k; ++q) {
    line += ff::F(v(q), 10, 5);
    if (++n == per) {
      kv::units::write_line(kLog, line);
      line.clear();
      n = 0;
    }
  }
  if (n > 0) kv::units::write_line(kLog, line);
}

}  // namespace

}  // namespace covmodels

void zkvvxfar(kv::RealView psi, kv::RealView loadings, int32_t p, int32_t k,
              kv::RealView work, int32_t mode) {
  (void)psi;  // read only by a shrinking mode that nothing asks for
  if (mode != 1 || k < 1 || p < 1) return;
  const int64_t kk = k;
  const kv::RealView v = work.sub(1, kk * kk), ev = work.sub(kk * kk + 1, kk);
  const kv::RealView z = work.sub(kk * kk + kk + 1, kk * kk);
  const int64_t o = 2 * kk * kk + kk;
  auto lam = [&](int64_t i, int64_t f) -> double& { return loadings(i + (f - 1) * p); };
  auto V = [&](int64_t i, int64_t j) -> double& { return v(i + (j - 1) * kk); };

  // M = L'L, and its eigenvectors (largest eigenvalue first).
  for (int64_t f = 1; f <= kk; ++f) {
    for (int64_t g = 1; g <= kk; ++g) {
      double sum = 0.0;
      for (int64_t i = 1; i <= p; ++i) sum += lam(i, f) * lam(i, g);
      V(f, g) = sum;
    }
  }
  int32_t ierr = 0;
  zkvvev(k, k, k, v, ev, z, work.sub(o + 1, kk), work.sub(o + kk + 1, kk),
         work.sub(o + 2 * kk + 1, kk), work.sub(o + 3 * kk + 1, kk), ierr);
  if (ierr != 0) {
    // No eigenvectors: the loadings stay as they are.
    zkverror("Failed to rotate XFA loadings", errlev::kError);
    return;
  }

  // Diagonally dominant columns with a positive diagonal.
  for (int64_t j = 1; j <= kk; ++j) {
    for (;;) {
      bool dominated = false;
      for (int64_t i = j + 1; i <= kk; ++i)
        dominated = dominated || std::fabs(V(i, j)) > std::fabs(V(j, j));
      if (!dominated) {
        if (V(j, j) < 0.0)
          for (int64_t i = 1; i <= kk; ++i) V(i, j) = -V(i, j);
        break;
      }
      int64_t c = j + 1;
      while (c <= kk && !(std::fabs(V(j, c)) > std::fabs(V(j, j)))) ++c;
      if (c > kk) {
        covmodels::print_rotation(v, k);
        zkverror("Failed to rotate XFA loadings", errlev::kError);
        break;
      }
      for (int64_t i = 1; i <= kk; ++i) std::swap(V(i, j), V(i, c));
    }
  }

  // L := L V, a row at a time (z holds the new row).
  for (int64_t i = 1; i <= p; ++i) {
    for (int64_t g = 1; g <= kk; ++g) {
      double sum = 0.0;
      for (int64_t f = 1; f <= kk; ++f) sum += lam(i, f) * V(f, g);
      z(g) = sum;
    }
    for (int64_t g = 1; g <= kk; ++g) lam(i, g) = z(g);
  }
}

namespace covmodels {

int32_t form_xfa(VsfArgs& a, Component& comp, Blocks& blocks) {
  kv::StructEntry e = comp.e;
  const int32_t w = comp.q;
  if (w == 1) {
    e.model() = 0;
    return kReprocess;
  }
  const Xfa x{a, comp.j, w - e.option(), e.option()};
  a.fa_count += x.k * (x.k - 1) / 2;

  // 1. Entry.
  if (e.ncorr() == 1) return kFault;
  if (a.stream == kLog) {
    std::string line = "XFA flags";
    for (int64_t v : {int64_t{a.iter}, a.xfa_stage(1), a.xfa_stage(2), int64_t{e.first()},
                      int64_t{e.ncorr()}, int64_t{e.coordpos()}, int64_t{e.sterm()},
                      int64_t{e.cterm()}})
      line += ff::I(v, 8);
    kv::units::write_line(kLog, line);
  }
  if (x.k < 0 || x.p < 1) return kFault;

  // 2.-4. The first iteration's codes, or the schedule and drift control.
  bool schedule;
  if (a.iter <= 1) {
    if (w < 2 || e.npar() != x.count()) return kFault;
    schedule = first_iteration(a, x, e);
  } else {
    if (e.npar() != x.count()) return kFault;
    if (e.coordpos() > 0) staged_schedule(a, x);
    if (a.iter >= 3) drift_control(a, x);
    schedule = e.coordpos() > 0;
  }

  // 5. G and H.
  const int64_t ww = w, n = kv::packed_size(ww);
  int64_t first = 0;
  if (blocks.take(2 * n, first) != 0) return kv::kInsufficientWorkspace;
  const int64_t hpos = first, gpos = first + n;
  auto G = [&](int64_t i, int64_t j) -> double& { return a.w(gpos - 1 + kv::packed_sym(i, j)); };
  auto H = [&](int64_t i, int64_t j) -> double& { return a.w(hpos - 1 + kv::packed_sym(i, j)); };

  // 6. Held loadings are let go once the stage iteration is back at 0.
  if (a.xfa_stage(1) == 0 &&
      (x.held(x.load(1, 1)) || (x.k >= 2 && x.held(x.load(x.p, x.k - 1))))) {
    for (int64_t q = x.p + 1; q <= x.count(); ++q)
      if (x.held(q)) x.code(q) = pcode::kPositive;
  }

  // 7. Specific variances at their boundary.
  boundary_psi(a, x);

  // 8.-9. Rotation, in a work area below G (over H's place and below it).
  if (schedule && a.iter != 2000 && x.k > 1 && !x.held(x.load(1, 1))) {
    const int64_t pp = x.p, kk = x.k;
    const int64_t work = std::max(pp * (2 * pp + 6), 2 * kk * kk + 5 * kk);
    if (work > n + 1 && !blocks.room(work - n - 1)) return kv::kInsufficientWorkspace;
    zkvvxfar(a.gammas.sub(comp.j, x.p), a.gammas.sub(comp.j + x.p, pp * kk), x.p, x.k,
             a.w.sub(gpos - work, work), 1);
  }

  // 10. G.
  for (int64_t q = 1; q <= n; ++q) a.w(gpos - 1 + q) = 0.0;
  for (int64_t i = 1; i <= x.p; ++i) {
    for (int64_t j = 1; j <= i; ++j) {
      double sum = 0.0;
      for (int64_t f = 1; f <= x.k; ++f) sum += x.lam(i, f) * x.lam(j, f);
      G(i, j) = sum;
    }
    G(i, i) += x.psi(i);
  }
  for (int64_t f = 1; f <= x.k; ++f) {
    for (int64_t i = 1; i <= x.p; ++i) G(x.p + f, i) = x.lam(i, f);
    G(x.p + f, x.p + f) = 1.0;
  }

  // 11. H in closed form, the reciprocals and log|G|.
  const kv::RealView recip = a.trace.sub(comp.j, x.count());
  for (int64_t q = 1; q <= n; ++q) a.w(hpos - 1 + q) = 0.0;
  for (int64_t q = 1; q <= x.count(); ++q) recip(q) = 0.0;
  for (int64_t i = 1; i <= x.p; ++i) {
    if (x.psi(i) == 0.0) continue;
    recip(i) = 1.0 / x.psi(i);
    H(i, i) = recip(i);
    a.logdet(comp.s) += std::log(std::fabs(x.psi(i)));
  }
  for (int64_t f = 1; f <= x.k; ++f) {
    const int64_t r = x.p + f;
    for (int64_t i = 1; i <= x.p; ++i) H(r, i) = -x.lam(i, f) * recip(i);
    for (int64_t g = 1; g <= f; ++g) {
      double sum = 0.0;
      for (int64_t i = 1; i <= x.p; ++i) sum -= H(r, i) * x.lam(i, g);
      H(r, x.p + g) = sum + (g == f ? 1.0 : 0.0);
    }
  }

  // 12.-13. Prints, handles and word 7.
  if (a.debug) {
    zkvplt(" XFA inv", &a.w(hpos), w, a.stream);
    zkvplt(" XFA TRDRRI", recip.data(), static_cast<int32_t>(x.count()), a.stream);
  }
  int32_t zeros = 0;
  for (int64_t i = 1; i <= x.p; ++i) {
    const int32_t k = comp.j + static_cast<int32_t>(i) - 1;
    if (std::fabs(x.psi(i)) > 1e-12) {
      stlbri(a, k, 100 + i, 0, 0, kBase + i, x.p, -hpos);
    } else {
      stlbri(a, k, -1, 0, 0, -1, 0, 0);
      ++zeros;
    }
  }
  for (int64_t q = x.p + 1; q <= x.count(); ++q) {
    const int32_t k = comp.j + static_cast<int32_t>(q) - 1;
    if (x.code(q) == pcode::kFixed) {
      stlbri(a, k, -1, 0, 0, -1, 0, 0);
    } else {
      const int64_t trait = (q - 1) % x.p + 1;
      const int64_t s = x.psi(trait) == 0.0 ? -x.p : x.p;
      stlbri(a, k, kBase + q, s, gpos, kBase + q, s, -hpos);
    }
  }
  e.coord() = zeros;
  comp.sref1 = comp.sref2 = 0;
  comp_handle(a, comp.s).set(9, 0, gpos, 9, 0, hpos);
  return kFormed;
}

void xfa_row(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r, int32_t n,
             kv::HandleTriple triple, kv::RealView start) {
  const int64_t k = triple.kind() - kBase;
  const int64_t sref = triple.scale(), p = std::llabs(sref);
  const int64_t pos = triple.position(), o = std::llabs(pos);
  if (o == 0 || p < 1) return;
  auto M = [&](int64_t i, int64_t j) { return start(o - 1 + kv::packed_sym(i, j)); };
  auto add = [&](int64_t c, double v) {
    rowval(c) = v;
    rowcol(++count) = static_cast<int32_t>(c);
  };

  if (k <= p) {
    // Specific variance psi_k.
    if (pos >= 1) {
      add(r, r == k ? 1.0 : 0.0);
      return;
    }
    const double m = M(k, k);
    if (r == k) {
      add(k, m * m);
      for (int64_t c = p + 1; c <= n; ++c) add(c, m * M(c, k));
    } else if (r > p) {
      const double mr = M(r, k);
      add(k, m * mr);
      for (int64_t c = p + 1; c <= n; ++c) add(c, mr * M(c, k));
    } else {
      add(std::min<int64_t>(r, k), 0.0);
    }
    return;
  }

  // Loading of trait i on factor f; a is the factor's row.
  const int64_t i = (k - 1) % p + 1, f = (k - 1) / p, a = p + f;
  if (pos >= 1) {
    if (r == i) {
      for (int64_t c = 1; c <= p; ++c) add(c, (c == i ? 2.0 : 1.0) * M(a, c));
      if (sref > 0) add(a, 1.0);
    } else if (r == a) {
      if (sref > 0)
        add(i, 1.0);
      else
        add(a, 0.0);
    } else if (r <= p) {
      add(i, M(a, r));
    } else {
      add(r, 0.0);
    }
    return;
  }
  const double m = M(i, i);
  const bool small = std::fabs(m) <= 1e-16;
  if (r == i) {
    add(a, small ? 1.0 : m);
  } else if (r == a) {
    if (small) {
      add(i, 1.0);
    } else {
      add(i, m);
      for (int64_t c = p + 1; c <= n; ++c) add(c, M(c, i));
      rowval(a) *= 2.0;
    }
  } else if (r <= p || small) {
    add(i, 0.0);
  } else {
    add(a, M(r, i));
  }
}

}  // namespace covmodels
