// Score kernels; see scorekern.h.
#include "reml/scorekern.h"

#include <algorithm>
#include <string>

#include "covmodels/zkvvrw.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/units.h"

namespace {

using kv::packed_lower;
using kv::packed_sym;

void score_line(int32_t unit, int32_t p, double quad, double g, double rest) {
  using kv::ffmt::list;
  kv::units::write_line(unit, " Score" + list(p) + " =(" + list(quad) + " /" + list(g) +
                                  " /2)/ -" + list(rest));
}

// Adds v to score position p when it names a working variable.
void add_score(kv::RealView score, int32_t p, double v) {
  if (p >= 1 && p <= score.size()) score(p) += v;
}

// a = sum over the row's nonzeros with column c <= r of value * M'(r, c):
// half the trace of (the matrix read) times M once M' has a halved
// diagonal.  Rows 1..n through `triple`.
int32_t half_trace(SceArgs& a, int32_t k, kv::HandleTriple triple, int32_t selector,
                   int32_t relref, int32_t n, bool skip_zero, double& sum) {
  sum = 0.0;
  for (int32_t r = 1; r <= n; ++r) {
    int32_t count = 0;
    if (a.src->row({.r = r, .k = k, .triple = triple, .selector = selector, .relref = relref}, a.row, a.col,
                   count, a.status) != 0)
      return 1;
    for (int32_t t = 1; t <= count; ++t) {
      const int32_t c = a.col(t);
      if (c > r) break;
      const double v = a.row(c);
      if (skip_zero && v == 0.0) continue;
      sum += v * a.m(packed_lower(r, c));
    }
  }
  return 0;
}

}  // namespace

int32_t ScoreRows::row(const RowRequest& q, kv::RealView val, kv::IntView col, int32_t& count,
                       int32_t& status) const {
  int64_t off = 1;
  for (int32_t i = 1; i < q.k; ++i) off += entry(i).size();
  kv::IntView sc = scan.size() >= off ? scan.sub(off, scan.size() - off + 1) : scan;
  int32_t idx = q.r - 1;
  count = 0;
  const kv::StructEntry e = entry(q.k);
  return zkvvrw(val, col, count, idx, e, q.triple, e, store, q.selector, q.relref, *lcainv, relvals,
                relints, sc, status);
}

int32_t zkvscm(const ScmArgs& a, double& tr, int32_t& status) {
  const kv::RealView s = a.s, w = a.w, r = a.r, m = a.m;
  const kv::IntView col = a.col;
  const int32_t n = a.n, k = a.k;
  const ScoreRows& src = *a.src;
  const kv::HandleTriple inv = a.inv;
  const int64_t nn = int64_t{n} * n;
  for (int64_t x = 1; x <= nn; ++x) r(x) = 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    // Row i of Sigma^-1 into column i of R (the row buffer is w until the
    // row is placed).
    int32_t z = 0;
    if (src.row({.r = i, .k = k, .triple = inv, .relref = src.entry(k).model()}, w, col, z, status) != 0)
      return 1;
    const int64_t base = int64_t(i - 1) * n;
    for (int32_t t = 1; t <= z; ++t) r(base + col(t)) = w(col(t));
    // w = S Sigma^-1(:, i), over the row's nonzeros.
    for (int32_t a = 1; a <= n; ++a) {
      double v = 0.0;
      for (int32_t t = 1; t <= z; ++t) v += s(packed_sym(a, col(t))) * r(base + col(t));
      w(a) = v;
    }
    for (int32_t l = 1; l <= i; ++l) {
      const int64_t lb = int64_t(l - 1) * n;
      double v = 0.0;
      for (int32_t a = 1; a <= n; ++a) v += w(a) * r(lb + a);
      m(packed_lower(i, l)) += v;
    }
    tr += w(i);
  }
  // A zero diagonal of the product: the later rows take S there.
  for (int32_t i = 1; i < n; ++i) {
    if (m(packed_lower(i, i)) != 0.0) continue;
    for (int32_t x = i + 1; x <= n; ++x)
      if (m(packed_lower(x, x)) != 0.0) m(packed_lower(x, i)) = s(packed_lower(x, i));
  }
  return 0;
}

