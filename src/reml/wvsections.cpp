// Working variables of the residual sections: zkvwv1, zkvwvx, zkvwvc; see
// wvsections.h.
//
// Reads the structure table, the relationship records and the workspace
// values through StructRows, the design rows, the G rows and the record
// rows; writes the W'DW triangle, the cross-product rows and, in the
// sections served by rows of R^-1, columns 2 to 4 of the residual area.
#include "foundation/termcode.h"
#include "reml/wvsections.h"

#include <string>

#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"

namespace {

using kv::ffmt::list;
namespace units = kv::units;

// Status of a zkvwvv call as the callers report it: a corrupt list passes
// its fault on, a failed growth is a work area too small.
bool added(int32_t st, const CrossCounts& c, int32_t& ifault) {
  if (st != 0) {
    ifault = st;
    return false;
  }
  if (c.nfree < 0) {
    ifault = kv::kInsufficientWorkspace;
    return false;
  }
  return true;
}

// Cross products of one record: coef(i) DW into the row of every equation
// of its design row, from the response entry at pr while the equation
// numbers ascend.  A zero equation number is written to the log with `tag`,
// `who` and the figures, and skipped; a dropped equation gets nothing.
bool cross_record(WvTargets& t, const DesignRows& d, int64_t pr, kv::RealView dw, int32_t k,
                  const char* tag, int64_t who, int32_t& ifault) {
  const int64_t last = d.eqn.size();
  for (int64_t i = pr; i <= last; ++i) {
    const int32_t e = d.eqn(i);
    if (e == 0) {
      units::write_line(units::kLog, std::string(tag) + list(who) + list(i) +
                                         list(i > 1 ? d.eqn(i - 1) : 0));
    } else if (t.order(1, e) >= 0) {
      if (!added(zkvwvv(*t.list, *t.counts, *t.capacity, e, d.coef(i), dw, k), *t.counts, ifault))
        return false;
    }
    if (i == last || d.eqn(i + 1) <= (e == 0 ? 1 : e)) break;
  }
  return true;
}

// W'DW of one record: w(k) DW(l) into element (k, l), l <= k.
void wdw_add(kv::RealView tri, int32_t k, double w, kv::RealView dw) {
  double* row = &tri(kv::packed_lower(int64_t{k}, 1));
  for (int32_t l = 1; l <= k; ++l) row[l - 1] += w * dw(l);
}

// W'DW over the nodes of one record row (nothing for an empty row).
void wdw_row(kv::RealView tri, const NodeList& rows, int32_t r, kv::RealView dw) {
  if (rows(r).column == 0) return;
  for (int32_t p = r; p > 0; p = rows(p).next) wdw_add(tri, rows(p).column, rows(p).value, dw);
}

// dw += f * (record row r).
void add_row(kv::RealView dw, const NodeList& rows, int32_t r, double f) {
  if (rows(r).column == 0) return;
  for (int32_t p = r; p > 0; p = rows(p).next) dw(rows(p).column) += f * rows(p).value;
}

void clear(kv::RealView v, int32_t k) {
  for (int32_t l = 1; l <= k; ++l) v(l) = 0.0;
}

// The record's share once DW is formed: W'DW over its own row, then its
// cross products.
bool record_share(WvxArgs& a, int32_t j, const char* tag) {
  wdw_row(a.targets->tri, *a.rows, j + a.offset, a.dw);
  return cross_record(*a.targets, a.design, a.keys(j) + 1, a.dw, a.k, tag, j, a.ifault);
}

// Residual area, column c of data record r.
double& res_at(WvxArgs& a, int32_t c, int64_t r) { return a.res(int64_t{c - 1} * a.reslen + r); }

// Way A, diagonal weighting: factor f, times the record's value when the
// section has per-record values (vals non-null).
int32_t way_a_diagonal(WvxArgs& a, double f, const double* vals) {
  for (int32_t j = 1; j <= a.n; ++j) {
    const int32_t r = j + a.offset;
    if ((*a.rows)(r).column == 0) continue;
    const double fj = vals != nullptr ? f * vals[j - 1] : f;
    clear(a.dw, a.k);
    add_row(a.dw, *a.rows, r, fj);
    if (!record_share(a, j, "aiwva WVX line 281 calling VWVV ")) return 1;
  }
  return 0;
}

// Way A, rows of R^-1: record j's DW combines the rows of the records its
// row of R^-1 reaches, so a record without working variables of its own
// still gets cross products through its neighbours.
int32_t way_a_rows(WvxArgs& a) {
  const bool area = a.rescols > 3;
  for (int32_t j = 1; j <= a.n; ++j) {
    const int32_t r = j + a.offset;
    int32_t m = 0;
    if (zkvxxr(j, a.nspat, a.s, *a.src, a.values, a.cols, m, a.scratch, a.gamma, 0, 0,
               a.weight_offset, a.offset, a.ifault) != 0)
      return 1;
    clear(a.dw, a.k);
    double own = 0.0, sum = 0.0;
    const bool present = res_at(a, 1, r) != a.missing;
    for (int32_t i = 1; i <= m; ++i) {
      const int32_t p = a.cols(i);
      const double v = a.values(p);
      if (p == j) own = v;
      // The sum leaves out neighbours without a residual (their column 1
      // holds the missing value, not a residual).
      if (area && present && res_at(a, 1, p + a.offset) != a.missing)
        sum += res_at(a, 1, p + a.offset) * v;
      add_row(a.dw, *a.rows, p + a.offset, v);
    }
    if (area) {
      res_at(a, 2, r) = sum;
      res_at(a, 3, r) = own / a.gamma;
      res_at(a, 4, r) = a.gamma;
    }
    if (!record_share(a, j, "aiwva WVX line 281 calling VWVV ")) return 1;
  }
  return 0;
}

int32_t way_a(WvxArgs& a) {
  kv::StructEntry e = a.src->entry(a.s);
  const int32_t t3 = e.model(), t4 = e.first();
  if (a.nspat == 1) {
    double f = 1.0 / a.gamma;
    if (t3 == 0) {
      if (t4 > 0) f /= a.gammas(t4);
      return way_a_diagonal(a, f, nullptr);
    }
    if (t3 < 0) {
      const kv::ExtRecord rec(*a.src->lcainv, -t3);
      if (rec.form() == 8) {
        if (t4 > 0) f /= a.gammas(t4);
        return way_a_diagonal(a, f, &a.src->relvals(rec.first()));
      }
    }
    return way_a_rows(a);
  }
  // Several components: an identity first component stands for the block
  // only while the block is formed.
  const int32_t size1 = e.size();
  if (t3 == 0) {
    int64_t rest = 1;
    for (int32_t c = a.s + 1; c <= a.s + a.nspat - 1; ++c) rest *= a.src->entry(c).size();
    e.size() = static_cast<int32_t>(a.n / rest);
  }
  const int32_t st = way_a_rows(a);
  e.size() = size1;
  return st;
}

// Way B: units of ntr consecutive records; row t0 of each unit's block of
// R^-1 (its missing-value pattern's inverse) weights the unit's rows.
int32_t way_b(WvxArgs& a) {
  const kv::StructEntry e = a.src->entry(a.s);
  double f = a.gamma != 1.0 ? 1.0 / a.gamma : 1.0;
  if (e.first() == 1) f /= a.gammas(1);
  if (e.model() > 0) {
    a.ifault = fault::kWvSectionBase + a.s;
    return 1;
  }
  const double* diag = nullptr;
  if (e.model() < 0) {
    const kv::ExtRecord rec(*a.src->lcainv, -e.model());
    if (rec.form() == 8) diag = &a.src->relvals(rec.first());
  }
  const int32_t ntr = a.ntr, nunits = a.n / ntr;
  const bool area = a.rescols > 3;
  for (int32_t t0 = 1; t0 <= ntr; ++t0) {
    if (zkvxxm(a.values, a.cols, t0, nunits, ntr, a.unitcode, a.s, *a.src, a.patterns, a.patld,
               a.weight_offset, 0, a.ifault) != 0)
      return 1;
    for (int32_t u = 1; u <= nunits; ++u) {
      const int32_t j = t0 + (u - 1) * ntr, r = j + a.offset;
      if (a.design.coef(a.keys(j) + 1) == a.missing) continue;
      const int64_t blk = int64_t{u - 1} * ntr;
      clear(a.dw, a.k);
      if (area) {
        res_at(a, 2, r) = 0.0;
        res_at(a, 3, r) = a.values(blk + t0) / a.gamma;
        res_at(a, 4, r) = a.gamma;
      }
      for (int32_t tr = 1; tr <= ntr; ++tr) {
        const double v = a.values(blk + tr);
        if (v == 0.0) continue;
        const int32_t rt = static_cast<int32_t>(blk) + tr + a.offset;
        if (area) res_at(a, 2, r) += v * res_at(a, 1, rt);
        add_row(a.dw, *a.rows, rt, v);
      }
      const double fu = diag != nullptr ? f * diag[u - 1] : f;
      for (int32_t l = 1; l <= a.k; ++l) a.dw(l) *= fu;
      if (!record_share(a, j, "aiwva WVX line379 calling VWVV ")) return 1;
    }
  }
  return 0;
}

}  // namespace

