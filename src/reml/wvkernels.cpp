// Kernels of the working-variable absorption and of the sparse inverse; see
// wvkernels.h.
//
// Before: the equations are factored (zkvxxail) and the cross-product rows
// complete.  zkvwvb and zkvwvablock change the cross-product rows (and the
// AI triangle); zkvwvk writes its output area only; zkvwvi rewrites the
// factor storage as Ci rows in equation order.
#include "reml/wvkernels.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/bulkmem.h"
#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/units.h"

namespace {

using kv::ffmt::list;
namespace units = kv::units;

// A new node at used + 1; 0 when it would pass limit (used is raised all
// the same, so the caller sees how far the list would have had to go).
int32_t take(NodeList& l, int32_t& used, int32_t limit) {
  ++used;
  return used <= limit && used <= l.size() ? used : 0;
}

// Adds v at column c of `row`.  cur: a node of the row at or before the
// place of c (0: the head); on return the node that holds c, so that
// ascending columns cost one step each.  A missing column is inserted in
// place (the node there moves to a new node) or appended; an empty head
// takes the value itself.  False when no node could be taken.
bool merge_at(NodeList& l, int32_t& used, int32_t limit, int32_t row, int32_t& cur, int32_t c,
              double v) {
  if (l(row).column < 1) {
    l(row) = {c, 0, v};
    cur = row;
    return true;
  }
  int32_t q = cur >= 1 && l(cur).column <= c ? cur : row;
  if (l(q).column > c) {
    const int32_t n = take(l, used, limit);
    if (n == 0) return false;
    l(n) = l(q);
    l(q) = {c, n, v};
    cur = q;
    return true;
  }
  while (l(q).column < c) {
    const int32_t nx = l(q).next;
    if (nx < 1 || l(nx).column > c) {
      const int32_t n = take(l, used, limit);
      if (n == 0) return false;
      l(n) = {c, nx < 1 ? 0 : nx, v};
      l(q).next = n;
      cur = n;
      return true;
    }
    q = nx;
  }
  l(q).value += v;
  cur = q;
  return true;
}

// Calls f(column, value) for the nodes of `row` in ascending column order.
template <class F>
void each_node(const NodeList& l, int32_t row, F f) {
  if (l(row).column < 1) return;
  for (int32_t q = row; q >= 1; q = l(q).next) {
    f(l(q).column, l(q).value);
    if (l(q).next < 1) break;
  }
}

// Up to ten values a line, each line led by " AIi ".
void aii_lines(kv::RealView x, int64_t from, int64_t n, int32_t unit) {
  std::string line;
  int32_t on = 0;
  for (int64_t k = from; k < from + n; ++k) {
    line += list(x(k));
    if (++on == 10) {
      units::write_line(unit, " AIi " + line);
      line.clear();
      on = 0;
    }
  }
  if (on > 0) units::write_line(unit, " AIi " + line);
}

}  // namespace

int32_t zkvwvb(NodeList& l, int32_t& used, const WvbLayout& x) {
  const int32_t capacity = x.capacity, h = x.h, a = x.a, e = x.e, flag = x.flag, f = x.f, p = x.p;
  const kv::RealView par = x.par;
  const int32_t nlev = flag == 1 ? e : a;
  const auto eq = [&](int32_t t, int32_t k) {
    return flag == 1 ? h + nlev * (t - 1) + k : h + (p + f) * (k - 1) + t;
  };
  for (int32_t j = 1; j <= p; ++j) {
    if (par(j) != 0.0) continue;
    for (int32_t k = 1; k <= nlev; ++k) {
      const int32_t src = eq(j, k);
      for (int32_t fl = 1; fl <= f; ++fl) {
        const double lambda = par(int64_t{p} * fl + j);
        const int32_t tgt = eq(p + fl, k);
        int32_t cur = 0;
        bool full = false;
        // The source row is not changed, so walking it while the target
        // takes nodes is safe.
        each_node(l, src, [&](int32_t c, double v) {
          if (!full && !merge_at(l, used, capacity - 1, tgt, cur, c, lambda * v)) full = true;
        });
        if (full) return 1;
      }
    }
  }
  return 0;
}

int32_t chain_row(const FactorView& fac, int32_t i, int32_t kk) {
  const int64_t pos = fac.first(i) + 1 + kk;
  if (pos > fac.last(i)) return 0;
  const int32_t j = fac.pairs(1, pos);
  if (j != i - 1 - kk || j == fac.neqd || fac.d(j) == 0.0 || (kk == 1 && i < 225)) return 0;
  return j;
}

