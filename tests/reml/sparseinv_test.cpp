// The sparse inverse and the AI phase on systems factored by the
// absorption (the absorption fixtures), against dense algebra done here:
// C^-1 by LAPACK over the equations with a pivot, and W'DW - T'C^-1 T.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "ci_check.h"
#include "foundation/faultcodes.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "mme/nodelist.h"
#include "reml/aiabsorb.h"
#include "reml/citop.h"
#include "reml/sparseinv.h"
#include "reml/wvrows.h"
#include "sparse/absorb_fixture.h"
#include "sparse/elim_reference.h"
#include "sparse/zkvxxail.h"
#include "support/capture.h"
#include "support/refmodel.h"

namespace {

namespace units = kv::units;
using absfix::System;
using kvref::Mat;

using elimref::identity_order;

// Inverse by Gauss-Jordan elimination with partial pivoting (for an
// indefinite matrix).
Mat lu_inverse(Mat a) {
  const int n = a.rows;
  Mat inv = Mat::identity(n);
  for (int c = 1; c <= n; ++c) {
    int piv = c;
    for (int r = c + 1; r <= n; ++r)
      if (std::fabs(a(r, c)) > std::fabs(a(piv, c))) piv = r;
    for (int j = 1; j <= n; ++j) {
      std::swap(a(c, j), a(piv, j));
      std::swap(inv(c, j), inv(piv, j));
    }
    const double d = a(c, c);
    for (int j = 1; j <= n; ++j) {
      a(c, j) /= d;
      inv(c, j) /= d;
    }
    for (int r = 1; r <= n; ++r) {
      if (r == c || a(r, c) == 0.0) continue;
      const double x = a(r, c);
      for (int j = 1; j <= n; ++j) {
        a(r, j) -= x * a(c, j);
        inv(r, j) -= x * inv(c, j);
      }
    }
  }
  return inv;
}

// The count a detail line of the log gives after its text, -1 when the
// log has no such line.
int logged_count(const std::string& log, const std::string& line) {
  const size_t at = log.find(line);
  return at == std::string::npos ? -1 : std::stoi(log.substr(at + line.size()));
}

// A system factored by the whole absorption, and the sparse inverse over it.
struct Factored {
  System s;
  absfix::Work w;
  std::set<int> nopivot;  // equations without a pivot
  std::vector<double> siwork, wv;
  std::vector<int32_t> flags;

  explicit Factored(const System& sys)
      : s(sys),
        w(sys.neq, sys.neqd,
          kv::packed_size(int64_t{sys.neqd}) + 8 * int64_t{sys.neq} * sys.neq + 4000) {}

  void absorb(const std::vector<int32_t>& order, int32_t snode = 0) {
    w.assemble(s);
    w.set_order(order);
    w.a.nit = 1;
    w.a.snode = snode;
    w.rowstart[0] = -1;
    zkvxxail(w.a);
    ASSERT_EQ(w.a.status, 0);
    for (int p = 2; p <= s.neq; ++p)
      if (w.a.pivots(p) == 0.0) nopivot.insert(w.eq_at(p));
  }
  void absorb(uint64_t order_seed) { absorb(absfix::random_order(s.neq, s.neqd, order_seed)); }

