// The kernels of the working-variable absorption: XFA rows moved onto their
// factors, and the extended AI matrix against a LAPACK inverse of the
// bordered matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "foundation/packed.h"
#include "mme/nodelist.h"
#include "reml/wvkernels.h"
#include "reml/wvrows.h"
#include "support/refmodel.h"

namespace {

using kvref::Mat;

// Rows 1..n of a list as a dense n x k matrix.
Mat dense_rows(const NodeList& l, int n, int k) {
  Mat m(n, k);
  for (int r = 1; r <= n; ++r) {
    if (l(r).column < 1) continue;
    for (int32_t q = r; q >= 1; q = l(q).next) {
      m(r, l(q).column) += l(q).value;
      if (l(q).next < 1) break;
    }
  }
  return m;
}

// A list holding t's rows.
void fill(NodeList& l, CrossCounts& c, int32_t& cap, const Mat& t) {
  ASSERT_TRUE(l.grow(4 * t.rows * t.cols + t.rows + 2));
  cap = int32_t(l.size());
  setup_cross(l, t.rows, c);
  std::vector<double> row(static_cast<size_t>(t.cols));
  for (int e = 1; e <= t.rows; ++e) {
    for (int j = 1; j <= t.cols; ++j) row[size_t(j - 1)] = t(e, j);
    ASSERT_EQ(zkvwvv(l, c, cap, e, 1.0, kv::RealView(row.data(), t.cols), t.cols), 0);
  }
}

// Each trait j with psi_j = 0 adds lambda_jl times its row of level k to
// the row of factor l and level k, in both layouts; a positive psi, however
// small, moves nothing.
TEST(Zkvwvb, ZeroPsiRowsMoveOntoTheFactors) {
  const int p = 3, f = 2, nlev = 2, h = 4, k = 5, neq = h + (p + f) * nlev + 2;
  struct Case {
    int flag;
    std::vector<double> psi;
  };
  const Case cases[] = {{1, {0.0, 0.5, 1e-300}}, {2, {0.0, 0.5, 0.2}}, {1, {0.0, 0.4, 0.0}},
                        {2, {0.0, 0.0, 0.3}}};
  kvref::Rng rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Mat t(neq, k);
    for (int e = 1; e <= neq; ++e)
      for (int j = 1; j <= k; ++j) t(e, j) = rng.uniform() < 0.5 ? rng.uniform(-1, 1) : 0.0;
    std::vector<double> par(c.psi);
    for (int l = 1; l <= f; ++l)
      for (int j = 1; j <= p; ++j) par.push_back(rng.uniform(-1, 1));
    const auto eq = [&](int tr, int lev) {
      return c.flag == 1 ? h + nlev * (tr - 1) + lev : h + (p + f) * (lev - 1) + tr;
    };
    Mat exp = t;
    for (int j = 1; j <= p; ++j) {
      if (c.psi[size_t(j - 1)] != 0.0) continue;
      for (int lev = 1; lev <= nlev; ++lev)
        for (int l = 1; l <= f; ++l)
          for (int col = 1; col <= k; ++col)
            exp(eq(p + l, lev), col) += par[size_t(p * l + j - 1)] * t(eq(j, lev), col);
    }
    NodeList list;
    CrossCounts counts;
    int32_t cap = 0;
    fill(list, counts, cap, t);
    const int32_t a = c.flag == 1 ? p + f : nlev, e = c.flag == 1 ? nlev : p + f;
    WvbLayout x{.capacity = cap, .h = h, .a = a, .e = e, .flag = c.flag, .f = f,
                .par = kv::RealView(par.data(), int64_t(par.size())), .p = p};
    ASSERT_EQ(zkvwvb(list, counts.used, x), 0);
    EXPECT_LT(kvref::maxabs_diff(dense_rows(list, neq, k), exp), 1e-15);
    // A full list: 1 with the used count raised.
    fill(list, counts, cap, t);
    int32_t used = counts.used;
    x.capacity = used + 1;
    EXPECT_EQ(zkvwvb(list, used, x), 1);
  }
}