int32_t wva_chain(const ChainBlock& cb, int32_t i, std::vector<int32_t>& rows) {
  const FactorView& fac = cb.fac;
  const kv::RealView ai = cb.ai, block = cb.block;
  const NodeList& l = cb.list;
  const kv::IntView marks = cb.marks;
  const int32_t nb = cb.nb, k = cb.k;
  const auto B = [&](int32_t q, int32_t c) -> double& { return block(int64_t(q - 1) * k + c); };
  rows.assign(1, i);
  for (int32_t c = 1; c <= k; ++c) marks(c) = 0;
  const auto load = [&](int32_t q, int32_t r) {
    for (int32_t c = 1; c <= k; ++c) B(q, c) = 0.0;
    each_node(l, r, [&](int32_t c, double v) {
      if (v == 0.0) return;
      B(q, c) = v;
      marks(c) = 1;
    });
  };
  // 1-2. Row i, then the rows of its consecutive leading columns.
  load(1, i);
  if (nb >= 3) {
    for (int32_t kk = 0; int32_t(rows.size()) < nb - 1; ++kk) {
      const int32_t j = chain_row(fac, i, kk);
      if (j == 0) break;
      rows.push_back(j);
      load(int32_t(rows.size()), j);
    }
  }
  const int32_t nr = int32_t(rows.size());
  const auto r_of = [&](int32_t q) { return rows[size_t(q - 1)]; };
  // 3. Compaction: marks(u) becomes the working-variable column of block
  // column u.
  int32_t n = 0;
  for (int32_t c = 1; c <= k; ++c)
    if (marks(c) != 0) marks(++n) = c;
  for (int32_t q = 1; q <= nr; ++q)
    for (int32_t u = 1; u <= n; ++u) B(q, u) = B(q, marks(u));
  // 4. Transfers within the chain: row r's entry in column r - m is its
  // (m+1)-th, the chain's columns being consecutive.
  for (int32_t s = 1; s < nr; ++s) {
    const int32_t target = i - s;
    for (int32_t q = 1; q <= s; ++q) {
      const int32_t r = r_of(q);
      const double coef = fac.d(r) * fac.values(fac.first(r) + (r - target));
      if (coef == 0.0) continue;
      for (int32_t u = 1; u <= n; ++u) B(s + 1, u) -= coef * B(q, u);
    }
  }
  // 5. The chain's share of the AI matrix; from here on a block row holds
  // d(r) t(r).
  for (int32_t u = 1; u <= n; ++u)
    for (int32_t v = 1; v <= u; ++v) {
      double sum = 0.0;
      for (int32_t q = 1; q <= nr; ++q) sum += fac.d(r_of(q)) * B(q, u) * B(q, v);
      ai(kv::packed_lower(marks(u), marks(v))) -= sum;
    }
  for (int32_t q = 1; q <= nr; ++q)
    for (int32_t u = 1; u <= n; ++u) B(q, u) *= fac.d(r_of(q));
  return n;
}

int32_t zkvwvablock(const ChainBlock& cb, CrossCounts& counts, int32_t& capacity, int32_t& i) {
  const FactorView& fac = cb.fac;
  const kv::RealView block = cb.block;
  NodeList& l = cb.list;
  const kv::IntView marks = cb.marks;
  const int32_t k = cb.k;
  const auto B = [&](int32_t q, int32_t c) -> double& { return block(int64_t(q - 1) * k + c); };
  std::vector<int32_t> rows;
  const int32_t n = wva_chain(cb, i, rows);
  const int32_t nr = int32_t(rows.size());
  const auto r_of = [&](int32_t q) { return rows[size_t(q - 1)]; };
  // 6. Transfers beyond the chain, into the rows of row b's columns.  Every
  // column of row b may take n new nodes: make room first.
  const int32_t b = rows.back();
  const int64_t need = (fac.last(b) - fac.first(b) + 1) * int64_t{n};
  if (int64_t{capacity} < counts.used + need &&
      growll("WVA_XWB", l, counts.used, capacity, counts.used + need) != 0)
    return 1;
  std::vector<int64_t> cur(size_t(nr) + 1);
  std::vector<double> cq(size_t(nr) + 1);
  for (int32_t q = 1; q <= nr; ++q) cur[size_t(q)] = fac.last(r_of(q));
  for (int64_t pos = fac.last(b); pos >= fac.first(b) + 1; --pos) {
    const int32_t j = fac.pairs(1, pos);
    if (j < 1) continue;
    const int32_t tr = fac.row_of(j);
    if (fac.d(tr) == 0.0) continue;
    for (int32_t q = 1; q <= nr; ++q) {
      const int32_t r = r_of(q);
      int64_t& c = cur[size_t(q)];
      while (c > fac.first(r) && fac.pairs(1, c) < j) --c;
      cq[size_t(q)] = c > fac.first(r) && fac.pairs(1, c) == j ? fac.values(c) : 0.0;
    }
    int32_t at = 0;
    for (int32_t u = 1; u <= n; ++u) {
      double s = 0.0;
      for (int32_t q = 1; q <= nr; ++q) s += cq[size_t(q)] * B(q, u);
      if (std::fabs(s) < 1e-12) continue;
      if (!merge_at(l, counts.used, capacity, tr, at, marks(u), -s)) return 1;
    }
  }
  i = b;
  return 0;
}

