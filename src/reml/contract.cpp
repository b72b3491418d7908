// Contraction of Ci over a fixed component; see contract.h.
#include "reml/contract.h"

#include <algorithm>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/units.h"

// Sums the elements of Ci that belong to one term, weighted by the fixed matrix K, into the packed
// lower triangle S. zkvscf clears S and takes the levels l in turn; fixed_row supplies the lower
// triangle of row l of K, whatever its storage, and each nonzero entry picks its elements of Ci.
// With one outer and one inner index a cursor reads the row of Ci forward; otherwise each element
// is looked up through at and lower. That lookup walks back from the end of a sparse row, where
// columns rise, so it can stop at the first column past f.
double CiStore::lower(int32_t e, int32_t f) const {
  if (e <= neqd) return dense(kv::packed_lower(e, f));
  const int64_t first = lo(e);
  for (int64_t p = ptr(e); p > first; --p) {
    const int32_t c = pairs(1, p);
    if (c == f) return nodes(p);
    if (c > f) break;
  }
  return 0.0;
}

namespace {

void set_status(int32_t& status, int32_t v) {
  // The first failure recorded stays; a later one does not replace it.
  if (status == 0) status = v;
}

// The lower triangle of row l of K: (l', value) with l' <= l.
int32_t fixed_row(ScfArgs& a, int32_t l, std::vector<std::pair<int32_t, double>>& out) {
  out.clear();
  if (a.lf == 0) {
    out.push_back({l, a.scale});
    return 0;
  }
  if (a.lf > 0) {
    int32_t count = 0;
    const RowRequest q{.r = l, .k = a.kf, .triple = a.src->comp_inverse(a.kf), .relref = a.src->entry(a.kf).model()};
    if (a.src->row(q, a.row, a.col, count, a.status) != 0) {
      set_status(a.status, fault::kScoreArea);
      return 1;
    }
    // The row's values are placed by column, not by t, and columns above the diagonal are dropped
    // because the callers mirror the lower triangle themselves.
    for (int32_t t = 1; t <= count; ++t)
      if (a.col(t) <= l) out.push_back({a.col(t), a.row(a.col(t))});
    return 0;
  }
  const kv::ExtRecord rec(*a.lcainv, -a.lf);
  const int64_t order = rec.size();
  if (l > order) {  // levels beyond the matrix: unit diagonal
    out.push_back({l, 1.0});
    return 0;
  }
  const int64_t v0 = rec.first();
  switch (rec.base_form()) {
    case 7: {
      const int64_t ix = rec.index();
      const int32_t start = a.relints(ix + l - 1);
      // Offsets count from 0: entry t has its column at ix + order + t, after the order row
      // starts, and its value at v0 + t.
      const int32_t end = l < order ? a.relints(ix + l) : -1;
      // Without a closing offset the last row runs to its diagonal.
      for (int32_t t = start;; ++t) {
        if (end >= 0 && t >= end) break;
        const int32_t c = a.relints(ix + order + t);
        out.push_back({c, a.relvals(v0 + t)});
        if (c >= l) break;
      }
      return 0;
    }
    case 8:
      out.push_back({l, a.relvals(v0 + l - 1)});
      return 0;
    case 9:
      for (int32_t c = 1; c <= l; ++c) {
        const double v = a.relvals(v0 + kv::packed_lower(l, c) - 1);
        if (v != 0.0) out.push_back({c, v});
      }
      return 0;
    default:
      a.status = fault::kScoreRelKind;
      return 1;
  }
}

}  // namespace

int32_t zkvscf(ScfArgs& a) {
  const int32_t ns = a.no * a.ni;
  const int64_t nt = kv::packed_size(int64_t{ns});
  if (nt > a.s.size()) {
    set_status(a.status, fault::kScoreArea);
    return 1;
  }
  // S is accumulated from here on, so a failed row later leaves partial sums in it.
  for (int64_t x = 1; x <= nt; ++x) a.s(x) = 0.0;
  const CiStore& ci = *a.ci;
  if (ci.neqd > 50000)
    kv::units::write_line(kv::units::kScreen, "In SCF " + std::to_string(a.nf) + " " +
                                                  std::to_string(ns));
  if (a.lf < 0 && a.nf < kv::ExtRecord(*a.lcainv, -a.lf).size()) {
    zkverror("GRM/NRM matrix does not match structure dimension!", errlev::kError);
    a.status = fault::kScoreRelDim;
    return 1;
  }
  // With ieq = 10, nf = 3 and ni = 2, (o, l, i) = (2, 1, 1) gives 10 + 1 + 6 + 1 = 18.
  auto eq = [&](int32_t o, int32_t l, int32_t i) {
    return a.ieq + 1 + ((o - 1) * a.nf + l - 1) * a.ni + i;
  };
  std::vector<std::pair<int32_t, double>> krow;
  for (int32_t l = 1; l <= a.nf; ++l) {
    if (fixed_row(a, l, krow) != 0) return 1;
    if (ns == 1) {
      // One combined index: row l of the block read once, its columns
      // rising with l'; each off-diagonal element stands for both halves.
      CiCursor cur;
      cur.start(ci, eq(1, l, 1));
      double sum = 0.0;
      for (const auto& [lp, v] : krow)
        if (v != 0.0) sum += (lp < l ? 2.0 : 1.0) * v * cur.get(eq(1, lp, 1));
      a.s(1) += sum;
      continue;
    }
    for (const auto& [lp, v] : krow) {
      if (v == 0.0) continue;
      for (int32_t o = 1; o <= a.no; ++o)
        for (int32_t i = 1; i <= a.ni; ++i) {
          const int32_t x = (o - 1) * a.ni + i;
          for (int32_t op = 1; op <= a.no; ++op)
            for (int32_t ip = 1; ip <= a.ni; ++ip) {
              const int32_t xp = (op - 1) * a.ni + ip;
              if (xp > x) continue;
              double add = v * ci.at(eq(o, l, i), eq(op, lp, ip));
              // K(l', l) pairs with a different element of Ci when the two combined indices
              // differ, so doubling the first would be wrong. Its row may lie before its column,
              // which at handles by swapping them.
              if (lp < l) add += v * ci.at(eq(o, lp, i), eq(op, l, ip));
              a.s(kv::packed_lower(x, xp)) += add;
            }
        }
    }
  }
  if (ci.neqd > 40000) kv::units::write_line(kv::units::kScreen, "SCG_F_done");
  return 0;
}