  WvaArgs args(int32_t slices, int32_t snode) {
    WvaArgs v;
    set_area(v, w.a);
    v.neq = s.neq;
    v.order = w.a.eqrec;
    v.ptr = w.a.factrow;
    v.d = w.a.pivots;
    v.nswap = w.a.nswap;
    siwork.assign(size_t(sparse_inverse_words(s.neq, w.a.neqd, slices)), 0.0);
    wv.assign(size_t(s.neq) + 8, 0.0);
    flags.assign(size_t(s.neq) + 1, 0);
    v.siwork = kv::RealView(siwork.data(), int64_t(siwork.size()));
    v.w = kv::RealView(wv.data(), int64_t(wv.size()));
    v.flags = kv::IntView(flags.data(), int64_t(flags.size()));
    v.slices = slices;
    v.snode = snode;
    v.mode = 1;
    v.detail = true;
    v.unit = units::kLog;
    return v;
  }
  int32_t invert(int32_t slices, int32_t snode = 0, int32_t top_rows = 64, bool block_top = true,
                 int32_t task_rows = 4096, bool root_runs = true) {
    WvaArgs v = args(slices, snode);
    v.top_rows = top_rows;
    v.block_top = block_top;
    v.task_rows = task_rows;
    v.root_runs = root_runs;
    const int32_t rc = sparse_inverse(v);
    return rc == 0 ? 0 : v.ifault;
  }
  cicheck::CiRows rows() const {
    cicheck::CiRows c;
    c.dense = w.a.dense;
    c.values = w.a.values;
    c.pairs = w.a.pairs;
    c.ptr = w.a.factrow;
    c.d = w.a.pivots;
    c.neqd = w.a.neqd;
    c.neq = s.neq;
    return c;
  }
  // C^-1 over the equations with a pivot, by equation; zero elsewhere.
  Mat expected() const {
    std::vector<int> keep;
    for (int e = 2; e <= s.neq; ++e)
      if (!nopivot.count(e)) keep.push_back(e);
    const Mat inv = kvref::inverse_spd(kvref::select(s.m, keep, keep));
    Mat c(s.neq, s.neq);
    for (size_t i = 0; i < keep.size(); ++i)
      for (size_t j = 0; j < keep.size(); ++j) c(keep[i], keep[j]) = inv(int(i) + 1, int(j) + 1);
    return c;
  }
  // Ci against the dense inverse, to tol times its largest element.
  void expect_dense_inverse(const std::string& what, double tol = 1e-10) const {
    const Mat exp = expected();
    cicheck::expect_ci(rows(), exp, tol * kvref::maxabs(exp), what);
  }
  // Every value of Ci (dense block, sparse values, D).
  std::vector<double> values() const {
    std::vector<double> v;
    for (int64_t k = 1; k <= w.a.dense.size(); ++k) v.push_back(w.a.dense(k));
    for (int64_t k = w.a.factrow(w.a.neqd) + 1; k <= w.a.factrow(s.neq); ++k) v.push_back(w.a.values(k));
    for (int e = 1; e <= s.neq; ++e) v.push_back(w.a.pivots(e));
    return v;
  }
};

double rel_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0, scale = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    worst = std::max(worst, std::fabs(a[i] - b[i]));
    scale = std::max(scale, std::fabs(b[i]));
  }
  return a.size() == b.size() ? worst / scale : 1e300;
}

struct Case {
  const char* name;
  int neq, neqd;
  double per_row;
  int empty;
  uint64_t seed;
};

// Dense parts in each of their ways (direct rows, the sliced loop, the
// blocked backward passes), NEQD = 1, and sparse parts with long rows and
// nested rows; slice counts 1 and 4 and the node path on and off.
TEST(SparseInverse, EqualsTheDenseInverseOnThePattern) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  const Case cases[] = {
      {"dense part below 100", 90, 12, 3.0, 2, 11},
      {"NEQD 1", 160, 1, 4.0, 3, 12},
      {"dense part of 100 to 249", 230, 190, 2.0, 1, 13},
      {"dense part from 250 on", 330, 300, 2.0, 0, 14},
      {"nested rows", 520, 4, 7.0, 2, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const System s = absfix::random_system(c.neq, c.neqd, c.per_row, c.empty, c.seed);
    for (bool block : {false, true}) {
      std::vector<double> first;
      for (int32_t slices : {1, 4}) {
        for (int32_t snode : {0, 1}) {
          SCOPED_TRACE("slices " + std::to_string(slices) + " snode " + std::to_string(snode) +
                       (block ? " top block by block products" : " top block row by row"));
          Factored f(s);
          f.absorb(c.seed + 100);
          EXPECT_EQ(f.nopivot.size(), size_t(c.empty)) << "empty equations have no pivot";
          ASSERT_EQ(f.invert(slices, snode, 64, block), 0) << capture.take(units::kLog);
          const std::string log = capture.take(units::kLog);
          f.expect_dense_inverse(c.name);
          if (std::string(c.name) == "nested rows" && !block) {
            // Nodes form with the node path on, and never with it off.
            EXPECT_EQ(log.find(">> Ci nodal blocks") != std::string::npos, snode == 0);
          }
          if (snode == 0) {
            if (slices == 1) {
              first = f.values();
            } else {
              EXPECT_LT(rel_diff(f.values(), first), 1e-13);
            }
          }
        }
      }
    }
  }
}