void zkvwvk(const WvkArgs& x) {
  const kv::RealView out = x.out, dense = x.dense, ai = x.ai, w = x.w, v = x.v;
  const NodeList& l = *x.list;
  const int32_t k = x.k, neqd = x.neqd, unit = x.unit;
  const int64_t nclear = x.nclear;
  const bool debug = x.debug;
  const int32_t n = k + neqd;
  const auto W = [&](int64_t a, int64_t b) -> double& { return w(kv::packed_lower(a, b)); };
  // 1-2. The AI triangle; row K+1 (the response) stays zero.
  const int64_t nai = kv::packed_size(int64_t{k});
  for (int64_t x = 1; x <= nai; ++x) w(x) = ai(x);
  for (int64_t x = nai + 1; x <= kv::packed_size(int64_t{k} + 1); ++x) w(x) = 0.0;
  for (int64_t x = 1; x <= std::min(nclear, out.size()); ++x) out(x) = 0.0;
  if (debug) aii_lines(w, 1, nai + k + 1, unit);
  // 3. Dense equation r: its cross products and dense row over its pivot.
  for (int32_t r = 2; r <= neqd; ++r) {
    const int32_t m = k + r;
    for (int32_t c = 1; c <= m; ++c) W(m, c) = 0.0;
    const double p = dense(kv::packed_lower(r, r));
    if (p > 1e-10) {
      each_node(l, r, [&](int32_t c, double x) { W(m, c) = x / p; });
      for (int32_t c = 2; c < r; ++c) W(m, k + c) = dense(kv::packed_lower(r, c)) / p;
      W(m, m) = 1.0 / p;
    }
    if (debug && m < 10) aii_lines(w, kv::packed_row_base(m) + 1, m, unit);
  }
  // 4. Factor rows K..2 of the AI part from the last up.
  for (int32_t m = k; m >= 2; --m) {
    const double piv = W(m, m);
    if (piv < std::max(1e-8 * ai(kv::packed_lower(m, m)), 1e-12)) {
      for (int32_t c = 1; c <= m; ++c) W(m, c) = 0.0;
      continue;
    }
    for (int32_t c = 1; c < m; ++c) v(c) = W(m, c) / piv;
    v(m) = 1.0 / piv;
    for (int32_t q = 1; q < m; ++q) {
      const double wq = W(m, q);
      if (wq == 0.0) continue;
      for (int32_t c = 1; c <= q; ++c) W(q, c) -= v(c) * wq;
    }
    for (int32_t c = 1; c <= m; ++c) W(m, c) = v(c);
  }
  // 5. Row 1.
  if (k >= 1) W(1, 1) = W(1, 1) > 1e-10 * ai(1) ? 1.0 / W(1, 1) : 0.0;
  // 6. Bordering: row m against the inverse held in rows 1..m-1.
  for (int32_t m = 2; m <= n; ++m) {
    for (int32_t c = 1; c < m; ++c) v(c) = 0.0;
    for (int32_t a = 1; a < m; ++a) {
      const double xa = W(m, a);
      for (int32_t b = 1; b < a; ++b) {
        v(a) += W(a, b) * W(m, b);
        v(b) += W(a, b) * xa;
      }
      v(a) += W(a, a) * xa;
    }
    double xv = 0.0;
    for (int32_t c = 1; c < m; ++c) xv += W(m, c) * v(c);
    W(m, m) += xv;
    for (int32_t c = 1; c < m; ++c) W(m, c) = -v(c);
    if (debug && m < 10) aii_lines(w, kv::packed_row_base(m) + 1, m, unit);
  }
  // 7. The dense-equation block.
  for (int32_t r = 1; r <= neqd; ++r) {
    out(kv::packed_lower(r, 1)) = dense(kv::packed_lower(r, 1));
    for (int32_t c = 2; c <= r; ++c) out(kv::packed_lower(r, c)) = W(k + r, k + c);
  }
  if (debug) {
    aii_lines(w, 1, std::min<int64_t>(15, w.size()), unit);
    aii_lines(dense, 1, std::min<int64_t>(15, dense.size()), unit);
    aii_lines(out, 1, std::min<int64_t>(15, kv::packed_size(int64_t{neqd})), unit);
  }
}

void lookat(kv::RealView values, kv::PairView pairs, kv::Int64View ptr, int32_t i, int32_t unit) {
  for (int32_t r = i - 1; r <= i + 1; ++r) {
    if (r < 1 || r > ptr.size()) continue;
    const int64_t p = ptr(r);
    std::string line = " CheckWVI" + list(r) + list(p);
    for (int64_t q = p - 1; q <= p + 1; ++q)
      if (q >= 1 && q <= values.size()) line += list(pairs(1, q)) + list(values(q));
    units::write_line(unit, line);
  }
}

void zkvwvd(const NodeList& l, int32_t first, int32_t last, int32_t unit) {
  for (int32_t r = first; r <= last; ++r) {
    if (l(r).column < 1) continue;
    std::string line = list(r);
    int32_t on = 0;
    each_node(l, r, [&](int32_t c, double v) {
      if (on == 6) {
        units::write_line(unit, line);
        line = "     ";
        on = 0;
      }
      line += list(c) + list(v);
      ++on;
    });
    units::write_line(unit, line);
  }
}

