// The AI phase of zkvwva; see aiabsorb.h.  Reads the factor and D; changes
// the cross-product rows (consumed) and the AI area; the sparse inverse
// (sparseinv.cpp) follows.
#include "reml/aiabsorb.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/diagtags.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "linalg/xfarows.h"
#include "reml/sparseinv.h"
#include "reml/wvkernels.h"

namespace {

using kv::ffmt::list;
namespace diagtag = kv::diagtag;
namespace units = kv::units;

bool fail(WvaArgs& a, int32_t status) {
  a.ifault = status;
  return false;
}

// Grows the list by 100K nodes when fewer than `spare` nodes are left.
bool keep_spare(WvaArgs& a, int64_t spare) {
  if (int64_t{*a.capacity} >= a.counts->used + spare) return true;
  if (growll("WVA_XWi", *a.list, a.counts->used, *a.capacity,
             int64_t{*a.capacity} + 100 * int64_t{a.k}) != 0)
    return fail(a, fault::kWvaList);
  return true;
}

// Step 1: the rows of XFA traits with a zero specific variance onto their
// factors, the list grown first so that zkvwvb finds its nodes.
bool xfa_rows(WvaArgs& a) {
  NodeList& l = *a.list;
  return kv::xfarows::xfa_moves(a.nfactp, a.rlevel, a.tyfact, a.struc, a.lstruc, [&](const kv::xfarows::XfaTerm& x) {
    const bool first = x.layout == 1;
    if (first && a.counts->used > *a.capacity / 2) {
      const int64_t grown = int64_t{a.counts->used} + *a.capacity;
      if (a.unit == units::kLog)
        units::write_line(a.unit, "WVA 488 Increase XDWW " + list(*a.capacity) + list(grown));
      if (growll("WVA_XW", l, a.counts->used, *a.capacity, grown) != 0) return fail(a, fault::kWvaList);
    }
    if (!first) {
      const int64_t n = int64_t{x.levels} * x.size * (x.factors + 1);
      if (a.counts->used + n >= *a.capacity) {
        const int64_t grown = *a.capacity + n;
        if (a.unit == units::kLog)
          units::write_line(a.unit, "WVA 498 Increase XDWW " + list(*a.capacity) + list(grown));
        if (growll("WVA_XW", l, a.counts->used, *a.capacity, grown) != 0) return fail(a, fault::kWvaList);
      }
    }
    // zkvwvb's A and E: the outer and inner counts of the layout.
    const int32_t outer = first ? x.size : x.levels, inner = first ? x.levels : x.size;
    if (zkvwvb(l, a.counts->used,
               {.capacity = *a.capacity, .h = x.h, .a = outer, .e = inner, .flag = x.layout, .f = x.factors,
                .par = a.gammas.sub(x.first), .p = x.traits()}) != 0)
      return fail(a, fault::kWvaList);
    return true;
  });
}

// Step 4: every row's pattern into its parent's, so that the numeric pass
// finds its columns in place.
bool symbolic_pass(WvaArgs& a, const FactorView& fac) {
  NodeList& l = *a.list;
  for (int32_t i = a.neq; i >= 2; --i) {
    if (l(i).column < 1 || fac.d(i) == 0.0) continue;
    int32_t p = 0;
    if (i > a.neqd) {
      if (fac.first(i) + 1 > fac.last(i)) continue;
      const int32_t col = fac.pairs(1, fac.first(i) + 1);
      if (col < 1) continue;
      p = fac.row_of(col);
    } else {
      for (int32_t m = i - 1; m >= 2 && p == 0; --m)
        if (fac.d(m) != 0.0) p = m;
      if (p == 0) continue;
    }
    if (!keep_spare(a, 2 * int64_t{a.k})) return false;
    int32_t cur = 0;
    for (int32_t q = i; q >= 1; q = l(q).next) {
      // Adding 0 inserts a missing column and leaves a present one alone.
      const int32_t c = l(q).column;
      if (l(p).column < 1) {
        l(p) = {c, 0, 0.0};
        cur = p;
      } else {
        int32_t at = cur >= 1 ? cur : p;
        if (l(at).column > c) {
          const int32_t n = ++a.counts->used;
          l(n) = l(at);
          l(at) = {c, n, 0.0};
          cur = at;
        } else {
          while (l(at).column < c && l(at).next >= 1 && l(l(at).next).column <= c) at = l(at).next;
          if (l(at).column != c) {
            const int32_t n = ++a.counts->used;
            l(n) = {c, l(at).next < 1 ? 0 : l(at).next, 0.0};
            l(at).next = n;
            at = n;
          }
          cur = at;
        }
      }
      if (l(q).next < 1) break;
    }
  }
  return true;
}

// Steps 7c-d for one row: its share of the AI matrix, then what it passes
// to the rows of its columns.
bool row_step(WvaArgs& a, const FactorView& fac, int32_t i) {
  NodeList& l = *a.list;
  const double di = fac.d(i);
  for (int32_t c = 1; c <= a.k; ++c) a.w(c) = 0.0;
  for (int32_t q = i; q >= 1; q = l(q).next) {
    const int32_t kc = l(q).column;
    const double t = l(q).value;
    if (t != 0.0) {
      a.w(kc) = di * t;
      const int64_t base = kv::packed_row_base(kc);
      for (int32_t c = 1; c <= kc; ++c) a.ai(base + c) -= a.w(c) * t;
    }
    if (l(q).next < 1) break;
  }
  const auto transfer = [&](int32_t row, double scale) {
    const int32_t st = zkvwvv(l, *a.counts, *a.capacity, row, scale, a.w, a.k);
    if (st != 0) return fail(a, st);
    if (a.counts->nfree < 0) return fail(a, fault::kWvaList);
    return true;
  };
  if (i > a.neqd) {
    const int64_t s = fac.first(i) - 1, e = fac.last(i);
    if (e <= 0 || e < s + 2 || fac.pairs(1, e) == 0) return true;
    for (int64_t q = e; q >= s + 2; --q) {
      const int32_t j = fac.pairs(1, q);
      if (!transfer(fac.row_of(j), -fac.values(q))) return false;
      if (j >= i) break;
    }
  } else {
    for (int32_t m = 2; m < i; ++m) {
      const double x = fac.dense(kv::packed_lower(i, m));
      if (x != 0.0 && !transfer(m, -x)) return false;
    }
  }
  return true;
}

// Adds v at column c of `row` as the chain's transfers do: a missing column
// takes node used + 1 (none past limit), an empty head the value itself.
bool merge_node(NodeList& l, int32_t& used, int32_t limit, int32_t row, int32_t c, double v) {
  const auto take = [&] {
    ++used;
    return used <= limit && used <= l.size() ? used : 0;
  };
  if (l(row).column < 1) {
    l(row) = {c, 0, v};
    return true;
  }
  int32_t q = row;
  if (l(q).column > c) {
    const int32_t n = take();
    if (n == 0) return false;
    l(n) = l(q);
    l(q) = {c, n, v};
    return true;
  }
  while (l(q).column < c) {
    const int32_t nx = l(q).next;
    if (nx < 1 || l(nx).column > c) {
      const int32_t n = take();
      if (n == 0) return false;
      l(n) = {c, nx < 1 ? 0 : nx, v};
      l(q).next = n;
      return true;
    }
    q = nx;
  }
  l(q).value += v;
  return true;
}

// zkvwvablock figure for figure, its memory read in order: the chain of
// rows i, i-1, ..., b into the AI triangle, then what it leaves into the
// rows of row b's columns.  The long part, the chain rows' values at each of
// row b's columns and their sums against the chain, is formed apart: each
// chain row's values by one walk along it (the kernel steps across all the
// chain rows at every column, and the rows lie far apart in the factor), a
// column's sums in the kernel's order; a long chain shares both out to the
// threads.  The sums then go into the rows one by one in the kernel's
// order, so the list takes the same nodes.
struct ChainWork {
  std::vector<int32_t> rows, cols;
  std::vector<double> cq, sums;
};

bool chain_step(WvaArgs& a, const FactorView& fac, kv::RealView block, kv::IntView marks, int32_t nb, int32_t& i,
                ChainWork& cw) {
  NodeList& l = *a.list;
  const int32_t k = a.k;
  const auto B = [&](int32_t q, int32_t c) -> double& { return block(int64_t(q - 1) * k + c); };
  std::vector<int32_t>& rows = cw.rows;
  const int32_t n =
      wva_chain({.fac = fac, .ai = a.ai, .list = l, .block = block, .marks = marks, .nb = nb, .k = k}, i, rows);
  const int32_t nr = int32_t(rows.size());
  const auto r_of = [&](int32_t q) { return rows[size_t(q - 1)]; };
  const int32_t b = rows.back();
  const int64_t need = (fac.last(b) - fac.first(b) + 1) * int64_t{n};
  if (int64_t{*a.capacity} < a.counts->used + need &&
      growll("WVA_XWB", l, a.counts->used, *a.capacity, a.counts->used + need) != 0)
    return fail(a, fault::kWvaList);
  // Column pos of row b (first(b) < pos <= last(b)) at place x = last(b) - pos.
  const int64_t len = fac.last(b) - fac.first(b);
  if (len <= 0 || n == 0) {
    i = b;
    return true;
  }
  // The column at each place, 0 where it is skipped (no column, or a row
  // without a pivot), read once for every chain row.
  const int64_t lb = fac.last(b);
  cw.cols.resize(size_t(len));
  for (int64_t x = 0; x < len; ++x) {
    const int32_t j = fac.pairs(1, lb - x);
    cw.cols[size_t(x)] = j < 1 || fac.d(fac.row_of(j)) == 0.0 ? 0 : j;
  }
  const int32_t* const cols = cw.cols.data();
  cw.cq.assign(size_t(len) * size_t(nr), 0.0);
  cw.sums.assign(size_t(len) * size_t(n), 0.0);
  const int32_t nth = a.slices > 1 && len * nr >= a.chain_from ? a.slices : 1;
#pragma omp parallel num_threads(nth) if (nth > 1)
  {
    // Each chain row's values at row b's columns, by one walk along it.
    const kv::PairView::Field pc = fac.pairs.field(1);
    const double* const pv = fac.values.data() - 1;  // values(c) at pv[c]
#pragma omp for schedule(dynamic, 4)
    for (int32_t q = 1; q <= nr; ++q) {
      const int32_t r = r_of(q);
      const int64_t fr = fac.first(r);
      int64_t c = fac.last(r);
      double* out = &cw.cq[size_t(q - 1)];
      for (int64_t x = 0; x < len; ++x) {
        const int32_t j = cols[x];
        if (j == 0) continue;
        while (c > fr && pc[c] < j) --c;
        out[size_t(x) * size_t(nr)] = c > fr && pc[c] == j ? pv[c] : 0.0;
      }
    }
#pragma omp for schedule(static)
    for (int64_t x = 0; x < len; ++x) {
      if (cols[x] == 0) continue;
      const double* cq = &cw.cq[size_t(x) * size_t(nr)];
      for (int32_t u = 1; u <= n; ++u) {
        double s = 0.0;
        for (int32_t q = 1; q <= nr; ++q) s += cq[q - 1] * B(q, u);
        cw.sums[size_t(x) * size_t(n) + size_t(u - 1)] = s;
      }
    }
  }
  for (int64_t x = 0; x < len; ++x) {
    if (cols[x] == 0) continue;
    const int32_t tr = fac.row_of(cols[x]);
    for (int32_t u = 1; u <= n; ++u) {
      const double s = cw.sums[size_t(x) * size_t(n) + size_t(u - 1)];
      if (std::fabs(s) < 1e-12) continue;
      if (!merge_node(l, a.counts->used, *a.capacity, tr, marks(u), -s)) return fail(a, fault::kWvaList);
    }
  }
  i = b;
  return true;
}

// Row i may start a chain of consecutive rows absorbed together (whether
// it does is told by the row below: its second entry must be column i-1).
bool may_chain(const FactorView& fac, int32_t neqd, int32_t i) {
  return i >= 101 && i > neqd + 1 && fac.d(i - 1) != 0.0 && fac.ptr(i) - fac.ptr(i - 1) >= 10;
}

// The numeric pass on a table of the rows (K reals a row).  Once the
// symbolic pass has put in place every column a row will receive, the
// transfers only add to cells that exist, and a table in place of the
// linked nodes saves the walks along them: every cell takes the same
// additions in the same order as along the list.  The transfers go first;
// the AI triangle, the growth the list would have had and the values back
// into the nodes follow in the pass's order.  Rows that never go (row 1,
// zero pivots) take their transfers on the list itself then, since they
// may take nodes.  A transfer into a cell the list lacks leaves everything
// as it was, and the pass runs along the list instead.
class TablePass {
 public:
  TablePass(WvaArgs& a, const FactorView& fac, int32_t nb) : a_(a), f_(fac), nb_(nb) {}