// Rows long enough (hundreds of entries after fill-in) to be shared among
// slices: the sliced sums give the dense inverse too, and the values of one
// slice to the digit of the sliced ones.
TEST(SparseInverse, LongRowsSharedAmongSlices) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  const System s = absfix::random_system(560, 1, 60.0, 0, 16);
  std::vector<double> first;
  for (int32_t slices : {1, 4}) {
    Factored f(s);
    f.absorb(116);
    ASSERT_EQ(f.invert(slices, 1), 0) << capture.take(units::kLog);
    if (slices == 1) {
      first = f.values();
      continue;
    }
    f.expect_dense_inverse("long rows");
    EXPECT_LT(rel_diff(f.values(), first), 1e-13);
  }
}

// The leading sparse rows are also kept as a full triangle while the
// inverse runs (the top block).  Where it ends inside the sparse rows, with
// dense columns, positions without pivot, nodes and batches of single rows
// read from it (one strip and several), Ci is still the dense inverse, and
// every value is the one the rows give when they are read without the
// block (to rounding).
TEST(SparseInverse, TopBlockGivesTheRowsOwnValues) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  const Case cases[] = {
      {"block within the sparse rows", 500, 4, 3.0, 3, 27},
      {"block within the sparse rows, NEQD 1", 160, 1, 4.0, 3, 12},
      {"long nested rows", 560, 1, 60.0, 2, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const System s = absfix::random_system(c.neq, c.neqd, c.per_row, c.empty, c.seed);
    for (int32_t snode : {0, 1}) {
      SCOPED_TRACE("snode " + std::to_string(snode));
      Factored with(s), without(s);
      with.absorb(c.seed + 100);
      without.absorb(c.seed + 100);
      ASSERT_EQ(with.invert(1, snode, 1), 0) << capture.take(units::kLog);
      ASSERT_EQ(without.invert(1, snode, c.neq + 1), 0) << capture.take(units::kLog);
      const Mat exp = with.expected();
      cicheck::expect_ci(with.rows(), exp, 1e-10 * kvref::maxabs(exp), c.name);
      // The same sums, partly in another order.
      EXPECT_LT(rel_diff(with.values(), without.values()), 1e-13);
    }
  }
}

// Long runs of nested rows (supernodes of dozens of rows over structures
// of hundreds of columns): the node products go over several strips of the
// Ci block and several chunks of node rows, read from the top block and from
// the rows themselves.  Ci is the dense inverse, and the values agree to the
// digit whatever the number of slices.
TEST(SparseInverse, WideNodesOverSeveralStripsAndChunks) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  const System s = absfix::random_system(480, 1, 40.0, 2, 61);
  for (int32_t top_rows : {1, 481}) {
    SCOPED_TRACE("top block rows at least " + std::to_string(top_rows));
    std::vector<double> first;
    for (int32_t slices : {1, 3, 4}) {
      SCOPED_TRACE("slices " + std::to_string(slices));
      Factored f(s);
      f.absorb(161);
      ASSERT_EQ(f.invert(slices, 0, top_rows), 0) << capture.take(units::kLog);
      if (slices == 1) {
        f.expect_dense_inverse("wide nodes");
        first = f.values();
      } else {
        EXPECT_LT(rel_diff(f.values(), first), 1e-13);
      }
    }
  }
}

// The top block formed by dense block products over several blocks of
// rows, with dense columns in its rows and positions without a pivot: Ci
// is the dense inverse, every value is the one the rows give one by one
// (to rounding), and the values are the same to the bit for any number of
// threads (the products are shared by fixed column blocks) where the dense
// part is not itself shared among slices.
TEST(SparseInverse, BlockTopGivesTheRowByRowValues) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  const Case cases[] = {
      {"several blocks, NEQD 1", 420, 1, 14.0, 3, 71},
      {"dense columns", 400, 7, 12.0, 2, 72},
      {"dense part from 250 on", 330, 300, 2.0, 0, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const System s = absfix::random_system(c.neq, c.neqd, c.per_row, c.empty, c.seed);
    Factored rows(s);
    rows.absorb(c.seed + 100);
    ASSERT_EQ(rows.invert(1, 0, 1, false), 0) << capture.take(units::kLog);
    capture.take(units::kLog);
    std::vector<double> one;
    for (int32_t slices : {1, 4}) {
      SCOPED_TRACE("slices " + std::to_string(slices));
      Factored f(s);
      f.absorb(c.seed + 100);
      ASSERT_EQ(f.invert(slices, 0, 1, true), 0) << capture.take(units::kLog);
      const std::string log = capture.take(units::kLog);
      const int top = logged_count(log, ">> Ci top block by block products; rows");
      ASSERT_GE(top, 0) << log;
      if (c.neqd < 250) {
        EXPECT_GT(top, 96) << "more than one block";
      }
      f.expect_dense_inverse(c.name);
      EXPECT_LT(rel_diff(f.values(), rows.values()), 1e-13);
      if (slices == 1) {
        one = f.values();
      } else if (c.neqd < 100) {
        EXPECT_EQ(f.values(), one);
      } else {
        // A dense part of 100 rows or more is itself formed by sliced sums.
        EXPECT_LT(rel_diff(f.values(), one), 1e-13);
      }
    }
  }
}

