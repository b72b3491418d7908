// Canned models of the dense reference, their equations assembled and
// factorised by the built absorption, and the factor and the prediction
// pool handed to zkvpra as the final iteration hands them; the dense
// answers (D b, D C^-1 D', estimability) computed here from the same
// matrices.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "predict/absorb.h"
#include "reml/aiabsorb.h"
#include "sparse/absorb_fixture.h"
#include "support/refmodel.h"

namespace praf {

using kvref::Mat;

// A prediction design: row p (1-based) holds (equation, coefficient) pairs,
// first[p] the first prediction that p is correlated with.
struct Design {
  int n = 0;
  std::vector<std::map<int, double>> rows;  // [p]
  std::vector<int32_t> first;               // [p]
  explicit Design(int np) : n(np), rows(size_t(np) + 1), first(size_t(np) + 1, 0) {
    for (int p = 1; p <= np; ++p) first[size_t(p)] = p;
  }
  // Predictions a..b form one table with its full variance matrix.
  void table(int a, int b) {
    for (int p = a; p <= b; ++p) first[size_t(p)] = a;
  }
};

// The system of a coefficient matrix by equation (m(1, .) the right-hand
// side): an element is stored where it is not 0, and the diagonal of every
// equation from 2 on that has any element (an equation without any keeps
// an empty row, as an unused level does).
inline absfix::System system_of(const Mat& m, int neqd) {
  const int n = m.rows;
  absfix::System s(n, neqd);
  s.m(1, 1) = m(1, 1);
  for (int e = 2; e <= n; ++e) s.m(e, 1) = s.m(1, e) = m(e, 1);
  for (int e = 2; e <= n; ++e) {
    bool any = false;
    for (int c = 2; c <= n; ++c) any = any || m(e, c) != 0.0;
    for (int c = 2; c <= e; ++c)
      if (m(e, c) != 0.0 || (c == e && any)) s.set(e, c, m(e, c));
  }
  return s;
}

// The factorised equations and everything zkvpra reads besides the pool.
struct Factored {
  absfix::Work w;
  std::vector<int32_t> dpos;
  std::vector<int32_t> codes;  // (0, sub-model code) per equation

  Factored(const absfix::System& s, const std::vector<int32_t>& order, int64_t words = 400000)
      : Factored(
            s.neq, s.neqd, order, [&](absfix::Work& x) { x.assemble(s); }, words) {}
  // The area filled by `assemble` (after the order is set).
  Factored(int neq, int neqd, const std::vector<int32_t>& order,
           const std::function<void(absfix::Work&)>& assemble, int64_t words = 400000)
      : w(neq, neqd, words), dpos(size_t(std::max(neqd, 1))), codes(2 * size_t(neq), 0) {
    w.set_order(order);
    assemble(w);
    w.rowstart[0] = -1;
    w.a.nit = 1;
    zkvxxail(w.a);
    EXPECT_EQ(w.a.status, 0);
    dense_positions(w.a.eqrec, w.a.neqd, kv::IntView(dpos.data(), int64_t(dpos.size()), "dpos"));
  }
  FactorView fac() const {
    return FactorView{
        w.a.dense,   w.a.values, w.a.pairs,
        w.a.factrow, w.a.pivots, kv::IntView(const_cast<int32_t*>(dpos.data()), int64_t(dpos.size()), "dpos"),
        w.a.neqd,    w.a.neq};
  }
  // The equations found aliased (by equation number).
  std::set<int> aliased() const {
    std::set<int> a;
    for (int p = 2; p <= w.neq; ++p)
      if (w.pivots[size_t(p - 1)] == 0.0) a.insert(w.eqrec[2 * size_t(p - 1) + 1]);
    return a;
  }
  int position_of(int e) const {
    for (int p = 1; p <= w.neq; ++p)
      if (w.eqrec[2 * size_t(p - 1) + 1] == e) return p;
    return 0;
  }
  int64_t row_length(int e) const {
    const int p = position_of(e);
    return w.factrow[size_t(p - 1)] - w.factrow[size_t(p - 2)];
  }
};

// The pool, PCODE table, vector and profile of one call.
struct Call {
  NodeList pool;
  std::vector<int32_t> pcode;
  std::vector<double> pv, profile;
  kv::predict::PraArgs a;
  int64_t profile_size = 0;