  // False when the pass must run along the list (nothing changed then).
  bool plan() {
    const NodeList& l = *a_.list;
    late_.assign(size_t(a_.neq) + 1, 0);
    for (int32_t r = 1; r <= a_.neq; ++r) late_[size_t(r)] = r == 1 || f_.d(r) == 0.0 ? 1 : 0;
    for (int32_t i = a_.neq; i >= 2; --i) {
      if (l(i).column < 1 || f_.d(i) == 0.0) continue;
      Unit u{i, i, 0, 0, 0, int64_t(later_.size()), 0};
      if (i <= a_.neqd) u.kind = 1;
      if (may_chain(f_, a_.neqd, i)) {
        if (f_.ptr(i - 1) < 1 || f_.ptr(i - 1) > a_.maxlx) return false;
        if (f_.pairs(1, f_.ptr(i - 1) + 2) == i - 1) {
          u.kind = 2;
          int32_t nr = 1;
          if (nb_ >= 3) {
            for (int32_t kk = 0; nr < nb_ - 1 && chain_row(f_, i, kk) != 0; ++kk) ++nr;
          }
          u.b = i - nr + 1;
          u.store = store_;
          u.chain = nchains_++;
          store_ += int64_t{nr} * a_.k;
          i = u.b;
        }
      }
      if (u.kind == 1)
        for (int32_t m = 2; m < i; ++m) {
          const double x = f_.dense(kv::packed_lower(i, m));
          if (x != 0.0 && late_[size_t(m)]) later_.push_back({m, -x});
        }
      if (u.kind == 1) u.l1 = int64_t(later_.size());
      if (u.kind == 2)
        for (int64_t pos = f_.last(u.b); pos >= f_.first(u.b) + 1; --pos) {
          const int32_t j = f_.pairs(1, pos);
          if (j >= 1 && (f_.row_of(j) < 1 || f_.row_of(j) > a_.neq)) return false;
          if (pos > f_.first(u.b) + 1 && j >= f_.pairs(1, pos - 1)) return false;
        }
      units_.push_back(u);
    }
    return true;
  }