// An order of the same elimination tree as the factor's (so the same fill)
// with each subtree on consecutive positions: the tree walked from its
// roots, each row followed by its children's subtrees in turn.
std::vector<int32_t> subtree_order(Factored& f) {
  const int n = f.s.neq, nd = f.w.a.neqd;
  std::vector<std::vector<int>> kids(size_t(n) + 1);
  std::vector<int> roots;
  for (int p = nd + 1; p <= n; ++p) {
    int parent = 0;
    for (int64_t q = f.w.a.factrow(p - 1) + 1; q <= f.w.a.factrow(p); ++q) {
      const int c = f.w.a.pairs(1, q);
      if (c > nd && c < p) parent = std::max(parent, c);
    }
    (parent > 0 ? kids[size_t(parent)] : roots).push_back(p);
  }
  std::vector<int32_t> order(size_t(n) + 1, 0);
  for (int p = 1; p <= nd; ++p) order[size_t(p)] = f.w.eq_at(p);
  int next = nd;
  std::vector<int> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    const int v = stack.back();
    stack.pop_back();
    order[size_t(++next)] = f.w.eq_at(v);
    stack.insert(stack.end(), kids[size_t(v)].rbegin(), kids[size_t(v)].rend());
  }
  return order;
}

// Below a top block formed by block products, an order that keeps each
// subtree on consecutive positions has the rows formed by subtrees as
// separate tasks (small tasks here, so that large subtrees hand their
// children on): Ci is the dense inverse, every value the one the rows give
// one by one (to rounding), and the same to the bit for 1 and 4 threads.
TEST(SparseInverse, SubtreesBelowTheTopBlockGiveTheRowByRowValues) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  const Case cases[] = {
      {"subtrees, NEQD 1", 600, 1, 3.0, 3, 81},
      {"subtrees with dense columns", 520, 5, 3.5, 2, 82},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const System s = absfix::random_system(c.neq, c.neqd, c.per_row, c.empty, c.seed);
    Factored first(s);
    first.absorb(c.seed + 100);
    const std::vector<int32_t> order = subtree_order(first);
    Factored rows(s);
    rows.absorb(order);
    ASSERT_EQ(rows.invert(1, 0, 1, false), 0) << capture.take(units::kLog);
    capture.take(units::kLog);
    for (int32_t task_rows : {16, 4096}) {
      std::vector<double> one;
      for (int32_t slices : {1, 4}) {
        SCOPED_TRACE("task rows " + std::to_string(task_rows) + " slices " + std::to_string(slices));
        Factored f(s);
        f.absorb(order);
        ASSERT_EQ(f.invert(slices, 0, 1, true, task_rows), 0) << capture.take(units::kLog);
        const std::string log = capture.take(units::kLog);
        EXPECT_NE(log.find(">> Ci top block by block products"), std::string::npos) << log;
        EXPECT_NE(log.find(">> Ci rows below the top block by subtrees"), std::string::npos) << log;
        f.expect_dense_inverse(c.name);
        EXPECT_LT(rel_diff(f.values(), rows.values()), 1e-13);
        if (slices == 1) {
          one = f.values();
        } else {
          EXPECT_EQ(f.values(), one);
        }
      }
    }
  }
}

// The start of the crossed systems below: equation 1 (the mean) coupled to
// every equation but those left out, and the dense equations to one
// another.
template <class LeftOut>
System dense_head(int n, int neqd, kvref::Rng& rng, LeftOut left_out) {
  System s(n, neqd);
  s.m(1, 1) = 50.0;
  for (int e = 2; e <= n; ++e)
    if (!left_out(e)) s.m(e, 1) = s.m(1, e) = rng.uniform(-2, 2);
  for (int e = 2; e <= neqd; ++e)
    for (int c = 2; c < e; ++c) s.set(e, c, rng.uniform(-1, 1));
  return s;
}

