// A coefficient matrix with a known pattern, assembled into the equation
// area the way the assembly leaves it, with the tables the absorption
// driver takes; and what the symbolic structure of an order must be,
// computed here by plain dense boolean elimination.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "mme/eqarea.h"
#include "sparse/rowkernels.h"
#include "sparse/symbolic.h"
#include "sparse/zkvxxail.h"
#include "support/refmodel.h"

namespace absfix {

using kvref::Mat;

// A symmetric system: m(1, e) the right-hand sides, m(e, c) the
// coefficients; present(e, c) (c >= 2) whether the element is stored, even
// with value 0 (a constraint's diagonal).
struct System {
  int neq = 0, neqd = 1;
  Mat m;
  std::vector<char> pres;  // neq x neq, symmetric
  std::vector<int32_t> group;  // group code of each equation (1-based, [0] unused)

  System(int n, int nd) : neq(n), neqd(nd), m(n, n), pres(size_t(n) * n, 0), group(size_t(n) + 1, 1) {
    group[1] = 0;
  }
  bool present(int e, int c) const { return pres[size_t(e - 1) * neq + (c - 1)] != 0; }
  void set(int e, int c, double v) {
    m(e, c) = m(c, e) = v;
    if (c >= 2 && e >= 2) pres[size_t(e - 1) * neq + (c - 1)] = pres[size_t(c - 1) * neq + (e - 1)] = 1;
  }
  // Diagonal of e: the sum of its row's off-diagonal magnitudes, plus 1 and
  // a random share, so that the system is positive definite.
  void dominant_diagonal(int e, kvref::Rng& rng) {
    double off = 0.0;
    for (int c = 2; c <= neq; ++c)
      if (c != e) off += std::fabs(m(e, c));
    set(e, e, off + 1.0 + rng.uniform());
  }
  // Equations with at least one stored element.
  bool started(int e) const {
    for (int c = 2; c <= neq; ++c)
      if (present(e, c)) return true;
    return false;
  }
};

// Random sparse system: every started equation has its diagonal
// (diagonally dominant), about `per_row` couplings per sparse equation,
// dense rows full, `empty` equations with nothing beyond the right-hand side.
inline System random_system(int neq, int neqd, double per_row, int empty, uint64_t seed) {
  kvref::Rng rng(seed);
  System s(neq, neqd);
  for (int e = 2; e <= neq; ++e) s.m(e, 1) = s.m(1, e) = rng.uniform(-2, 2);
  s.m(1, 1) = 50.0;
  std::vector<int> skip;
  for (int k = 0; k < empty; ++k) skip.push_back(neqd + 1 + rng.below(neq - neqd));
  const auto skipped = [&](int e) { return std::find(skip.begin(), skip.end(), e) != skip.end(); };
  for (int e = 2; e <= neq; ++e) {
    if (skipped(e)) continue;
    for (int c = 2; c < e; ++c) {
      if (skipped(c)) continue;
      const bool dense = e <= neqd;
      const double prob = per_row / std::max(1, neq - neqd);
      if (dense || rng.uniform() < prob) s.set(e, c, rng.uniform(-1, 1));
    }
  }
  for (int e = 2; e <= neq; ++e)
    if (!skipped(e)) s.dominant_diagonal(e, rng);
  return s;
}

// A block of fully coupled equations (herds) at the low positions and
// sparse ones (animals) above them, each coupled to its neighbour and to
// three of the last herds: the last herds' rows are long runs that the
// animals reach from far above (updates held back) and from close above
// (applied at once).  Identity order.
inline System herd_system(int nherd, int nanimal, int top, uint64_t seed) {
  const int nd = 2, n = nd + nherd + nanimal;
  kvref::Rng rng(seed);
  System s(n, nd);
  s.m(1, 1) = 50.0;
  for (int e = 2; e <= n; ++e) s.m(e, 1) = s.m(1, e) = rng.uniform(-2, 2);
  for (int e = 2; e <= nd + nherd; ++e)
    for (int c = 2; c < e; ++c) s.set(e, c, rng.uniform(-0.01, 0.01));
  for (int e = nd + nherd + 1; e <= n; ++e) {
    s.set(e, 2, rng.uniform(-1, 1));
    if (e > nd + nherd + 1) s.set(e, e - 1, rng.uniform(-1, 1));
    for (int k = 0; k < 3; ++k) s.set(e, nd + nherd - rng.below(top), rng.uniform(-1, 1));
  }
  for (int e = 2; e <= n; ++e) s.dominant_diagonal(e, rng);
  return s;
}

// Area, tables and the driver's arguments over them.
struct Work {
  int neq, neqd;
  std::vector<double> words;
  EqArea area;
  std::vector<int32_t> eqrec, posrec, swaps, impute{0, 0}, ranktab{0, 0, 0, 0},
      tolslots{0, 0}, exports{0, 0, 0}, noeff, eqs_per_term{0};
  std::vector<int64_t> rowstart, factrow;
  std::vector<double> pivots, sol, permwork, yssqu;
  XxaiArgs a;
  XxaiCall c;