// The matrix whose inverse zkvwvk forms: the AI matrix, then each dense
// row r (multipliers x, pivot p) bordered on as [M + p x x', p x; p x', p];
// indices in `out` (a tiny AI pivot, the response, a dense diagonal of
// 1e-10 or less) are left out.  Returns the inverse over all K + NEQD
// indices with zero rows and columns for those left out.
Mat bordered_inverse(const Mat& ai, const Mat& dense, const Mat& t, const std::set<int>& out) {
  const int k = ai.rows, nd = dense.rows, n = k + nd;
  Mat m(n, n);
  for (int i = 1; i <= k; ++i)
    for (int j = 1; j <= k; ++j) m(i, j) = ai(i, j);
  for (int r = 2; r <= nd; ++r) {
    const int row = k + r;
    if (out.count(row)) continue;
    const double p = dense(r, r);
    std::vector<double> x(size_t(n) + 1, 0.0);
    for (int c = 1; c <= k; ++c) x[size_t(c)] = t(r, c) / p;
    for (int c = 2; c < r; ++c) x[size_t(k + c)] = dense(r, c) / p;
    for (int i = 1; i < row; ++i) {
      for (int j = 1; j < row; ++j) m(i, j) += p * x[size_t(i)] * x[size_t(j)];
      m(i, row) = m(row, i) = p * x[size_t(i)];
    }
    m(row, row) = p;
  }
  std::vector<int> keep;
  for (int i = 1; i <= n; ++i)
    if (!out.count(i)) keep.push_back(i);
  const Mat inv = kvref::inverse_spd(kvref::select(m, keep, keep));
  Mat full(n, n);
  for (size_t i = 0; i < keep.size(); ++i)
    for (size_t j = 0; j < keep.size(); ++j) full(keep[i], keep[j]) = inv(int(i) + 1, int(j) + 1);
  return full;
}

TEST(Zkvwvk, DenseBlockOfTheBorderedInverse) {
  const int k = 4, nd = 6;
  kvref::Rng rng(9);
  for (bool singular : {false, true}) {
    SCOPED_TRACE(singular ? "tiny AI pivot and a dense diagonal of 1e-10" : "regular");
    Mat b(k + 4, k);
    for (int i = 1; i <= k + 4; ++i)
      for (int j = 1; j <= k; ++j) b(i, j) = rng.uniform(-1, 1);
    if (singular)
      for (int i = 1; i <= k + 4; ++i) b(i, 2) = b(i, 3);  // AI column 2 = column 3
    const Mat ai = kvref::transpose(b) * b;
    Mat dense(nd, nd), t(nd, k);
    for (int r = 1; r <= nd; ++r) {
      for (int c = 1; c < r; ++c) dense(r, c) = rng.uniform(-0.5, 0.5);
      dense(r, r) = 2.0 + rng.uniform();
      for (int c = 1; c <= k; ++c) t(r, c) = rng.uniform() < 0.7 ? rng.uniform(-1, 1) : 0.0;
    }
    std::set<int> out{k + 1};
    if (singular) {
      dense(4, 4) = 1e-10;
      out.insert(k + 4);
      out.insert(2);
    }
    NodeList list;
    CrossCounts counts;
    int32_t cap = 0;
    fill(list, counts, cap, t);
    std::vector<double> pd, pai = kvref::pack_lower(ai);
    for (int r = 1; r <= nd; ++r)
      for (int c = 1; c <= r; ++c) pd.push_back(dense(r, c));
    const int64_t nw = kv::packed_size(int64_t{k + nd});
    std::vector<double> w(static_cast<size_t>(nw)), v(static_cast<size_t>(k + nd) + 1), o(size_t(kv::packed_size(int64_t{nd})), 7.0);
    zkvwvk({.out = kv::RealView(o.data(), int64_t(o.size())),
            .nclear = int64_t(o.size()),
            .dense = kv::RealView(pd.data(), int64_t(pd.size())),
            .list = &list,
            .k = k,
            .ai = kv::RealView(pai.data(), int64_t(pai.size())),
            .neqd = nd,
            .w = kv::RealView(w.data(), nw),
            .v = kv::RealView(v.data(), int64_t(v.size())),
            .unit = 6});
    const Mat inv = bordered_inverse(ai, dense, t, out);
    const double tol = 1e-9 * kvref::maxabs(inv);
    for (int r = 1; r <= nd; ++r) {
      EXPECT_EQ(o[size_t(kv::packed_lower(r, 1) - 1)], dense(r, 1)) << r;
      for (int c = 2; c <= r; ++c)
        EXPECT_NEAR(o[size_t(kv::packed_lower(r, c) - 1)], inv(k + r, k + c), tol) << r << "," << c;
    }
  }
}

}  // namespace