  // The transfers into the table; a long chain shares the rows of its
  // columns out to at most `threads` threads.  False when a cell is
  // missing.
  bool transfers(int32_t threads) {
    const int32_t k = a_.k;
    threads = std::max(1, threads);
    Table& t = table_;
    t.v.assign(size_t(a_.neq + 1) * size_t(k), 0.0);
    t.here.assign(t.v.size(), 0);
    t.snap.assign(t.v.size(), 0.0);
    chains_.assign(size_t(std::max<int64_t>(store_, 1)), 0.0);
    marked_.assign(size_t(std::max<int64_t>(int64_t{nchains_} * k, 1)), 0);
    const NodeList& l = *a_.list;
    for (int32_t r = 1; r <= a_.neq; ++r) {
      if (l(r).column < 1) continue;
      for (int32_t q = r; q >= 1; q = l(q).next) {
        const int32_t c = l(q).column;
        if (c > k) return false;
        const size_t x = size_t(r) * size_t(k) + size_t(c - 1);
        t.v[x] = l(q).value;
        t.here[x] = 1;
        if (l(q).next < 1) break;
      }
    }
    return rows_pass(threads);
  }

  // The AI triangle, the growth the list would have had, and the values
  // back into the nodes.  False with a.ifault set when the list could not
  // grow.
  bool finish() {
    const int32_t k = a_.k;
    NodeList& l = *a_.list;
    std::vector<int32_t> marks(size_t(k) + 1);
    int64_t nblocks = 0;
    for (const Unit& u : units_) {
      if (!keep_spare(a_, 10 * int64_t{k})) return false;
      if (u.kind != 2) {
        const double di = f_.d(u.i);
        for (int32_t c = 1; c <= k; ++c) a_.w(c) = 0.0;
        for (int32_t kc = 1; kc <= k; ++kc) {
          const size_t x = size_t(u.i) * size_t(k) + size_t(kc - 1);
          const double t = table_.snap[x];
          if (table_.here[x] == 0 || t == 0.0) continue;
          a_.w(kc) = di * t;
          const int64_t base = kv::packed_row_base(kc);
          for (int32_t c = 1; c <= kc; ++c) a_.ai(base + c) -= a_.w(c) * t;
        }
        for (int64_t x = u.l0; x < u.l1; ++x) {
          const int32_t st = zkvwvv(l, *a_.counts, *a_.capacity, later_[size_t(x)].row, later_[size_t(x)].scale, a_.w, k);
          if (st != 0) return fail(a_, st);
          if (a_.counts->nfree < 0) return fail(a_, fault::kWvaList);
        }
        continue;
      }
      ++nblocks;
      const int32_t nr = u.i - u.b + 1;
      int32_t n = 0;
      for (int32_t c = 1; c <= k; ++c)
        if (marked_[size_t(u.chain) * size_t(k) + size_t(c - 1)] != 0) marks[size_t(++n)] = c;
      const auto B = [&](int32_t q, int32_t c) { return chains_[size_t(u.store + int64_t(c - 1) * nr + (q - 1))]; };
      for (int32_t x = 1; x <= n; ++x)
        for (int32_t y = 1; y <= x; ++y) {
          double sum = 0.0;
          for (int32_t q = 1; q <= nr; ++q)
            sum += f_.d(u.i - q + 1) * B(q, marks[size_t(x)]) * B(q, marks[size_t(y)]);
          a_.ai(kv::packed_lower(marks[size_t(x)], marks[size_t(y)])) -= sum;
        }
      const int64_t need = (f_.last(u.b) - f_.first(u.b) + 1) * int64_t{n};
      if (int64_t{*a_.capacity} < a_.counts->used + need &&
          growll("WVA_XWB", l, a_.counts->used, *a_.capacity, a_.counts->used + need) != 0)
        return fail(a_, fault::kWvaList);
    }
    for (int32_t r = 1; r <= a_.neq; ++r) {
      if (l(r).column < 1 || late_[size_t(r)]) continue;
      for (int32_t q = r; q >= 1; q = l(q).next) {
        const int32_t c = l(q).column;
        l(q).value = table_.v[size_t(r) * size_t(k) + size_t(c - 1)];
        if (l(q).next < 1) break;
      }
    }
    if (a_.detail && nblocks > 0) units::write_line(units::kLog, list(nblocks) + " AIWVA WV absorb blocks");
    return true;
  }


