// zkvupd: the variance-parameter update; see zkvupd.h.
//
// The update runs as passes over the same inputs.  A pass solves for the
// step by eliminating the working AI from its last position up and then
// substituting forward, position by position, applying the step rules as
// soon as a position's step and standard error are known.  It ends the
// update, or restarts from the restart AI and the current vector: after
// limited steps (their parameters held, the scores of the others corrected
// for the held changes), after the AI-condition test, after an adjusted
// structure, or when centring halves the step size.
#include "update/zkvupd.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "linalg/densinv.h"
#include "update/emupdate.h"
#include "update/steprules.h"
#include "update/vcm.h"

namespace {

using kv::ffmt::list;
namespace units = kv::units;

// Option slots of the iteration's table that the update reads or writes.
constexpr int kOptEm = optslot::kEm;  // EM mode (last digit), initial EM iterations (/10)
constexpr int kOptSingular = optslot::kUpdSingular;
constexpr int kOptStep = optslot::kUpdStep;
constexpr int kOptLoadings = optslot::kAiLoading;
constexpr int kOptInflation = optslot::kAiInflation;
constexpr int kOptSave = optslot::kUpdSave;
constexpr int kOptEmCount = optslot::kEmCount;

constexpr double kPrevZero = static_cast<double>(0.975f);
constexpr double kChangeFloor = static_cast<double>(0.9f);
constexpr double kSmallPivot = static_cast<double>(1e-6f);
constexpr double kPivotTolerance = 1e-9;  // of the AI diagonal, below which a pivot is singular
constexpr double kPivotFloor = 1e-9;      // added to the diagonal for that tolerance (variance near 1)
constexpr double kBoundaryValue = 1e-9;   // a positive parameter below it is at the boundary
constexpr int32_t kNotFree = 99;  // the code of a position without parameter
constexpr double kFirstTrigger = 1000.0, kLaterTrigger = 100000000.0;
// The EM fall-back of US blocks: the step size from which a block that is
// not positive definite goes to EM (above it the step is halved first), the
// iteration from which it no longer is halved, the regressions of a single
// EM step, and the condition figure above which a positive-definite block
// with limited steps still gets EM.
constexpr double kEmStep = static_cast<double>(0.8f);
constexpr int32_t kHalvingIterations = 10;
constexpr int32_t kRegressions = 4;
constexpr double kEmCondition = 1000.0;
constexpr int32_t kProductCode = 20000, kProductBase = 10000;

class Update {
 public:
  Update(UpdArgs& a, UpdSaved& st) : a_(a), st_(st), m_(a.m), mm_(kv::packed_size(int64_t{a.m})) {}
  void run();

 private:
  // done: straight to the finish, the rest of the structure scan skipped.
  enum class End { finish, restart, fail, done };

  double& wai(int32_t i, int32_t j) { return a_.wai(kv::packed_sym(i, j)); }
  double& rai(int32_t i, int32_t j) { return a_.rai(kv::packed_sym(i, j)); }
  double& inv(int32_t i, int32_t j) { return a_.ai(kv::packed_sym(i, j)); }
  double& mult(int32_t j) { return a_.wai(mm_ + j); }
  int32_t code(int32_t k) const { return a_.parof(k) > 0 ? a_.rgmstr(a_.parof(k)) : kNotFree; }
  bool free_pos(int32_t k) const { return code(k) <= 3; }
  int32_t equate(int32_t g) const { return a_.geq.size() >= g ? a_.geq(g) : 0; }
  double coefficient(int32_t g) const { return a_.gmcon.size() >= g ? a_.gmcon(g) : 0.0; }
  int32_t& opt(int slot) { return a_.opt(slot); }
  bool log19() const { return a_.unit == units::kLog; }
  // The parameters on the response's scale: variances and covariances,
  // whose AI elements go as the inverse square of that scale.
  bool on_response_scale(int32_t g) const {
    return g > 0 && (a_.tgamma(g) == ptype::kVariance || a_.tgamma(g) == ptype::kCovariance);
  }
  // The absolute floors below were set for a response of variance near 1:
  // for parameters on the response's scale they follow that scale down
  // (a value under 1e-9 of it is at the boundary) and, for the pivots,
  // up (an AI element of a variance of 1e9 is about 1e-18), so that the
  // fit of a y in any units is that of y in units near 1.
  double boundary_floor(int32_t g) const {
    return on_response_scale(g) ? kBoundaryValue * std::min(1.0, largest_variance_) : kBoundaryValue;
  }
  double pivot_floor(int32_t k) const {
    const double v = std::max(1.0, variance_scale_);
    return on_response_scale(a_.parof(k)) ? kPivotFloor / (v * v) : kPivotFloor;
  }

  void entry();
  End pass();
  bool fold(bool& folded);
  void backward();
  void first_inverse();
  void inverse_row(kv::RealView m, int32_t k);
  End forward();
  void condition_restart(double c);
  End after_forward();
  End em_scan(bool& em);
  End structure_scan();
  End us_structure(int32_t s, int32_t o);
  void single_em_step(const kv::StructEntry& e, int32_t s);
  void regress(const kv::StructEntry& e);
  bool call_emu(int32_t mode, int32_t first);
  bool block_has(const kv::StructEntry& e, int32_t lo, int32_t hi) const;
  int32_t us_block_test(const kv::StructEntry& e, bool& pd, bool& negative, double& cond);
  void correct_held();
  void restart();
  void finish();
  void excluded_step();
  void write_debug_entry();
  void write_r_dump();
  bool fail(int32_t status) {
    a_.ifault = status;
    return false;
  }