namespace {

// A hand-made factor of three sparse positions (equations 4, 2 and 3 at
// positions 2, 3 and 4) over one dense equation, its entries (column,
// value) from node `floor` up, and zkvwvi run on it.  Position 3's
// entries start at floor + 2; ptr of positions 3 and 4 is floor + n.
struct SmallFactor {
  int64_t floor, top;
  std::vector<double> values, dense{7.0}, d{0.0, 0.25, 0.0, 0.5};
  std::vector<int32_t> pairs, dpos{1};
  std::vector<int64_t> ptr;
  int64_t used = 0;

  SmallFactor(int64_t f, const std::vector<std::pair<int32_t, double>>& entries)
      : floor(f), top(f + int64_t(entries.size())) {
    const int64_t n = int64_t(entries.size()), size = top + 2;
    values.assign(size_t(size), -99.0);
    pairs.assign(2 * size_t(size), -5);
    ptr = {f, f + 2, f + n, f + n};
    for (int64_t q = 0; q < n; ++q) {
      pairs[2 * size_t(f + q)] = entries[size_t(q)].first;
      values[size_t(f + q)] = entries[size_t(q)].second;
    }
  }
  kv::PairView pv() { return kv::PairView{kv::IntView(pairs.data(), int64_t(pairs.size()))}; }
  int32_t run() {
    const int32_t neq = 4, neqd = 1;
    const FactorView fac{kv::RealView(dense.data(), 1),
                         kv::RealView(values.data(), int64_t(values.size())),
                         pv(),
                         kv::Int64View(ptr.data(), neq),
                         kv::RealView(d.data(), neq),
                         kv::IntView(dpos.data(), 1),
                         neqd,
                         neq};
    // (group code of equation k, none dropped; equation at position k).
    std::vector<int32_t> order{0, 1, 1, 4, 1, 2, 1, 3};
    std::vector<int32_t> posmap(size_t(neq), 0);
    return zkvwvi(fac, used, {.order = kv::PairView{kv::IntView(order.data(), 8)},
                              .posmap = kv::IntView(posmap.data(), neq)});
  }
  // Ci in equation order, packed down from the top: five places.
  void expect_rows(const std::vector<std::pair<int32_t, double>>& want) {
    EXPECT_EQ(used, 5);
    EXPECT_EQ(ptr, (std::vector<int64_t>{top - 5, top - 4, top - 3, top}));
    for (int64_t q = 0; q < 5; ++q) {
      EXPECT_EQ(pv()(1, top - 4 + q), want[size_t(q)].first) << q;
      EXPECT_EQ(values[size_t(top - 5 + q)], want[size_t(q)].second) << q;
    }
  }
};

// zkvwvi on the small factor: position 2 holds its diagonal and a
// right-hand-side cell, position 3 its diagonal and a coupling with
// position 2, position 4 nothing (no pivot).  Ci in equation order: row 2
// (0.25), row 3 (0, its diagonal made), row 4 (column 1: 0, column 2:
// -0.1, diagonal 0.5).  The entries are staged in the nodes below the
// factor's rows; with 7 of them, a floor of 7 makes the packed rows
// (which now reach node 6) meet the staged ones, and a floor of 6 has no
// room for them.
TEST(Zkvwvi, SparseRowsIntoEquationOrderWhateverTheRoomBelow) {
  struct Case {
    const char* name;
    int64_t floor;
    int32_t status;
  };
  for (const Case& c : {Case{"room to spare", 20, 0}, Case{"rows meet the staged entries", 7, 0},
                        Case{"no room", 6, 1}}) {
    SCOPED_TRACE(c.name);
    // The diagonal first in each row.
    SmallFactor f(c.floor, {{2, 0.5}, {1, 0.0}, {3, 0.25}, {2, -0.1}});
    const int32_t rc = f.run();
    ASSERT_EQ(rc, c.status);
    if (rc != 0) continue;
    f.expect_rows({{2, 0.25}, {3, 0.0}, {4, 0.5}, {2, -0.1}, {1, 0.0}});
  }
}

// zkvwvi where a factor row names one element twice: position 3
// (equation 2) holds column 2 (equation 4) twice, -0.125 and 0.5, which
// must sum to 0.375 in one place of row 4, the rows taking the places of
// the case above.  Eight entries are staged: a floor of 8 makes the rows
// meet them only while row 4 is taken for four places long.
TEST(Zkvwvi, AnElementNamedTwiceTakesOnePlace) {
  for (const int64_t floor : {int64_t{20}, int64_t{8}}) {
    SCOPED_TRACE(floor);
    SmallFactor f(floor, {{2, 0.5}, {1, 0.0}, {3, 0.25}, {2, -0.125}, {2, 0.5}});
    ASSERT_EQ(f.run(), 0);
    f.expect_rows({{2, 0.25}, {3, 0.0}, {4, 0.5}, {2, 0.375}, {1, 0.0}});
  }
}

}  // namespace