namespace {

// The passes of zkvwvi over the entries, each a plain loop over raw
// pointers taken by value: the compiler then keeps them in registers
// instead of reading them again after every store (the build does not
// assume strict aliasing, and inside a parallel region the shared
// variables are reached through memory).
//
// The factor's entries: cols, entry q's column at cols[2 (q - 1)]; vals,
// its value at vals[q - 1]; rptr, PTR(i) at rptr[i - 1]; eqc, the equation
// of each factor column; dr, whether each equation is dropped.  Entry
// (p, kc) of the factor is element (max(i, c), min(i, c)) in equation
// order, i and c the equations of p and kc, with the value 0 where either
// is dropped.  The rows are visited by position, the factor's own order:
// an element comes from one entry (the diagonal also from its staged 0,
// which comes first), so the order of the rows changes no value.
struct FactorEntries {
  const int32_t* cols;
  const double* vals;
  const int64_t* rptr;
  const int32_t* eqc;
  const char* dr;
  int32_t neqd;
};

// complete_rows over the raw factor: entry q's column at cols[2 (q - 1)],
// PTR(i) at rptr[i - 1].
int32_t complete_stretch(const int32_t* const cols, const int64_t* const rptr, int32_t neqd,
                         int32_t last) {
  int32_t p = neqd + 1;
  for (; p <= last; ++p) {
    const int64_t qlo = rptr[p - 2], qhi = rptr[p - 1];
    if (qhi - qlo != int64_t{p - neqd} + 1 || cols[2 * (qhi - 1)] != 1) break;
    const int32_t* const c = cols + 2 * qlo;  // entry qlo + 1 + t at c[2 t]
    int32_t off = 0;
    for (int32_t t = 0; t < p - neqd; ++t) off |= c[2 * t] ^ (p - t);
    if (off != 0) break;
  }
  return p - 1;
}

// Counts the elements of each column into ct; with len, also each row's
// elements off the diagonal into len.  Within a factor row (equation i)
// every element whose other equation c is above i falls in column i: those
// are counted in a register and added once, and the rest go to distinct
// counters, without a branch on c against i.  A leading stretch of rows
// that hold every earlier sparse position (complete_rows) names every pair
// of their equations once: there each equation's counts follow from its
// rank among them, without a visit to the entries.
void count_elements(const FactorEntries fe, int32_t p0, int32_t p1, int64_t* const ct,
                    int32_t* const len) {
  const int32_t* const cl = fe.cols;
  const int64_t* const rp = fe.rptr;
  const int32_t* const ec = fe.eqc;
  int32_t scratch = 0;  // len's stand-in when it is not wanted
  if (p0 == fe.neqd + 1) {
    const int32_t pd = complete_stretch(fe.cols, fe.rptr, fe.neqd, p1);
    const int32_t m = pd - fe.neqd;
    if (m > 0) {
      std::vector<int32_t> eqs(ec + p0, ec + pd + 1);
      std::sort(eqs.begin(), eqs.end());
      // Equation x of rank r is the lower of m - 1 - r pairs and the
      // higher of r; its diagonal falls in its own column.
      for (int32_t r = 0; r < m; ++r) {
        const int32_t x = eqs[size_t(r)];
        ct[x] += m - r;
        if (len != nullptr) len[x] += r;
      }
      // The right-hand-side cells, each in a row of the stretch.
      const int32_t c = ec[1];
      for (int32_t p = p0; p <= pd; ++p) {
        const int32_t i = ec[p];
        const int32_t below = c < i ? 1 : 0, above = c > i ? 1 : 0;
        ct[c] += below;
        ct[i] += 1 - below;
        (len != nullptr ? len[i] : scratch) += below;
        (len != nullptr ? len[c] : scratch) += above;
      }
      p0 = pd + 1;
    }
  }
  for (int32_t p = p0; p <= p1; ++p) {
    const int32_t i = ec[p];
    int64_t at_i = 0;   // elements of column i
    int32_t in_i = 0;   // elements of row i off the diagonal
    const int64_t qlo = rp[p - 2], qhi = rp[p - 1];
    for (int64_t q = qhi; q > qlo; --q) {
      const int32_t kc = cl[2 * (q - 1)];
      if (kc < 1) continue;
      const int32_t c = ec[kc];
      const int32_t below = c < i ? 1 : 0, above = c > i ? 1 : 0;
      ct[c] += below;
      at_i += 1 - below;
      in_i += below;
      (len != nullptr ? len[c] : scratch) += above;
    }
    ct[i] += at_i;
    if (len != nullptr) len[i] += in_i;
  }
}

// Stages the elements by column: ct[col] is the last staged node of each
// column (raised as entries arrive); staged node n's row at srows[n - 1],
// its value at sv[n - 1].  Column i's counter, which the elements above
// the row's own equation i share, is kept in a register for the row.
// Record: entry q's node also goes to node_of[q - base - 1].
template <bool Record>
void stage_elements(const FactorEntries fe, int32_t p0, int32_t p1, int64_t* const ct,
                    int32_t* const srows, double* const sv, int64_t base, uint32_t* const node_of) {
  const int32_t* const cl = fe.cols;
  const double* const vl = fe.vals;
  const int64_t* const rp = fe.rptr;
  const int32_t* const ec = fe.eqc;
  const char* const d = fe.dr;
  for (int32_t p = p0; p <= p1; ++p) {
    const int32_t i = ec[p];
    const bool di = d[i] != 0;
    int64_t n_i = ct[i];
    const int64_t qlo = rp[p - 2], qhi = rp[p - 1];
    for (int64_t q = qhi; q > qlo; --q) {
      const int32_t kc = cl[2 * (q - 1)];
      if (kc < 1) continue;
      const int32_t c = ec[kc];
      const double x = di || d[c] != 0 ? 0.0 : vl[q - 1];
      const bool below = c < i;
      const int64_t n_c = ct[c] + 1;
      const int64_t n = below ? n_c : n_i + 1;
      ct[c] = below ? n_c : ct[c];
      n_i = below ? n_i : n_i + 1;
      srows[n - 1] = below ? i : c;
      sv[n - 1] = x;
      if constexpr (Record) node_of[q - base - 1] = static_cast<uint32_t>(n);
    }
    ct[i] = n_i;
  }
}

// Row lengths of the staged columns c0..c1 (column c's nodes at[c-1]+1..at[c],
// node n's row at srows[n - 1]), an element met twice counted once; seen
// (by row) holds the last column that counted each row.
void count_row_lengths(const int64_t* const at, const int32_t* const srows, int32_t c0, int32_t c1,
                       int32_t* const seen, int32_t* const lt) {
  for (int32_t c = c0; c <= c1; ++c) {
    const int64_t n1 = at[c];
    for (int64_t n = at[c - 1] + 1; n <= n1; ++n) {
      const int32_t row = srows[n - 1];
      if (seen[row] != c) {
        seen[row] = c;
        ++lt[row];
      }
    }
  }
}

// The staged entries and the rows they go to, for write_rows.
struct RowWrite {
  const int64_t* at = nullptr;   // staged nodes of column c: at[c - 1] + 1 .. at[c]
  const int32_t* rs = nullptr;   // node n's row at rs[n - 1]
  const double* xs = nullptr;    // node n's value at xs[n - 1]
  int64_t* cur = nullptr;        // the last place written in each row (one above its first
                                 // at the start), the places going down
  int32_t* lastc = nullptr;      // the column written last in each row (an element met twice
                                 // is summed in place)
  int32_t* kw = nullptr;         // place q's column at kw[2 (q - 1)]
  double* vv = nullptr;          // place q's value at vv[q - 1]
  uint32_t* place_of = nullptr;  // with Record: node n's place at place_of[n - 1]
};

// Writes the staged columns c0..c1 into their rows.
template <bool Record>
void write_rows(const RowWrite& rw, int32_t c0, int32_t c1) {
  const int64_t* const at = rw.at;
  const int32_t* const rs = rw.rs;
  const double* const xs = rw.xs;
  int64_t* const cur = rw.cur;
  int32_t* const lastc = rw.lastc;
  int32_t* const kw = rw.kw;
  double* const vv = rw.vv;
  uint32_t* const place_of = rw.place_of;
  // The places a little ahead are fetched for writing while the entries
  // before them go in: each lands in a row of its own, far from the last.
  constexpr int64_t ahead = 16;
  const int64_t nend = at[c1];
  for (int32_t c = c0; c <= c1; ++c) {
    const int64_t n1 = at[c];
    for (int64_t n = at[c - 1] + 1; n <= n1; ++n) {
      if (n + ahead <= nend) {
        const int64_t q = cur[rs[n + ahead - 1]] - 1;
        __builtin_prefetch(vv + q - 1, 1);
        __builtin_prefetch(kw + 2 * (q - 1), 1);
      }
      const int32_t row = rs[n - 1];
      const double x = xs[n - 1];
      int64_t to = cur[row];
      if (lastc[row] == c) {
        vv[to - 1] += x;
      } else {
        --to;
        cur[row] = to;
        kw[2 * (to - 1)] = c;
        vv[to - 1] = x;
        lastc[row] = c;
      }
      if constexpr (Record) place_of[n - 1] = static_cast<uint32_t>(to);
    }
  }
}

// The rows from a keep whose pattern is the factor's: each entry's value
// (0 where its row or column is dropped, which moves no place) scattered to
// its place, the diagonals starting from 0 as the passes start them; false,
// with the factor untouched, where a pointer, a column or the order of the
// equations differs.
bool rows_from_keep(const FactorEntries fe, const FactorView& fac, int64_t floor, int64_t top,
                    int32_t nparts, WviKeep& keep, int64_t& used) {
  const int32_t neq = fac.neq, neqd = fac.neqd;
  if (keep.neq != neq || keep.neqd != neqd || keep.parts != nparts) return false;
  if (!std::equal(keep.ptr.begin(), keep.ptr.end(), fe.rptr + neqd - 1)) return false;
  if (!std::equal(keep.eq_of.begin(), keep.eq_of.end(), fe.eqc)) return false;
  const int64_t base = keep.rows[0];  // PTR(NEQD) of the rows
  const int64_t n = top - base;
  double* const xs = fac.values.data();  // the values on their way, in the nodes below the rows
  for (int32_t e = neqd + 1; e <= neq; ++e) xs[keep.rows[size_t(e - 1 - neqd)] - base] = 0.0;
  const int32_t* const cl = fe.cols;
  const int32_t* const kc0 = keep.cols.data();
  const uint32_t* const to = keep.dest.data();
  const double* const vl = fe.vals;
  const char* const d = fe.dr;
  // Row p's entries to their places; false when a column is not the kept
  // one.  Every entry has a place of its own, so the rows may go on
  // several threads, unless the places reach the entries still to be read.
  const auto place_row = [&](int32_t p) {
    const int32_t i = fe.eqc[p];
    const bool di = d[i] != 0;
    for (int64_t q = fe.rptr[p - 2] + 1; q <= fe.rptr[p - 1]; ++q) {
      const int64_t t = q - floor - 1;
      const int32_t kc = cl[2 * (q - 1)];
      if (kc != kc0[t]) return false;
      if (kc < 1) continue;
      xs[to[t]] = di || d[fe.eqc[kc]] != 0 ? 0.0 : vl[q - 1];
    }
    return true;
  };
  const int32_t nth = n <= floor ? nparts : 1;
  if (nth == 1) {
    for (int32_t p = neqd + 1; p <= neq; ++p)
      if (!place_row(p)) return false;
  } else {
    int32_t wrong = 0;
#pragma omp parallel for schedule(dynamic, 64) num_threads(nth) reduction(+ : wrong)
    for (int32_t p = neqd + 1; p <= neq; ++p)
      if (wrong == 0 && !place_row(p)) wrong = 1;
    if (wrong != 0) return false;
  }
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    double& x = xs[keep.rows[size_t(e - 1 - neqd)] - base];
    x = 0.0 + x;
  }
  double* const vv = fac.values.data() + base;
  int32_t* const kw = fac.pairs.w.data() + 2 * base;
  const int32_t* const rc = keep.row_cols.data();
#pragma omp parallel for schedule(static) num_threads(nparts) if (nparts > 1)
  for (int64_t q = 0; q < n; ++q) {
    vv[q] = xs[q];
    kw[2 * q] = rc[q];
  }
  for (int32_t e = neqd; e <= neq; ++e) fac.ptr(e) = keep.rows[size_t(e - neqd)];
  used = n;
  ++keep.used;
  return true;
}

