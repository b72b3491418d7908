// The steps of one REML iteration (itrpass::Pass) after the working
// variables: the update of the variance parameters, the AI matrix, the
// scores and the outlier statistics.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "reml/itrpass.h"

namespace itrpass {

// The update of the variance parameters, then the removal of the
// working-variable column of a zero-valued term parameter that served as
// the scale.
bool Pass::update_step() {
  if (a_.stop_before_update > 0) return fail(a_.stop_before_update);
  const int32_t ng = a_.params.ngamma, m = a_.results.nwv, c = a_.results.scale_col;
  kv::RealView score = a_.w.sub(lay_.score, std::max(m, 1));
  const int32_t cpar = c >= 1 ? param_of_wv()(c) : 0;
  if (c >= 1) score(c) = 0.0;
  if (cpar >= 1 && a_.structs.nsect + a_.structs.ntr >= 3) a_.params.rgmstr(cpar) = pcode::kFixed;
  // The EM update of US blocks reads the solutions and Ci as the scores did.
  const CiStore ci = ci_store();
  UpdateScratch scratch;
  UpdArgs u = update_args(scratch, score, cpar, ci);
  zkvupd(u);
  widen(1, kSlots);
  // The scale at the updated parameters, to first order; a step so large
  // that it would leave no positive scale keeps the one just formed.
  const double moved = a_.results.sigma2 + u.excluded_step;
  a_.results.sigma2next = moved > 0.0 ? moved : a_.results.sigma2;
  a_.params.stepsz = u.stepsz;
  a_.optvec(os::kCounted) = u.counted;
  set_opt(os::kChange, u.change);
  set_opt(os::kAdjusted, u.adjusted);
  // A positive status ends the pass; a negative one counts the singular
  // positions and goes back to the caller with the completed iteration.
  a_.ifault = u.ifault;
  if (u.ifault > 0) return false;
  set_opt(os::kRemovedWv, 0);
  if (cpar >= 1 && cpar <= a_.terms.nfactp) {
    set_opt(os::kRemovedWv, c);
    a_.params.gammas(cpar) = 0.0;
    remove_column(c);
  }
  if (detail_) {
    zkvplt(" Var(g) ", &a_.params.gammas(1), std::max(ng, 1), unit_);
    zkvplt(" Update", scratch.wscore.data() + 1, std::max(m, 1), unit_);
  }
  return true;
}

// Column c leaves the working-variable maps and the AI triangle: the later
// rows and columns move up one place.
void Pass::remove_column(int32_t c) {
  const int32_t m = a_.results.nwv;
  int64_t to = 0;
  for (int32_t i = 1; i <= m; ++i) {
    if (i == c) continue;
    for (int32_t j = 1; j <= i; ++j)
      if (j != c) a_.results.ai(++to) = a_.results.ai(kv::packed_lower(i, j));
  }
  itrmap::drop_row(c, a_.params.ngamma, m, wv_of_param(), param_of_wv());
  // The derivative matrices of the denominator df formed in this pass are
  // held by working variable too: they follow, so that matrix r stays the
  // one of the parameter in row r of the matrix the update leaves.
  if (ddf_at_ >= 1) {
    kv::RealView d = a_.x.sub(ddf_at_, int64_t{m + 1} * ltri_);
    if (c < m) std::copy(&d(int64_t{c + 1} * ltri_ + 1), &d(int64_t{m + 1} * ltri_) + 1, &d(int64_t{c} * ltri_ + 1));
    std::fill(&d(int64_t{m} * ltri_ + 1), &d(int64_t{m + 1} * ltri_) + 1, 0.0);
  }
  --a_.results.nwv;
}

// The AI matrix by absorbing the working variables, then the
// sparse inverse over the factor; the triangle is scaled by 1/2 (residual
// parameter fixed) or 1/(2 sigma^2).  Ci and its diagonal (a_.results.pev) are in
// equation order after it.
bool Pass::ai_matrix() {
  const int64_t extended_at = opt(os::kExtendedAi);
  AiScratch scratch;
  WvaArgs v = ai_args(scratch, extended_at);
  // Terms left out or put back change the factor's pattern: found afresh.
  if (a_.wvi_keep != nullptr && (dropped_ || a_.released >= 1)) a_.wvi_keep->forget();
  auto t = std::chrono::steady_clock::now();
  const auto since = [&t] {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - t).count();
    t = now;
    return s;
  };
  const int32_t rc = wva_ai_phase(v);
  if (times_ != nullptr) times_->aiabsorb += since();
  if (rc != 0) return fail(v.ifault);
  if (sparse_inverse(v) != 0) return fail(v.ifault);
  if (times_ != nullptr) times_->inverse += since();
  if (v.extended != extended_at) set_opt(os::kExtendedAi, v.extended);
  const int32_t nwv = a_.results.nwv;
  const int64_t ntri = kv::packed_size(int64_t{nwv});
  if (detail_ || detail2_) zkvplt(" AIabs ", &a_.results.ai(1), static_cast<int32_t>(ntri), unit_);
  if (detail_ && a_.results.scale_col >= 1) zkvitr_detail::showycol(a_.results.ai, a_.results.scale_col, nwv, unit_);
  const double f = a_.params.rgmstr(a_.structs.sections(2)) == pcode::kFixed ? 0.5 : 0.5 / a_.results.sigma2;
  for (int64_t x = 1; x <= ntri; ++x) a_.results.ai(x) *= f;
  if (detail_) zkvtme(unit_, " Ci reordered");
  return true;
}