  // Writes the design's rows into a pool of `capacity` nodes (heads 1..neq).
  Call(const Factored& f, const Design& d, int32_t capacity = 0, int64_t profile_extra = 3) {
    const int neq = f.w.neq;
    int64_t nodes = neq;
    for (int p = 1; p <= d.n; ++p) nodes += int64_t(d.rows[size_t(p)].size());
    int64_t prof = 0;
    for (int p = 1; p <= d.n; ++p) {
      const int32_t fp = d.first[size_t(p)];
      prof += fp >= 1 && fp <= p - 1 ? p - fp + 1 : 1;
    }
    profile_size = prof;
    if (capacity == 0) capacity = int32_t(4 * nodes + 10 * int64_t(d.n) * (d.n + 1) + 1000);
    EXPECT_TRUE(pool.grow(capacity + 16));
    for (int64_t i = 1; i <= pool.size(); ++i) pool(i) = tylinklist{-77, -77, -7.7};
    for (int e = 1; e <= neq; ++e) pool(e) = tylinklist{0, 0, 0.0};
    int32_t used = neq;
    std::vector<int32_t> tail(size_t(neq) + 1, 0);
    for (int p = 1; p <= d.n; ++p)
      for (const auto& [e, c] : d.rows[size_t(p)]) {
        if (pool(e).column == 0) {
          pool(e) = tylinklist{p, 0, c};
          tail[size_t(e)] = e;
        } else {
          pool(++used) = tylinklist{p, 0, c};
          pool(tail[size_t(e)]).next = used;
          tail[size_t(e)] = used;
        }
      }
    pcode.assign(2 * size_t(d.n) + 2, 0);
    for (int p = 1; p <= d.n; ++p) pcode[2 * size_t(p - 1) + 1] = d.first[size_t(p)];
    pv.assign(size_t(d.n) + 2, 99.0);
    pv[0] = kv::predict::kPredictSentinel;
    profile.assign(size_t(prof + profile_extra), 99.0);
    a.fac = f.fac();
    a.order = f.w.a.eqrec;
    a.eqcodes.w = kv::IntView(const_cast<int32_t*>(f.codes.data()), int64_t(f.codes.size()), "codes");
    a.submod = 1;
    a.npos = f.w.a.values.size();
    a.pool = &pool;
    a.used = used;
    a.capacity = capacity;
    a.n = d.n;
    a.pcode = kv::IntView(pcode.data(), 2 * int64_t(d.n), "pcode");
    a.pv = kv::RealView(pv.data(), d.n, "pv");
    a.profile = kv::RealView(profile.data(), int64_t(profile.size()), "profile");
  }
  int32_t base(int p) const { return pcode[2 * size_t(p - 1)]; }
  int32_t first(int p) const { return pcode[2 * size_t(p - 1) + 1]; }
  double var(int p, int q) const { return profile[size_t(base(p) + q - 1)]; }
};

// D as a matrix over the equations 2..neq (column e-1).
inline Mat design_matrix(const Design& d, int neq) {
  Mat m(d.n, neq - 1);
  for (int p = 1; p <= d.n; ++p)
    for (const auto& [e, c] : d.rows[size_t(p)]) m(p, e - 1) = c;
  return m;
}

// C (equations 2..neq) with the given equations left out, inverted: a
// generalised inverse with zero rows and columns for them.
inline Mat ginverse(const Mat& c, const std::set<int>& out) {
  std::vector<int> keep;
  for (int i = 1; i <= c.rows; ++i)
    if (!out.count(i + 1)) keep.push_back(i);
  const Mat ki = kvref::inverse_spd(kvref::select(c, keep, keep));
  Mat g(c.rows, c.cols);
  for (size_t i = 0; i < keep.size(); ++i)
    for (size_t j = 0; j < keep.size(); ++j) g(keep[i], keep[j]) = ki(int(i) + 1, int(j) + 1);
  return g;
}

}  // namespace praf