// Two crossed factors: nb levels of B (eliminated last: the top block) and
// na levels of A after them, each A level coupled to the dense equations
// and to about per_a random B levels; every chain-th A level also to the A
// level before it (a row with a parent below the top block).  Identity
// order.
System crossed_system(int neqd, int nb, int na, int per_a, int chain, uint64_t seed) {
  kvref::Rng rng(seed);
  const int n = neqd + nb + na;
  System s = dense_head(n, neqd, rng, [](int) { return false; });
  for (int a = 1; a <= na; ++a) {
    const int e = neqd + nb + a;
    for (int c = 2; c <= neqd; ++c) s.set(e, c, rng.uniform(-1, 1));
    for (int k = 0; k < per_a; ++k) s.set(e, neqd + 1 + rng.below(nb), rng.uniform(-1, 1));
    if (chain > 0 && a > 1 && a % chain == 0) s.set(e, e - 1, rng.uniform(-1, 1));
  }
  for (int e = 2; e <= n; ++e) s.dominant_diagonal(e, rng);
  return s;
}

// Crossed factors: the rows of A are roots below the top block whose
// columns all lie in it or among the dense equations, formed together by
// columns of the top block.  Ci is the dense inverse, and every value is
// the one the rows give one by one, to the bit, for 1 and 4 threads and
// for tasks of a few rows or many.
TEST(SparseInverse, SingleRootsTogetherGiveTheOneByOneValues) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  struct Crossed {
    const char* name;
    int neqd, nb, na, per_a, chain;
    uint64_t seed;
  };
  const Crossed cases[] = {
      // Rows of 16 to 40 entries: four top entries at a time and the rest.
      {"dense columns, chains", 7, 110, 300, 25, 9, 91},
      {"NEQD 1, no chains", 1, 100, 260, 18, 0, 92},
      {"one dense column", 2, 120, 200, 33, 4, 93},
      // Eight and eleven dense columns: the dense entries four at a time
      // with none and with three left over.
      {"eight dense columns", 9, 90, 160, 30, 0, 94},
      {"eleven dense columns", 12, 90, 160, 22, 0, 95},
  };
  for (const Crossed& c : cases) {
    SCOPED_TRACE(c.name);
    const System s = crossed_system(c.neqd, c.nb, c.na, c.per_a, c.chain, c.seed);
    const std::vector<int32_t> order = identity_order(s.neq);
    for (int32_t task_rows : {16, 4096}) {
      for (int32_t slices : {1, 4}) {
        SCOPED_TRACE("task rows " + std::to_string(task_rows) + " slices " + std::to_string(slices));
        Factored one(s);
        one.absorb(order);
        ASSERT_EQ(one.invert(slices, 0, 1, true, task_rows, false), 0) << capture.take(units::kLog);
        EXPECT_EQ(capture.take(units::kLog).find("single roots formed together"), std::string::npos);
        Factored f(s);
        f.absorb(order);
        ASSERT_EQ(f.invert(slices, 0, 1, true, task_rows), 0) << capture.take(units::kLog);
        const std::string log = capture.take(units::kLog);
        const int together = logged_count(log, ">> Ci single roots formed together");
        ASSERT_GE(together, 0) << log;
        EXPECT_GT(together, c.na / 3) << log;
        f.expect_dense_inverse(c.name);
        EXPECT_EQ(f.values(), one.values());
      }
    }
  }
}