// The scores of the G and R structures from Ci, the
// rescaled working variable, then the quadratic part of every score from
// the scale column of the AI matrix.
bool Pass::scores() {
  const int32_t nwv = a_.results.nwv;
  kv::RealView score = a_.w.sub(lay_.score, std::max(nwv, 1));
  for (int32_t j = 1; j <= nwv; ++j) score(j) = 0.0;
  // Ci as the sparse inverse left it.
  CiStore ci = ci_store();
  int64_t sumq = 1;
  for (int32_t q = 1; q <= a_.structs.nstruc; ++q)
    sumq += kv::StructEntry(a_.structs.struc, q, a_.structs.lstruc).size();
  std::vector<int32_t> scan(size_t(sumq), 0);
  ScoreRows src = score_rows(scan);
  const kv::RealView trace = a_.w.sub(lay_.trace, std::max(a_.params.ngamma, 1));
  const auto t0 = std::chrono::steady_clock::now();
  {
    ScgArgs g = gscore_args(ci, src, trace, score);
    zkvscg(g);
    if (g.status != 0) return fail(g.status);
  }
  if (detail_) zkvtme(unit_, " Gscore done");
  {
    // Terms left out or put back change the design's rows: formed afresh.
    if (a_.rscore_keep != nullptr && (dropped_ || a_.released >= 1)) a_.rscore_keep->forget();
    ScrArgs r = rscore_args(ci, src, trace, score);
    zkvscr(r);
    if (r.status != 0) return fail(r.status);
  }
  if (times_ != nullptr)
    times_->scores += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (detail_) zkvtme(unit_, " Score formed");
  // A working variable rescaled on request.
  const int64_t k = opt(os::kAiWeights);
  const double f = a_.optvec(os::kAiValue);
  if (k >= 1 && nwv >= k && f > 0.0) {
    for (int64_t j = 1; j <= k; ++j) a_.results.ai(kv::packed_lower(k, j)) *= f;
    for (int64_t i = k; i <= nwv; ++i) a_.results.ai(kv::packed_lower(i, k)) *= f;
    if (detail_) units::write_line(unit_, " Scale working variable " + list(k) + list(f));
  }
  if (opt(os::kOrderCache) == 1 && a_.nit == 1) units::write_line(units::kScreen, "R");
  quadratic_part();
  return true;
}

