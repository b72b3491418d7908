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
#include "reml/sparseinv.h"
#include "reml/wvrows.h"
#include "sparse/absorb_fixture.h"
#include "sparse/zkvxxail.h"
#include "support/capture.h"
#include "support/refmodel.h"

namespace {

namespace units = kv::units;
using absfix::System;
using kvref::Mat;

std::vector<int32_t> identity_order(int neq) {
  std::vector<int32_t> o(size_t(neq) + 1);
  for (int p = 0; p <= neq; ++p) o[size_t(p)] = p;
  return o;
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
    v.dense = w.a.dense;
    v.values = w.a.values;
    v.pairs = w.a.pairs;
    v.maxlx = w.a.maxlx;
    v.neqd = w.a.neqd;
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
  int32_t invert(int32_t slices, int32_t snode = 0) {
    WvaArgs v = args(slices, snode);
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
    std::vector<double> first;
    for (int32_t slices : {1, 4}) {
      for (int32_t snode : {0, 1}) {
        SCOPED_TRACE("slices " + std::to_string(slices) + " snode " + std::to_string(snode));
        Factored f(s);
        f.absorb(c.seed + 100);
        EXPECT_EQ(f.nopivot.size(), size_t(c.empty)) << "empty equations have no pivot";
        ASSERT_EQ(f.invert(slices, snode), 0) << capture.take(units::kLog);
        const std::string log = capture.take(units::kLog);
        const Mat exp = f.expected();
        cicheck::expect_ci(f.rows(), exp, 1e-10 * kvref::maxabs(exp), c.name);
        if (std::string(c.name) == "nested rows") {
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

}  // namespace