int32_t zkvsce(SceArgs& a) {
  const ScoreRows& src = *a.src;
  const kv::StructEntry e = src.entry(a.k);
  const int32_t L = a.model, n = a.n;
  const double hq = 0.5 * a.q;
  // 1. A component of two halves scores elements of M' alone.
  if (e.sfactor() == 2 && (L == 8 || L == 9)) {
    const int32_t h = n / 2;
    if (L == 8) {
      for (int32_t t = 0; t <= n - h - 1; ++t)
        add_score(a.score, a.p0 + t, a.m(packed_lower(h + 1 + t, h + 1 + t)));
    } else {
      int32_t p = a.p0;
      for (int32_t r = h + 1; r <= n; ++r)
        for (int32_t c = h + 1; c <= r; ++c) add_score(a.score, p++, a.m(packed_lower(r, c)));
    }
    return 0;
  }
  // 2.-4. Unstructured, diagonal, scaled identity.
  if (L == 9) {
    const int64_t nt = kv::packed_size(int64_t{n});
    for (int64_t x = 1; x <= nt; ++x)
      add_score(a.score, a.p0 + int32_t(x) - 1, a.m(x) - hq * a.trace(a.j + int32_t(x) - 1));
    return 0;
  }
  if (L == 8) {
    for (int32_t i = 1; i <= n; ++i)
      add_score(a.score, a.p0 + i - 1, a.m(packed_lower(i, i)) - hq * a.trace(a.j + i - 1));
    return 0;
  }
  if (L == 0) {
    double sum = 0.0;
    for (int32_t i = 1; i <= n; ++i) sum += a.m(packed_lower(i, i));
    add_score(a.score, a.p0, sum - hq * a.trace(a.j));
    return 0;
  }
  // 5. A relationship matrix with one scale.
  if (L < 0) {
    const kv::StructEntry e2 = src.entry(a.k2);
    if (!((n == e2.size() || L == e2.model()) && e.first() != 0)) {
      zkverror("Out of kilter in ZKVSCE ", errlev::kError);
      return 1;
    }
    double sum = 0.0;
    if (half_trace(a, a.k2, src.comp_matrix(a.k2), 0, L, n, false, sum) != 0) return 1;
    const double g0 = src.store(src.comp_matrix(a.k).position());
    const int32_t p = a.wvnum(e.first());
    const double rest = n * hq;
    add_score(a.score, p, (sum / g0 - rest) / g0);
    if (a.debug) score_line(a.unit, p, sum, g0, rest);
    return 0;
  }
  // 6. A partner of order q with one parameter scales this component.
  if (a.mode == 1) {
    const int32_t kp = a.kfirst == a.k ? a.k + 1 : a.kfirst;
    const kv::StructEntry ep = src.entry(kp);
    if (ep.size() == a.q && ep.npar() == 1) {
      double sum = 0.0;
      if (half_trace(a, a.k, src.comp_matrix(a.k), 0, L, n, false, sum) != 0) return 1;
      const int32_t p = a.wvnum(ep.first());
      const double rest = n * hq;
      add_score(a.score, p, (sum / a.g - rest) / a.g);
      if (a.debug) score_line(a.unit, p, sum, a.g, rest);
    }
  }
  // 7. The generic loop over the component's parameter records.
  if (e.sfactor() == 2) {
    const int32_t h = n / 2;
    for (int32_t r = 1; r <= h; ++r)
      for (int32_t c = 1; c <= r; ++c) a.m(packed_lower(r, c)) = a.m(packed_lower(h + r, h + c));
    for (int32_t r = 2 * h + 1; r <= n; ++r)
      for (int32_t c = 1; c <= r; ++c) a.m(packed_lower(r, c)) = 0.0;
  }
  if (e.npar() < 1) return 0;
  const int32_t d = n / std::max(e.sfactor(), 1);
  for (int32_t c = 0; c < e.npar(); ++c) {
    int32_t sel = std::max(0, c - e.ncorr() + 1);
    if (a.mode > 3) sel = -sel;
    const kv::HandleTriple t = a.mode == 1 ? src.par_matrix(a.j) : src.par_sandwich(a.j);
    double sum = 0.0;
    if (half_trace(a, a.k, t, sel, L, d, true, sum) != 0) return 1;
    const double rest = hq * a.trace(a.j);
    add_score(a.score, a.p0, sum / a.g - rest);
    if (a.debug) score_line(a.unit, a.p0, sum, a.g, rest);
    ++a.p0;
    ++a.j;
  }
  return 0;
}