// Forms the keep from the passes just made (the factor's columns and
// pointers taken before them, and each entry's staged node in dest): each
// entry's place from its staged node's; nothing is kept where two entries
// share a place (an element met twice), nor where the rows reach down into
// the nodes below them (rows without a diagonal in the factor), which the
// values pass through on their way to their places.
void keep_places(const FactorView& fac, const FactorEntries fe, int64_t floor, int64_t top,
                 int32_t nparts, const kv::LargeVector<uint32_t>& place_of, WviKeep& keep) {
  const int32_t neq = fac.neq, neqd = fac.neqd;
  const int64_t base = fac.ptr(neqd), n = top - base, entries = top - floor;
  if (n > base) {
    keep.forget();
    return;
  }
  // The rows' columns mark the places taken until they are copied in.
  kv::bulk_assign(keep.row_cols, size_t(n), 0);
  for (int64_t t = 0; t < entries; ++t) {
    if (keep.cols[size_t(t)] < 1) continue;
    const int64_t to = int64_t{place_of[size_t(keep.dest[size_t(t)]) - 1]} - base - 1;
    if (keep.row_cols[size_t(to)] != 0) {
      keep.forget();
      return;
    }
    keep.row_cols[size_t(to)] = 1;
    keep.dest[size_t(t)] = static_cast<uint32_t>(to);
  }
  keep.neq = neq;
  keep.neqd = neqd;
  keep.parts = nparts;
  keep.eq_of.assign(fe.eqc, fe.eqc + neq + 1);
  keep.rows.resize(size_t(neq - neqd) + 1);
  for (int32_t e = neqd; e <= neq; ++e) keep.rows[size_t(e - neqd)] = fac.ptr(e);
  for (int64_t q = 0; q < n; ++q) keep.row_cols[size_t(q)] = fac.pairs(1, base + 1 + q);
  ++keep.formed;
}