namespace {

// A factor large enough to be shared among parts: 397 sparse positions
// holding a shuffled run of equations, each row its diagonal, random
// earlier sparse columns and dense columns, and a right-hand-side cell;
// one equation dropped.  want: Ci by equation (lower triangle) as the
// entries name it (0 in the dropped equation's row and column).
struct LargeFactor {
  static constexpr int32_t neq = 400, neqd = 3;
  int32_t dropped = 77;
  std::vector<int32_t> eq = std::vector<int32_t>(size_t(neq) + 1);  // equation at position p
  // Factor rows by position: (column, value), diagonal first.
  std::vector<std::vector<std::pair<int32_t, double>>> rows =
      std::vector<std::vector<std::pair<int32_t, double>>>(size_t(neq) + 1);
  int64_t entries = 0;

  explicit LargeFactor(uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int32_t p = 1; p <= neq; ++p) eq[size_t(p)] = p;
    std::shuffle(eq.begin() + neqd + 1, eq.end(), rng);
    for (int32_t p = neqd + 1; p <= neq; ++p) {
      auto& r = rows[size_t(p)];
      r.push_back({p, 0.0});
      for (int32_t c = p - 1; c > neqd; --c)
        if (rng() % 4 == 0) r.push_back({c, 0.0});
      for (int32_t c = neqd; c >= 2; --c)
        if (rng() % 2 == 0) r.push_back({c, 0.0});
      r.push_back({1, 0.0});
      entries += int64_t(r.size());
    }
    revalue(seed);
  }
  // New values on the same pattern.
  void revalue(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    for (int32_t p = neqd + 1; p <= neq; ++p)
      for (auto& [c, x] : rows[size_t(p)]) x = c == p ? 1.0 + val(rng) : val(rng);
  }
  std::map<std::pair<int32_t, int32_t>, double> want() const {
    std::map<std::pair<int32_t, int32_t>, double> w;
    for (int32_t p = neqd + 1; p <= neq; ++p)
      for (const auto& [kc, x] : rows[size_t(p)]) {
        const int32_t i = eq[size_t(p)], c = kc <= neqd ? kc : eq[size_t(kc)];
        w[{std::max(i, c), std::min(i, c)}] = i == dropped || c == dropped ? 0.0 : x;
      }
    return w;
  }
  struct Out {
    std::vector<double> values;
    std::vector<int32_t> pairs;
    std::vector<int64_t> ptr;
    int64_t used = 0;
    // Row e's (column, value) places in order.
    std::vector<std::pair<int32_t, double>> row(int32_t e) const {
      std::vector<std::pair<int32_t, double>> r;
      for (int64_t q = ptr[size_t(e - 2)]; q < ptr[size_t(e - 1)]; ++q)
        r.push_back({pairs[2 * size_t(q)], values[size_t(q)]});
      return r;
    }
  };
  Out run(int32_t threads, WviKeep* keep = nullptr) const {
    const int64_t floor = entries + neq + 10, size = floor + entries + 2;
    std::vector<int32_t> order(2 * size_t(neq), 0);
    for (int32_t p = 1; p <= neq; ++p) order[2 * size_t(p - 1) + 1] = eq[size_t(p)];
    order[2 * size_t(dropped - 1)] = -1;
    std::vector<double> d(size_t(neq), 0.0);
    for (int32_t p = neqd + 1; p <= neq; ++p)
      if (eq[size_t(p)] != dropped) d[size_t(eq[size_t(p)] - 1)] = rows[size_t(p)][0].second;
    Out o{std::vector<double>(size_t(size), -99.0), std::vector<int32_t>(2 * size_t(size), -5),
          std::vector<int64_t>(size_t(neq), 0)};
    int64_t at = floor;
    for (int32_t p = 1; p <= neq; ++p) {
      for (const auto& [c, x] : rows[size_t(p)]) {
        o.pairs[2 * size_t(at)] = c;
        o.values[size_t(at)] = x;
        ++at;
      }
      o.ptr[size_t(p - 1)] = at;
    }
    std::vector<double> dense(size_t(kv::packed_size(int64_t{neqd})), 1.0);
    std::vector<int32_t> dpos{1, 2, 3}, posmap(size_t(neq), 0);
    const FactorView fac{kv::RealView(dense.data(), int64_t(dense.size())),
                         kv::RealView(o.values.data(), size),
                         kv::PairView{kv::IntView(o.pairs.data(), int64_t(o.pairs.size()))},
                         kv::Int64View(o.ptr.data(), neq),
                         kv::RealView(d.data(), neq),
                         kv::IntView(dpos.data(), neqd),
                         neqd,
                         neq};
    EXPECT_EQ(zkvwvi(fac, o.used,
                     {.order = kv::PairView{kv::IntView(order.data(), 2 * neq)},
                      .posmap = kv::IntView(posmap.data(), neq),
                      .threads = threads,
                      .keep = keep}),
              0);
    return o;
  }
};