// Every score gains its quadratic part y'P dV P y / 2 from the
// scale column c of the AI matrix, whose elements are then divided by
// sigma^2 (AI(c, c) twice: it stands for y'Py / sigma^2).
void Pass::quadratic_part() {
  const int32_t nwv = a_.results.nwv, c = a_.results.scale_col;
  if (c < 1 || c > nwv) return;
  const double s2 = a_.results.sigma2;
  kv::RealView score = a_.w.sub(lay_.score, std::max(nwv, 1));
  a_.results.ai(kv::packed_lower(c, c)) /= s2;
  for (int32_t j = 1; j <= std::min(c - 1, nwv); ++j) {
    score(j) += a_.results.ai(kv::packed_lower(c, j));
    a_.results.ai(kv::packed_lower(c, j)) /= s2;
  }
  for (int32_t j = c; j <= nwv; ++j) {
    score(j) += a_.results.ai(kv::packed_lower(j, c));
    a_.results.ai(kv::packed_lower(j, c)) /= s2;
  }
  if (detail_)
    zkvplt(" AveInfm ", &a_.results.ai(1), static_cast<int32_t>(kv::packed_size(int64_t{nwv})), unit_);
}

// The outlier statistics of the final iteration, which need the
// factorised equations before the AI absorption overwrites the factor.
// A failure ends the pass with the routine's status.
bool Pass::final_outliers() {
  outlier_scale_ = a_.params.rgmstr(a_.structs.sections(2)) == pcode::kFixed ? 1.0 : a_.results.sigma2;
  if (opt(os::kFinal) < 1) return true;
  const bool rie = opt(os::kResCols) >= 2 && a_.nit < 2000 && a_.structs.ntr == 1;
  const bool giua = opt(os::kOut) >= 2 && a_.structs.nstruc >= 1;
  if (!rie && !giua) return true;
  // The factor as the routines read it, for the length of their calls.
  std::vector<int32_t> dpos;
  const FactorView fac = factor_view(dpos);
  StructRows src = rows();
  int64_t sumq = 1;
  for (int32_t s = 1; s <= a_.structs.nstruc; ++s)
    sumq += kv::StructEntry(a_.structs.struc, s, a_.structs.lstruc).size();
  std::vector<int32_t> scan(size_t(sumq), 0);
  src.scan = kv::IntView(scan.data(), sumq, "scan pointers");
  later_.clear();
  const ItrFactor f{fac, order_area(), src, roots_ >= 1 ? roots_ - 1 : 0, &later_, kv::PairView{}};
  a_.factor = &f;
  struct Unset {
    ItrArgs& a;
    ~Unset() { a.factor = nullptr; }
  } unset{a_};
  if (rie) {
    if (itrhooks::zkvrie == nullptr) return fail(hook_missing("zkvrie", fault::kNoRie));
    const int32_t st = itrhooks::zkvrie(a_, narrow(os::kResCols, 1)(1));
    widen(os::kResCols, 1);
    if (st != 0) return fail(st);
    if (a_.ifault != 0) return false;
    if (log_) zkvtme(unit_, " Final AOM Rie done");
  }
  if (giua) {
    if (itrhooks::zkvgiua == nullptr) return fail(hook_missing("zkvgiua", fault::kNoGiua));
    const int32_t st = itrhooks::zkvgiua(a_, narrow(os::kOut, 1)(1), outlier_scale_);
    widen(os::kOut, 1);
    if (st != 0) return fail(st);
    if (log_) zkvtme(unit_, " Final AOM Giu done");
  }
  return true;
}

// The quadratic forms that the outlier statistics (final_outliers()) left for the
// sparse inverse (elements on the factor's pattern), applied as soon as
// the inverse is in equation order.
bool Pass::outliers_over_inverse() {
  if (later_.req.empty()) return true;
  const auto t0 = std::chrono::steady_clock::now();
  const CiStore ci = ci_store();
  if (!apply_quadratics(ci, later_)) {
    later_.clear();
    zkverror("Outlier statistics: an element of C-inverse on the factor's pattern is not stored", errlev::kError);
    return fail(fault::kWvaInverse);
  }
  if (times_ != nullptr)
    times_->later += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return true;
}

}  // namespace itrpass