// Phases 1 and 2 by the passes (see zkvwvi); with keep, the entries' places
// are recorded there.  Returns 0, or 1 when there is no room below the
// factor's rows for the staged entries.
int32_t rows_by_passes(const FactorView& fac, const FactorEntries fe, int64_t floor, int64_t top,
                       int32_t nparts, int64_t& used, WviKeep* keep) {
  const int32_t neq = fac.neq, neqd = fac.neqd;
  kv::RealView v = fac.values;
  kv::PairView k = fac.pairs;
  const int64_t entries = top - floor;
  // Rows (positions) of part t: rlo[t]..rlo[t+1]-1, about equal shares
  // of the entries.
  std::vector<int32_t> rlo(size_t(nparts) + 1, neq + 1);
  rlo[0] = neqd + 1;
  {
    int64_t seen = 0;
    int32_t t = 1;
    for (int32_t p = neqd + 1; p <= neq && t < nparts; ++p) {
      seen += fac.last(p) - fac.first(p) + 1;
      if (seen * nparts >= entries * t) rlo[size_t(t++)] = p + 1;
    }
    for (; t < nparts; ++t) rlo[size_t(t)] = neq + 1;
  }
  // Entries by column: every row's own diagonal first (value 0), then
  // the factor's entries in the order of the rows by position.  cnt[t]:
  // part t's entries of each column, then where they go.
  const size_t w = size_t(neq) + 2;
  std::vector<int64_t> cnt(size_t(nparts) * w, 0);
  const auto part = [&](std::vector<int64_t>& x, int32_t t) { return x.data() + size_t(t) * w; };
  // Row lengths (an element met twice takes one place) in each part of
  // the second pass.  With one part they are counted here, every element
  // off the diagonal taking a place of its own and the diagonal the place
  // of its staged 0; should the writing find an element met twice off the
  // diagonal, they are counted again from the staged nodes.
  std::vector<int32_t> len(size_t(nparts) * w, 0);
  const auto lenof = [&](int32_t t) { return len.data() + size_t(t) * w; };
  if (nparts == 1) {
    count_elements(fe, rlo[0], rlo[1] - 1, part(cnt, 0), lenof(0));
    for (int32_t e = neqd + 1; e <= neq; ++e) ++lenof(0)[e];
  } else {
#pragma omp parallel for schedule(static, 1) num_threads(nparts)
    for (int32_t t = 0; t < nparts; ++t)
      count_elements(fe, rlo[size_t(t)], rlo[size_t(t) + 1] - 1, part(cnt, t), nullptr);
  }
  std::vector<int64_t> at(size_t(neq) + 2, 0);
  int64_t total = 0;
  for (int32_t c = 1; c <= neq; ++c) {
    at[size_t(c - 1)] = total;
    if (c > neqd) ++total;
    for (int32_t t = 0; t < nparts; ++t) {
      const int64_t n = part(cnt, t)[c];
      part(cnt, t)[c] = total;
      total += n;
    }
  }
  at[size_t(neq)] = total;
  // The staged entries must stay below the factor's rows, which they are
  // read from, as the linked rows had to.
  if (total > floor) return 1;
  // The staged rows are packed, one integer an entry (staged entry n's
  // row at srows[n - 1]), in the first integers of the nodes' pairs; the
  // values stay by node.
  int32_t* const srows = k.w.data();
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    const int64_t n = at[size_t(e - 1)] + 1;
    srows[n - 1] = e;
    v(n) = 0.0;
  }
  double* const sv = v.data();  // staged node n's value at sv[n - 1]
  // With a keep: the factor's columns (before the rows overwrite them),
  // each entry's staged node (in the keep's places until they are known),
  // then each node's place; nodes and places fit 32 bits.
  const bool record = keep != nullptr && entries <= WviKeep::kMaxEntries && top < int64_t{UINT32_MAX};
  kv::LargeVector<uint32_t> place_of;
  if (record) {
    kv::bulk_resize(keep->cols, size_t(entries));
    for (int64_t q = floor + 1; q <= top; ++q) keep->cols[size_t(q - floor - 1)] = k(1, q);
    keep->ptr.assign(fe.rptr + neqd - 1, fe.rptr + neq);
    kv::bulk_assign(keep->dest, size_t(entries), 0u);
    kv::bulk_resize(place_of, size_t(total));
  }
