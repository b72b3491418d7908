// zkvitr: one REML iteration; see iteration.h.
//
// Reads the global lists of ecode and the equation pool linklists::cnv
// (through the work-area routines), and nothing else of the global blocks:
// everything the pass needs comes in the argument struct.  What it leaves
// for the next call: the equation order in the order area of W, the
// symbolic structure of the factor (the caller's order work array and the
// node pairs of the area), the patterns of missing traits above the free
// top, and the grown lists.
//
// No recovery follows a fall of LogL within the pass: the step rule in
// loglikelihood() shrinks the step after a large change, and the update's
// step control acts on a fall.
#include "reml/iteration.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "reml/itrpass.h"

namespace itrpass {

// The option table, the switches, the order left by an earlier call.
void Pass::start() {
  a_.results.loglik = 0.0;
  a_.results.xdxdet = 0.0;
  opt_.fill(0);
  const int64_t n = std::min<int64_t>(kSlots, a_.aiopt.size());
  for (int64_t i = 1; i <= n; ++i) opt_[size_t(i)] = a_.aiopt(i);
  const int64_t d = a_.aiopt(os::kDetail);
  detail_ = (d == 1 && a_.nit == 1) || (d != 0 && d != 1 && a_.nit <= d) ||
            (opt(os::kFinal) >= 1 && d > 0);
  detail2_ = d != 0 && d != 1;
  unit_ = n < os::kUnit || opt(os::kUnit) <= 0 ? units::kLog : static_cast<int32_t>(opt(os::kUnit));
  log_ = unit_ == units::kLog;
  // The AR limit is kept in (0, 0.98].
  if (a_.optvec(os::kArLimit) <= 0.0 || a_.optvec(os::kArLimit) > static_cast<double>(0.98f))
    a_.optvec(os::kArLimit) = static_cast<double>(0.98f);
  a_.optvec(os::kStepCalls) = a_.optvec(os::kStepCalls2);
  if (a_.nit == 1) a_.optvec(os::kStepCalls2) = 0.0;
  set_opt(os::kVsfCount, 0);
  a_.ifault = 0;
  a_.results.lx_needed = 0;
  have_fe_ = false;
}

// The scale parameter, the working variables, the split of W.
bool Pass::scale_and_split() {
  const int32_t ng = a_.params.ngamma;
  // A zero term parameter that scales a model of several sections is held.
  scale_par_ = itrmap::term_scale_parameter(a_.params.gammas, a_.params.tgamma, ng, a_.terms.nfactp, a_.structs.nsect);
  if (scale_par_ > 0) a_.params.rgmstr(scale_par_) = pcode::kConstrained;
  if (scale_par_ == 0) scale_par_ = a_.structs.sections(2);
  std::vector<int32_t> wv(size_t(ng) + 1, 0), par(size_t(ng) + 1, 0);
  a_.results.nwv = itrmap::ai_rows(a_.params.gammas, ng, a_.terms.nfactp, scale_par_, a_.eqs.missing,
                           kv::IntView(wv.data() + 1, ng, "AI row of parameter"),
                           kv::IntView(par.data() + 1, ng, "parameter of AI row"));
  const int64_t l = lenwk({.ng = ng,
                           .nrow = a_.eqs.nrow,
                           .neq = a_.eqs.neq,
                           .struc = a_.structs.struc,
                           .lstruc = a_.structs.lstruc,
                           .nstruc = a_.structs.nstruc,
                           .nwv = a_.results.nwv,
                           .detail = detail_,
                           .testmode = opt(os::kTestMode) >= 1,
                           .unit = unit_});
  // The work block also holds the assembly's scratch (assembly()), which grows
  // with the records and the residual's order: with many records and few
  // equations 160 NEQ and LenWK alone leave it short whatever the workspace.
  const auto [maxq, sumq] = structure_orders();
  const int64_t neq = a_.eqs.neq;
  const int64_t scratch = (neq + maxq) + (neq + 2) / 2 + (neq + a_.eqs.nrow + maxq + 1) / 2 + neq + (sumq + 2) / 2 + 8;
  LayoutArgs in;
  in.lx = a_.lx;
  in.neq = a_.eqs.neq;
  in.neqd = a_.eqs.neqd;
  in.nrow = a_.eqs.nrow;
  in.ng = ng;
  in.ns = a_.structs.nstruc;
  in.na = a_.structs.nainv;
  in.nt = a_.structs.ntr;
  in.lenwk = l;
  in.predictions = std::max<int64_t>(opt(os::kPredictions), scratch);
  in.lcainv = a_.structs.lcainv;
  in.unit = unit_;
  if (const int32_t st = work_layout(lay_, in); st != 0)
    return fail(st);
  set_opt(os::kWorkBelow, lay_.p6);
  a_.ladr(1) = lay_.f0;
  for (int32_t k = 1; k <= ng; ++k) {
    wv_of_param()(k) = wv[size_t(k)];
    param_of_wv()(k) = par[size_t(k)];
    if (k <= a_.results.wvpar.size()) a_.results.wvpar(k) = par[size_t(k)];
  }
  // Scores, traces and log-determinants start from nothing in every pass.
  for (int64_t i = lay_.score; i < lay_.s0 + a_.structs.nstruc; ++i) a_.w(i) = 0.0;
  if (const int32_t st = alloc_lists(a_.eqs.nrow, a_.eqs.neq, a_.results.nwv, detail_, unit_); st != 0)
    return fail(st);
  ecode::ldggiu = static_cast<int32_t>(std::min<int64_t>(linklists::lencnv, INT32_MAX));
  freetop_ = lay_.ft;
  a_.ifault = 0;
  return true;
}

// The first iteration's start, and the place of the patterns of missing
// traits.
bool Pass::first_iteration() {
  const int32_t nt = std::max(a_.structs.ntr, 1);
  pattop_ = nt < 2 ? freetop_ + 1 : freetop_ - (a_.eqs.nrow / nt) / 2;
  unitwords_ = freetop_ - pattop_ + 1;
  if (pattop_ < 1) {
    units::write_line(unit_, diagtag::kPatternsBelowW + list(pattop_) + list(freetop_));
    return fail(kv::kInsufficientWorkspace);
  }
  if (a_.nit < 2) {
    if (detail_) zkvtme(unit_, " Getting Started");
    if (!order_in_place_ && !restarted_) zkvmor(a_.terms.nfactp, a_.terms.rlevel, order_area(), a_.terms.tyfact);
    a_.structs.necode = 0;
    if (nt < 2) {
      if (ecode::dimlecode < 1) {
        if (!ecode::lecode.grow(6, 1)) {
          report_list_alloc_failure();
          return fail(fault::kListAlloc);
        }
        ecode::dimlecode = 1;
      }
    } else {
      // The patterns are found at the bottom of W, which is free now, and
      // kept below P, with the unit codes from P up.
      const int32_t units_all = a_.eqs.nrow / nt;
      kv::PairView found = pairs(a_.w, 1, std::max(units_all, 1));
      int32_t npat = 0;
      zkvemv(a_.eqs.coef, a_.eqs.key, nt, found, npat, ints(a_.w, pattop_, unitwords_),
             a_.eqs.missing, a_.structs.nsect, a_.structs.sections);
      a_.structs.necode = npat;
      if (pattop_ - npat - 1 < 1) {
        units::write_line(unit_, diagtag::kNoRoomBelowPatterns + list(pattop_ - npat - 1));
        return fail(kv::kInsufficientWorkspace);
      }
      if (npat > ecode::dimlecode) {
        ecode::lecode.release();
        if (!ecode::lecode.grow(6, npat)) {
          ecode::dimlecode = 0;
          report_list_alloc_failure();
          return fail(fault::kListAlloc);
        }
        ecode::dimlecode = npat;
      }
      for (int64_t r = 1; r <= ecode::lecode.cols; ++r)
        for (int64_t i = 1; i <= ecode::lecode.rows; ++i) ecode::lecode(i, r) = 0;
      kv::PairView kept = pairs(a_.w, pattop_ - npat, std::max(npat, 1));
      std::string line = list(npat);
      for (int32_t q = 1; q <= npat; ++q) {
        kept(1, q) = found(1, q);
        kept(2, q) = found(2, q);
        ecode::lecode(2, q) = found(1, q);
        ecode::lecode(3, q) = found(2, q);
        line += list(int64_t{found(2, q)} - 200000000);
      }
      units::write_line(unit_, line);
    }
  }
  if (nt >= 2) {
    freetop_ = pattop_ - a_.structs.necode - 1;
    if (freetop_ < 1) {
      units::write_line(unit_, diagtag::kNoRoomBelowPatterns + list(freetop_));
      return fail(kv::kInsufficientWorkspace);
    }
  }
  return true;
}

// The weights.
bool Pass::weights() {
  roots_ = 0;
  logsum_ = 0.0;
  a_.results.wtsum = 0.0;
  const int64_t s = opt(os::kWeights);
  if (s < 1) return true;
  kv::ExtRecord rec(*a_.structs.lcainv, 1);
  // A negative weight is treated as zero, as the end of the run warns: the
  // record leaves the sums, log|R| and the error degrees of freedom (the
  // assembly counts it with the records of weight zero).  Left as it was,
  // it would enter every sum with a negative weight.
  if (rec.groupsdf() < 2)
    for (int64_t i = 1; i <= rec.size(); ++i)
      if (a_.x(s + i - 1) < 0.0) a_.x(s + i - 1) = 0.0;
  if (a_.structs.necode >= 1) {
    // Pattern weights: one word per pattern below the pattern pairs.
    freetop_ -= a_.structs.necode;
    if (freetop_ < 1) {
      units::write_line(unit_, diagtag::kNoRoomForWeights + list(freetop_));
      return fail(kv::kInsufficientWorkspace);
    }
    const int32_t units_all = a_.eqs.nrow / std::max(a_.structs.ntr, 1);
    zkvemc(ints(a_.w, pattop_, unitwords_), units_all, a_.x.sub(s),
           std::max(a_.structs.ntr, 1), a_.w.sub(freetop_ + 1, a_.structs.necode), a_.structs.necode);
  }
  if (rec.groupsdf() < 2) {
    const int64_t n = rec.size(), take = int64_t{a_.eqs.nrow} * std::max(a_.structs.ntr, 1);
    freetop_ -= take;
    if (freetop_ < 1 || n > take) {
      units::write_line(unit_, diagtag::kNoRoomForWeights + list(freetop_));
      return fail(kv::kInsufficientWorkspace);
    }
    roots_ = freetop_ + 1;
    int32_t zero = 0;
    for (int64_t i = 1; i <= n; ++i) {
      const double w = a_.x(s + i - 1);
      if (w > 0.0) {
        a_.w(roots_ + i - 1) = std::sqrt(w);
        logsum_ += std::log(std::sqrt(w));
        a_.results.wtsum += w;
      } else {
        a_.w(roots_ + i - 1) = 0.0;
        ++zero;
      }
    }
    set_opt(os::kZeroWeights, zero);
    set_opt(os::kWeights, a_.lxbase + roots_ - 1);
  } else {
    const int64_t n = rec.size();
    a_.results.wtsum = a_.x(s);
    for (int64_t j = 1; j <= n - 1; ++j)
      a_.results.wtsum += a_.x(s + 2 * j) - a_.x(s + 2 * j - 1) * a_.x(s + 2 * j - 1);
    if (a_.structs.nstruc >= 2) {
      const kv::StructEntry e2(a_.structs.struc, 2, a_.structs.lstruc);
      if (rec.groupsdf() == e2.size() && e2.model() == vmodel::kUs)
        for (int32_t k = e2.first(); k < e2.first() + e2.npar(); ++k) a_.params.rgmstr(k) = pcode::kFixed;
    }
  }
  return true;
}

// The KA copy for the algebraic derivatives of the denominator df,
// of order NEQ, plus one row per record when the residual has record rows
// (several components or sections, or a first structure with parameters).
bool Pass::ddf_request() {
  ka_free();
  if (opt(os::kDdf) < 1) return true;
  const bool rows = a_.structs.nspat >= 2 || a_.structs.nsect >= 2 ||
                    kv::StructEntry(a_.structs.struc, a_.structs.sections(3), a_.structs.lstruc).npar() > 0;
  const int64_t d = a_.eqs.neq + (rows ? int64_t{a_.eqs.nrow} : 0);
  if (d >= 10000) {
    zkverror(" Failed to allocate workspace for calculation of Denominator ", errlev::kNotice);
    zkverror("                 Degrees of Freedom by algebraic derivatives. ", errlev::kNotice);
    set_opt(os::kDdf, 0);
    a_.aiopt(os::kDdf) = 0;
    return true;
  }
  try {
    ka_.assign(size_t(kv::packed_size(d)), 0.0);
    kareal_.assign(size_t(d) + 1, 0.0);
    kaint_.assign(size_t(d) + 2, 0);
  } catch (const std::bad_alloc&) {
    ka_free();
    return fail(fault::kListAlloc);
  }
  kan_ = static_cast<int32_t>(d);
  return true;
}

// The structure matrices.
bool Pass::structures() {
  std::vector<double> present(size_t(std::max(a_.structs.ntr, 1)) + 2, 0.0), lowb(size_t(a_.params.ngamma) + 1, 0.0);
  std::array<double, 16> xfawork{};
  std::array<int64_t, 2> stage{};
  VsfArgs v;
  v.nc = a_.structs.nstruc;
  v.struc = a_.structs.struc;
  v.ld = a_.structs.lstruc;
  v.gammas = a_.params.gammas;
  v.gamprev = a_.params.prvgam;
  v.np = a_.params.ngamma;
  v.w = a_.w.sub(1, freetop_);
  v.scratch = a_.w.sub(lay_.a, lay_.lenwk);
  v.avail = freetop_;
  v.phandles = a_.structs.phandles;
  v.chandles = a_.structs.chandles;
  v.nainv = a_.structs.nainv;
  v.lcainv = a_.structs.lcainv;
  v.ldcache = a_.w.sub(lay_.ldcache, std::max(a_.structs.nainv, 1));
  v.relvals = rec_values();
  v.relints = rec_ints();
  v.store = rec_values();  // weights, coordinates and OWN areas by their records
  v.storeints = rec_ints();
  v.rgmstr = a_.params.rgmstr;
  v.ptype = a_.params.tgamma;
  v.xfawork = kv::RealView(xfawork.data(), int64_t(xfawork.size()), "xfa work");
  v.logdet = a_.w.sub(lay_.s0, std::max(a_.structs.nstruc, 1));
  v.trace = a_.w.sub(lay_.trace, std::max(a_.params.ngamma, 1));
  v.necode = a_.structs.necode;
  v.ntr = a_.structs.ntr;
  v.us_weights = a_.structs.necode >= 1 && opt(os::kWeights) >= 1
                     ? a_.w.sub(freetop_ + 1, a_.structs.necode)
                     : a_.w.sub(lay_.score, std::max(a_.params.ngamma, 1));
  v.us_present = kv::RealView(present.data(), int64_t(present.size()), "present");
  v.lowbound = kv::RealView(lowb.data(), int64_t(lowb.size()), "lower bounds");
  v.nsect = a_.structs.nsect;
  v.armax = a_.optvec(os::kArLimit);
  // The XFA schedule lives between iterations in the stage pair (the stage
  // iteration and the AI penalty of the option table) and reads the last
  // change of the LogL; what it moves there goes back for the update of
  // this pass and for the next pass.
  stage[0] = opt(os::kAiLoading);
  stage[1] = opt(os::kAiInflation);
  v.xfa_stage = kv::Int64View(stage.data(), 2, "stage");
  v.xfa_dll = a_.optvec(os::kLogLChange);
  v.xfa_llfalls = static_cast<int32_t>(opt(os::kLogLFalls));
  v.iter = a_.nit;
  v.debug = detail_;
  v.stream = unit_;
  zkvvsf(v);
  if (v.status != 0) {
    units::write_line(unit_, diagtag::kStructureModelsFailed + list(v.status));
    return fail(v.status);
  }
  set_opt(os::kVsfCount, v.fa_count);
  set_opt(os::kAiLoading, stage[0]);
  set_opt(os::kAiInflation, stage[1]);
  a_.optvec(os::kLogLChange) = v.xfa_dll;
  freetop_ = v.avail;
  if (detail_) {
    zkvplt(" LDET ", &a_.w(lay_.s0), a_.structs.nstruc, unit_);
    zkvplt(" TRDI ", &a_.w(lay_.trace), a_.params.ngamma, unit_);
  }
  return true;
}

bool Pass::zero_psi_changed() const {
  for (int32_t t = 1; t <= a_.terms.nfactp; ++t) {
    const int32_t code = a_.terms.tyfact(t);
    if (code <= kv::termcode::kBase) continue;
    const int32_t s = kv::termcode::first(code), k = kv::termcode::count(code);
    if (k < 2) continue;
    for (const int32_t c : {s, s + k - 1}) {
      const kv::StructEntry x(a_.structs.struc, c, a_.structs.lstruc);
      if (x.model() != vmodel::kXfa || x.first() < 1) continue;
      const int32_t p = x.size() - x.option();
      for (int32_t j = 0; j < p; ++j)
        if ((a_.params.gammas(x.first() + j) == 0.0) != (a_.params.prvgam(x.first() + j) == 0.0)) return true;
    }
  }
  return false;
}

// The rough check, the negligible variances, the equation codes.
bool Pass::term_equations() {
  if (a_.eqs.neqd < 2) a_.eqs.neqd = 1;
  ltri_ = int64_t{a_.eqs.neqd} * (a_.eqs.neqd + 1) / 2;
  fe_ = freetop_ - a_.eqs.neq;
  have_fe_ = true;
  const int64_t need =
      3 * ltri_ + static_cast<int64_t>(a_.eqs.neq * std::sqrt(static_cast<float>(a_.terms.nfactp + 100)));
  if (need >= fe_) {
    units::write_line(unit_, diagtag::kRoughCheck + list(need) + list(fe_));
    return fail(kv::kInsufficientWorkspace);
  }
  dropped_ = false;
  for (int32_t t = 1; t <= a_.terms.nfactp; ++t) {
    const int32_t c = a_.terms.tyfact(t);
    if (c < 1 || c >= 1000 || a_.terms.submod != 0 || a_.terms.submds(t) != 0) continue;
    const double g = a_.params.gammas(c);
    const bool drop =
        (t <= a_.params.ngamma && a_.params.gammas(t) == 0.0 && a_.nit == 1) ||
        (a_.nit >= 3 && a_.params.rgmstr(c) == pcode::kPositive && g < 1e-5 &&
         a_.params.prvgam(c) * static_cast<double>(0.066f) > g) ||
        (a_.params.rgmstr(c) == pcode::kBoundary && g > 0.0 && g < 0.001);
    if (!drop) continue;
    int32_t st = 0;
    const std::string name = itrhooks::modelterm(t, st);
    if (st != 0) return fail(st);
    const size_t end = name.find_last_not_of(' ');
    zkverror((end == std::string::npos ? std::string() : name.substr(0, end + 1)) +
                 " dropped from model because variance is negligible.", errlev::kNotice);
    zkverror("but it could be just an issue of the scale of a variate.", errlev::kNotice);
    a_.params.gammas(c) = 0.0;
    a_.params.rgmstr(c) = pcode::kBoundary;
    a_.terms.submds(t) = kDroppedSubmodel;
    dropped_ = true;
  }
  // A specific variance of an XFA term that reached 0 (or left it) since
  // the last pass empties (or restores) the trait's equations and couples
  // its factors anew: the order and the patterns kept from that pass no
  // longer fit the equations, as when a term is dropped.
  if (a_.nit >= 2 && zero_psi_changed()) dropped_ = true;
  // A term put back into the model: its equations, marked -t by the passes
  // that found them singular while it was left out, take pivots afresh.
  if (a_.released >= 1) {
    kv::PairView records = order_area();
    for (int32_t e = 1; e <= a_.eqs.neq; ++e)
      if (records(1, e) == -a_.released) records(1, e) = a_.released;
  }
  // One code per equation in the NEQ words above FE.
  kv::PairView codes = pairs(a_.w, fe_ + 1, a_.eqs.neq);
  codes(1, 1) = 0;
  codes(2, 1) = 0;
  int32_t e = 1;
  for (int32_t t = 1; t <= a_.terms.nfactp; ++t) {
    const int32_t sm = a_.terms.submds(t);
    const int32_t code = sm <= 0 || sm == a_.terms.submod ? 0 : sm;
    for (int32_t k = 1; k <= a_.terms.rlevel(t) && e < a_.eqs.neq; ++k) {
      ++e;
      codes(1, e) = 0;
      codes(2, e) = code;
    }
  }
  return true;
}

// The equation area, cleared, with the user's dense block.
bool Pass::dense_part() {
  // The word FE keeps the weights sum when there are no equation codes.
  area_ = eqarea_layout(a_.w.sub(1, fe_ - 1), a_.eqs.neq, a_.eqs.neqd);
  if (!eqarea_room(area_)) {
    units::write_line(unit_, diagtag::kRoughCheck + list(ltri_) + list(fe_));
    return fail(kv::kInsufficientWorkspace);
  }
  if (a_.structs.necode == 0) a_.w(fe_) = a_.results.wtsum;
  eqarea_clear(area_);
  if (const int64_t s = opt(os::kUserDense); s >= 1) {
    const int64_t d = a_.terms.rlevel(1), e = a_.terms.nfactp >= 2 ? a_.terms.rlevel(2) : 0;
    if (d > 6 || (d + 1) * (e + 2) / 2 > ltri_) return fail(fault::kUserDense);
    for (int64_t i = 1; i <= (d + 1) * (d + 2) / 2; ++i) area_.value(i) = a_.x(s + i - 1);
    if (detail_) zkvplt(" Quad ", &area_.value(1), static_cast<int32_t>((d + 1) * (d + 2) / 2), unit_);
  }
  area_.value(1) += a_.optvec(os::kYss);
  if (a_.structs.nspat >= 2) a_.results.loglik -= 2.0 * logsum_;
  return true;
}

// The iterative solver instead of ordering and absorption; the
// residuals from its solutions, the parameters kept, and the pass ends.
void Pass::iterative() {
  Carve b(a_.w, lay_.b, lay_.m);
  kv::RealView p = b.reals(a_.eqs.neq), m = b.reals(a_.eqs.neq);
  if (b.short_) {
    short_block("iterative solution", b);
    return;
  }
  a_.results.nedf = a_.eqs.nrow;
  SlvArgs s;
  set_area(s, area_.view());
  s.nt = a_.terms.nfactp;
  s.rlevel = a_.terms.rlevel;
  s.eqrec = order_area();
  s.yssqu = a_.terms.yssqu;
  s.noeff = a_.terms.noeff;
  s.x = a_.results.sol;
  s.a = a_.results.pev;
  s.p = p;
  s.w = a_.w.sub(lay_.a, lay_.lenwk);
  s.m = m;
  s.lenwk = static_cast<int32_t>(std::min<int64_t>(lay_.lenwk, INT32_MAX));
  s.sigma2 = a_.results.sigma2;
  s.option = static_cast<int32_t>(opt(os::kItrMode));
  s.df = a_.results.nedf;
  s.tyfact = a_.terms.tyfact;
  s.submds = a_.terms.submds;
  s.submod = a_.terms.submod;
  s.diag = detail_;
  s.unit = unit_;
  zkvslv(s);
  set_opt(os::kItrMode, s.option);
  a_.results.sigma2 = s.sigma2;
  a_.results.nedf = s.df;
  clear_pev();
  for (int64_t i = 1; i <= kv::packed_size(int64_t{a_.results.nwv}) && i <= a_.results.ai.size(); ++i)
    a_.results.ai(i) = 0.0;
  if (s.status != 0) {
    fail(s.status);
    return;
  }
  for (int64_t r = 1; r <= a_.eqs.nrow; ++r) {
    const int64_t k = a_.eqs.key(r);
    const double y = a_.eqs.coef(k + 1);
    a_.results.res(r) = y == a_.eqs.missing ? a_.eqs.missing
                                            : y - zkvybr(a_.eqs.coef, a_.eqs.eqn, a_.results.sol, a_.eqs.neq, k + 1);
  }
  for (int32_t k = 1; k <= a_.params.ngamma; ++k) a_.params.prvgam(k) = a_.params.gammas(k);
}

// The equation order.
bool Pass::ordering() {
  const bool in_place = opt(os::kOrderWords) >= 1 && a_.lx - opt(os::kOrderWords) == lay_.op;
  bool prepare = dropped_;
  if (a_.nit == 1 && !(a_.eqs.neqd + 2 >= a_.eqs.neq) &&
      !((opt(os::kOrderMethod) < 0 || (in_place && order_in_place_)) && !xfa_))
    prepare = true;
  if (!prepare) return true;
  const int64_t e = area_.lx;
  if (e < 0) return fail(fault::kNegativeNodes);
  const int64_t capacity = area_.maxlx - e;
  if (capacity - a_.eqs.neq < std::max(2 * e, 3 * lay_.lenwk)) {
    zkverror(diagtag::kMmeTooLargeForOrdering, errlev::kError);
    return fail(kv::kInsufficientWorkspace);
  }
  a_.eqs.ordwork(1) = -1;
  std::array<int32_t, 3> nest{0, 0, 0};
  if (opt(os::kDenseSize) > 0) {
    const int32_t t = static_cast<int32_t>(opt(os::kDenseSize + 2));
    if (t >= 1 && t <= a_.terms.nfactp) {
      const int32_t code = a_.terms.tyfact(t);
      if (kv::termcode::count(code) == 2) {
        const int32_t m = kv::termcode::first(code);
        set_opt(os::kDenseSize + 1, kv::StructEntry(a_.structs.struc, m, a_.structs.lstruc).size());
        set_opt(os::kDenseSize + 2, kv::StructEntry(a_.structs.struc, m + 1, a_.structs.lstruc).size());
      } else if (opt(os::kDenseSize + 1) != 0) {
        set_opt(os::kDenseSize + 2, a_.terms.rlevel(t) / opt(os::kDenseSize + 1));
      }
    }
    nest = {static_cast<int32_t>(opt(os::kDenseSize)), static_cast<int32_t>(opt(os::kDenseSize + 1)),
            static_cast<int32_t>(opt(os::kDenseSize + 2))};
  }
  if (detail_) zkvtme(unit_, " Before Order ");
  if (restarted_ || opt(os::kOrderMethod) < 0) return true;
  const bool cache = eqcache_wanted(opt(os::kOrderCache), detail_, a_.eqs.neq, opt(os::kLargeModel));
  const EqCacheKey key{a_.eqs.neqd, a_.eqs.neq, a_.terms.nfactp, ltri_ + area_.maxlx + 1, freetop_};
  const int32_t stream = static_cast<int32_t>(opt(os::kLargeModel));
  if (cache && !xfa_ && eqcache_read(stream, key, order_area(), detail_, unit_)) {
    set_opt(os::kOrderWords, a_.lx - lay_.op);
    return true;
  }
  if (opt(os::kOrderMethod) >= 7) {
    if (log_) zkvtme(unit_, "Metis sort");
    return fail(zkvmetis());
  }
  Carve b(a_.w, lay_.b, lay_.m);
  kv::PairView iw = b.pairs32(a_.eqs.neq), isz = b.pairs32(a_.eqs.neq), ipos = b.pairs32(a_.eqs.neq),
               iflag = b.pairs32(a_.eqs.neq);
  kv::IntView work = b.ints32(a_.eqs.neq);
  if (b.short_) return short_block("ordering", b);
  std::array<int32_t, 1> none{0};
  kv::PairView adj{area_.pairs.w.sub(2 * e + 1, 2 * capacity)};
  EorbArgs o{.values = area_.nodes,
             .inpairs = area_.pairs,
             .neqd = a_.eqs.neqd,
             .neq = a_.eqs.neq,
             .adj = adj,
             .used = e,
             .capacity = capacity,
             .iw = iw,
             .isz = isz,
             .iflag = iflag,
             .work = work,
             .eqs_per_term = a_.terms.rlevel,
             .nfactp = a_.terms.nfactp,
             .tyfact = a_.terms.tyfact,
             .structab = a_.structs.struc,
             .lstruc = a_.structs.lstruc,
             .nstruc = a_.structs.nstruc,
             .nlast = 0,
             .lastlist = kv::IntView(none.data(), 1),
             .method = static_cast<int32_t>(opt(os::kOrderMethod)),
             .nest = kv::IntView(nest.data(), 3),
             .timing = detail_,
             .diag_unit = unit_,
             .ipos = ipos};
  zkveorb(o);
  if (o.status != 0) return fail(o.status);
  kv::PairView order = order_area();
  for (int32_t p = 1; p <= a_.eqs.neq; ++p) order(2, p) = ipos(2, p);
  if (detail_) zkvtme(unit_, " Order found");
  if (cache) eqcache_write(stream, key, order, detail_, unit_);
  set_opt(os::kOrderWords, a_.lx - lay_.op);
  return true;
}

// The residual scale and the absorption.
Pass::Absorbed Pass::absorption() {
  const int32_t r1 = a_.structs.sections(2);
  if (a_.structs.nsect + a_.structs.ntr >= 3) {
    a_.results.sigma2 = 1.0;
  } else if (a_.params.rgmstr(r1) == pcode::kFixed) {
    a_.results.sigma2 = a_.params.gammas(r1);
  }
  if (detail2_) units::write_line(unit_, "Start Absorb");
  if (opt(os::kImpute) > 0 && opt(os::kImpute) == a_.eqs.rowptr(1))
    for (int32_t k = a_.eqs.neqd + 1; k <= a_.eqs.neq; ++k) a_.eqs.ordwork(k) = a_.eqs.ordwork(a_.eqs.neq + k);
  if (dropped_) a_.eqs.ordwork(1) = -1;
  if (area_.lx < 0) {
    fail(fault::kNegativeNodes);
    return Absorbed::end;
  }
  Carve b(a_.w, lay_.b, lay_.m);
  kv::PairView posrec = b.pairs32(a_.eqs.neq);
  Carve b2(a_.w, lay_.b2, lay_.lenwk);
  kv::PairView swaps = b2.pairs32(a_.eqs.neq);
  if (b.short_ || b2.short_) {
    short_block("absorption", b.short_ ? b : b2);
    return Absorbed::end;
  }
  std::array<int32_t, 2> impute{static_cast<int32_t>(opt(os::kImpute)),
                                static_cast<int32_t>(opt(os::kImpute2))};
  std::array<int32_t, 1> norank{0};
  XxaiArgs x;
  set_area(x, area_.view());
  x.lx = area_.lx;
  x.nfactp = a_.terms.nfactp;
  x.eqs_per_term = a_.terms.rlevel;
  x.eqrec = order_area();
  x.posrec = posrec;
  x.swaps = swaps;
  x.rowstart = RowStarts{a_.eqs.ordwork.sub(1, int64_t{a_.eqs.neq} + 1)};
  x.factrow = a_.eqs.rowptr.sub(1, a_.eqs.neq);
  x.yssqu = a_.terms.yssqu;
  x.noeff = a_.terms.noeff;
  x.sol = a_.results.sol;
  x.permwork = a_.w.sub(lay_.a, lay_.lenwk);
  x.pivots = a_.results.pev;
  x.sigma2 = a_.results.sigma2;
  // The imputation window (os::kImpute and os::kImpute2): the absorption draws
  // deviations there during the submodel steps of imputation passes only.
  if (a_.terms.submod <= 0) impute = {0, 0};
  x.impute = kv::IntView(impute.data(), 2, "impute");
  x.ranktab = opt(os::kSlices) >= 1 && opt(os::kSlices) <= a_.xi.size()
                  ? a_.xi.sub(opt(os::kSlices))
                  : kv::IntView(norank.data(), 1, "rank table");
  x.nit = a_.nit;
  x.tolslots = narrow(os::kTolerance, 2);
  x.exports = narrow(os::kCma, 3);
  x.nthreads = threads();
  x.lagr = lagr_;
  x.snode = static_cast<int32_t>(opt(os::kSn));
  x.verbose = detail_;
  x.unit = unit_;
  zkvxxail(x);
  widen(os::kCma, 3);
  area_.lx = x.lx;
  a_.results.xdxdet = x.logdet;
  a_.results.nsing = x.nsing;
  // A node is a value word and a pair word.
  // Known once the rows were ordered (nodes counted); the working variables
  // take room below the factor as well (degrees_of_freedom()).
  if (x.status == fault::kXxaiShuffleOverflow && x.need.nodes > 0) {
    const int64_t need =
        std::max(x.need.maxlx, wv_capacity(x.need.nodes, a_.eqs.neq, lay_.lenwk));
    if (need > area_.maxlx) a_.results.lx_needed = a_.lx + 2 * (need - area_.maxlx);
  }
  if (x.status != 0) {
    fail(x.status);
    return Absorbed::end;
  }
  if (x.lagr > 0) {
    if (lagr_prev_ < 0 || x.lagr < lagr_prev_) {
      lagr_prev_ = x.lagr;
      lagr_ = x.lagr;
      a_.eqs.ordwork(1) = -1;
      return Absorbed::restart;
    }
    zkverror(" Lagrangian Equation order issue was not fixed.", errlev::kError);
    fail(fault::kLagrangian);
    copy_back_ = false;
    return Absorbed::end;
  }
  lagr_ = 0;
  nswap_ = x.nswap;
  if (detail_) zkvtme(unit_, " C absorbed");
  return Absorbed::go_on;
}

// The derivative matrices of the denominator df from the KA copy and the
// factor, into the area the os::kDdf option points to; KA is freed.  A random term
// among the dense equations cannot be treated this way: the request is
// cleared, so the tests fall back as for a copy too large.
bool Pass::ddf_matrices() {
  if (opt(os::kDdf) < 1 || kan_ < 1) {
    ka_free();
    return true;
  }
  int32_t flag = 0;
  if (a_.eqs.neqd >= 2) {
    if (kad_random_in_dense(a_.terms.nfactp, a_.terms.rlevel, a_.terms.tyfact, a_.terms.submds, a_.terms.submod,
                            a_.eqs.neqd)) {
      zkverror("Algebraic Denominator DF not formed: a random term lies in the dense equations", errlev::kNotice);
      set_opt(os::kDdf, 0);
      a_.aiopt(os::kDdf) = 0;
      ka_free();
      return true;
    }
    const int64_t at = opt(os::kDdf), words = int64_t{a_.results.nwv + 1} * ltri_;
    const int64_t cursor = a_.eqs.rowptr(a_.eqs.neqd);
    int32_t used = 0;
    int32_t length = static_cast<int32_t>(std::min<int64_t>(linklists::cnv.size(), INT32_MAX));
    int64_t maxq = 1;
    for (int32_t s = 1; s <= a_.structs.nstruc; ++s)
      maxq = std::max<int64_t>(maxq, kv::StructEntry(a_.structs.struc, s, a_.structs.lstruc).size());
    std::vector<double> row;
    std::vector<int32_t> cols;
    if (at + words - 1 > a_.x.size() || cursor < 0 || cursor > area_.pairs.size()) {
      flag = -1;
    } else {
      try {
        row.assign(size_t(maxq) + 1, 0.0);
        cols.assign(size_t(maxq) + 2, 0);
      } catch (const std::bad_alloc&) {
        flag = -1;
      }
    }
    if (flag == 0) {
      const StructRows src = rows();
      KadArgs k;
      set_area(k, area_.view());
      k.ka = ka_view();
      k.work = kv::RealView(reinterpret_cast<double*>(area_.pairs.w.data()), std::max<int64_t>(cursor, 1),
                            "DDF work");
      k.cursor = cursor;
      k.factrow = a_.eqs.rowptr.sub(1, a_.eqs.neq);
      k.pivots = a_.results.pev;
      k.rscratch = kv::RealView(kareal_.data(), int64_t(kareal_.size()), "DDF reals");
      k.iscratch = kv::IntView(kaint_.data(), int64_t(kaint_.size()), "DDF integers");
      k.ddf = a_.x.sub(at, words);
      k.n = kan_;
      k.nfactp = a_.terms.nfactp;
      k.eqs_per_term = a_.terms.rlevel;
      k.eqrec = order_area();
      k.submodels = a_.terms.submds;
      k.submod = a_.terms.submod;
      k.varcode = a_.terms.tyfact;
      k.gammas = a_.params.gammas;
      k.rgmstr = a_.params.rgmstr;
      k.phandles = a_.structs.phandles;
      k.rows = &src;
      k.ncomp = a_.structs.nspat;
      k.sections = a_.structs.sections;
      k.nsect = a_.structs.nsect;
      k.wvnum = wv_of_param();
      k.a = a_.results.scale_col;
      k.ai = a_.results.ai;
      k.nwv = a_.results.nwv;
      k.adjust = opt(os::kDdfAdjust);
      k.sigma2 = a_.results.sigma2;
      k.pool = {&linklists::cnv, &used, &length};
      k.row = kv::RealView(row.data(), int64_t(row.size()), "DDF row");
      k.cols = kv::IntView(cols.data(), int64_t(cols.size()), "DDF cols");
      k.stream = unit_;
      k.debug = detail_;
      zkvkad(k);
      flag = k.flag;
      ddf_at_ = flag == 0 ? at : 0;
      linklists::lencnv = length;
      ecode::ldggiu = length;
      // The node pairs below the cursor were its work: the symbolic
      // structure there is gone, and a later call must build it again.
      a_.eqs.ordwork(1) = -1;
    }
  }
  ka_free();
  if (log_) zkvtme(unit_, " Final Kenward done");
  if (flag != 0 && opt(os::kDdf) > 0) {
    set_opt(os::kDdf, -opt(os::kDdf));
    zkverror("Out of memory forming DDF", errlev::kNotice);
  }
  return true;
}

// After the absorption: the derivative matrices of the denominator df,
// then the copy of the absorbed dense equations when os::kDenseCopy asks.
bool Pass::after_absorption() {
  if (area_.value(1) < 1e-10) zkverror("There is no Residual variance: Job may fail.", errlev::kNotice);
  ddf_matrices();
  if (const int64_t s = opt(os::kDenseCopy); s >= 1)
    for (int64_t i = 1; i <= ltri_; ++i) a_.x(s + i - 1) = area_.value(i);
  return true;
}

// The error degrees of freedom and the working-variable space.
bool Pass::degrees_of_freedom() {
  if (opt(os::kItrMode) == 1 && !xfa_) {
    dense_inverse_copy();
    clear_pev();
    return false;
  }
  a_.results.nedf = a_.eqs.nrow + static_cast<int32_t>(opt(os::kDfCorrection)) - zero_wt_;
  if (a_.structs.ntr >= 2 && opt(os::kDfCorrection) < 0 && opt(os::kWeights) >= 1) {
    a_.results.nedf = static_cast<int32_t>(std::round(a_.structs.ntr * a_.optvec(os::kDfAdjust) + a_.results.wtsum));
    if (detail_)
      units::write_line(unit_, " MVWTS NROW" + list(a_.eqs.nrow) + " NTRT" + list(a_.structs.ntr) +
                                   " SUMWTS" + list(a_.results.wtsum) + " ADJDF" +
                                   list(opt(os::kDfCorrection)) + " ADJWTS" +
                                   list(a_.optvec(os::kDfAdjust)));
  }
  for (int32_t t = 1; t <= a_.terms.nfactp; ++t) {
    const int32_t code = a_.terms.tyfact(t);
    if (code == 0) {
      a_.results.nedf -= a_.terms.noeff(t);
      continue;
    }
    if (code <= kv::termcode::kBase) continue;
    // Genetic groups: the relationship records allow as many singular
    // pivots as there are groups, which are not effects of the data.
    const int32_t m = kv::termcode::first(code);
    for (int32_t s : {m, m + 1}) {
      if (s > a_.structs.nstruc || (s == m + 1 && code < kv::termcode::pack(2, 0))) continue;
      const int32_t g = -kv::StructEntry(a_.structs.struc, s, a_.structs.lstruc).model();
      if (g < 1 || g > a_.structs.nainv) continue;
      kv::ExtRecord rec(*a_.structs.lcainv, g);
      if (rec.groupsdf() <= 0) continue;
      int64_t h = a_.terms.rlevel(t), v = a_.terms.noeff(t);
      for (int32_t u = t + 1; u <= a_.terms.nfactp && a_.terms.tyfact(u) < 0; ++u) {
        h += a_.terms.rlevel(u);
        v += a_.terms.noeff(u);
      }
      if (detail_ && v != h)
        units::write_line(unit_, "  ADJUST ERROR DF FOR GROUPS " + list(h) + list(v) +
                                     list(rec.groupsdf()));
      a_.results.nedf += static_cast<int32_t>(h - v - (h / rec.size()) * rec.groupsdf());
      break;
    }
  }
  const int64_t start = ltri_ + area_.maxlx + 1;
  a_.eqs.rowptr(int64_t{a_.eqs.neq} + 1) = start;
  if (const int32_t st = wv_space({.rowptr = a_.eqs.rowptr,
                                   .neq = a_.eqs.neq,
                                   .neqd = a_.eqs.neqd,
                                   .ltri = ltri_,
                                   .lenwk = lay_.lenwk,
                                   .top = a_.eqs.ordwork(int64_t{a_.eqs.neq} + 1),
                                   .start = start,
                                   .h = area_.maxlx,
                                   .detail = detail_,
                                   .unit = unit_});
      st != 0)
    return fail(st);
  return true;
}

// The end of a pass in mode 1 whose caller asks for the dense block (slot
// 15): the block receives the dense part of C-inverse, formed over the
// factor as the sparse inverse of a whole pass forms it (the numerical
// derivatives of the denominator df difference these), and nothing else of
// the sparse inverse is formed.
void Pass::dense_inverse_copy() {
  const int64_t s = opt(os::kDenseCopy);
  if (s < 1 || s + ltri_ - 1 > a_.x.size()) return;
  const int32_t slices = threads();
  std::vector<double> siwork(size_t(sparse_inverse_words(a_.eqs.neq, area_.neqd, slices)));
  std::vector<double> w(size_t(std::max(a_.results.nwv, a_.eqs.neq)) + 1);
  WvaArgs v = factored();
  v.siwork = kv::RealView(siwork.data(), int64_t(siwork.size()), "sparse-inverse work");
  v.w = kv::RealView(w.data(), int64_t(w.size()), "dense inverse work vector");
  v.slices = slices;
  v.detail = detail_;
  v.unit = unit_;
  dense_inverse(v);
  for (int64_t i = 1; i <= ltri_; ++i) a_.x(s + i - 1) = area_.value(i);
}

// log|C|, the XFA order check, the G-inverse update rows and log|G|.
bool Pass::g_rows() {
  a_.optvec(os::kLogDetC) = a_.results.xdxdet;
  const double before = a_.results.loglik;
  a_.results.loglik += a_.results.xdxdet;
  if (xfa_ && zkvwve(a_.results.sol, area_.nodes, area_.pairs, 0, a_.eqs.neqd, a_.eqs.neq,
                     a_.eqs.rowptr.sub(1, a_.eqs.neq), order_area()) != 0)
    return fail(fault::kXfaOrder);
  if (const int32_t st = grow_ginv(a_.eqs.neq, a_.results.nwv, log_, unit_); st != 0) return fail(st);
  for (int32_t r = 1; r <= a_.eqs.neq; ++r) linklists::cnv(r) = {0, 0, 0.0};
  int32_t used = a_.eqs.neq, length = ecode::ldggiu;
  StructRows src = rows();
  Carve b(a_.w, lay_.b, lay_.m);
  int64_t sumq = 0;
  for (int32_t s = 1; s <= a_.structs.nstruc; ++s)
    sumq += kv::StructEntry(a_.structs.struc, s, a_.structs.lstruc).size();
  src.scan = b.ints32(sumq + 1);
  for (int64_t i = 1; !b.short_ && i <= src.scan.size(); ++i) src.scan(i) = 0;
  // Every component of a random term is at most as long as the equations.
  const int64_t n = int64_t{a_.eqs.neq} + 8;
  ProductArgs pr;
  pr.list = {&linklists::cnv, &used, &length};
  pr.rows = &src;
  pr.phandles = a_.structs.phandles;
  pr.gammas = a_.params.gammas;
  pr.wvnum = wv_of_param();
  pr.scratch = b.reals(n);
  pr.v = b.reals(n);
  pr.row = b.reals(n);
  pr.cols = b.ints32(2 * n);
  GupdateArgs g;
  g.prod = &pr;
  g.heads = a_.eqs.neq;
  g.nterms = a_.terms.nfactp;
  g.typecode = a_.terms.tyfact;
  g.neqs = a_.terms.rlevel;
  g.section = a_.terms.termsect;
  g.levels = a_.terms.levels;
  g.cursec = 1;
  g.sol = a_.results.sol;
  g.logdet = a_.w.sub(lay_.s0, std::max(a_.structs.nstruc, 1));
  g.xfa = xfa_;
  // The largest term, twice for a three-way XFA term, and with XFA terms
  // room for the relationship solve of one term: its m levels of the
  // relationship take seven work vectors and the packed copy of the
  // inverse.  The solve's room grows with the square of m, so it is held
  // apart from the work area, whose size follows the equations.
  int64_t maxterm = 1, relwork = 0;
  for (int32_t t = 1; t <= a_.terms.nfactp; ++t) {
    const int64_t levels = a_.terms.rlevel(t);
    maxterm = std::max(maxterm, levels);
    const int32_t code = a_.terms.tyfact(t);
    if (!xfa_ || code <= kv::termcode::kBase) continue;
    const int32_t s = kv::termcode::first(code), k = kv::termcode::count(code);
    for (const int32_t c : {s, s + k - 1}) {
      const kv::StructEntry x(a_.structs.struc, c, a_.structs.lstruc);
      if (k < 2 || x.model() != vmodel::kXfa || x.size() < 1) continue;
      const int64_t m = levels / x.size();
      relwork = std::max(relwork, 7 * m + kv::packed_size(m));
    }
  }
  std::vector<double> gwork(size_t(8 * n + 2 * maxterm + relwork) + 1);
  g.work = kv::RealView(gwork.data(), int64_t(gwork.size()), "G rows work");
  g.iwork = b.ints32(2 * n);
  if (b.short_) return short_block("G rows", b);
  const int32_t rc = zkvwvg(g);
  linklists::lencnv = length;
  ecode::ldggiu = length;
  if (rc != 0) return fail(pr.status != 0 ? pr.status : kv::kInsufficientWorkspace);
  a_.results.loglik += g.logdet_g;
  a_.optvec(os::kLogDetRest) = before + g.logdet_g;
  return true;
}

// The log-likelihood and the step rule.
bool Pass::loglikelihood() {
  if (opt(os::kItrMode) == 1) {
    dense_inverse_copy();
    clear_pev();
    return false;
  }
  // A y'Py within rounding of y'R^-1 y is a response the model fits
  // exactly (the response also a covariate): it is 0, whatever sign the
  // rounding of the absorption left on it.
  constexpr double kRoundingOfAbsorption = 1e-13;
  const double l = a_.results.loglik;
  const double p = std::fabs(area_.value(1)) <= kRoundingOfAbsorption * yry_ ? 0.0 : area_.value(1);
  a_.optvec(os::kLogLRest) = l - a_.optvec(os::kLogDetC) - a_.optvec(os::kLogDetRest);
  if (p < 1e-10) zkverror("There is no Residual variance: Job may fail.", errlev::kNotice);
  const int32_t r1 = a_.structs.sections(2);
  double logl = 0.0;
  const double nedf = a_.results.nedf;
  const bool fixed = a_.structs.nsect + a_.structs.ntr >= 3 || a_.params.rgmstr(r1) == pcode::kFixed;
  if (fixed) {
    logl = -0.5 * (l + p);
  } else {
    a_.results.sigma2 = p / nedf;
    logl = -0.5 * (l + nedf * std::log(std::fabs(p / nedf)) + nedf);
  }
  a_.results.loglik = logl;
  a_.optvec(os::kYPy) = p;
  if (detail_ || (opt(os::kLogLPrint) >= 1 && log_)) {
    std::string line = "LogL" + list(a_.nit) + list(a_.results.nedf) + list(logl) + list(p);
    if (fixed && nedf > 0)
      line += list(-0.5 * (l + nedf * std::log(std::fabs(p / nedf)) + nedf)) + list(p / nedf);
    units::write_line(unit_, line);
  }
  const double d = logl - a_.optvec(os::kPrevLogL);
  a_.optvec(os::kLogLChange) = d;
  a_.optvec(os::kPrevLogL) = logl;
  if (opt(os::kLogLPrint) % 2 != 0 && a_.params.stepsz > 0.25 && std::fabs(d) > 100.0) {
    a_.params.stepsz /= 3.0;
    if (opt(os::kOrderCache) == 1 && log_)
      units::write_line(unit_, " Shrink gamma" + list(a_.nit) + list(a_.params.stepsz) + list(d));
  }
  return true;
}

// The prediction rows.
bool Pass::predictions() {
  if (opt(os::kPredictions) < 1) return true;
  if (detail_) units::write_line(unit_, "Calling ZKVPRA" + list(opt(os::kPredictions)));
  // The factor as the prediction rows read it, for the length of the call.
  std::vector<int32_t> dpos;
  ItrFactor f{factor_view(dpos), order_area(), StructRows{}, 0, nullptr, pairs(a_.w, fe_ + 1, a_.eqs.neq)};
  a_.factor = &f;
  const int32_t st = itrhooks::zkvpra(a_);
  a_.factor = nullptr;
  if (log_) zkvtme(unit_, " Final Predict done");
  if (st != 0) return fail(st);
  return true;
}

// What follows the working variables.
bool Pass::later_steps() {
  if (opt(os::kItrMode) == 2) {
    clear_pev();
    return false;
  }
  {
    std::vector<double> work(size_t(std::max(a_.results.nwv, 1)), 0.0);
    WvcArgs c;
    c.g = &linklists::cnv;
    c.targets = &targets_;
    c.k = a_.results.nwv;
    c.nfactp = a_.terms.nfactp;
    c.rlevel = a_.terms.rlevel;
    c.submds = a_.terms.submds;
    c.submod = a_.terms.submod;
    c.tyfact = a_.terms.tyfact;
    c.struc = a_.structs.struc;
    c.lstruc = a_.structs.lstruc;
    c.work = kv::RealView(work.data(), int64_t(work.size()), "zkvwvc work");
    c.debug = detail_;
    c.unit = unit_;
    if (zkvwvc(c) != 0) return fail(c.ifault);
  }
  if (detail_ || detail2_)
    zkvplt("AI ", &a_.results.ai(1), static_cast<int32_t>(kv::packed_size(int64_t{a_.results.nwv})), unit_);
  if (detail_ && a_.results.scale_col >= 1)
    zkvitr_detail::showycol(a_.results.ai, a_.results.scale_col, a_.results.nwv, unit_);
  if (!final_outliers()) return false;
  if (!ai_matrix()) return false;
  if (!outliers_over_inverse()) return false;
  if (opt(os::kItrMode) != 3 && !scores()) return false;
  if (opt(os::kItrMode) == 3) return true;
  auto t = std::chrono::steady_clock::now();
  const bool ok = update_step();
  if (times_ != nullptr) times_->update += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  return ok;
}

// The end of the pass: the words it reports, the outlier statistics of a
// completed final iteration without structures, the option table back.
void Pass::finish(bool completed) {
  if (have_fe_) {
    set_opt(os::kTopTaken, a_.lx - fe_);
    set_opt(os::kTopZero, 0);
    a_.eqs.rowptr(int64_t{a_.eqs.neq} + 1) = ltri_ + area_.maxlx + 1;
  }
  // Iterations that form no scores (os::kItrMode 3) skip the steps after the
  // AI matrix, these statistics with them.
  if (completed && opt(os::kItrMode) != 3) {
    const int32_t st =
        zkvitr_detail::outliers_without_structures(a_, opt(os::kFinal), narrow(os::kOut, 1)(1), outlier_scale_);
    widen(os::kOut, 1);
    if (st != 0) fail(st);
  }
  if (!copy_back_) return;
  const int64_t n = std::min<int64_t>(kSlots, a_.aiopt.size());
  for (int64_t i = 1; i <= n; ++i) a_.aiopt(i) = opt_[size_t(i)];
}

// Seconds since t, and t moved on.
double lap(std::chrono::steady_clock::time_point& t) {
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

void Pass::run() {
  ItrTimes spare;
  ItrTimes& tm = a_.times != nullptr ? *a_.times : spare;
  times_ = &tm;
  auto t = std::chrono::steady_clock::now();
  for (;;) {
    start();
    // An order left by an earlier call counts only when it looks whole.
    order_in_place_ = false;
    if (opt(os::kOrderWords) >= 1 && a_.nit >= 1) {
      const int64_t op = a_.lx - opt(os::kOrderWords);
      if (op >= 1 && op + a_.eqs.neq - 1 <= a_.lx) {
        kv::PairView o = pairs(a_.w, op, a_.eqs.neq);
        order_in_place_ = o(2, 1) == 1 || o(2, std::max(a_.eqs.neqd, 1)) == std::max(a_.eqs.neqd, 1);
        if (detail_) {
          std::string line = diagtag::kOrderInPlace;
          for (int32_t p = 1; p <= std::min(a_.eqs.neq, 10); ++p) line += list(o(2, p));
          units::write_line(unit_, line);
        }
      }
    }
    if (opt(os::kFinal) >= 1 && log_) zkvtme(unit_, " Final Started");
    bool ok = scale_and_split() && first_iteration() && weights();
    if (ok) {
      ok = ddf_request();
      lap(t);
      ok = ok && structures();
      tm.structures += lap(t);
      ok = ok && term_equations() && dense_part() && assembly();
      tm.assembly += lap(t);
    }
    if (ok && opt(os::kItrMode) >= 4 && a_.nit == 1) {
      iterative();
      ok = false;
    }
    if (ok) ok = ordering();
    tm.ordering += lap(t);
    if (ok) {
      const Absorbed r = absorption();
      tm.factorisation += lap(t);
      if (r == Absorbed::restart) {
        restarted_ = true;
        continue;
      }
      ok = r == Absorbed::go_on;
    }
    ok = ok && after_absorption() && degrees_of_freedom();
    tm.rest += lap(t);
    ok = ok && g_rows();
    tm.working += lap(t);
    ok = ok && loglikelihood() && predictions();
    tm.rest += lap(t);
    ok = ok && working_variables();
    tm.working += lap(t);
    // The AI matrix, the inverse, the scores and the update time themselves
    // inside.
    const double before = tm.aiabsorb + tm.inverse + tm.scores + tm.update;
    ok = ok && later_steps();
    tm.rest += lap(t) - (tm.aiabsorb + tm.inverse + tm.scores + tm.update - before);
    finish(ok);
    return;
  }
}

}  // namespace itrpass

using itrpass::hook_missing;
using kv::ffmt::list;
namespace units = kv::units;

namespace zkvitr_detail {

void showycol(kv::RealView ai, int32_t c, int32_t nwv, int32_t unit) {
  std::string line = " Y row " + list(c);
  for (int64_t j = 1; j <= c; ++j) line += list(ai(kv::packed_lower(int64_t{c}, j)));
  for (int64_t i = c + 1; i <= nwv; ++i) line += list(ai(kv::packed_lower(i, int64_t{c})));
  units::write_line(unit, line);
}

int32_t outliers_without_structures(ItrArgs& a, int64_t final_slot, int32_t& out_slot,
                                    double scale) {
  if (final_slot < 1 || out_slot < 2 || a.structs.nstruc >= 1) return 0;
  if (itrhooks::zkvgiud == nullptr) return hook_missing("zkvgiud", fault::kNoGiud);
  return itrhooks::zkvgiud(a, out_slot, scale);
}

}  // namespace zkvitr_detail

void zkvitr(ItrArgs& a) {
  itrpass::Pass p(a);
  p.run();
}

namespace itrmap {

int32_t term_scale_parameter(kv::RealView gammas, kv::IntView tgamma, int32_t ngamma, int32_t nfactp,
                             int32_t nsect) {
  if (nsect < 2) return 0;
  for (int32_t i = 1; i <= std::min(nfactp, ngamma); ++i)
    if (tgamma(i) == 0 && gammas(i) == 0.0) return i;
  return 0;
}

int32_t ai_rows(kv::RealView gammas, int32_t ngamma, int32_t nfactp, int32_t scale_par, double missing,
                kv::IntView row, kv::IntView par) {
  int32_t n = 0;
  for (int32_t k = 1; k <= ngamma; ++k) {
    row(k) = 0;
    par(k) = 0;
  }
  for (int32_t k = 1; k <= ngamma; ++k) {
    if (gammas(k) == missing) continue;
    if (gammas(k) != 0.0 || k > nfactp || k == scale_par) {
      row(k) = ++n;
      par(n) = k;
    }
  }
  return n;
}

void drop_row(int32_t c, int32_t ngamma, int32_t n, kv::IntView row, kv::IntView par) {
  if (c < 1 || c > n) return;
  for (int32_t k = 1; k <= ngamma; ++k) {
    if (row(k) == c) row(k) = 0;
    else if (row(k) > c) --row(k);
  }
  for (int32_t j = c; j < n; ++j) par(j) = par(j + 1);
  par(n) = 0;
}

}  // namespace itrmap