// A top block whose first rows are full and whose last rows are thin: nf
// levels coupled to one another throughout, then nt levels each coupled to
// `links` earlier ones (at most) and to the dense equations (every empty-th
// one left empty: no pivot), then na rows below the top block coupled to a
// few top levels.  Identity order.
System thin_top_system(int neqd, int nf, int nt, int na, int empty, int links, uint64_t seed) {
  kvref::Rng rng(seed);
  const int n = neqd + nf + nt + na, f0 = neqd, t0 = neqd + nf, a0 = neqd + nf + nt;
  const auto skip = [&](int e) { return empty > 0 && e > t0 && e <= a0 && (e - t0) % empty == 0; };
  System s = dense_head(n, neqd, rng, skip);
  for (int e = f0 + 1; e <= t0; ++e)
    for (int c = f0 + 1; c < e; ++c) s.set(e, c, rng.uniform(-1, 1));
  for (int e = t0 + 1; e <= a0; ++e) {
    if (skip(e)) continue;
    for (int k = 0; k < links; ++k) {
      const int c = f0 + 1 + rng.below(e - f0 - 1);
      if (!skip(c)) s.set(e, c, rng.uniform(-1, 1));
    }
    if (e % 3 == 0)
      for (int c = 2; c <= neqd; ++c) s.set(e, c, rng.uniform(-1, 1));
  }
  for (int e = a0 + 1; e <= n; ++e) {
    for (int k = 0; k < 3; ++k) {
      const int c = f0 + 1 + rng.below(nf + nt);
      if (!skip(c)) s.set(e, c, rng.uniform(-1, 1));
    }
    for (int c = 2; c <= neqd; ++c) s.set(e, c, rng.uniform(-1, 1));
  }
  for (int e = 2; e <= n; ++e)
    if (!skip(e)) s.dominant_diagonal(e, rng);
  return s;
}

// A top block whose last blocks of rows are thin has those rows formed over
// their pattern alone, from full rows before them and from one another,
// with dense columns and positions without a pivot among them, and the
// rows below reading them; rows of a few entries and of dozens (whose
// entries' pair sums are taken four entries at a time, with every count
// of entries left over).  Ci is the dense inverse, every value the one the
// rows give one by one (to rounding), and the same to the bit for 1 and 4
// threads and for the thin rows of a level formed together or each alone.
TEST(SparseInverse, ThinTopRowsOverTheirPattern) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  struct Thin {
    const char* name;
    int neqd, nf, nt, na, empty, links;
    uint64_t seed;
  };
  const Thin cases[] = {
      {"dense columns, rows without a pivot", 6, 200, 150, 160, 11, 4, 95},
      {"NEQD 1", 1, 230, 180, 120, 0, 4, 96},
      {"rows of dozens of entries", 4, 200, 200, 80, 13, 24, 97},
  };
  for (const Thin& c : cases) {
    SCOPED_TRACE(c.name);
    const System s = thin_top_system(c.neqd, c.nf, c.nt, c.na, c.empty, c.links, c.seed);
    const std::vector<int32_t> order = identity_order(s.neq);
    Factored rows(s);
    rows.absorb(order);
    ASSERT_EQ(rows.invert(1, 0, 1, false), 0) << capture.take(units::kLog);
    capture.take(units::kLog);
    std::vector<double> one;
    for (int32_t slices : {1, 4}) {
      SCOPED_TRACE("slices " + std::to_string(slices));
      Factored f(s);
      f.absorb(order);
      ASSERT_EQ(f.invert(slices, 0, 1, true), 0) << capture.take(units::kLog);
      const std::string log = capture.take(units::kLog);
      const int thin = logged_count(log, ">> Ci top block rows over their pattern");
      ASSERT_GE(thin, 0) << log;
      EXPECT_GT(thin, 50) << log;
      f.expect_dense_inverse(c.name);
      EXPECT_LT(rel_diff(f.values(), rows.values()), 1e-13);
      if (slices == 1) {
        one = f.values();
      } else {
        EXPECT_EQ(f.values(), one);
      }
    }
    const int64_t together = TopBlock::group_entries;
    TopBlock::group_entries = 1;
    Factored alone(s);
    alone.absorb(order);
    const int32_t fault = alone.invert(1, 0, 1, true);
    TopBlock::group_entries = together;
    ASSERT_EQ(fault, 0) << capture.take(units::kLog);
    capture.take(units::kLog);
    EXPECT_EQ(alone.values(), one) << "each thin row alone";
  }
}

// A position whose diagonal comes out below 1e-10 of its inverse pivot
// (an indefinite pair) gets 0; an isolated equation keeps 1/pivot.
TEST(SparseInverse, TinyDiagonalBecomesZero) {
  System s(5, 1);
  s.m(1, 1) = 9.0;
  for (int e = 2; e <= 5; ++e) s.m(e, 1) = s.m(1, e) = 0.5 * e;
  s.set(2, 2, 2.0);
  s.set(3, 3, 1e-12);
  s.set(4, 3, 1.0);
  s.set(4, 4, 1.0);
  s.set(5, 5, 4.0);
  Factored f(s);
  f.absorb(identity_order(5));
  ASSERT_EQ(f.invert(1), 0);
  EXPECT_EQ(f.w.a.pivots(4), 0.0);  // exactly 1e-12 / (1e-12 - 1) without the rule
  EXPECT_NEAR(f.w.a.pivots(3), 1.0 / (1e-12 - 1.0), 1e-15);
  EXPECT_EQ(f.w.a.pivots(5), 0.25);
  EXPECT_EQ(f.w.a.pivots(2), 0.5);
}