int32_t zkvwv1(kv::RealView w, const DesignRows& design, const NodeList& g, int64_t pr,
               int32_t k, WvTargets& t, kv::RealView dw, double d, int32_t& ifault) {
  // 1. The G contributions of the record's effects.
  for (int64_t j = pr + 1; j <= design.eqn.size() && design.eqn(j) > 1; ++j) {
    const int32_t e = design.eqn(j);
    if (g(e).column == 0) continue;
    for (int32_t p = e; p > 0; p = g(p).next) w(g(p).column) += design.coef(j) * g(p).value;
  }
  // 2. Weighting, 3. W'DW (an exact zero adds no row).
  for (int32_t l = 1; l <= k; ++l) dw(l) = d * w(l);
  for (int32_t l = 1; l <= k; ++l)
    if (w(l) != 0.0) wdw_add(t.tri, l, w(l), dw);
  // 4. Cross products.
  return cross_record(t, design, pr, dw, k, "aiwva WV1 line 86 calling VWVV ", pr, ifault) ? 0 : 1;
}

int32_t zkvwvx(WvxArgs& a) {
  a.ifault = 0;
  return a.necode < 1 ? way_a(a) : way_b(a);
}

int32_t zkvwvc(WvcArgs& a) {
  WvTargets& t = *a.targets;
  clear(a.work, a.k);
  int32_t h = 1;  // equation 1 is the response
  for (int32_t i = 1; i <= a.nfactp; ++i) {
    const int32_t c = a.tyfact(i);
    const int32_t sm = a.submds(i);
    if (kv::termcode::names_structures(c) && (sm < 1 || sm == a.submod)) {
      const int32_t s = kv::termcode::first(c), nc = kv::termcode::count(c);
      int64_t prod15 = 1, len = 1;
      for (int32_t q = s; q <= s + nc - 1; ++q) {
        const kv::StructEntry e(a.struc, q, a.lstruc);
        prod15 *= e.sfactor();
        len *= e.size();
      }
      if (prod15 != 1) {
        if (a.debug)
          units::write_line(a.unit, "ZKVWVC IFN" + list(i) + list(h) + list(prod15) +
                                        list(a.rlevel(i)) + list(t.counts->used));
        for (int64_t e = h + 1; e <= h + len; ++e) {
          const int32_t eq = static_cast<int32_t>(e);
          if (a.debug && eq > *t.capacity)
            units::write_line(a.unit, list(i) + list(eq) + list(*t.capacity) + " DO 2000 WVA");
          if ((*a.g)(eq).column == 0) continue;
          for (int32_t p = eq; p > 0; p = (*a.g)(p).next) a.work((*a.g)(p).column) = (*a.g)(p).value;
          if (!added(zkvwvv(*t.list, *t.counts, *t.capacity, eq, 1.0, a.work, a.k), *t.counts,
                     a.ifault))
            return 1;
          clear(a.work, a.k);
        }
      }
    }
    h += a.rlevel(i);
  }
  return 0;
}