 private:
  struct Unit {
    int32_t i, b;    // the rows i, i-1, ..., b
    int32_t kind;    // 0 a sparse row, 1 a dense row, 2 a chain
    int64_t store;   // a chain: where its block columns are kept
    int32_t chain;   // a chain: its number
    int64_t l0, l1;  // a row: its transfers into rows that never go (later_)
  };
  struct Table {
    std::vector<double> v;      // by row, then column
    std::vector<uint8_t> here;  // the list has the cell
    std::vector<double> snap;   // the row's values when it went
  };

  // The positions p0 .. p1 of the run from .. to (columns descending along
  // it) whose columns are lo_col .. hi_col.
  std::pair<int64_t, int64_t> run(int64_t from, int64_t to, int32_t lo_col, int32_t hi_col) const {
    int64_t a = from, b = to + 1;  // the first position with a column <= hi_col
    while (a < b) {
      const int64_t m = a + (b - a) / 2;
      if (f_.pairs(1, m) <= hi_col) b = m; else a = m + 1;
    }
    const int64_t p = a;
    b = to + 1;  // the first position with a column < lo_col
    while (a < b) {
      const int64_t m = a + (b - a) / 2;
      if (f_.pairs(1, m) < lo_col) b = m; else a = m + 1;
    }
    return {p, a - 1};
  }