  Work(int n, int nd, int64_t nwords)
      : neq(n), neqd(nd), words(size_t(nwords), -7.0), eqrec(2 * size_t(n)), posrec(2 * size_t(n)),
        swaps(2 * size_t(n)), noeff(4), rowstart(size_t(n) + 1, -1), factrow(size_t(n)),
        pivots(size_t(n), -5.0), sol(2 * size_t(n)), permwork(size_t(n)), yssqu(4) {
    area = eqarea_layout(kv::RealView(words.data(), nwords, "area"), n, nd);
    for (int p = 1; p <= n; ++p) eqrec[2 * size_t(p - 1) + 1] = p;
    set_area(a, area.view());
    a.neq = n;
    a.nfactp = 1;
    a.eqs_per_term = {eqs_per_term.data(), 1, "terms"};
    a.eqrec.w = {eqrec.data(), int64_t(eqrec.size()), "eqrec"};
    a.posrec.w = {posrec.data(), int64_t(posrec.size()), "posrec"};
    a.swaps.w = {swaps.data(), int64_t(swaps.size()), "swaps"};
    a.rowstart.v = {rowstart.data(), int64_t(rowstart.size()), "rowstart"};
    a.factrow = {factrow.data(), int64_t(factrow.size()), "factrow"};
    a.yssqu = {yssqu.data(), int64_t(yssqu.size()), "yssqu"};
    a.noeff = {noeff.data(), int64_t(noeff.size()), "noeff"};
    a.sol = {sol.data(), int64_t(sol.size()), "sol"};
    a.permwork = {permwork.data(), int64_t(permwork.size()), "permwork"};
    a.pivots = {pivots.data(), int64_t(pivots.size()), "pivots"};
    a.impute = {impute.data(), 2, "impute"};
    a.ranktab = {ranktab.data(), int64_t(ranktab.size()), "ranktab"};
    a.tolslots = {tolslots.data(), 2, "tolslots"};
    a.exports = {exports.data(), 3, "exports"};
    a.unit = 6;
    c.tol = 1e-8;
  }

  // The laid-out rows as the elimination kernels see them.
  SparseRows rows(RowDirectory* dir = nullptr) {
    return {a.dense, a.values, a.pairs, c.offset, a.rowstart, a.factrow, a.neqd, a.neq, dir};
  }

  int32_t& eq_at(int p) { return eqrec[2 * size_t(p - 1) + 1]; }
  int32_t& group(int e) { return eqrec[2 * size_t(e - 1)]; }
  std::vector<int32_t> order() const {
    std::vector<int32_t> o(size_t(neq) + 1, 0);
    for (int p = 1; p <= neq; ++p) o[size_t(p)] = eqrec[2 * size_t(p - 1) + 1];
    return o;
  }
  void set_order(const std::vector<int32_t>& o) {
    for (int p = 1; p <= neq; ++p) eq_at(p) = o[size_t(p)];
  }

  // Clears the area and assembles s into it: the dense triangle, and each
  // sparse row's elements inserted in a shuffled order (zkvlld for the
  // diagonal first, zkvlli for the rest), as the assembly leaves them.
  void assemble(const System& s, uint64_t seed = 7) {
    eqarea_clear(area);
    kvref::Rng rng(seed);
    for (int i = 1; i <= area.neqd; ++i)
      for (int j = 1; j <= i; ++j) area.value(int64_t(i) * (i - 1) / 2 + j) = s.m(i, j);
    for (int e = area.neqd + 1; e <= neq; ++e) {
      const int32_t head = e - area.neqd;
      area.nodes(head) = s.m(e, 1);
      std::vector<int> cols;
      for (int c = 2; c < e; ++c)
        if (s.present(e, c)) cols.push_back(c);
      if (!s.present(e, e)) continue;
      zkvlld(area.nodes, area.pairs, area.lx, head, e, s.m(e, e));
      for (size_t i = cols.size(); i > 1; --i) std::swap(cols[i - 1], cols[size_t(rng.below(int(i)))]);
      for (int c : cols) {
        int32_t pos = head;
        ASSERT_EQ(zkvlli(area.nodes, area.pairs, area.lx, pos, c, s.m(e, c)), 0);
      }
    }
    for (int e = 1; e <= neq; ++e) group(e) = s.group[size_t(e)];
    a.lx = area.lx;
  }