#pragma omp parallel for schedule(static, 1) num_threads(nparts) if (nparts > 1)
  for (int32_t t = 0; t < nparts; ++t) {
    if (record)
      stage_elements<true>(fe, rlo[size_t(t)], rlo[size_t(t) + 1] - 1, part(cnt, t), srows, sv,
                           floor, keep->dest.data());
    else
      stage_elements<false>(fe, rlo[size_t(t)], rlo[size_t(t) + 1] - 1, part(cnt, t), srows, sv,
                            floor, nullptr);
  }
  // Column c's staged nodes are now at[c-1]+1..at[c].  The second pass's
  // parts: columns clo[t]..clo[t+1]-1, about equal shares of the nodes.
  std::vector<int32_t> clo(size_t(nparts) + 1, neq + 1);
  clo[0] = 1;
  {
    int32_t t = 1;
    for (int32_t c = 1; c <= neq && t < nparts; ++c)
      if (at[size_t(c)] * nparts >= total * t) clo[size_t(t++)] = c + 1;
    for (; t < nparts; ++t) clo[size_t(t)] = neq + 1;
  }
  const auto count_lengths = [&] {
#pragma omp parallel for schedule(static, 1) num_threads(nparts) if (nparts > 1)
    for (int32_t t = 0; t < nparts; ++t) {
      std::vector<int32_t> seen(size_t(neq) + 1, 0);
      count_row_lengths(at.data(), srows, clo[size_t(t)], clo[size_t(t) + 1] - 1, seen.data(),
                        lenof(t));
    }
  };
  if (nparts > 1) count_lengths();
  // The rows' places: row e from PTR(e) down, its lowest column at
  // PTR(e), its diagonal at PTR(e-1) + 1.  cnt[t] (reused): where part t
  // writes row e's first entry, one below the places of the parts before.
  const auto place_rows = [&] {
    int64_t place = top;
    for (int32_t e = neq; e > neqd; --e) {
      fac.ptr(e) = place;
      int64_t below = place + 1;
      for (int32_t t = 0; t < nparts; ++t) {
        part(cnt, t)[e] = below;
        below -= lenof(t)[e];
      }
      place = below - 1;
    }
    fac.ptr(neqd) = place;
    used = top - place;
  };
  place_rows();
  // The rows are written over the factor's old rows.  The staged nodes
  // normally lie below them; where rows without a diagonal in the factor
  // make the rows reach down into the staged nodes, these are copied out
  // first.  (Lengths counted again only shrink, so the rows then start
  // no lower.)
  std::vector<int32_t> srow;
  std::vector<double> sval;
  if (total > fac.ptr(neqd)) {
    srow.resize(size_t(total));
    sval.resize(size_t(total));
    for (int64_t n = 1; n <= total; ++n) {
      srow[size_t(n - 1)] = srows[n - 1];
      sval[size_t(n - 1)] = sv[n - 1];
    }
  }
  const int32_t* const rs = srow.empty() ? srows : srow.data();
  const double* const xs = sval.empty() ? sv : sval.data();
  // Writes the rows; true when each row of one part filled its places
  // exactly (always so for several parts, whose lengths are exact).
  const auto write_all = [&](bool rec) {
    bool exact = true;
#pragma omp parallel for schedule(static, 1) num_threads(nparts) if (nparts > 1)
    for (int32_t t = 0; t < nparts; ++t) {
      // cur: the last place part t wrote in each row (one above its first
      // at the start).
      // lastc: the column part t wrote last in each row (0: none yet).
      std::vector<int64_t> cur(part(cnt, t), part(cnt, t) + w);
      std::vector<int32_t> lastc(w, 0);
      const RowWrite rw{.at = at.data(),
                        .rs = rs,
                        .xs = xs,
                        .cur = cur.data(),
                        .lastc = lastc.data(),
                        .kw = k.w.data(),
                        .vv = sv,
                        .place_of = rec ? place_of.data() : nullptr};
      if (rec)
        write_rows<true>(rw, clo[size_t(t)], clo[size_t(t) + 1] - 1);
      else
        write_rows<false>(rw, clo[size_t(t)], clo[size_t(t) + 1] - 1);
      if (nparts == 1)
        for (int32_t e = neqd + 1; e <= neq; ++e)
          if (cur[size_t(e)] != fac.ptr(e - 1) + 1) exact = false;
    }
    return exact;
  };
  if (!write_all(record)) {
    std::fill(len.begin(), len.end(), 0);
    count_lengths();
    place_rows();
    write_all(false);
    if (keep != nullptr) keep->forget();  // an element met twice: nothing kept
    return 0;
  }
  if (record) keep_places(fac, fe, floor, top, nparts, place_of, *keep);
  return 0;
}

}  // namespace