  UpdArgs& a_;
  UpdSaved& st_;
  int32_t m_;
  int64_t mm_;
  double s_ = 1.0;      // the step size as currently held
  double f_ = 1.0;      // XFA inflation factor
  double ref_f_ = 1.0;  // reference factor of the structure scan
  double r_ = 0.0;      // largest relative loading change of the pass
  int32_t ifpct_ = -1;
  int32_t adjusted_ = 0, limited_ = 0;
  bool limited_any_ = false;
  double trigger_ = kFirstTrigger;
  bool folded_once_ = false, first_solve_ = true, header_ = false;
  bool em_made_ = false;
  double largest_variance_ = 1.0;  // the largest variance parameter at entry (1 if none)
  double variance_scale_ = 1.0;    // that times sigma2: the variance in the response's units
  int32_t em_flag_ = -1;  // -1 until an EM call of the pass; positive: a block was updated
  VcmWork vcm_;
};

// ---------------------------------------------------------------------------
// Entry.

void Update::entry() {
  s_ = a_.stepsz;
  ifpct_ = opt(kOptInflation);
  f_ = stepctl::entry_schedule(a_.nit, a_.dloglik, s_, ifpct_, st_);
  opt(kOptInflation) = ifpct_;
  if (a_.debug) write_debug_entry();
  for (int64_t i = 1; i <= mm_; ++i) a_.wai(i) = a_.rai(i) = a_.aicopy(i) = a_.ai(i);
  variance_scale_ = 0.0;
  for (int32_t i = 1; i <= a_.ngamma; ++i)
    if (a_.tgamma(i) == ptype::kVariance && std::isfinite(a_.gammas(i)))
      variance_scale_ = std::max(variance_scale_, std::fabs(a_.gammas(i)));
  // Under the ratio form the variances are multiples of the residual
  // variance the iteration estimated.
  if (!(variance_scale_ > 0.0)) variance_scale_ = 1.0;
  largest_variance_ = variance_scale_;
  if (std::isfinite(a_.sigma2) && a_.sigma2 > 0.0) variance_scale_ *= a_.sigma2;
  if (!(variance_scale_ > 0.0) || !std::isfinite(variance_scale_)) variance_scale_ = 1.0;
  for (int32_t i = 1; i <= a_.ngamma; ++i) {
    // A held mark (50 or 60 added by a limited step, a regression or an
    // EM update) holds a parameter for the call that set it only: from one
    // update to the next it is the code it marks, its last digit.
    int32_t& c = a_.rgmstr(i);
    if (c > pcode::kHeldMark && c != pcode::kToZero) c %= 10;
    const double g = a_.gammas(i);
    if (a_.nit >= 2 && c == pcode::kPositive && std::fabs(g) < boundary_floor(i)) c = pcode::kBoundary;
    a_.entry(i) = a_.current(i) = g;
    if (a_.prvgam(i) == 0.0 && g != 0.0) a_.prvgam(i) = kPrevZero * g;
  }
  if (a_.debug && log19()) write_r_dump();
}

void Update::write_debug_entry() {
  const int32_t u = a_.unit;
  units::write_line(u, "StepSz" + list(s_) + "; SLOW(Update)=" + list(a_.slow) + " Loadings IF%" +
                           list(ifpct_) + list(f_));
  auto codes = [&](const char* label, kv::IntView v) {
    std::string line = label;
    for (int32_t i = 1; i <= a_.ngamma; ++i) {
      line += list(v(i));
      if (i % 15 == 0 && i < a_.ngamma) {
        units::write_line(u, line);
        line.clear();
      }
    }
    units::write_line(u, line);
  };
  codes("tgamma", a_.tgamma);
  codes("rgmstr", a_.rgmstr);
  if (a_.nit == 1 && a_.geq.size() >= a_.ngamma) {
    bool any = false;
    for (int32_t i = 1; i <= a_.ngamma; ++i) any = any || a_.geq(i) != 0;
    if (any) {
      std::string l1 = "  GEQUAL ", l2 = " Constrnt";
      for (int32_t i = 1; i <= a_.ngamma; ++i) {
        l1 += list(a_.geq(i));
        l2 += list(coefficient(i));
        if (i % 10 == 0 && i < a_.ngamma) {
          units::write_line(u, l1);
          units::write_line(u, l2);
          l1.clear();
          l2.clear();
        }
      }
      units::write_line(u, l1);
      units::write_line(u, l2);
    }
  }
}

// The parameters, score and AI matrix as R statements, five values to a line.
void Update::write_r_dump() {
  const int32_t u = a_.unit;
  auto values = [&](const std::string& head, int64_t n, auto value) {
    std::string line = head;
    for (int64_t i = 1; i <= n; ++i) {
      line += list(value(i));
      if (i < n) line += ",";
      if (i % 5 == 0 && i < n) {
        units::write_line(u, line);
        line.clear();
      }
    }
    units::write_line(u, line);
  };
  values("GAM <- c(", m_, [&](int64_t k) {
    const int32_t g = a_.parof(k);
    return g > 0 ? a_.gammas(g) : 0.0;
  });
  values("); SCR <- c(", m_, [&](int64_t k) { return a_.score(k); });
  if (m_ < 100) values("); AIV <- c(", mm_, [&](int64_t i) { return a_.ai(i); });
  units::write_line(u, ");AIM <- matrix(0," + list(m_) + "," + list(m_) +
                           ");AIM[t(lower.tri(AIM,T))] <- AIV ; AIM <- AIM+t(AIM)-diag(diag(AIM))");
  units::write_line(u, "CN" + list(a_.nit) + " <- diag(AIM)*diag(solve(AIM))");
}

// ---------------------------------------------------------------------------
// One pass.

Update::End Update::pass() {
  for (int32_t k = 1; k <= m_; ++k) a_.wscore(k) = a_.score(k);
  stepctl::loading_schedule(a_.nit, a_.dloglik, opt(kOptLoadings));
  opt(kOptSingular) = 0;
  opt(kOptStep) = 1000;
  if (!folded_once_) {
    folded_once_ = true;
    bool folded = false;
    if (!fold(folded)) return End::fail;
    if (folded) {
      for (int64_t i = 1; i <= mm_; ++i) a_.rai(i) = a_.wai(i);
      for (int32_t k = 1; k <= m_; ++k) a_.score(k) = a_.wscore(k);
    }
  }
  if (adjusted_ == 0 && opt(kOptSave) > 0) {
    for (int32_t k = 1; k <= m_ && k <= a_.scoresave.size(); ++k) a_.scoresave(k) = a_.wscore(k);
    for (int32_t i = 1; i <= a_.ngamma && a_.ngamma + i <= a_.scoresave.size(); ++i)
      a_.scoresave(a_.ngamma + i) = a_.gammas(i);
    for (int64_t i = 1; i <= mm_ && i <= a_.aisave.size(); ++i) a_.aisave(i) = a_.rai(i);
  }
  // Step scaling: a step size above 1 acts through its reciprocal.
  const double sp = std::min(s_, 1.0 / s_);
  if (sp < 1.0) {
    for (int32_t k = 1; k <= m_; ++k) a_.wscore(k) *= sp;
    opt(kOptStep) = static_cast<int32_t>(1000.0 * sp);
  }
  st_.prevmaxif = f_;
  ref_f_ = f_;
  // Pivot tolerances and the diagonal as the solve receives it.
  for (int32_t k = 1; k <= m_; ++k) {
    a_.tol(k) = (std::fabs(wai(k, k)) + pivot_floor(k)) * kPivotTolerance;
    a_.tol(m_ + k) = wai(k, k);
  }
  stepctl::ScreenArgs sc;
  sc.ai = a_.wai.sub(1, std::max<int64_t>(mm_, 1));
  sc.m = m_;
  sc.parof = a_.parof;
  sc.codes = a_.rgmstr;
  sc.types = a_.tgamma;
  sc.score = a_.score;
  sc.f = f_;
  sc.ifault = a_.ifault;
  sc.unit = a_.unit;
  sc.debug = a_.debug;
  sc.variance_scale = variance_scale_;
  stepctl::screen(sc, st_);
  a_.ifault = sc.ifault;
  backward();
  if (first_solve_) {
    first_solve_ = false;
    first_inverse();
  }
  const End e = forward();
  if (e != End::finish) return e;
  return after_forward();
}

// The fold of equated parameters into the parameter they are equated to.
bool Update::fold(bool& folded) {
  for (int32_t k = 1; k <= m_; ++k) {
    const int32_t g = a_.parof(k);
    if (g <= 0) continue;
    if (a_.rgmstr(g) == pcode::kFixed) a_.wscore(k) = 0.0;
    const int32_t e = equate(g);
    if (e == 0 || e == g) continue;
    if (e == -g) {
      int32_t q = 0, r = 0;
      vcm_sizes(a_, q, r);
      if (!vcm_allocate(vcm_, q, r)) return fail(fault::kVcmAlloc);
      vcmcs(a_, vcm_);
      folded = true;
      continue;
    }
    if (e < 0) continue;
    if (a_.nit == 1 && a_.tgamma(g) != a_.tgamma(e))
      zkverror("Parameter constraints link parameters of different types!", errlev::kWarning);
    const int32_t p = e <= a_.ngamma ? a_.posof(e) : 0;
    const double c = coefficient(g);
    if (a_.rgmstr(g) < pcode::kFixed) a_.rgmstr(g) = pcode::kConstrained;
    // A base parameter later in AI order is folded into by the same
    // formulas, its elements read symmetrically; a base without AI
    // position takes nothing (the parameter follows its value at the end).
    if (p > 0 && p != k) {
      a_.wscore(p) += c * a_.wscore(k);
      wai(p, p) += c * (c * wai(k, k) + 2.0 * wai(k, p));
      for (int32_t i = 1; i <= m_; ++i)
        if (i != p && i != k) wai(p, i) += c * wai(k, i);
    }
    for (int32_t i = 1; i <= m_; ++i) wai(k, i) = 0.0;
    folded = true;
  }
  if (folded && a_.debug) {
    zkvplt(" AIeq", &a_.wai(1), static_cast<int32_t>(std::max<int64_t>(mm_, 1)), a_.unit);
    std::string line = " Score";
    for (int32_t k = 1; k <= std::min(m_, 24); ++k) line += list(a_.wscore(k));
    units::write_line(a_.unit, line);
  }
  return true;
}

// Elimination from the last position up: position k (free, pivot above its
// tolerance) is taken out of the rows and scores of the free positions
// before it; its row keeps the multipliers of the forward pass.
void Update::backward() {
  for (int32_t k = m_; k >= 1; --k) {
    const int32_t g = a_.parof(k);
    double p = wai(k, k);
    if (g > 0 && log19() && a_.tol(m_ + k) != 0.0 && std::fabs(p) < kSmallPivot * std::fabs(rai(k, k)))
      units::write_line(a_.unit, "AI CONDITION" + list(st_.condtn) + list(g) + list(k) + list(p) +
                                     list(100.0 * p / rai(k, k)));
    if (a_.debug && g > 0 && p <= 1e-9)
      units::write_line(a_.unit, " Small pivot" + list(k) + list(g) + list(p));
    if (!free_pos(k) || std::fabs(p) < a_.tol(k)) continue;
    if (g > 0 && a_.tgamma(g) == ptype::kLoading) {
      p *= f_;
      wai(k, k) = p;
    }
    for (int32_t j = 1; j < k; ++j) {
      if (!free_pos(j)) {
        wai(k, j) = 0.0;
        continue;
      }
      const double ratio = wai(k, j) / p;
      if (ratio == 0.0) continue;
      const int64_t rk = kv::packed_row_base(k), rj = kv::packed_row_base(j);
      for (int32_t i = 1; i <= j; ++i) a_.wai(rj + i) -= ratio * a_.wai(rk + i);
      a_.wscore(j) -= ratio * a_.wscore(k);
    }
  }
}

// Row k of the inverse of the eliminated system in m, from its rows 1..k-1
// (already inverted) and the eliminated row k.  The multipliers of row k are
// kept after the triangle of the working AI while the row is overwritten.
void Update::inverse_row(kv::RealView m, int32_t k) {
  const int64_t rk = kv::packed_row_base(k);
  const double d = m(rk + k);
  for (int32_t j = 1; j < k; ++j) mult(j) = m(rk + j) / d;
  for (int32_t l = 1; l < k; ++l) {
    double sum = 0.0;
    for (int32_t j = 1; j < k; ++j)
      if (mult(j) != 0.0) sum += mult(j) * m(kv::packed_sym(j, l));
    m(rk + l) = -sum;
  }
  double diag = 1.0 / d;
  for (int32_t j = 1; j < k; ++j) diag -= mult(j) * m(rk + j);
  m(rk + k) = diag;
}

// The generalised inverse of the first solve, in argument 5: positions that
// fail their pivot tolerance are singular from here on.
void Update::first_inverse() {
  for (int64_t i = 1; i <= mm_; ++i) a_.ai(i) = a_.wai(i);
  for (int32_t k = 1; k <= m_; ++k) {
    const int32_t g = a_.parof(k);
    if (free_pos(k) && std::fabs(inv(k, k)) < a_.tol(k)) {
      --a_.ifault;
      a_.rgmstr(g) = pcode::kSingular;
    }
    if (free_pos(k)) {
      inverse_row(a_.ai, k);
    } else {
      for (int32_t i = 1; i <= k; ++i) inv(k, i) = 0.0;
    }
  }
}

// The forward pass: the step of each position, its row of the inverse, the
// rules, and the restart of the AI-condition test.
Update::End Update::forward() {
  int32_t counted = 0;
  r_ = 0.0;
  limited_ = 0;
  if (a_.debug)
    units::write_line(a_.unit, "  I II TGAM RGMSTR GAMMA_I    UPDATE    GAMMA_I+1    SQRT(AI(K+I))");
  for (int32_t k = 1; k <= m_; ++k) {
    const int32_t g = a_.parof(k);
    if (g > 0) {
      const int32_t c = a_.rgmstr(g);
      const double v = a_.gammas(g);
      if (v != 0.0 && c != pcode::kConstrained &&
          !(c == pcode::kFixed && (a_.tgamma(g) == ptype::kLoading || v == 1.0)))
        ++counted;
    }
    if (free_pos(k) && std::fabs(wai(k, k)) < a_.tol(k)) {
      --a_.ifault;
      a_.rgmstr(g) = pcode::kSingular;
    }
    const int64_t rk = kv::packed_row_base(k);
    if (free_pos(k)) {
      double b = a_.wscore(k);
      for (int32_t j = 1; j < k; ++j) b -= a_.wai(rk + j) * a_.wscore(j);
      a_.wscore(k) = b / wai(k, k);
      inverse_row(a_.wai, k);
    } else {
      a_.wscore(k) = 0.0;
      for (int32_t i = 1; i <= k; ++i) a_.wai(rk + i) = 0.0;
      for (int32_t j = 1; j <= m_; ++j) mult(j) = 0.0;
    }
    if (g <= 0) continue;
    const double se = std::sqrt(std::fabs(wai(k, k)));
    if (a_.rgmstr(g) >= pcode::kFixed || g == a_.excluded) continue;
    // The rules.
    const double gamma = a_.gammas(g);
    double delta = a_.wscore(k);
    const double x = gamma + delta;
    steprule::Context ctx;
    ctx.se = se;
    const int32_t e = equate(g);
    if (e == 0) {
      ctx.old = a_.current(g);
      ctx.prev = a_.prvgam(g);
    } else {
      ctx.old = gamma;
      ctx.prev = steprule::kPrevFactor * gamma;
    }
    ctx.s = s_;
    ctx.prevstepsz = st_.prevstepsz;
    ctx.code = a_.rgmstr(g);
    ctx.type = a_.tgamma(g);
    ctx.current = a_.current(g);
    ctx.bound = a_.bound.size() >= g ? a_.bound(g) : 0.0;
    const double now = steprule::apply(gamma, delta, e, ctx);
    a_.wscore(k) = delta;
    a_.gammas(g) = now;
    a_.current(g) = ctx.current;
    a_.rgmstr(g) = ctx.code;
    s_ = ctx.s;
    r_ = std::max(r_, ctx.ratio);
    if (a_.debug)
      units::write_line(a_.unit, list(k) + list(g) + list(a_.tgamma(g)) + list(a_.rgmstr(g)) +
                                     list(gamma) + list(delta) + list(x) + list(se));
    if (a_.debug && a_.rgmstr(g) == pcode::kToZero)
      units::write_line(a_.unit, " Update Temp Fix" + list(g) + list(gamma) + list(now));
    if (std::fabs(now - x) <= 1e-10) continue;
    ++limited_;
    limited_any_ = true;
    const double cond = a_.tol(m_ + k) * wai(k, k);
    if (log19()) {
      if (!header_) {
        header_ = true;
        units::write_line(a_.unit, " SMOD II CH TG RG PrevG        Gamfix       Gamrej" + list(s_) +
                                       list(a_.nit));
      }
      const double d0 = rai(k, k);
      units::write_line(a_.unit, " SMod" + list(g) + list(limited_) + list(a_.tgamma(g)) +
                                     list(a_.rgmstr(g)) + list(a_.prvgam(g)) + list(a_.current(g)) +
                                     list(x) + list(now) + list(delta) +
                                     list(d0 != 0.0 ? a_.score(k) / d0 : 0.0) + list(se) + list(d0) +
                                     list(rai(k, 1)) + list(cond));
    }
    if (cond != 0.0) ref_f_ = 1.0 + 1.0 / cond;
    if (trigger_ == kFirstTrigger && cond > kFirstTrigger) {
      condition_restart(cond);
      return End::restart;
    }
    if (a_.rgmstr(g) < pcode::kFixed) a_.rgmstr(g) += pcode::kHeldMark;
  }
  a_.counted = static_cast<double>(counted - a_.count_offset);
  return End::finish;
}

// The AI condition of a limited position is poor: the restart AI is
// inflated once per call, the held marks cleared and the step size cut.
void Update::condition_restart(double c) {
  trigger_ = kLaterTrigger;
  const double inflate = 1.0 + 1.0 / c;
  for (int32_t k = 1; k <= m_; ++k) rai(k, k) *= inflate;
  for (int32_t i = 1; i <= a_.ngamma; ++i) {
    int32_t& code = a_.rgmstr(i);
    if (code >= pcode::kHeldMark && code < pcode::kHeldMark + 10) code %= 10;
  }
  adjusted_ = 0;
  limited_ = 0;
  s_ = stepctl::kShrink * s_;
  if (log19()) {
    units::write_line(a_.unit, "XFA Condition " + list(a_.nit) + list(inflate));
    units::write_line(a_.unit, " Applying AI matrix penalty" + list(inflate) + " DeltaLL " +
                                   list(a_.dloglik));
  }
}

// Pass step 10: the EM scan and the correction of held changes after a
// first pass with limited steps, else the structure scan.
Update::End Update::after_forward() {
  em_made_ = false;
  em_flag_ = -1;
  if (adjusted_ == 0 && limited_ > 0) {
    if (a_.nit == 1) stepctl::first_iteration_raise(r_, s_, ifpct_, f_);
    bool em = false;
    if (em_scan(em) == End::fail) return End::fail;
    if (!em) correct_held();
    stepctl::guards(r_, ifpct_, f_, s_, em, limited_, a_.dloglik);
    adjusted_ = limited_;
    return End::restart;
  }
  limited_ = 0;
  const End e = structure_scan();
  em_made_ = em_flag_ > 0;
  if (e == End::fail) return e;
  if (e == End::done) return End::finish;
  if (e == End::restart || (adjusted_ == 0 && limited_ > 0)) {
    adjusted_ += limited_;
    stepctl::guards(r_, ifpct_, f_, s_, em_made_, limited_, a_.dloglik);
    return End::restart;
  }
  return End::finish;
}

// The positive-definiteness test of a US block.  Returns 0 or a status.
int32_t Update::us_block_test(const kv::StructEntry& e, bool& pd, bool& negative, double& cond) {
  const int32_t np = e.npar(), first = e.first();
  const int32_t d = e.sfactor() > 0 ? e.size() / e.sfactor() : e.size();
  const int64_t need = int64_t{np} + std::max<int64_t>(2 * int64_t{d}, 5 * int64_t{d} - 16);
  if (a_.uswork.size() < need || a_.pivots.size() < d || d < 1) {
    pd = true;
    negative = false;
    cond = 0.0;
    return 0;
  }
  for (int32_t i = 1; i <= np; ++i) a_.uswork(i) = a_.gammas(first + i - 1);
  double logdet = 0.0;
  int32_t nsing = 0, nneg = 0;
  zkvsmige(a_.uswork, 0, np, logdet, a_.pivots, nsing, d, nneg, a_.unit);
  pd = nsing == 0 && nneg == 0;
  negative = nneg > 0;
  cond = a_.gammas(first) * a_.uswork(1);
  return 0;
}

// Whether a code of the block ends in a digit lo..hi.
bool Update::block_has(const kv::StructEntry& e, int32_t lo, int32_t hi) const {
  for (int32_t i = e.first(); i < e.first() + e.npar(); ++i) {
    const int32_t c = a_.rgmstr(i) % 10;
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// A block regressed back towards the previous iteration and held.
void Update::regress(const kv::StructEntry& e) {
  for (int32_t i = e.first(); i < e.first() + e.npar(); ++i) {
    a_.gammas(i) = (2.0 * a_.prvgam(i) + a_.gammas(i)) / 3.0;
    if (a_.rgmstr(i) < 10) a_.rgmstr(i) += pcode::kHeldMark;
  }
}

// The EM update of the block from `first` (every qualifying block when
// the mode ignores the selector); true when it updated a block.
bool Update::call_emu(int32_t mode, int32_t first) {
  em_flag_ = std::max(em_flag_, 0);
  EmuCall c;
  c.mode = mode;
  c.selector = first;
  c.flag = em_flag_;
  c.limited = limited_;
  zkvemu(a_, c);
  em_flag_ = c.flag;
  limited_ = c.limited;
  return em_flag_ > 0;
}

// The EM scan of US blocks whose parameters a rule limited.
Update::End Update::em_scan(bool& em) {
  em = false;
  const int32_t o = opt(kOptEm);
  for (int32_t k = 1; k <= m_; ++k) {
    const int32_t g = a_.parof(k);
    if (g <= 0) continue;
    const int32_t c = a_.rgmstr(g);
    const bool held = (c > pcode::kHeldMark && c <= pcode::kHeldMark + 3) || c == pcode::kToZero;
    if (!(held || a_.nit <= o / 10)) continue;
    if (o == 0 && c <= pcode::kHeldMark) continue;
    int32_t next = k;
    for (int32_t s = 1; s <= a_.nstruc; ++s) {
      const kv::StructEntry e(a_.struc, s, a_.lstruc);
      if (e.model() != vmodel::kUs || g < e.first() || g >= e.first() + e.npar()) continue;
      if (a_.rgmstr(e.first()) % 10 != 1) continue;
      int32_t offending = 0;
      for (int32_t i = e.first(); i < e.first() + e.npar() && offending == 0; ++i) {
        const int32_t ci = a_.rgmstr(i);
        if (ci != pcode::kPositive && ci < 10) offending = i;
      }
      if (offending != 0) {
        zkverror("No EM update of constrained US structure", errlev::kNotice);
        next = std::max(next, a_.posof(offending));
        continue;
      }
      bool pd = true, negative = false;
      double cond = 0.0;
      us_block_test(e, pd, negative, cond);
      if (pd && (o == 0 || cond < kEmCondition)) continue;
      if (!negative && e.sfactor() == 2) continue;
      if (a_.nit < kHalvingIterations && s_ > kEmStep) {
        // A smaller step first: the scan ends and the update restarts.
        s_ *= 0.5;
        em = em_flag_ > 0;
        return End::finish;
      }
      if (block_has(e, pcode::kFixed, 9)) {
        regress(e);
        next = std::max(next, e.first() + e.npar() - 1);
        continue;
      }
      if (a_.debug)
        units::write_line(a_.unit, "Calling EMU-A" + list(e.first()) + list(a_.current(e.first())) +
                                       list(a_.gammas(e.first())));
      call_emu(o % 10, e.first());
      ++opt(kOptEmCount);
    }
    k = std::max(k, next);
  }
  em = em_flag_ > 0;
  return End::finish;
}

// The structure scan that ends every pass not followed by the EM scan:
// XFA inflation, and the test of US blocks.
Update::End Update::structure_scan() {
  const int32_t o = opt(kOptEm);
  for (int64_t s = 1; s <= a_.ststat.size(); ++s) a_.ststat(s) = 0.0;
  for (int32_t s = 1; s <= a_.nstruc; ++s) {
    const kv::StructEntry e(a_.struc, s, a_.lstruc);
    if (e.model() == vmodel::kXfa && f_ > 1.0) {
      int32_t k = 0, first = 0, count = 0;
      stepctl::xfa_loadings(e.size(), e.npar(), e.first(), k, first, count);
      double sa = 0.0, sb = 0.0;
      for (int32_t i = first; i < first + count && i <= a_.ngamma; ++i) {
        const int32_t p = a_.posof(i);
        if (p > 0) sa += std::fabs(a_.wscore(p));
        sb += std::fabs(a_.current(i));
      }
      limited_ += stepctl::xfa_inflation(k, sa, sb, r_, ref_f_, ifpct_, f_, a_.unit);
      opt(kOptInflation) = ifpct_;
    } else if (e.model() == vmodel::kUs) {
      const End end = us_structure(s, o);
      if (end != End::finish) return end;
    }
  }
  return End::finish;
}

// A US structure in the structure scan: its statistic in iteration 1, and
// a block without a positive-definite form halves the step, is regressed
// back, or goes to EM.
Update::End Update::us_structure(int32_t s, int32_t o) {
  const kv::StructEntry e(a_.struc, s, a_.lstruc);
  const int32_t first = e.first(), np = e.npar();
  const int32_t d = e.sfactor() > 0 ? e.size() / e.sfactor() : e.size();
  if (a_.nit == 1 && s <= a_.ststat.size() && first >= 1 && first + np - 1 <= a_.ngamma) {
    const int32_t k1 = a_.posof(first), k2 = a_.posof(first + np - 1);
    if (k1 >= 1) a_.ststat(s) = zkvsct(a_.score, a_.wai, k1, k2);
  }
  const int32_t c1 = a_.rgmstr(first);
  if (!(c1 < 61 && c1 % 10 == 1 && d >= 2)) return End::finish;
  if (a_.nit > o / 10) {
    if (block_has(e, pcode::kFixed, pcode::kConstrained)) return End::finish;
    bool pd = true, negative = false;
    double cond = 0.0;
    us_block_test(e, pd, negative, cond);
    if (pd || (!negative && e.sfactor() == 2)) return End::finish;
    if (a_.nit < kHalvingIterations && s_ > kEmStep) {
      s_ *= 0.5;
      return End::restart;
    }
    ++opt(kOptEmCount);
    if (a_.debug) units::write_line(a_.unit, " US block" + list(first) + " negative roots");
    if (block_has(e, pcode::kSingular, pcode::kBoundary)) {
      regress(e);
      if (a_.debug) units::write_line(a_.unit, " US regressed back");
      return End::done;
    }
  }
  int32_t mode = o % 10;
  if (mode <= 0 && a_.nit <= 2) {
    single_em_step(e, s);
    return End::finish;
  }
  // The EM update.
  for (int32_t i = first; i < first + np; ++i)
    if (a_.rgmstr(i) == pcode::kToZero) a_.rgmstr(i) = pcode::kHeldMark + pcode::kPositive;
  const int32_t nb = s < a_.nstruc ? s + 1 : s - 1;
  if (o != 5 && nb >= 1 && kv::StructEntry(a_.struc, nb, a_.lstruc).model() < 0) {
    mode = 5;
    opt(kOptEm) = 5;
  }
  em_flag_ = 0;
  units::write_line(a_.unit, "CALLING EMU-B" + list(first) + list(a_.current(first)) +
                                 list(a_.gammas(first)) + list(s_));
  if (call_emu(mode, first) && opt(kOptEm) <= 10) return End::restart;
  return End::finish;
}

// One EM step of the block from its score: G + G S G / q from the current
// values, regressed towards the entry values (up to four times) while it
// is not positive definite; then held, and the other scores corrected.
void Update::single_em_step(const kv::StructEntry& e, int32_t s) {
  const int32_t first = e.first(), np = e.npar();
  const int32_t d = e.sfactor() > 0 ? e.size() / e.sfactor() : e.size();
  units::write_line(a_.unit, "Single Step" + list(s_));
  // The companion structure gives the number of levels.
  bool leads = false;
  for (int32_t t = 1; t <= a_.nfactp; ++t)
    leads = leads || (a_.tyfact(t) > kProductCode && a_.tyfact(t) % kProductBase == s);
  const int32_t cs = leads ? s + 1 : s - 1;
  const int32_t q = cs >= 1 && cs <= a_.nstruc ? std::max(kv::StructEntry(a_.struc, cs, a_.lstruc).size(), 1) : 1;
  std::vector<double> g(static_cast<size_t>(np)), sc(static_cast<size_t>(np)), inc(static_cast<size_t>(np)), w(static_cast<size_t>(d));
  const int32_t k0 = a_.posof(first);
  for (int32_t i = 1; i <= np; ++i) {
    g[size_t(i - 1)] = a_.current(first + i - 1);
    sc[size_t(i - 1)] = k0 >= 1 && k0 + i - 1 <= m_ ? a_.score(k0 + i - 1) : 0.0;
  }
  for (int32_t i = 1; i <= d; ++i) sc[size_t(kv::packed_lower(i, i) - 1)] *= 2.0;
  auto rv = [](std::vector<double>& v, const char* n) { return kv::RealView(v.data(), int64_t(v.size()), n); };
  zkvemp(rv(inc, "increment"), rv(g, "G"), rv(sc, "S"), rv(w, "W"), d);
  for (int32_t i = 1; i <= np; ++i) a_.gammas(first + i - 1) = inc[size_t(i - 1)] / q + g[size_t(i - 1)];
  if (log19()) {
    units::write_line(a_.unit, "Single step EM Update using Score");
    zkvplt(" UScore", sc.data(), np, a_.unit);
    zkvplt(" USprev", g.data(), np, a_.unit);
    zkvplt(" USEM  ", &a_.gammas(first), np, a_.unit);
  }
  int32_t regressions = 0;
  for (; regressions < kRegressions; ++regressions) {
    bool pd = true, negative = false;
    double cond = 0.0;
    us_block_test(e, pd, negative, cond);
    if (pd) break;
    if (log19()) units::write_line(a_.unit, "Regress back");
    for (int32_t i = first; i < first + np; ++i) a_.gammas(i) = 0.5 * (a_.gammas(i) + a_.entry(i));
  }
  if (regressions == kRegressions) zkvplt(" USEMrb", &a_.gammas(first), np, a_.unit);
  for (int32_t i = first; i < first + np; ++i)
    if (a_.rgmstr(i) < 10) a_.rgmstr(i) += pcode::kHeldMark;
  for (int32_t j = 1; j <= m_; ++j) {
    const int32_t gj = a_.parof(j);
    if (gj <= 0 || a_.rgmstr(gj) >= 10) continue;
    for (int32_t i = first; i < first + np; ++i) {
      const int32_t p = a_.posof(i);
      if (p >= 1) a_.score(j) -= rai(j, p) * (a_.gammas(i) - a_.current(i));
    }
  }
  limited_ += np;
  for (int32_t i = first; i < first + np; ++i) a_.current(i) = a_.gammas(i);
}

// The held changes enter the scores of the other positions, and the
// current vector takes the held values.
void Update::correct_held() {
  for (int32_t k = 1; k <= m_; ++k) {
    const int32_t g = a_.parof(k);
    if (g <= 0 || a_.rgmstr(g) <= pcode::kHeldMark) continue;
    const double d = a_.gammas(g) - a_.current(g);
    a_.current(g) = a_.gammas(g);
    if (a_.debug) units::write_line(a_.unit, " Update Temp Fix" + list(g) + list(d));
    for (int32_t j = 1; j <= m_; ++j) {
      if (j == k || a_.parof(j) <= 0 || a_.rgmstr(a_.parof(j)) >= 10) continue;
      a_.score(j) -= rai(j, k) * d;
    }
  }
}

void Update::restart() {
  for (int64_t i = 1; i <= mm_; ++i) a_.wai(i) = a_.rai(i);
  for (int32_t i = 1; i <= a_.ngamma; ++i) a_.gammas(i) = a_.current(i);
}

// ---------------------------------------------------------------------------
// The finish.

// The excluded parameter (the profiled residual scale) is never moved, but
// the AI matrix ties it to the others: its row of AI x change = score, with
// its score 0, gives the change of the scale that goes with the changes the
// update made (to first order, the change of y'Py/df).  The caller reports
// the updated parameters on the scale moved this way.
void Update::excluded_step() {
  a_.excluded_step = 0.0;
  const int32_t c = a_.excluded >= 1 && a_.excluded <= a_.ngamma ? a_.posof(a_.excluded) : 0;
  if (c < 1 || c > m_) return;
  const double d = a_.aicopy(kv::packed_lower(c, c));
  if (!(d > 0.0)) return;
  double sum = 0.0;
  for (int32_t k = 1; k <= m_; ++k)
    if (k != c && a_.parof(k) > 0) sum += a_.aicopy(kv::packed_sym(c, k)) * a_.wscore(k);
  a_.excluded_step = -sum / d;
}

void Update::finish() {
  // A step that a rule limited in any pass of the call leaves the update
  // short of the Newton point: the figure says so even when the last pass,
  // with that parameter held, limited nothing.
  a_.change = limited_any_ ? 100 : 0;
  int32_t largest = 0;
  for (int32_t i = 1; i <= a_.ngamma; ++i) {
    const double v = a_.current(i);
    const int32_t k = a_.posof(i);
    if (v != 0.0 && v != kv::kMissing && k >= 1 && k <= m_ && wai(k, k) > 0.0) {
      const double w = 1.0 / std::sqrt(wai(k, k));
      int32_t c = 0;
      if (a_.gammas(i) * w > kChangeFloor)
        c = static_cast<int32_t>(std::round(std::min(std::fabs(v - a_.gammas(i)) * 100.0 * w, 10000.0)));
      a_.change = std::max(a_.change, c);
      if (a_.debug && log19() && c > largest) {
        largest = c;
        units::write_line(a_.unit, " Change" + list(i) + list(c) + list(v) + list(a_.gammas(i)));
      }
    }
    a_.prvgam(i) = a_.entry(i);
    const int32_t e = equate(i);
    if (e > 0 && e <= a_.ngamma) a_.gammas(i) = a_.gammas(e) * coefficient(i);
    int32_t& code = a_.rgmstr(i);
    if (code == pcode::kZero) {
      code = pcode::kPositive;
    } else if (code == pcode::kToZero) {
      code = pcode::kZero;
      a_.change = std::max(a_.change, 100);
    }
  }
  // A VCM model back to its modelled parameters, which are then restrained
  // to their parameter space.
  if (vcm_.allocated) {
    vcminv(a_, vcm_);
    adjusted_ += vcm_restrain(a_, vcm_);
  }
  for (int32_t k = 1; k <= m_; ++k) {
    const int32_t g = a_.parof(k);
    if (g <= 0) continue;
    a_.wscore(k) = a_.gammas(g) - a_.prvgam(g);
    if (a_.rgmstr(g) == pcode::kSingular) ++opt(kOptSingular);
    const int32_t e = equate(g);
    const int32_t p = e > 0 && e != g && e <= a_.ngamma ? a_.posof(e) : 0;
    if (p <= 0 || p == k) continue;
    // The row of an equated parameter follows that of its base.
    const double c = coefficient(g);
    for (int32_t i = 1; i <= m_; ++i)
      if (i != k) inv(k, i) = c * inv(p, i);
    inv(k, k) = c * c * inv(p, p);
  }
  excluded_step();
  if (stepctl::loading_iteration(opt(kOptLoadings)) == a_.nit) {
    bool any = false;
    for (int32_t i = 1; i <= a_.ngamma; ++i)
      if (a_.rgmstr(i) == pcode::kLoadingHeld) {
        a_.rgmstr(i) = pcode::kPositive;
        any = true;
      }
    if (any) zkvcormsg("XFA model; all loadings now updated each iteration.", 1);
  }
  a_.adjusted = adjusted_;
  s_ = stepctl::next_step_size(s_, a_.slow, adjusted_, a_.change);
  a_.stepsz = s_;
}

void Update::run() {
  entry();
  for (;;) {
    const End e = pass();
    if (e == End::fail) return;
    if (e == End::restart) {
      restart();
      continue;
    }
    // Centring, and the step size of this update kept for the next.
    stepctl::CentreArgs ca;
    ca.m = m_;
    ca.parof = a_.parof;
    ca.gammas = a_.gammas;
    ca.current = a_.current;
    ca.prvgam = a_.prvgam;
    ca.types = a_.tgamma;
    ca.codes = a_.rgmstr;
    ca.equate = a_.geq.size() >= a_.ngamma ? a_.geq : kv::IntView();
    for (int32_t s = 1; s <= a_.nstruc; ++s)
      ca.any_us = ca.any_us || kv::StructEntry(a_.struc, s, a_.lstruc).model() == vmodel::kUs;
    ca.nit = a_.nit;
    ca.adjusted = adjusted_;
    ca.unit = a_.unit;
    if (stepctl::centre(ca, s_, st_)) {
      stepctl::guards(r_, ifpct_, f_, s_, em_made_, limited_, a_.dloglik);
      restart();
      continue;
    }
    st_.prevstepsz = s_;
    break;
  }
  finish();
}

}  // namespace

void zkvupd(UpdArgs& a) {
  Update u(a, zkvupd_saved);
  u.run();
}