  // Driver step 4, then the symbolic set-up.
  void symbolic() {
    for (int p = 1; p <= neq; ++p) posrec[2 * size_t(eq_at(p) - 1)] = p;
    a.status = 0;
    c.offset = 0;
    xxai_symbolic(a, c);
  }

  RowStarts rp() const { return a.rowstart; }
};

// One structure row: its leading cell and its elements.
struct Row {
  int32_t lead_col = 0;
  double lead_val = 0.0;
  std::vector<int32_t> cols;
  std::vector<double> vals;
  bool operator==(const Row&) const = default;
};

// The structure row of position p as laid out (checks that both fields of
// every node agree).
inline Row structure_row(const Work& w, int p) {
  Row r;
  const int64_t lead = w.c.offset + w.a.rowstart(p - 1), end = w.c.offset + w.a.rowstart(p);
  r.lead_col = w.a.pairs(1, lead);
  r.lead_val = w.a.values(lead);
  for (int64_t k = lead + 1; k < end; ++k) {
    EXPECT_EQ(w.a.pairs(1, k), w.a.pairs(2, k)) << "node " << k;
    r.cols.push_back(w.a.pairs(1, k));
    r.vals.push_back(w.a.values(k));
  }
  return r;
}

// The rows the structure must have for the order: the lower triangle of the
// permuted matrix (columns: positions, dense equations by number) plus the
// fill of eliminating the positions from the last down, computed by dense
// boolean elimination.  Rows of equations without elements are the leading
// cell alone.
inline std::vector<Row> expected_rows(const System& s, const std::vector<int32_t>& order) {
  const int n = s.neq, nd = std::max(s.neqd, 1);
  std::vector<char> pat(size_t(n + 1) * (n + 1), 0);
  const auto at = [&](int p, int q) -> char& { return pat[size_t(p) * (n + 1) + q]; };
  for (int p = 2; p <= n; ++p)
    for (int q = 2; q <= p; ++q) at(p, q) = s.present(order[size_t(p)], order[size_t(q)]);
  for (int p = n; p > nd; --p) {
    std::vector<int> cols;
    for (int q = 2; q < p; ++q)
      if (at(p, q)) cols.push_back(q);
    for (size_t i = 0; i < cols.size(); ++i)
      for (size_t j = i + 1; j < cols.size(); ++j) at(cols[j], cols[i]) = 1;
  }
  std::vector<Row> rows(size_t(n) + 1);
  for (int p = nd + 1; p <= n; ++p) {
    const int e = order[size_t(p)];
    Row& r = rows[size_t(p)];
    r.lead_col = 1;
    r.lead_val = s.m(e, 1);
    if (!s.started(e)) continue;
    for (int q = 2; q <= p; ++q)
      if (at(p, q)) {
        r.cols.push_back(q);
        const int f = order[size_t(q)];
        r.vals.push_back(s.present(e, f) ? s.m(e, f) : 0.0);
      }
  }
  return rows;
}

// A random order: dense equations in place, the sparse ones shuffled.
inline std::vector<int32_t> random_order(int neq, int neqd, uint64_t seed) {
  std::vector<int32_t> o(size_t(neq) + 1);
  std::iota(o.begin(), o.end(), 0);
  kvref::Rng rng(seed);
  for (int i = neq; i > neqd + 1; --i) std::swap(o[size_t(i)], o[size_t(neqd + 1 + rng.below(i - neqd))]);
  return o;
}

// The matrix in position order as the structure and dense triangle hold it
// (sparse rows from the structure, the rest from the dense triangle), and
// its pivots when the positions are eliminated from the last down to
// neqd + 1 by rank-1 updates.
inline std::vector<double> sparse_pivots(const Work& w) {
  const int n = w.neq, nd = w.a.neqd;
  Mat b(n, n);
  for (int i = 1; i <= nd; ++i)
    for (int j = 1; j <= i; ++j) b(i, j) = b(j, i) = w.a.dense(int64_t(i) * (i - 1) / 2 + j);
  for (int p = nd + 1; p <= n; ++p) {
    const Row r = structure_row(w, p);
    b(p, 1) = b(1, p) = r.lead_val;
    for (size_t k = 0; k < r.cols.size(); ++k) b(p, r.cols[k]) = b(r.cols[k], p) = r.vals[k];
  }
  std::vector<double> piv(size_t(n) + 1, 0.0);
  for (int p = n; p > nd; --p) {
    const double d = b(p, p);
    piv[size_t(p)] = d;
    if (d == 0.0) continue;
    for (int i = 1; i < p; ++i)
      for (int j = 1; j < p; ++j) b(i, j) -= b(i, p) * b(p, j) / d;
  }
  return piv;
}

}  // namespace absfix