int32_t complete_rows(const FactorView& fac, int32_t last) {
  return complete_stretch(fac.pairs.w.data(), fac.ptr.data(), fac.neqd, last);
}

int32_t zkvwvi(const FactorView& fac, int64_t& used, const WviArgs& a) {
  const kv::PairView order = a.order;
  const int32_t nswap = a.nswap, unit = a.unit, threads = a.threads;
  const kv::IntView posmap = a.posmap;
  const bool debug = a.debug;
  WviKeep* const keep = a.keep;
  const int32_t neq = fac.neq, neqd = fac.neqd;
  kv::RealView v = fac.values;
  kv::PairView k = fac.pairs;
  const auto dropped = [&](int32_t e) { return order(1, e) < 0; };
  // Phases 1 and 2: the sparse rows into equation order.  Element (e, c)
  // of row e (equation order, c <= e) comes from entry (p, col) of the
  // factor storage; each row's columns ascend to its diagonal, which starts
  // at 0 and takes the factor's value (as a sum, like any element met twice).
  // Two counting passes: the entries by column into the nodes below the
  // factor (1..floor), then from there by row into their packed places, so
  // each row receives its columns in ascending order; no row is walked.
  //
  // Both passes are shared among parts: the first by ranges of rows, the
  // second by ranges of columns, each part's entries placed where the
  // parts before it end.  Every entry goes to the place it takes in one
  // pass, and the only sums (an element met twice) are those of one column
  // in one part, so the rows are the same whatever the number of parts.
  if (neq > neqd) {
    const int64_t floor = fac.ptr(neqd), top = fac.ptr(neq);
    if (neq - neqd > floor) return 1;
    for (int32_t p = neqd + 1; p <= neq; ++p) posmap(order(2, p)) = p;
    // Parts: one for a small factor; never so many that the per-part
    // tables (three words a part and equation) pass the factor's entries.
    const int64_t entries = top - floor;
    const int32_t nparts = static_cast<int32_t>(std::max<int64_t>(
        1, std::min<int64_t>({threads, 8, entries / (int64_t{1} << 12), entries / (3 * int64_t{neq} + 1)})));
    // The factor's entries as elements in equation order.  Tables for
    // them: the equation of each factor column, and whether each equation
    // is dropped.
    std::vector<int32_t> eq_of(size_t(neq) + 1);
    std::vector<char> drop(size_t(neq) + 1);
    for (int32_t c = 1; c <= neq; ++c) {
      eq_of[size_t(c)] = c <= neqd ? c : order(2, c);
      drop[size_t(c)] = dropped(c) ? 1 : 0;
    }
    const int32_t* const cols = k.w.data();  // entry q's column at cols[2 (q - 1)]
    const double* const vals = v.data();
    const int64_t* const rptr = fac.ptr.data();  // PTR(i) at rptr[i - 1]
    const FactorEntries fe{cols, vals, rptr, eq_of.data(), drop.data(), neqd};
    const bool kept = keep != nullptr && !keep->empty() && rows_from_keep(fe, fac, floor, top, nparts, *keep, used);
    if (!kept) {
      if (keep != nullptr) keep->forget();
      if (rows_by_passes(fac, fe, floor, top, nparts, used, keep) != 0) return 1;
    }
    // Each row's diagonal against D, from the last row down.
    for (int32_t i = neq; i > neqd; --i) {
      const double x = v(fac.ptr(i - 1) + 1);
      if (x != fac.d(i) && i != 2) {
        if (debug) {
          units::write_line(unit, " Error in ZKVWVI" + list(-i) + list(x) + list(fac.d(i)));
          lookat(v, k, fac.ptr, i, unit);
        }
        return 1;
      }
    }
  }
  // Phase 3: undo the dense swaps.
  undo_dense_swaps(fac.dense, neqd, order, nswap);
  return 0;
}

void undo_dense_swaps(kv::RealView dense, int32_t neqd, kv::PairView order, int32_t nswap) {
  // Last position first.  Rows below r are exchanged too, so that every
  // column of the block is in equation order.
  int32_t left = nswap;
  for (int32_t r = neqd; r >= 2 && left > 0; --r) {
    const int32_t a = order(2, r);
    if (a >= r) continue;
    const auto T = [&](int32_t x, int32_t y) -> double& { return dense(kv::packed_lower(x, y)); };
    for (int32_t c = 1; c < a; ++c) std::swap(T(a, c), T(r, c));
    std::swap(T(a, a), T(r, r));
    for (int32_t c = a + 1; c < r; ++c) std::swap(T(c, a), T(r, c));
    for (int32_t m = r + 1; m <= neqd; ++m) std::swap(T(m, a), T(m, r));
    --left;
    if (order(2, a) != r)
      units::write_line(units::kListing, " Notice: Unlikely back-swap of equations " + list(a) +
                                             list(r) + list(order(2, a)));
  }
}