  // What the chain of rows i .. b (block rows d(r) t(r) in blk, columns
  // with a value in `in`) leaves in the rows of row b's columns at
  // positions p1 down to p0; false when a cell is missing.
  bool chain_part(int32_t i, int32_t b, const std::vector<double>& blk, const std::vector<uint8_t>& in,
                  int64_t p0, int64_t p1) {
    if (p0 > p1) return true;
    const int32_t k = a_.k, nr = i - b + 1;
    Table& t = table_;
    std::vector<int64_t> cur(size_t(nr) + 1);
    std::vector<double> cq(size_t(nr) + 1);
    // A chain row's entries after its diagonal start with a run of
    // consecutive columns (all of them in the rows of a dense top block):
    // column j of the run lies at a known distance from the run's start,
    // and the columns from the run's lowest up are looked up there.
    std::vector<int64_t> run_at(size_t(nr) + 1);  // the run's first position
    std::vector<int32_t> run_top(size_t(nr) + 1), run_low(size_t(nr) + 1);
    // Each chain row's cursor at its last position whose column is the
    // part's first (lowest) column or more (for the columns below its run).
    const int32_t j0 = f_.pairs(1, p1);
    for (int32_t q = 1; q <= nr; ++q) {
      const int32_t r = i - q + 1;
      const int64_t f1 = f_.first(r) + 1, l = f_.last(r);
      run_at[size_t(q)] = f1;
      run_top[size_t(q)] = INT32_MIN;
      run_low[size_t(q)] = INT32_MAX;
      if (f1 <= l) {
        // Columns descend strictly along the row: the run is where the
        // column is the first one less the distance.
        const int32_t top = f_.pairs(1, f1);
        int64_t lo = 0, hi = l - f1;
        while (lo < hi) {
          const int64_t m = lo + (hi - lo + 1) / 2;
          if (f_.pairs(1, f1 + m) == top - m) lo = m; else hi = m - 1;
        }
        run_top[size_t(q)] = top;
        run_low[size_t(q)] = static_cast<int32_t>(top - lo);
      }
      if (j0 >= run_low[size_t(q)]) continue;  // every column of the part is looked up
      int64_t a = f_.first(r) + 1, z = f_.last(r) + 1;
      while (a < z) {
        const int64_t m = a + (z - a) / 2;
        if (f_.pairs(1, m) < j0) z = m; else a = m + 1;
      }
      cur[size_t(q)] = a - 1 >= f_.first(r) + 1 ? a - 1 : f_.first(r);
    }
    for (int64_t pos = p1; pos >= p0; --pos) {
      const int32_t j = f_.pairs(1, pos);
      if (j < 1) continue;
      const int32_t tr = f_.row_of(j);
      if (f_.d(tr) == 0.0) continue;
      if (late_[size_t(tr)]) return false;
      for (int32_t q = 1; q <= nr; ++q) {
        if (j >= run_low[size_t(q)]) {
          const int32_t top = run_top[size_t(q)];
          cq[size_t(q)] = j <= top ? f_.values(run_at[size_t(q)] + (top - j)) : 0.0;
          continue;
        }
        const int32_t r = i - q + 1;
        int64_t& c = cur[size_t(q)];
        while (c > f_.first(r) && f_.pairs(1, c) < j) --c;
        cq[size_t(q)] = c > f_.first(r) && f_.pairs(1, c) == j ? f_.values(c) : 0.0;
      }
      double* tv = &t.v[size_t(tr) * size_t(k)];
      const uint8_t* th = &t.here[size_t(tr) * size_t(k)];
      for (int32_t c = 0; c < k; ++c) {
        if (!in[size_t(c)]) continue;
        double s = 0.0;
        for (int32_t q = 1; q <= nr; ++q) s += cq[size_t(q)] * blk[size_t(q - 1) * size_t(k) + size_t(c)];
        if (std::fabs(s) < 1e-12) continue;
        if (th[c] == 0) return false;
        tv[c] += -s;
      }
    }
    return true;
  }

