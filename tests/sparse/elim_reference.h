// Running the elimination of the sparse positions on a fixture system, and
// what it must give, computed here independently: the Schur complement of
// the sparse part on the dense equations and log|C_SS| by LAPACK, and the
// pivots and right-hand-side terms of plain dense elimination.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "absorb_fixture.h"
#include "sparse/absorb_phases.h"
#include "sparse/zkvxxail.h"
#include "support/refmodel.h"

namespace elimref {

using absfix::System;
using absfix::Work;
using kvref::Mat;

// The system in position order: B(p, q) = C(order[p], order[q]).
inline Mat position_matrix(const System& s, const std::vector<int32_t>& order) {
  Mat b(s.neq, s.neq);
  for (int p = 1; p <= s.neq; ++p)
    for (int q = 1; q <= s.neq; ++q) b(p, q) = s.m(order[size_t(p)], order[size_t(q)]);
  return b;
}

struct Schur {
  Mat d;          // NEQD x NEQD
  double logdet;  // log|B_SS|
};

// Schur complement of the sparse positions (less those dropped) on the
// dense ones, by a Cholesky inverse of B_SS.
inline Schur schur(const Mat& b, int neqd, const std::set<int>& dropped) {
  std::vector<int> sp, dn;
  for (int p = 1; p <= b.rows; ++p) {
    if (p <= neqd) {
      dn.push_back(p);
    } else if (!dropped.count(p)) {
      sp.push_back(p);
    }
  }
  const Mat bss = kvref::select(b, sp, sp), bds = kvref::select(b, dn, sp);
  const Mat bdd = kvref::select(b, dn, dn);
  if (sp.empty()) return {bdd, 0.0};
  return {bdd - bds * kvref::inverse_spd(bss) * kvref::transpose(bds), kvref::logdet_spd(bss)};
}

// Plain elimination from the last position down: the pivot of each sparse
// position and the fall of the response's sum of squares it gives
// (rhs^2 / pivot); dropped positions are passed over.
struct Pivots {
  std::vector<double> pivot, fall;
};
inline Pivots dense_elimination(Mat b, int neqd, const std::set<int>& dropped) {
  const int n = b.rows;
  Pivots r{std::vector<double>(size_t(n) + 1, 0.0), std::vector<double>(size_t(n) + 1, 0.0)};
  for (int p = n; p > neqd; --p) {
    if (dropped.count(p)) continue;
    const double d = b(p, p);
    r.pivot[size_t(p)] = d;
    r.fall[size_t(p)] = b(p, 1) * b(p, 1) / d;
    for (int i = 1; i < p; ++i)
      for (int j = 1; j < p; ++j) b(i, j) -= b(i, p) * b(p, j) / d;
  }
  return r;
}

// The driver's steps before the sparse phase: symbolic set-up, results
// cleared, factor cursor at the top.  Then the sparse phase.
inline void run_sparse(Work& w, int32_t snode, int32_t nthreads) {
  w.symbolic();
  ASSERT_EQ(w.a.status, 0);
  w.a.snode = snode;
  w.a.nthreads = nthreads;
  w.a.logdet = 0.0;
  for (int32_t t = 1; t <= int32_t(w.yssqu.size()); ++t) {
    w.a.noeff(t) = 0;
    w.a.yssqu(t) = 0.0;
  }
  w.a.nsing = 0;
  w.a.lagr = 0;
  w.c.cursor = w.a.maxlx;
  w.c.nblocks = 0;
  w.c.blockrows = 0;
  xxai_sparse(w.a, w.c);
}

// The dense triangle of w equals d within rel * max|d|.
inline void expect_dense_triangle(const Work& w, const Mat& d, double rel, const char* what) {
  const double scale = std::max(1.0, kvref::maxabs(d));
  for (int i = 1; i <= w.a.neqd; ++i)
    for (int j = 1; j <= i; ++j)
      ASSERT_NEAR(w.a.dense(int64_t(i) * (i - 1) / 2 + j), d(i, j), rel * scale)
          << what << ": dense (" << i << "," << j << ")";
}

// Positions whose pivot-vector entry is 0 after the pass.
inline std::set<int> zero_pivots(const Work& w) {
  std::set<int> z;
  for (int p = w.a.neqd + 1; p <= w.neq; ++p)
    if (w.a.pivots(p) == 0.0) z.insert(p);
  return z;
}

// A chain: the top nb positions of an identity order coupled to one
// another and to the nt - 1 target positions 2, 4, 6, ... (so that the
// targets, once filled in, never chain); every other equation has its
// diagonal only.  Diagonally dominant.  With dup > 0, equation dup (one of
// the chain) repeats the row of dup + 1: the chain is singular there.
inline System chain_system(int neq, int nb, int nt, int dup, uint64_t seed) {
  kvref::Rng rng(seed);
  System s(neq, 1);
  s.m(1, 1) = 80.0;
  for (int e = 2; e <= neq; ++e) s.m(e, 1) = s.m(1, e) = rng.uniform(-2, 2);
  const int top = neq - nb + 1;
  for (int a = top; a <= neq; ++a) {
    for (int b = top; b < a; ++b) s.set(a, b, rng.uniform(-1, 1));
    for (int k = 1; k < nt; ++k) s.set(a, 2 * k, rng.uniform(-1, 1));
  }
  for (int e = 2; e <= neq; ++e) s.dominant_diagonal(e, rng);
  if (dup > 0) {
    for (int c = 2; c <= neq; ++c)
      if (c != dup && c != dup + 1 && (s.present(dup, c) || s.present(dup + 1, c)))
        s.set(dup, c, s.m(dup + 1, c));
    s.set(dup, dup, s.m(dup + 1, dup + 1));
    s.set(dup + 1, dup, s.m(dup + 1, dup + 1));
  }
  return s;
}

// The matrix in position order as the structure rows and the dense
// triangle of w hold it now.
inline Mat structure_matrix(const Work& w) {
  const int n = w.neq, nd = w.a.neqd;
  Mat b(n, n);
  for (int i = 1; i <= nd; ++i)
    for (int j = 1; j <= i; ++j) b(i, j) = b(j, i) = w.a.dense(int64_t(i) * (i - 1) / 2 + j);
  for (int p = nd + 1; p <= n; ++p) {
    const absfix::Row r = absfix::structure_row(w, p);
    b(p, 1) = b(1, p) = r.lead_val;
    for (size_t k = 0; k < r.cols.size(); ++k) b(p, r.cols[k]) = b(r.cols[k], p) = r.vals[k];
  }
  return b;
}

// Rank-1 eliminations of the given positions, in the order given.
inline Mat eliminate(Mat b, const std::vector<int>& positions) {
  for (int p : positions) {
    const double d = b(p, p);
    for (int i = 1; i <= b.rows; ++i)
      for (int j = 1; j <= b.rows; ++j)
        if (i != p && j != p) b(i, j) -= b(i, p) * b(p, j) / d;
    for (int i = 1; i <= b.rows; ++i) b(i, p) = b(p, i) = 0.0;
  }
  return b;
}

// Structure rows below `below` and the dense triangle of w equal b (the
// elements the structure holds), within rel * max|b|.
inline void expect_rows_below(const Work& w, const Mat& b, int below, double rel,
                              const char* what) {
  const double scale = std::max(1.0, kvref::maxabs(b));
  for (int i = 1; i <= w.a.neqd; ++i)
    for (int j = 1; j <= i; ++j)
      ASSERT_NEAR(w.a.dense(int64_t(i) * (i - 1) / 2 + j), b(i, j), rel * scale)
          << what << ": dense (" << i << "," << j << ")";
  for (int p = w.a.neqd + 1; p < below; ++p) {
    const absfix::Row r = absfix::structure_row(w, p);
    ASSERT_NEAR(r.lead_val, b(p, 1), rel * scale) << what << ": row " << p << " rhs";
    for (size_t k = 0; k < r.cols.size(); ++k)
      ASSERT_NEAR(r.vals[k], b(p, r.cols[k]), rel * scale)
          << what << ": row " << p << " column " << r.cols[k];
  }
}

// A system whose dense position p has a zero diagonal and couples only with
// dense equation `partner`, which every sparse equation uses: the dense
// elimination must swap p with partner.
inline System dense_swap_system(int neq, int neqd, int p, int partner, uint64_t seed) {
  System s = absfix::random_system(neq, neqd, 3.0, 0, seed);
  for (int c = 2; c <= neq; ++c)
    if (c != p && s.present(p, c)) s.set(p, c, 0.0);
  s.set(p, partner, 1.5);
  s.set(p, p, 0.0);
  for (int e = neqd + 1; e <= neq; ++e) s.set(e, partner, 0.7);  // every sparse row uses it
  for (int e = 2; e <= neq; ++e) {
    double off = 0.0;
    for (int c = 2; c <= neq; ++c)
      if (c != e) off += std::fabs(s.m(e, c));
    if (e != p) s.set(e, e, off + 1.0);
  }
  return s;
}

// Identity order.
inline std::vector<int32_t> identity_order(int neq) {
  std::vector<int32_t> o(size_t(neq) + 1);
  for (int p = 0; p <= neq; ++p) o[size_t(p)] = p;
  return o;
}

}  // namespace elimref