// zkvwvi on the large factor.  Every row in equation order holds exactly
// the elements the factor's entries name, its diagonal first and its
// columns falling; and the rows are the same to the bit for one thread and
// four.
TEST(Zkvwvi, RowsSharedAmongThreadsAreTheElementsOfTheFactor) {
  const LargeFactor f(515);
  const LargeFactor::Out one = f.run(1), four = f.run(4);
  std::map<std::pair<int32_t, int32_t>, double> got;
  for (int32_t e = LargeFactor::neqd + 1; e <= LargeFactor::neq; ++e) {
    const auto r = one.row(e);
    ASSERT_EQ(r[0].first, e) << "diagonal first in row " << e;
    for (size_t q = 0; q < r.size(); ++q) {
      if (q > 0) {
        EXPECT_LT(r[q].first, r[q - 1].first) << "row " << e;
      }
      got[{e, r[q].first}] = r[q].second;
    }
  }
  EXPECT_EQ(got, f.want());
  EXPECT_EQ(four.ptr, one.ptr);
  EXPECT_EQ(four.pairs, one.pairs);
  EXPECT_EQ(four.values, one.values);
}

// The places kept from one factor serve the next of the same pattern, also
// where another equation is dropped (its values become 0, no place
// moves): its rows are those the passes make, to the bit, at one thread
// and four.  A factor whose pattern or order differs (a column moved, two
// equations' positions exchanged) is not placed from the keep: the passes
// run and the keep is formed afresh for it.
TEST(Zkvwvi, KeptPlacesServeOnlyTheSamePattern) {
  const auto same_rows = [](const LargeFactor::Out& a, const LargeFactor::Out& b) {
    EXPECT_EQ(a.used, b.used);
    EXPECT_EQ(a.ptr, b.ptr);
    for (int32_t e = LargeFactor::neqd + 1; e <= LargeFactor::neq; ++e) EXPECT_EQ(a.row(e), b.row(e)) << e;
  };
  for (const int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    LargeFactor f(515);
    WviKeep keep;
    same_rows(f.run(threads, &keep), f.run(threads));
    EXPECT_EQ(keep.formed, 1);
    EXPECT_EQ(keep.used, 0);
    f.revalue(516);
    same_rows(f.run(threads, &keep), f.run(threads));
    EXPECT_EQ(keep.used, 1);
    struct Change {
      const char* name;
      void (*apply)(LargeFactor&);
      bool kept;  // placed from the keep
    };
    const Change changes[] = {
        // A row whose highest column off the diagonal lies below p - 1
        // takes column p - 1 there instead: the row keeps its length.
        {"a column moved",
         [](LargeFactor& g) {
           for (int32_t p = 200;; ++p) {
             auto& r = g.rows[size_t(p)];
             if (r[1].first > LargeFactor::neqd && r[1].first < p - 1) {
               r[1].first = p - 1;
               return;
             }
           }
         },
         false},
        {"another equation dropped", [](LargeFactor& g) { g.dropped = 91; }, true},
        {"two positions exchanged", [](LargeFactor& g) { std::swap(g.eq[150], g.eq[250]); }, false},
    };
    for (const Change& c : changes) {
      SCOPED_TRACE(c.name);
      LargeFactor g = f;
      c.apply(g);
      WviKeep k;
      f.run(threads, &k);
      const LargeFactor::Out with = g.run(threads, &k), without = g.run(threads);
      same_rows(with, without);
      EXPECT_EQ(k.used, c.kept ? 1 : 0);
      EXPECT_EQ(k.formed, c.kept ? 1 : 2);
    }
  }
}

}  // namespace