  // Every unit in the pass's order; false when a cell is missing.
  bool rows_pass(int32_t threads) {
    Table& t = table_;
    const int32_t k = a_.k;
    std::vector<double> w(size_t(k), 0.0), blk(size_t(nb_) * size_t(k), 0.0);
    std::vector<uint8_t> in(size_t(k), 0);
    for (size_t ui = 0; ui < units_.size(); ++ui) {
      Unit& u = units_[ui];
      if (u.kind == 0 && threads > 1) {
        // A stretch of sparse rows none of which reaches another one's row
        // goes out on several threads together.
        int64_t entries = 0;
        int32_t reach = 0;
        const size_t end = wave_end(ui, entries, reach);
        if (end - ui >= 2 && entries >= a_.chain_from) {
          if (!wave(ui, end, reach, threads, w)) return false;
          ui = end - 1;
          continue;
        }
      }
      if (u.kind != 2) {
        const int32_t i = u.i;
        goes(i, w.data());
        if (u.kind == 0) {
          // Its transfers into rows that never go are kept for later.
          u.l0 = int64_t(later_.size());
          int64_t s = 0, e = 0;
          if (sends(i, s, e))
            for (int64_t q = e; q >= s + 2; --q) {
              const int32_t tr = target(i, s, q);
              if (tr == 0) return false;
              if (late_[size_t(tr)]) later_.push_back({tr, -f_.values(q)});
              if (!add(tr, -f_.values(q), w.data())) return false;
            }
          u.l1 = int64_t(later_.size());
        } else {
          for (int32_t m = 2; m < i; ++m) {
            const double x = f_.dense(kv::packed_lower(i, m));
            if (x != 0.0 && !add(m, -x, w.data())) return false;
          }
        }
        continue;
      }
      // A chain: its rows into the block, carried down the chain, then
      // what it leaves into the rows of row b's columns.
      const int32_t i = u.i, b = u.b, nr = i - b + 1;
      const auto B = [&](int32_t q, int32_t c) -> double& { return blk[size_t(q - 1) * size_t(k) + size_t(c)]; };
      for (int32_t c = 0; c < k; ++c) in[size_t(c)] = 0;
      for (int32_t q = 1; q <= nr; ++q) {
        const double* tr = &t.v[size_t(i - q + 1) * size_t(k)];
        for (int32_t c = 0; c < k; ++c) {
          B(q, c) = tr[c] != 0.0 ? tr[c] : 0.0;
          if (tr[c] != 0.0) in[size_t(c)] = 1;
        }
      }
      for (int32_t s = 1; s < nr; ++s) {
        const int32_t target = i - s;
        for (int32_t q = 1; q <= s; ++q) {
          const int32_t r = i - q + 1;
          const double coef = f_.d(r) * f_.values(f_.first(r) + (r - target));
          if (coef == 0.0) continue;
          for (int32_t c = 0; c < k; ++c)
            if (in[size_t(c)]) B(s + 1, c) -= coef * B(q, c);
        }
      }
      for (int32_t c = 0; c < k; ++c) {
        if (!in[size_t(c)]) continue;
        marked_[size_t(u.chain) * size_t(k) + size_t(c)] = 1;
        double* keep = &chains_[size_t(u.store + int64_t(c) * nr)];
        for (int32_t q = 1; q <= nr; ++q) keep[q - 1] = B(q, c);
      }
      for (int32_t q = 1; q <= nr; ++q)
        for (int32_t c = 0; c < k; ++c) B(q, c) *= f_.d(i - q + 1);
      // The positions of row b's columns go out in parts, each position's
      // row taking its sums on one thread in the kernel's order.
      const int64_t p0 = f_.first(b) + 1, p1 = f_.last(b);
      const int64_t len = p1 - p0 + 1;
      const int32_t parts = threads > 1 && len * nr >= a_.chain_from
                                ? int32_t(std::min<int64_t>(threads, std::max<int64_t>(len / 16, 1)))
                                : 1;
      if (parts == 1) {
        if (!chain_part(i, b, blk, in, p0, p1)) return false;
        continue;
      }
      int32_t missing = 0;
#pragma omp parallel for schedule(static, 1) num_threads(parts) reduction(+ : missing)
      for (int32_t g = 0; g < parts; ++g) {
        const int64_t lo = p0 + len * g / parts, hi = p0 + len * (g + 1) / parts - 1;
        if (!chain_part(i, b, blk, in, lo, hi)) missing += 1;
      }
      if (missing != 0) return false;
    }
    return true;
  }

  // Row i goes: its values by its pivot into w (K of them), and its values
  // as they are kept for the finish.
  void goes(int32_t i, double* w) {
    const int32_t k = a_.k;
    const double di = f_.d(i);
    const double* ti = &table_.v[size_t(i) * size_t(k)];
    for (int32_t c = 0; c < k; ++c) w[c] = ti[c] != 0.0 ? di * ti[c] : 0.0;
    std::copy(ti, ti + k, &table_.snap[size_t(i) * size_t(k)]);
  }

  // Sparse row i's entries at positions s + 2 .. e of the factor; false
  // when it sends nothing.
  bool sends(int32_t i, int64_t& s, int64_t& e) const {
    s = f_.first(i) - 1;
    e = f_.last(i);
    return e > 0 && e >= s + 2 && f_.pairs(1, e) != 0;
  }

  // The table row that entry q of sparse row i (entries from s + 2) goes
  // to; 0 when the row is out of order: its columns lie below i and
  // descend along it.
  int32_t target(int32_t i, int64_t s, int64_t q) const {
    const int32_t j = f_.pairs(1, q);
    if (j < 1 || j >= i || (q > s + 2 && j >= f_.pairs(1, q - 1))) return 0;
    const int32_t tr = f_.row_of(j);
    return tr < 1 || tr > a_.neq ? 0 : tr;
  }

