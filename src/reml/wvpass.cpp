// The working variables of one REML iteration: section by section into the
// W'DW triangle and the cross-product rows (a step of itrpass::Pass; the
// section kernels are in wvsections.cpp).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "reml/itrpass.h"

namespace itrpass {

// The working variables, section by section, into the W'DW
// triangle (the AI area) and the cross-product rows.
bool Pass::working_variables() {
  if (const int32_t st = grow_cross(a_.eqs.neq, log_, unit_); st != 0) return fail(st);
  setup_cross(ecode::xdwwll, a_.eqs.neq, cross_);
  const int32_t nwv = a_.results.nwv;
  for (int64_t i = 1; i <= kv::packed_size(int64_t{nwv}) && i <= a_.results.ai.size(); ++i) a_.results.ai(i) = 0.0;
  if (opt(os::kItrMode) == 3 && a_.nit >= 101) return true;
  const bool final = opt(os::kFinal) >= 1;
  const bool wvr = final && opt(os::kWvr) >= 1;
  rescols_ = final && opt(os::kResCols) >= 1 ? static_cast<int32_t>(opt(os::kResCols)) : 1;
  targets_ = {&ecode::xdwwll, &cross_, &ecode::lxdwwll,
              a_.results.ai.sub(1, std::max<int64_t>(kv::packed_size(int64_t{nwv}), 1)), order_area()};
  wvw_.assign(size_t(std::max(nwv, 1)), 0.0);
  dw_.assign(size_t(std::max(nwv, 1)), 0.0);
  bool independent = a_.structs.nspat == 1;
  int64_t rec0 = 0, unit0 = 0;
  for (int32_t sec = 1; sec <= a_.structs.nsect; ++sec) {
    const int32_t n = a_.structs.sections(3 * sec - 2), r = a_.structs.sections(3 * sec - 1),
                  s = a_.structs.sections(3 * sec);
    const kv::StructEntry e(a_.structs.struc, s, a_.structs.lstruc);
    // a. The section's mode.  A residual named by a relationship record
    // other than a diagonal one couples its records, so it takes the
    // record-row path like any correlated section.
    bool indep = false;
    double d = 1.0;
    const double* perrec = nullptr;
    if (independent) {
      const bool diag_rec = e.model() < 0 && kv::ExtRecord(*a_.structs.lcainv, -e.model()).form() == 8;
      if (e.model() > 0 || e.first() > 0 || (e.model() < 0 && !diag_rec)) {
        independent = false;
      } else {
        d = 1.0 / a_.params.gammas(r);
        if (diag_rec) perrec = &rec_values()(kv::ExtRecord(*a_.structs.lcainv, -e.model()).first());
      }
      indep = independent;
    }
    const bool ok = indep ? independent_section(rec0, n, r, d, perrec)
                          : record_rows_section(rec0, unit0, n, r, s, wvr);
    if (!ok) return false;
    rec0 += n;
    unit0 += n / std::max(a_.structs.ntr, 1);
  }
  if (wvr) kv::units::close(units::kShort);
  if (detail2_) units::write_line(unit_, " WV formed");
  if (ecode::lenwvs > ecode::llbwvll || cross_.used > ecode::lxdwwll) return fail(fault::kOverLast);
  return true;
}

// The residual of data record `row`, whose design row follows position k;
// false for a missing response, which puts the missing value in every
// residual column.
bool Pass::residual(int64_t row, int64_t k, double& y, double& e) {
  y = a_.eqs.coef(k + 1);
  const int64_t len = a_.eqs.nrow;
  if (y == a_.eqs.missing) {
    for (int32_t c = 1; c <= rescols_ && (c - 1) * len + row <= a_.results.res.size(); ++c)
      a_.results.res((c - 1) * len + row) = a_.eqs.missing;
    return false;
  }
  e = y - zkvybr(a_.eqs.coef, a_.eqs.eqn, a_.results.sol, a_.eqs.neq, k + 1);
  a_.results.res(row) = e;
  return true;
}

// An independent section: zkvwv1 record by record.
bool Pass::independent_section(int64_t rec0, int32_t n, int32_t r, double d, const double* perrec) {
  const int32_t nwv = a_.results.nwv, cy = a_.results.scale_col, cr = wv_of_param()(r);
  const double gamma = a_.params.gammas(r);
  Wv1Section x;
  x.design = {a_.eqs.coef, a_.eqs.eqn};
  x.g = &linklists::cnv;
  x.targets = &targets_;
  x.neq = a_.eqs.neq;
  x.keys = a_.eqs.key.sub(rec0 + 1, n);
  x.n = n;
  x.k = nwv;
  x.cy = cy;
  x.cr = cr;
  x.gamma = gamma;
  x.d = d;
  x.perrec = perrec;
  x.seed = [&](int32_t j, double& y, double& e) { return residual(rec0 + j, x.keys(j), y, e); };
  x.threads = threads();
  x.w = kv::RealView(wvw_.data(), int64_t(wvw_.size()), "record working variables");
  x.dw = kv::RealView(dw_.data(), int64_t(dw_.size()), "DW");
  if (zkvwv1s(x) != 0) return fail(x.ifault);
  return true;
}

// A section served by the record rows: the rows of each block, the
// residual-structure rows, the working-variable file, then zkvwvx.
bool Pass::record_rows_section(int64_t rec0, int64_t unit0, int32_t n, int32_t r, int32_t s,
                               bool wvr) {
  if (const int32_t st = grow_section(a_.eqs.nrow, log_, unit_); st != 0) return fail(st);
  kv::StructEntry e(a_.structs.struc, s, a_.structs.lstruc);
  const int32_t nwv = a_.results.nwv, cy = a_.results.scale_col, cr = wv_of_param()(r);
  const double gamma = a_.params.gammas(r);
  // Blocks: whole levels of an identity first component, about 1000 records each.
  int32_t block = n;
  if (a_.structs.nspat >= 2 && e.model() == 0 && e.size() >= 1) {
    const int32_t m = std::max(n / e.size(), 1);
    block = std::max(m * (1000 / m), m);
  }
  int64_t maxq = 1, sumq = 1;
  for (int32_t q = 1; q <= a_.structs.nstruc; ++q) {
    maxq = std::max<int64_t>(maxq, kv::StructEntry(a_.structs.struc, q, a_.structs.lstruc).size());
    sumq += kv::StructEntry(a_.structs.struc, q, a_.structs.lstruc).size();
  }
  std::vector<int32_t> scan(size_t(sumq), 0);
  StructRows src = rows();
  src.scan = kv::IntView(scan.data(), sumq, "scan");
  for (int32_t b0 = 0; b0 < n; b0 += block) {
    const int32_t nb = std::min(block, n - b0);
    const int64_t first = rec0 + b0;
    // c. The records' rows: y, e / gamma and the design-row products.
    std::vector<double> resid(size_t(nb) + 1, 0.0);
    for (int32_t j = 1; j <= nb; ++j) {
      const int64_t k = a_.eqs.key(first + j);
      double y = 0.0, ej = 0.0;
      if (!residual(first + j, k, y, ej)) {
        // A missing response kept without a pattern of missing traits is
        // estimated by its "mv" equation, which carries the response in the
        // equations as 0: its residual (the estimate less the rest of the
        // fit) couples the neighbours' working variables through R^-1, as
        // in the mixed-model equations.
        if (a_.structs.necode < 1)
          resid[size_t(j - 1)] = -zkvybr(a_.eqs.coef, a_.eqs.eqn, a_.results.sol, a_.eqs.neq, k + 1);
        continue;
      }
      resid[size_t(j - 1)] = ej;
      if (const int32_t st = grow_record(a_.eqs.nrow, nwv, 1, log_, unit_); st != 0) return fail(st);
      const int32_t row = static_cast<int32_t>(first + j);
      int32_t hint = 0;
      if (cy >= 1) zkvwvs(ecode::lbwvll, ecode::lenwvs, hint, ecode::llbwvll, row, cy, y);
      if (cr >= 1 && cr != cy)
        zkvwvs(ecode::lbwvll, ecode::lenwvs, hint, ecode::llbwvll, row, cr, ej / gamma);
      if (const int32_t st = grow_record(a_.eqs.nrow, nwv, 2, log_, unit_); st != 0) return fail(st);
      zkvwvz(ecode::lbwvll, row, hint, ecode::lenwvs, ecode::llbwvll, a_.eqs.coef, a_.eqs.eqn,
             linklists::cnv, k + 1);
    }
    if (ecode::lenwvs > ecode::llbwvll) return fail(fault::kOverRecords);
    // Work of the block.
    const int64_t len = int64_t{nb} + maxq + 8;
    const size_t sz = static_cast<size_t>(len);
    std::vector<double> scratch(sz), v(sz), rowbuf(sz), values(sz);
    std::vector<int32_t> cols(2 * sz);
    ProductArgs pr;
    pr.list = {&ecode::lbwvll, &ecode::lenwvs, &ecode::llbwvll};
    pr.rows = &src;
    pr.phandles = a_.structs.phandles;
    pr.gammas = a_.params.gammas;
    pr.wvnum = wv_of_param();
    pr.scratch = kv::RealView(scratch.data(), len, "scratch");
    pr.v = kv::RealView(v.data(), len, "v");
    pr.row = kv::RealView(rowbuf.data(), len, "row");
    pr.cols = kv::IntView(cols.data(), 2 * len, "cols");
    WvrCall t;
    t.n = nb;
    t.s = s;
    t.k = a_.structs.nspat;
    t.w = kv::RealView(resid.data(), nb, "residuals");
    t.eq0 = static_cast<int32_t>(first);
    const int64_t ub = unit0 + b0 / std::max(a_.structs.ntr, 1);
    kv::IntView unitcode;
    if (a_.structs.necode >= 1) {
      const int64_t nu = nb / std::max(a_.structs.ntr, 1);
      unitcode = kv::IntView(ints(a_.w, pattop_, (nu + ub + 1) / 2 + 1).data() + ub, nu, "unit codes");
      t.mv = 1;
      t.nunits = static_cast<int32_t>(nu);
      t.ntr = a_.structs.ntr;
      t.unitcode = unitcode;
      t.patterns = kv::Int64View(ecode::lecode.v.data(), ecode::lecode.v.size(), "patterns");
      t.ld = static_cast<int32_t>(ecode::lecode.rows);
      t.c = roots_ >= 1 ? roots_ - 1 : 0;
    }
    // An identity first component stands for the block while its rows are formed.
    const int32_t size1 = e.size();
    if (a_.structs.necode < 1 && a_.structs.nspat >= 2 && e.model() == 0 && block < n)
      e.size() = static_cast<int32_t>(int64_t{size1} * nb / n);
    const int32_t rc = zkvwvr(pr, t);
    e.size() = size1;
    if (rc != 0) return fail(pr.status != 0 ? pr.status : kv::kInsufficientWorkspace);
    if (ecode::lenwvs > ecode::llbwvll) return fail(fault::kOverRecords);
    if (wvr) {
      // The file is opened when the first row is 1.
      if (itrhooks::aidwvr == nullptr) return fail(hook_missing("aidwvr", fault::kNoWvr));
      if (const int32_t st = itrhooks::aidwvr(1, static_cast<int32_t>(first + 1),
                                              static_cast<int32_t>(first + nb));
          st != 0)
        return fail(st);
    }
    // The block's cross products.
    WvxArgs x;
    x.design = {a_.eqs.coef, a_.eqs.eqn};
    x.rows = &ecode::lbwvll;
    x.offset = static_cast<int32_t>(first);
    x.k = nwv;
    x.targets = &targets_;
    x.keys = a_.eqs.key.sub(first + 1, nb);
    x.n = nb;
    x.s = s;
    x.nspat = a_.structs.nspat;
    x.src = &src;
    x.gammas = a_.params.gammas;
    x.weight_offset = roots_ >= 1 ? roots_ - 1 : 0;
    x.missing = a_.eqs.missing;
    x.gamma = gamma;
    x.ntr = a_.structs.ntr;
    x.necode = a_.structs.necode;
    x.unitcode = unitcode;
    x.patterns = t.patterns;
    x.patld = t.ld;
    x.res = a_.results.res;
    x.reslen = a_.eqs.nrow;
    x.rescols = rescols_;
    x.dw = kv::RealView(dw_.data(), int64_t(dw_.size()), "DW");
    x.values = kv::RealView(values.data(), len, "R rows");
    x.scratch = kv::RealView(scratch.data(), len, "scratch");
    x.cols = kv::IntView(cols.data(), 2 * len, "R columns");
    if (zkvwvx(x) != 0) return fail(x.ifault);
    if (cross_.used > ecode::lxdwwll) return fail(fault::kOverCross);
    // The record rows back to their heads for the next block.
    ecode::lenwvs = a_.eqs.nrow;
    for (int32_t j = 1; j <= nb; ++j) ecode::lbwvll(first + j) = {0, 0, 0.0};
  }
  return true;
}

}  // namespace itrpass