// A dense swap made by the absorption (dense position 8 has a zero
// diagonal and trades places with 5), with sparse rows that use the
// swapped equation: zkvwvi brings the dense block back into equation order.
TEST(SparseInverse, DenseSwapIsUndone) {
  kvtest::Capture capture{units::kListing, units::kLog};
  const int neq = 60;
  const System s = elimref::dense_swap_system(neq, 8, 8, 5, 33);
  // C is indefinite here: the reference is the plain LU inverse.
  Factored f(s);
  f.absorb(8);
  ASSERT_EQ(f.w.a.nswap, 1);
  ASSERT_EQ(f.invert(1), 0);
  std::vector<int> all;
  for (int e = 2; e <= neq; ++e) all.push_back(e);
  const Mat inv = lu_inverse(kvref::select(s.m, all, all));
  Mat exp(neq, neq);
  for (int i = 2; i <= neq; ++i)
    for (int j = 2; j <= neq; ++j) exp(i, j) = inv(i - 1, j - 1);
  cicheck::expect_ci(f.rows(), exp, 1e-10 * kvref::maxabs(exp), "swap");
}

// Variant B (D(1) = -100) and variant A give the same Ci; a dropped dense
// equation (an exact copy of another) has a zero row and column in both.
TEST(SparseInverse, VariantBWithADroppedEquation) {
  kvtest::Capture capture{units::kScreen, units::kLog, units::kRes};
  System s = absfix::random_system(70, 9, 3.0, 0, 44);
  const int dup = 6, of = 5;
  for (int c = 2; c <= s.neq; ++c)
    if (c != dup && c != of && (s.present(of, c) || s.present(dup, c))) s.set(dup, c, s.m(of, c));
  s.set(dup, dup, s.m(of, of));
  s.set(dup, of, s.m(of, of));
  std::vector<double> a_values;
  for (bool b : {false, true}) {
    SCOPED_TRACE(b ? "variant B" : "variant A");
    Factored f(s);
    f.absorb(9);
    ASSERT_EQ(f.nopivot.size(), 1u);
    const int gone = *f.nopivot.begin();
    EXPECT_TRUE(gone == dup || gone == of);
    if (b) f.w.a.pivots(1) = -100.0;
    ASSERT_EQ(f.invert(1), 0);
    f.expect_dense_inverse(b ? "B" : "A", 1e-9);
    for (int c = 1; c <= 9; ++c)
      EXPECT_EQ(f.w.a.dense(kv::packed_lower(std::max(c, gone), std::min(c, gone))), 0.0) << c;
  }
}

// The reordering finds a row whose diagonal differs from D: a failure with
// status 2020, except at row 2.
TEST(SparseInverse, ReorderingMismatchFails) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  System s(6, 1);
  s.m(1, 1) = 9.0;
  for (int e = 2; e <= 6; ++e) {
    s.m(e, 1) = s.m(1, e) = 0.5 * e;
    s.set(e, e, 1.0 + e);
  }
  s.set(4, 3, 0.5);
  for (int bad : {2, 5}) {
    SCOPED_TRACE(bad);
    Factored f(s);
    f.absorb(identity_order(6));
    // The isolated row's diagonal entry under another column: its
    // reordered row has a zero diagonal.
    const int64_t diag = f.w.a.factrow(bad - 1) + 1;
    ASSERT_EQ(f.w.a.pairs(1, diag), bad);
    f.w.a.pairs(1, diag) = 1;
    EXPECT_EQ(f.invert(1), bad == 2 ? 0 : fault::kWvaInverse);
  }
}

// ---------------------------------------------------------------------------
// The AI phase alone: random cross-product rows T and W'DW over a factored
// system give W'DW - T' C^-1 T over the equations with a pivot.

struct AiRun {
  Factored f;
  int32_t k;
  NodeList list;
  CrossCounts counts;
  int32_t capacity = 0;
  std::vector<double> ai;
  Mat t, wdw;

