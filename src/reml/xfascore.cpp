// XFA components with zero specific variances; see xfascore.h.
#include "reml/xfascore.h"

#include <algorithm>
#include <vector>

#include "foundation/matprint.h"
#include "foundation/packed.h"

// Rebuilds, for one XFA component, the parts of S and Ci that belong to traits whose psi is
// exactly 0. xfacalcxy fills the place and value structs and calls zkvscx, which recomputes the
// factor-by-trait entries of S from Ci, and then zkvscy, which overwrites Ci itself. That order
// matters, since zkvscx reads Ci elements that zkvscy replaces. Both find the affected equations
// through locate, the inverse of XfaPlace::eq.
bool XfaPlace::locate(int32_t e, int32_t& r, int32_t& l) const {
  const int32_t k = e - ieq - 1;
  if (k < 1 || k > n * q) return false;
  // With q = 3 and n = 4, k = 5 is row 2, level 2 in position 1, but row 1, level 2 in position 2.
  if (position == 1) {
    r = (k - 1) / q + 1;
    l = (k - 1) % q + 1;
  } else {
    l = (k - 1) / n + 1;
    r = (k - 1) % n + 1;
  }
  return true;
}

namespace {

bool zero_trait(const XfaPlace& p, const XfaValues& v, int32_t e, int32_t& i, int32_t& l) {
  int32_t r = 0;
  // On false i is left alone, but l may already hold a level, so callers use the two only on true.
  if (!p.locate(e, r, l) || r > p.t) return false;
  i = r;
  return v.psi(r) == 0.0;
}

// The stored columns of row e (dense rows: every column up to e).
template <class F>
void each_stored(const CiStore& ci, int32_t e, F&& f) {
  if (e <= ci.neqd) {
    for (int32_t c = 1; c <= e; ++c) f(c, ci.dense(kv::packed_lower(e, c)));
    return;
  }
  for (int64_t pos = ci.ptr(e); pos > ci.lo(e); --pos) f(ci.pairs(1, pos), ci.nodes(pos));
}

}  // namespace

int32_t zkvscx(const XfaPlace& p, const XfaValues& v, kv::RealView s, const CiStore& ci,
               kv::PairView order) {
  int32_t zeros = 0;
  for (int32_t i = 1; i <= p.t; ++i) {
    if (v.psi(i) != 0.0) continue;
    ++zeros;
    // Only the entries against factor rows are cleared and summed again; trait-by-trait entries of
    // S stay as they came.
    for (int32_t m = p.t + 1; m <= p.n; ++m) s(kv::packed_sym(m, i)) = 0.0;
  }
  if (zeros == 0) return 0;
  const int32_t last_term = p.ieq + 1 + p.n * p.q;
  for (int32_t r = p.ieq + 2; r <= ci.neq; ++r) {
    int32_t i = 0, l = 0;
    if (zero_trait(p, v, r, i, l)) {
      each_stored(ci, r, [&](int32_t c, double val) {
        if (c >= r || order(1, c) == 0) return;
        for (int32_t m = p.t + 1; m <= p.n; ++m)
          s(kv::packed_sym(m, i)) -= val * ci.at(p.eq(m, l), c);
      });
      continue;
    }
    if (order(1, r) == 0) continue;
    each_stored(ci, r, [&](int32_t c, double val) {
      // The mirror case, with the zero trait in the column. Columns before the term or past its
      // last equation are dropped before zero_trait is asked.
      if (val == 0.0 || c <= p.ieq + 1 || c > std::min(r - 1, last_term)) return;
      int32_t ic = 0, lc = 0;
      if (!zero_trait(p, v, c, ic, lc)) return;
      for (int32_t m = p.t + 1; m <= p.n; ++m)
        s(kv::packed_sym(m, ic)) -= val * ci.at(r, p.eq(m, lc));
    });
  }
  return 0;
}

int32_t zkvscy(const XfaPlace& p, const XfaValues& v, CiStore& ci) {
  bool any = false;
  for (int32_t i = 1; i <= p.t; ++i) any = any || v.psi(i) == 0.0;
  if (!any || ci.neq < p.ieq + 2) return 0;
  const int32_t nf = p.n - p.t;
  auto value_at = [&](int32_t e, int64_t pos) -> double& {
    return e <= ci.neqd ? ci.dense(pos) : ci.nodes(pos);
  };
  // Rows run from last to first because a trait's factor equations at the same level have higher
  // numbers in either position (their r is above t). Those rows have thus been passed already when
  // the trait's own row reads them, so its diagonal is built from combined values.
  for (int32_t e = ci.neq; e >= p.ieq + 2; --e) {
    // Positions and columns of the row.
    std::vector<std::pair<int64_t, int32_t>> row;
    if (e <= ci.neqd) {
      for (int32_t c = 1; c <= e; ++c) row.push_back({kv::packed_lower(e, c), c});
    } else {
      for (int64_t pos = ci.ptr(e); pos > ci.lo(e); --pos) row.push_back({pos, ci.pairs(1, pos)});
    }
    // A zero-psi trait's row is rebuilt whatever its length: the first
    // level of the term stores little more than its diagonal, which must
    // still become the loadings' combination of the factors' (else its
    // prediction error variance reads 0).  Other short rows stay as they are.
    int32_t i = 0, l = 0;
    const bool zero_row = zero_trait(p, v, e, i, l);
    if (row.size() < 3 && !zero_row) continue;
    if (zero_row) {
      std::vector<double> nv(row.size());
      for (size_t x = 0; x < row.size(); ++x) {
        double sum = 0.0;
        for (int32_t f = 1; f <= nf; ++f) sum += v.lambda(i, f) * ci.at(p.eq(p.t + f, l), row[x].second);
        nv[x] = sum;
      }
      for (size_t x = 0; x < row.size(); ++x) {
        value_at(e, row[x].first) = nv[x];
        // The diagonal is held a second time in d, and both copies must agree.
        if (row[x].second == e) ci.d(e) = nv[x];
      }
      continue;
    }
    for (const auto& [pos, c] : row) {
      int32_t ic = 0, lc = 0;
      if (!zero_trait(p, v, c, ic, lc)) continue;
      double sum = 0.0;
      for (int32_t f = 1; f <= nf; ++f) sum += v.lambda(ic, f) * ci.at(e, p.eq(p.t + f, lc));
      value_at(e, pos) = sum;
    }
  }
  return 0;
}

void xfacalcxy(ScgArgs& g, int32_t x, int32_t position, int32_t q, int32_t n, int32_t ieq,
               kv::RealView s) {
  const kv::StructEntry e = g.src->entry(x);
  XfaPlace p;
  p.position = position;
  p.q = q;
  p.n = n;
  p.ieq = ieq;
  p.t = n - e.option();
  XfaValues v;
  v.gammas = g.gammas;
  v.first = e.first();
  v.t = p.t;
  zkvscx(p, v, s, *g.ci, g.order);
  if (g.debug)
    zkvplt(" SCG-XFA ", &s(1), static_cast<int32_t>(std::min<int64_t>(kv::packed_size(int64_t{n}), 28)),
           g.unit);
  zkvscy(p, v, *g.ci);
}
