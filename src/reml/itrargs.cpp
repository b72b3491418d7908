// The argument structs of the routines one REML iteration (itrpass::Pass)
// calls, each filled from the state of the pass: the structure rows, the
// residual sections and the G-inverse of the assembly, the factor as the
// later steps read it, the update, the AI matrix and the scores.  The steps
// themselves are in iteration.cpp, itrassembly.cpp, wvpass.cpp and
// itrupdate.cpp.
#include <algorithm>
#include <vector>

#include "reml/itrpass.h"

namespace itrpass {

// The structure rows as the assembly and the working variables read them.
StructRows Pass::rows() const {
  StructRows src;
  src.struc = a_.structs.struc;
  src.lstruc = a_.structs.lstruc;
  src.handles = a_.structs.chandles;
  src.special = a_.structs.chandles;
  // The structure parameters are read out of the work area W itself, so the rows describe whatever
  // parameter values W holds at the time they are used.
  src.params = a_.w;
  src.lcainv = a_.structs.lcainv;
  src.relvals = rec_values();
  src.relints = rec_ints();
  return src;
}

// Describes one residual section to the assembly. rec0 is the number of records and unit0 the
// number of units in the sections before it: the record view starts at rec0 + 1 and the unit codes
// are stepped on by unit0, so a caller going through the sections must advance both together.
XxsArgs Pass::section_args(int32_t sec, int64_t rec0, int64_t unit0, const AssemblyScratch& scr) {
  // Sections count from 1 with three integers each, so section 2 reads elements 4, 5 and 6: its
  // records, its residual parameter and its first structure.
  const int32_t n = a_.structs.sections(3 * sec - 2), r = a_.structs.sections(3 * sec - 1),
                s = a_.structs.sections(3 * sec);
  XxsArgs x;
  x.coef = a_.eqs.coef;
  x.eqn = a_.eqs.eqn;
  x.area = &area_;
  x.records = a_.eqs.key.sub(rec0 + 1, n);
  x.marks = scr.codes;
  x.n = n;
  x.s = s;
  x.ncomp = a_.structs.nspat;
  x.rows = scr.rows;
  x.gammas = a_.params.gammas;
  x.missing = a_.eqs.missing;
  x.gamma = a_.params.gammas(r);
  x.ntr = a_.structs.ntr;
  x.necode = a_.structs.necode;
  // A unit holds one record per trait, so 120 records of 3 traits make 40 units. The lower limit
  // of 1 keeps a trait count of 0 from dividing by zero.
  const int64_t nunits = n / std::max(a_.structs.ntr, 1);
  if (a_.structs.necode >= 1) {
    // The codes are 32-bit integers packed two to a word of W from pattop_ on, for all sections in
    // one run. The words requested must reach the last unit of this section: with unit0 = 10 and 5
    // units, (5 + 10 + 1) / 2 + 1 = 9 words hold 18 codes, enough for the 15 needed. The view then
    // skips the first 10.
    x.unitcode = kv::IntView(ints(a_.w, pattop_, (nunits + unit0 + 1) / 2 + 1).data() + unit0,
                             nunits, "unit codes");
    x.patterns = kv::Int64View(ecode::lecode.v.data(), ecode::lecode.v.size(), "patterns");
    x.patld = static_cast<int32_t>(ecode::lecode.rows);
  }
  // roots_ is a position counted from 1 while the offset is added to one, hence the step back:
  // position 501 gives offset 500.
  x.weight_offset = roots_ >= 1 ? roots_ - 1 : 0;
  // The view keeps one element when there are no structures.
  x.logdet = a_.w.sub(lay_.s0, std::max(a_.structs.nstruc, 1));
  x.u = scr.u;
  x.scatter = scr.scatter;
  x.w = scr.w;
  x.unitlist = scr.unitlist;
  x.sorted = scr.sorted;
  x.vunits = static_cast<int32_t>(unit0);
  x.augmented = kan_ > a_.eqs.neq;
  if (x.augmented) x.aug = ka_view();
  x.stream = unit_;
  x.debug = detail_ ? 1 : 0;
  return x;
}

// Describes the G-inverse step to the assembly. It borrows u, scatter and unitlist (here as the
// column list) from the same scratch that section_args hands to the residual sections, so the two
// steps must not use one scratch at the same time.
XxgArgs Pass::ginverse_args(AsmPattern* pattern, const AssemblyScratch& scr) {
  XxgArgs g;
  g.area = &area_;
  g.pattern = pattern;
  g.nfactp = a_.terms.nfactp;
  g.eqs_per_term = a_.terms.rlevel;
  g.submodels = a_.terms.submds;
  g.submod = a_.terms.submod;
  g.varcode = a_.terms.tyfact;
  g.gammas = a_.params.gammas;
  g.rows = scr.rows;
  g.u = scr.u;
  g.scatter = scr.scatter;
  g.cols = scr.unitlist;
  g.nit = a_.nit;
  g.stream = unit_;
  g.debug = detail_ ? 1 : 0;
  return g;
}

// Sizes the work arrays in s and binds views to them. The result points into s and holds ci by
// reference, so both must outlive it, and s must not be passed here again while an earlier result
// is in use.
UpdArgs Pass::update_args(UpdateScratch& s, kv::RealView score, int32_t cpar, const CiStore& ci) {
  const int32_t ng = a_.params.ngamma, m = a_.results.nwv;
  const int64_t mm = kv::packed_size(int64_t{m});
  // The work arrays of the update (the save areas are the driver's, at
  // the offsets the option table gives, when the result files ask for them).
  s.aicopy.assign(size_t(mm) + 1, 0.0);
  // Four working variables give a packed triangle of 10, so this array gets 10 + 4 + 1 = 15
  // elements. The extra element here and in its neighbours keeps them from being empty when there
  // are no working variables or parameters.
  s.wai.assign(size_t(mm + m) + 1, 0.0);
  s.rai.assign(size_t(mm) + 1, 0.0);
  s.wscore.assign(size_t(m) + 1, 0.0);
  s.current.assign(size_t(ng) + 1, 0.0);
  s.entry.assign(size_t(ng) + 1, 0.0);
  s.tol.assign(size_t(2 * m) + 1, 0.0);
  s.ststat.assign(size_t(std::max(a_.structs.nstruc, 1)), 0.0);
  // The largest dimension and parameter count over the US structures size their shared work
  // arrays. The two maxima may come from different structures, and both start at 1 so that a model
  // without US structures still gets valid arrays.
  int32_t dmax = 1, npmax = 1;
  for (int32_t q = 1; q <= a_.structs.nstruc; ++q) {
    const kv::StructEntry e(a_.structs.struc, q, a_.structs.lstruc);
    if (e.model() != vmodel::kUs) continue;
    // A positive sfactor divides the size: size 12 with factor 3 counts as dimension 4.
    dmax = std::max(dmax, e.sfactor() > 0 ? e.size() / e.sfactor() : e.size());
    npmax = std::max(npmax, e.npar());
  }
  s.uswork.assign(size_t(npmax + 5 * dmax + 2), 0.0);
  s.usscore.assign(size_t(npmax), 0.0);
  s.pivots.assign(size_t(dmax), 0);
  UpdArgs u;
  u.gammas = a_.params.gammas;
  u.ngamma = ng;
  u.prvgam = a_.params.prvgam;
  u.tgamma = a_.params.tgamma;
  u.rgmstr = a_.params.rgmstr;
  u.geq = a_.params.geq;
  u.gmcon = a_.params.gmcon;
  u.ngmcon = a_.params.ngmcon;
  u.bound = a_.params.bound;
  u.posof = wv_of_param();
  u.parof = param_of_wv();
  u.m = m;
  u.ai = a_.results.ai.sub(1, std::max<int64_t>(mm, 1));
  u.aicopy = kv::RealView(s.aicopy.data(), int64_t(s.aicopy.size()), "AI copy");
  u.wai = kv::RealView(s.wai.data(), int64_t(s.wai.size()), "working AI");
  u.rai = kv::RealView(s.rai.data(), int64_t(s.rai.size()), "restart AI");
  u.wscore = kv::RealView(s.wscore.data(), int64_t(s.wscore.size()), "working score");
  u.score = score;
  // The save areas are bound only when the option asks for them and the whole area lies inside x;
  // otherwise the views stay as constructed. With 5 parameters and position 91, the scores need
  // words 91 to 100.
  if (opt(os::kUpdSave) > 0) {
    const int64_t s6 = opt(os::kScoreSave), s7 = opt(os::kAiSave);
    if (s6 >= 1 && s6 + 2 * int64_t{ng} - 1 <= a_.x.size()) u.scoresave = a_.x.sub(s6, 2 * int64_t{ng});
    if (s7 >= 1 && s7 + mm - 1 <= a_.x.size()) u.aisave = a_.x.sub(s7, mm);
  }
  u.nstruc = a_.structs.nstruc;
  u.struc = a_.structs.struc;
  u.lstruc = a_.structs.lstruc;
  u.ststat = kv::RealView(s.ststat.data(), int64_t(s.ststat.size()), "structure statistics");
  u.uswork = kv::RealView(s.uswork.data(), int64_t(s.uswork.size()), "US work");
  u.usscore = kv::RealView(s.usscore.data(), int64_t(s.usscore.size()), "US score");
  u.nfactp = a_.terms.nfactp;
  u.tyfact = a_.terms.tyfact;
  u.nsect = a_.structs.nsect;
  u.sections = a_.structs.sections;
  u.nspat = a_.structs.nspat;
  u.rlevel = a_.terms.rlevel;
  u.sol = a_.results.sol;
  u.ci = [&ci](int32_t e, int32_t f) { return ci.lower(e, f); };
  u.sigma2 = a_.results.sigma2;
  u.opt = narrow(1, kSlots);
  u.dloglik = a_.optvec(os::kLogLChange);
  u.current = kv::RealView(s.current.data(), int64_t(s.current.size()), "current vector");
  u.entry = kv::RealView(s.entry.data(), int64_t(s.entry.size()), "entry vector");
  u.tol = kv::RealView(s.tol.data(), int64_t(s.tol.size()), "tolerances");
  u.pivots = kv::IntView(s.pivots.data(), int64_t(s.pivots.size()), "pivot codes");
  u.count_offset = a_.params.count_offset;
  u.slow = a_.params.slow;
  u.stepsz = a_.params.stepsz;
  const int32_t rpar = a_.structs.sections(2);
  // cpar is passed on only for a single section whose residual parameter exists and has a
  // constraint code below kFixed; otherwise the value is 0. The range tests come first because
  // rgmstr may not be read outside 1..ng.
  u.excluded = a_.structs.nsect == 1 && rpar >= 1 && rpar <= ng && a_.params.rgmstr(rpar) < pcode::kFixed ? cpar : 0;
  u.nit = a_.nit;
  u.ifault = a_.ifault;
  u.debug = opt(os::kDetail) > 1;
  u.unit = unit_;
  return u;
}

// The factored equations as the AI matrix and the sparse inverse read them.
WvaArgs Pass::factored() {
  WvaArgs v;
  set_area(v, area_.view());
  v.order = order_area();
  // Only the NEQ row pointers are passed; the last element of rowptr, the factor start, is left
  // out.
  v.ptr = a_.eqs.rowptr.sub(1, a_.eqs.neq);
  // These are the reciprocal pivots by position, so the arguments are meaningful only after the
  // absorption.
  v.d = a_.results.pev;
  v.nswap = nswap_;
  return v;
}

// The positions of the dense equations are written into the caller's dpos and the returned view
// refers to them, so dpos must stay alive and unchanged in size as long as the view is used.
FactorView Pass::factor_view(std::vector<int32_t>& dpos) const {
  dpos.assign(size_t(std::max(area_.neqd, 1)), 0);
  kv::IntView dv(dpos.data(), int64_t(dpos.size()), "dense positions");
  dense_positions(order_area(), area_.neqd, dv);
  const EqAreaView e = area_.view();
  return FactorView{e.dense, e.values, e.pairs, a_.eqs.rowptr.sub(1, a_.eqs.neq), a_.results.pev, dv, e.neqd, e.neq};
}

// Ci as the sparse inverse left it, for the scores and the update.
CiStore Pass::ci_store() const {
  CiStore ci;
  ci.dense = area_.value.sub(1, ltri_);
  ci.nodes = area_.nodes;
  ci.pairs = area_.pairs;
  ci.ptr = a_.eqs.rowptr.sub(1, a_.eqs.neq);
  ci.d = a_.results.pev;
  ci.neqd = area_.neqd;
  ci.neq = a_.eqs.neq;
  return ci;
}

// The factored equations with the cross-product rows, the terms and the
// options, as the AI matrix and the sparse inverse read them.
WvaArgs Pass::ai_args(AiScratch& s, int64_t extended_at) {
  WvaArgs v = factored();
  v.extended = static_cast<int32_t>(extended_at);
  // The area must hold the whole dense triangle. With x of 1000 words and a triangle of 55,
  // position 946 just fits and out gets 55 words; position 947 does not, and extended becomes 0
  // with no area bound.
  if (extended_at >= 1 && extended_at + ltri_ - 1 <= a_.x.size()) {
    v.out = a_.x.sub(extended_at, a_.x.size() - extended_at + 1);
    v.nclear = ltri_;
  } else {
    v.extended = 0;
  }
  v.list = &ecode::xdwwll;
  v.counts = &cross_;
  v.capacity = &ecode::lxdwwll;
  v.k = a_.results.nwv;
  v.ai = a_.results.ai;
  // Taken once, because the work array is sized for this number of slices and the routines must be
  // given the same number.
  const int32_t slices = threads();
  s.siwork.assign(size_t(sparse_inverse_words(a_.eqs.neq, area_.neqd, slices)), 0.0);
  // Long enough to be indexed by working variable or by equation, whichever count is larger.
  s.w.assign(size_t(std::max(a_.results.nwv, a_.eqs.neq)) + 1, 0.0);
  s.flags.assign(size_t(a_.eqs.neq) + 1, 0);
  v.siwork = kv::RealView(s.siwork.data(), int64_t(s.siwork.size()), "sparse-inverse work");
  v.w = kv::RealView(s.w.data(), int64_t(s.w.size()), "wva work vector");
  v.flags = kv::IntView(s.flags.data(), int64_t(s.flags.size()), "wva flags");
  v.nfactp = a_.terms.nfactp;
  v.rlevel = a_.terms.rlevel;
  v.tyfact = a_.terms.tyfact;
  v.nstruc = a_.structs.nstruc;
  v.struc = a_.structs.struc;
  v.lstruc = a_.structs.lstruc;
  v.gammas = a_.params.gammas;
  v.slices = slices;
  v.snode = static_cast<int32_t>(opt(os::kSn));
  v.mode = static_cast<int32_t>(opt(os::kItrMode));
  v.detail = detail_;
  v.unit = unit_;
  v.wvi_keep = a_.wvi_keep;
  return v;
}

// The scan view takes the vector at its present size, so the caller sizes scan beforehand and
// keeps it unchanged while the rows are in use.
ScoreRows Pass::score_rows(std::vector<int32_t>& scan) const {
  ScoreRows src;
  src.struc = a_.structs.struc;
  src.lstruc = a_.structs.lstruc;
  src.chandles = a_.structs.chandles;
  src.phandles = a_.structs.phandles;
  src.store = a_.w;
  src.lcainv = a_.structs.lcainv;
  src.relvals = rec_values();
  src.relints = rec_ints();
  src.scan = kv::IntView(scan.data(), int64_t(scan.size()), "scan");
  return src;
}

// The result keeps the addresses of ci and src, so both must outlive the G score call.
ScgArgs Pass::gscore_args(CiStore& ci, ScoreRows& src, kv::RealView trace, kv::RealView score) const {
  ScgArgs g;
  g.wvnum = wv_of_param();
  g.nfactp = a_.terms.nfactp;
  g.rlevel = a_.terms.rlevel;
  g.submds = a_.terms.submds;
  g.submod = a_.terms.submod;
  g.gammas = a_.params.gammas;
  g.tyfact = a_.terms.tyfact;
  g.ci = &ci;
  g.order = order_area();
  g.src = &src;
  g.trace = trace;
  // The blocks of working-variable work are free again after the AI matrix.
  g.sarea = a_.w.sub(lay_.b, lay_.m);
  g.marea = a_.w.sub(lay_.b2, lay_.lenwk);
  g.score = score;
  g.debug = detail_;
  g.unit = unit_;
  return g;
}

// Unlike section_args, this covers all residual sections in one call: keys, design rows and unit
// codes are bound from their start, without section offsets. ci and src are held by address and
// must outlive the call.
ScrArgs Pass::rscore_args(CiStore& ci, ScoreRows& src, kv::RealView trace, kv::RealView score) const {
  ScrArgs r;
  r.nsect = a_.structs.nsect;
  r.sections = a_.structs.sections;
  r.nspat = a_.structs.nspat;
  r.src = &src;
  r.gammas = a_.params.gammas;
  r.rgmstr = a_.params.rgmstr;
  r.wvnum = wv_of_param();
  r.score = score;
  r.trace = trace;
  r.coef = a_.eqs.coef;
  r.eqn = a_.eqs.eqn;
  r.key = a_.eqs.key;
  r.missing = a_.eqs.missing;
  r.order = order_area();
  r.ci = &ci;
  r.necode = a_.structs.necode;
  if (a_.structs.necode >= 1) {
    // The units of the whole data set, so the codes start at pattop_ itself.
    const int64_t nu = a_.eqs.nrow / std::max(a_.structs.ntr, 1);
    r.patterns = kv::Int64View(ecode::lecode.v.data(), ecode::lecode.v.size(), "patterns");
    r.patld = static_cast<int32_t>(ecode::lecode.rows);
    r.unitcode = kv::IntView(ints(a_.w, pattop_, (nu + 1) / 2 + 1).data(), nu, "unit codes");
  }
  r.ntr = a_.structs.ntr;
  r.adji = static_cast<int32_t>(opt(os::kDfCorrection));
  r.adjr = a_.optvec(os::kDfAdjust);
  // Without the weights option the sum is passed as 0, whatever wtsum holds.
  r.wsum = opt(os::kWeights) >= 1 ? a_.results.wtsum : 0.0;
  r.weights = roots_ >= 1 ? roots_ - 1 : 0;
  r.lenwk = lay_.lenwk;
  // The sparse accumulation takes the node words below the inverse,
  // which sits at the top of the node area after the sparse inverse.
  const int64_t room = a_.eqs.neq > area_.neqd ? a_.eqs.rowptr(area_.neqd) : 0;
  r.room = area_.nodes.sub(1, room);
  r.threads = threads();
  r.keep = a_.rscore_keep;
  r.debug = detail_;
  r.unit = unit_;
  return r;
}

}  // namespace itrpass