  AiRun(const System& s, int32_t nwv, uint64_t seed) : f(s), k(nwv), t(s.neq, nwv), wdw(nwv, nwv) {
    kvref::Rng rng(seed);
    EXPECT_TRUE(list.grow(s.neq + 2));
    capacity = int32_t(list.size());
    setup_cross(list, s.neq, counts);
    std::vector<double> row(static_cast<size_t>(k));
    for (int e = 1; e <= s.neq; ++e) {
      for (int c = 1; c <= k; ++c) row[size_t(c - 1)] = rng.uniform() < 0.6 ? rng.uniform(-1, 1) : 0.0;
      if (e % 7 == 3) std::fill(row.begin(), row.end(), 0.0);  // rows without cross products
      for (int c = 1; c <= k; ++c) t(e, c) = row[size_t(c - 1)];
      EXPECT_EQ(zkvwvv(list, counts, capacity, e, 1.0, kv::RealView(row.data(), k), k), 0);
    }
    Mat b(k + 3, k);
    for (int i = 1; i <= k + 3; ++i)
      for (int j = 1; j <= k; ++j) b(i, j) = rng.uniform(-1, 1);
    wdw = kvref::transpose(b) * b;
    ai = kvref::pack_lower(wdw);
  }
  int32_t run(int32_t mode = 0) {
    WvaArgs v = f.args(1, 0);
    v.mode = mode;
    v.list = &list;
    v.counts = &counts;
    v.capacity = &capacity;
    v.k = k;
    v.ai = kv::RealView(ai.data(), int64_t(ai.size()));
    return wva_ai_phase(v) == 0 ? 0 : v.ifault;
  }
  Mat expected() const {
    std::vector<int> keep, cols;
    for (int e = 2; e <= f.s.neq; ++e)
      if (!f.nopivot.count(e)) keep.push_back(e);
    for (int c = 1; c <= k; ++c) cols.push_back(c);
    const Mat tk = kvref::select(t, keep, cols);
    return wdw - kvref::transpose(tk) * kvref::inverse_spd(kvref::select(f.s.m, keep, keep)) * tk;
  }
  void expect_ai(const Mat& exp, const char* what) const {
    for (int i = 1; i <= k; ++i)
      for (int j = 1; j <= i; ++j)
        EXPECT_NEAR(ai[size_t(kv::packed_lower(i, j) - 1)], exp(i, j), 1e-9 * kvref::maxabs(exp))
            << what << " (" << i << "," << j << ")";
  }
};

TEST(AiPhase, EqualsTheDenseAbsorption) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  struct AiCase {
    const char* name;
    System s;
    bool random_order;
  };
  const AiCase cases[] = {
      {"random system with a dense part", absfix::random_system(240, 30, 4.0, 3, 51), true},
      {"chains from row 225", elimref::chain_system(330, 70, 5, 0, 52), false},
      {"chains below row 225", elimref::chain_system(200, 40, 4, 0, 53), false},
      {"chain with a zero pivot", elimref::chain_system(330, 60, 5, 300, 54), false},
  };
  for (const AiCase& c : cases) {
    SCOPED_TRACE(c.name);
    AiRun r(c.s, 6, 61);
    if (c.random_order) {
      r.f.absorb(62);
    } else {
      r.f.absorb(identity_order(c.s.neq));
    }
    ASSERT_EQ(r.run(), 0);
    r.expect_ai(r.expected(), "AI");
    // Chains went through the block kernel.
    EXPECT_NE(capture.take(units::kLog).find("AIWVA WV absorb blocks"), std::string::npos);
  }
}

TEST(AiPhase, ModeOneLeavesWdwAndAGrowthFailureGives2016) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  const System s = absfix::random_system(150, 5, 4.0, 0, 71);
  {
    AiRun r(s, 4, 72);
    r.f.absorb(73);
    ASSERT_EQ(r.run(1), 0);
    r.expect_ai(r.wdw, "mode 1");
  }
  AiRun r(s, 4, 72);
  r.f.absorb(73);
  r.capacity = r.counts.used;  // no spare node: the first row must grow the list
  set_node_growth([](NodeList&, int64_t, int64_t) { return false; });
  const int32_t st = r.run();
  set_node_growth(nullptr);
  EXPECT_EQ(st, fault::kWvaList);
}

}  // namespace