  // scale times w into table row `row` (nothing for a row that never
  // goes); false when a cell is missing.
  bool add(int32_t row, double scale, const double* w) {
    if (std::fabs(scale) < kCrossTiny || late_[size_t(row)]) return true;
    const int32_t k = a_.k;
    double* tv = &table_.v[size_t(row) * size_t(k)];
    const uint8_t* th = &table_.here[size_t(row) * size_t(k)];
    for (int32_t c = 0; c < k; ++c) {
      const double v = scale * w[c];
      if (std::fabs(v) <= kCrossTiny) continue;
      if (th[c] == 0) return false;
      tv[c] += v;
    }
    return true;
  }

  // The sparse rows from unit `from` on whose columns all lie below every
  // row before them in the stretch: none adds into a row of the stretch, so
  // their sums do not depend on one another.  Returns the end of the
  // stretch, with its entries and its highest column.
  size_t wave_end(size_t from, int64_t& entries, int32_t& reach) const {
    reach = 0;
    entries = 0;
    size_t x = from;
    for (; x < units_.size() && units_[x].kind == 0; ++x) {
      const int32_t i = units_[x].i;
      if (i <= reach) break;
      int64_t s = 0, e = 0;
      if (sends(i, s, e)) {
        entries += e - s - 1;
        reach = std::max(reach, f_.pairs(1, s + 2));  // columns ascend towards s + 2
      }
    }
    return x;
  }

  // Units from .. end - 1 of a stretch (wave_end, columns up to reach) on
  // `threads` threads.  Each thread takes the target rows of a range of
  // columns, so every cell takes the same additions in the same order as on
  // one thread; the transfers into rows that never go are put in the pass's
  // order after.  False when a cell is missing or a row is out of order.
  bool wave(size_t from, size_t end, int32_t reach, int32_t threads, std::vector<double>& w) {
    const size_t k = size_t(a_.k), n = end - from;
    w.resize(std::max(w.size(), n * k));
    for (size_t x = 0; x < n; ++x) goes(units_[from + x].i, &w[x * k]);
    struct LateHit {
      size_t x;
      Late late;
    };
    const int32_t parts = threads;
    std::vector<std::vector<LateHit>> hits(static_cast<size_t>(parts));
    int32_t failed = 0;
#pragma omp parallel for schedule(static, 1) num_threads(parts) reduction(+ : failed)
    for (int32_t g = 0; g < parts; ++g) {
      // Columns lo .. hi - 1; the first and last parts take every column
      // below and above the others'.
      const int64_t lo = g == 0 ? INT64_MIN : 1 + int64_t{reach} * g / parts;
      const int64_t hi = g == parts - 1 ? INT64_MAX : 1 + int64_t{reach} * (g + 1) / parts;
      std::vector<LateHit>& h = hits[size_t(g)];
      for (size_t x = 0; x < n && failed == 0; ++x) {
        const int32_t i = units_[from + x].i;
        int64_t s = 0, e = 0;
        if (!sends(i, s, e)) continue;
        for (int64_t q = e; q >= s + 2; --q) {
          const int32_t j = f_.pairs(1, q);
          if (j < lo || j >= hi) continue;
          const int32_t tr = target(i, s, q);
          if (tr == 0) {
            failed = 1;
            break;
          }
          if (late_[size_t(tr)]) h.push_back({x, {tr, -f_.values(q)}});
          if (!add(tr, -f_.values(q), &w[x * k])) {
            failed = 1;
            break;
          }
        }
      }
    }
    if (failed != 0) return false;
    // Along each row the columns ascend, so a row's transfers come part by
    // part.
    std::vector<size_t> at(size_t(parts), 0);
    for (size_t x = 0; x < n; ++x) {
      Unit& u = units_[from + x];
      u.l0 = int64_t(later_.size());
      for (int32_t g = 0; g < parts; ++g) {
        const std::vector<LateHit>& h = hits[size_t(g)];
        size_t& y = at[size_t(g)];
        for (; y < h.size() && h[y].x == x; ++y) later_.push_back(h[y].late);
      }
      u.l1 = int64_t(later_.size());
    }
    return true;
  }

  WvaArgs& a_;
  const FactorView& f_;
  int32_t nb_;
  std::vector<Unit> units_;
  // Rows that never go (row 1, zero pivots) take their transfers on the
  // list itself, after the table, in the pass's order: they may take nodes.
  struct Late {
    int32_t row;
    double scale;
  };
  std::vector<uint8_t> late_;
  std::vector<Late> later_;
  int64_t store_ = 0;
  Table table_;
  std::vector<double> chains_;   // each chain's block columns after the carries, column by column
  int32_t nchains_ = 0;
  std::vector<uint8_t> marked_;  // each chain's columns that hold a value
};

bool numeric_pass(WvaArgs& a, const FactorView& fac) {
  NodeList& l = *a.list;
  const int32_t nb = std::min(81, std::max(5100, a.neq) / (a.k + 1));
  for (int32_t m = 2; m <= a.neq; ++m)
    if (l(m).column < 1 && fac.d(m) != 0.0) l(m) = {1, 0, 0.0};
  // The table pays where the factor is large for its rows: on a sparse
  // factor the walks it saves are short, and its own passes over the rows
  // cost more (a pedigree of 200k animals stores about 1,100 a row, crossed
  // factors and dense tops 20,000 and more).
  if (a.table && a.k >= 1 && fac.last(a.neq) >= int64_t{a.table_from} * a.neq) {
    TablePass t(a, fac, nb);
    if (t.plan() && t.transfers(std::max(a.slices, 1))) return t.finish();
  }
  a.table = false;
  std::vector<double> block(size_t(std::max(nb - 1, 1)) * size_t(std::max(a.k, 1)));
  std::vector<int32_t> marks(size_t(std::max(a.k, 1)));
  int64_t nblocks = 0;
  ChainWork chain;
  for (int32_t i = a.neq; i >= 2; --i) {
    if (l(i).column < 1 || fac.d(i) == 0.0) continue;
    if (!keep_spare(a, 10 * int64_t{a.k})) return false;
    if (may_chain(fac, a.neqd, i)) {
      if (fac.ptr(i - 1) < 1 || fac.ptr(i - 1) > a.maxlx) {
        zkverror(diagtag::kChainPointerOutside + list(a.neqd) + list(i) + list(a.neq),
                 errlev::kError);
        return fail(a, fault::kWvaList);
      }
      if (fac.pairs(1, fac.ptr(i - 1) + 2) == i - 1) {
        if (a.chain_walks) {
          if (!chain_step(a, fac, kv::RealView(block.data(), int64_t(block.size()), "wva block"),
                          kv::IntView(marks.data(), int64_t(marks.size()), "wva marks"), nb, i, chain))
            return false;
          ++nblocks;
          continue;
        }
        int32_t b = i;
        const ChainBlock cb{.fac = fac,
                            .ai = a.ai,
                            .list = l,
                            .block = kv::RealView(block.data(), int64_t(block.size()), "wva block"),
                            .marks = kv::IntView(marks.data(), int64_t(marks.size()), "wva marks"),
                            .nb = nb,
                            .k = a.k};
        if (zkvwvablock(cb, *a.counts, *a.capacity, b) != 0)
          return fail(a, fault::kWvaList);
        ++nblocks;
        i = b;
        continue;
      }
    }
    if (!row_step(a, fac, i)) return false;
  }
  if (a.detail && nblocks > 0)
    units::write_line(units::kLog, list(nblocks) + " AIWVA WV absorb blocks");
  return true;
}

// Step 10: the extended AI matrix, when the list has the room for it.
void extended_ai(WvaArgs& a) {
  if (a.extended <= 0) return;
  const int64_t n = int64_t{a.k} + a.neqd;
  const int64_t m = kv::packed_size(n);
  if (int64_t{*a.capacity} < a.counts->used + m) {
    a.extended = 0;
    return;
  }
  std::vector<double> w(static_cast<size_t>(m)), v(static_cast<size_t>(n) + 1);
  zkvwvk({.out = a.out,
          .nclear = a.nclear,
          .dense = a.dense,
          .list = a.list,
          .k = a.k,
          .ai = a.ai,
          .neqd = a.neqd,
          .w = kv::RealView(w.data(), m, "zkvwvk W"),
          .v = kv::RealView(v.data(), n + 1, "zkvwvk v"),
          .debug = a.detail,
          .unit = a.unit});
}

}  // namespace

void dense_positions(kv::PairView order, int32_t neqd, kv::IntView dpos) {
  for (int32_t p = 1; p <= neqd; ++p) dpos(p) = p;
  for (int32_t p = 1; p <= neqd; ++p) {
    const int32_t e = order(2, p);
    if (e >= 1 && e <= neqd) dpos(e) = p;
  }
}

int32_t wva_ai_phase(WvaArgs& a) {
  a.ifault = 0;
  if (a.mode >= 1) return 0;
  std::vector<int32_t> dpos(size_t(a.neqd));
  dense_positions(a.order, a.neqd, kv::IntView(dpos.data(), a.neqd, "dense positions"));
  const FactorView fac{a.dense, a.values, a.pairs, a.ptr, a.d,
                       kv::IntView(dpos.data(), a.neqd, "dense positions"), a.neqd, a.neq};
  if (!xfa_rows(a)) return 1;
  if (a.detail && a.neq < 90) zkvwvd(*a.list, 2, a.neq, a.unit);
  kv::xfarows::heads_into_order(*a.list, a.order, a.neq);
  const int32_t used0 = a.counts->used;
  if (!symbolic_pass(a, fac)) return 1;
  units::write_line(units::kLog, "VWVA 556" + list(a.neqd) + list(a.neq) +
                                     list(a.counts->used - used0) + list(a.counts->used));
  if (a.detail)
    units::write_line(a.unit, "WVA 50 done" + list(a.neq) + list(a.counts->used) +
                                  list(*a.capacity));
  if (!numeric_pass(a, fac)) return 1;
  extended_ai(a);
  if (a.detail && a.k > 10) zkvtme(a.unit, "AI formed");
  return 0;
}

int32_t zkvwva(WvaArgs& a) {
  if (wva_ai_phase(a) != 0) return 1;
  return sparse_inverse(a);
}
