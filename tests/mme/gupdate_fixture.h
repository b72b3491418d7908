// Lays a one-term reference model out the way the G update list reads it:
// a fixed term and one random term in the term table, the random term's
// structures with their inverses (component descriptors) and derivative
// matrices (parameter descriptors) stored densely from the reference
// components, the relationship inverses as records, and a list of NEQ heads.
// Runs zkvwvg and reads the list back as a dense NEQ x K matrix.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "assembly_fixture.h"
#include "mme/compprod.h"
#include "mme/gupdate.h"
#include "mme/nodelist.h"

namespace gufix {

using kvref::Component;
using kvref::Mat;

// Extended XFA matrix of order n + k and its inverse (1/psi read as 0).
inline Mat xfa_ext(const Component& c, const std::vector<double>& th) {
  // Order n for the levels, with k factor rows and columns after them. The loadings fill the
  // off-diagonal block and the factor block is an identity.
  const int n = c.n, k = c.nfac;
  Mat g(n + k, n + k);
  const Mat core = c.matrix(th);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) g(i, j) = core(i, j);
  for (int f = 1; f <= k; ++f) {
    g(n + f, n + f) = 1.0;
    // Indices are 1-based but th is 0-based, and the n specific variances come before the
    // loadings, which run factor by factor. With first = 1, n = 3, f = 1 and i = 2 the loading is
    // th[4], the fifth parameter.
    for (int i = 1; i <= n; ++i) g(i, n + f) = g(n + f, i) = th[size_t(c.first + f * n + i - 2)];
  }
  return g;
}
// Built from blocks rather than by inversion: 1/psi on the level diagonal, -loading/psi off it,
// and identity plus the sum of loading products over psi for the factors. A level with zero psi
// contributes nothing, so its row and column stay zero and the result is then not a true inverse.
inline Mat xfa_ext_inverse(const Component& c, const std::vector<double>& th) {
  const int n = c.n, k = c.nfac;
  Mat h(n + k, n + k);
  auto lam = [&](int i, int f) { return th[size_t(c.first + f * n + i - 2)]; };
  for (int f = 1; f <= k; ++f) h(n + f, n + f) = 1.0;
  for (int i = 1; i <= n; ++i) {
    const double psi = th[size_t(c.first + i - 2)];
    const double ip = psi == 0.0 ? 0.0 : 1.0 / psi;
    h(i, i) = ip;
    for (int f = 1; f <= k; ++f) {
      h(i, n + f) = h(n + f, i) = -ip * lam(i, f);
      for (int g = 1; g <= k; ++g) h(n + f, n + g) += ip * lam(i, f) * lam(i, g);
    }
  }
  return h;
}
inline Mat xfa_ext_derivative(const Component& c, const std::vector<double>& th, int kk) {
  const int n = c.n, k = c.nfac;
  Mat d(n + k, n + k);
  const Mat core = c.derivative(th, kk);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) d(i, j) = core(i, j);
  // Offsets below n are specific variances, which touch only the core block. From n on the
  // parameter is a loading, which also appears linearly in the off-diagonal block, hence the ones.
  // With first = 1, n = 3 and kk = 5, m is 4, giving factor 1 and level 2.
  const int m = kk - c.first;
  if (m >= n) {
    const int f = m / n, j = m % n + 1;
    d(j, n + f) = d(n + f, j) = 1.0;
  }
  (void)k;
  return d;
}

// Owns all the arrays that a GRun later views, so it must outlive the run and its vectors must not
// be resized meanwhile.
struct Layout {
  kvref::Model model;
  asmfix::Tables t;
  std::vector<int64_t> phandles;
  std::vector<int32_t> wv, typecode, neqs, section, levels;
  int32_t s = 0;       // first structure of the term
  int32_t order = 0;   // equations of the term (with XFA factors)
  int32_t neq = 0;
  int64_t relkind = 7;
  // MME equation of reference column c of the term's design.
  std::vector<int32_t> eq_of_col;

  Layout(const kvref::Model& m, int64_t rel_kind = 7)
      : model(m), t(m), phandles(size_t(6 * m.nparams()), 0), relkind(rel_kind) {
    const kvref::RandomTerm& term = m.terms.at(0);
    const kvref::Structure& g = term.g;
    for (int k = 1; k <= m.nparams(); ++k) wv.push_back(k);
    const bool simple = g.scale > 0;
    int xfa_n = 0, xfa_k = 0;
    bool xfa_last = false;
    order = 1;
    for (size_t ci = 0; ci < g.comps.size(); ++ci) {
      const Component& c = g.comps[ci];
      int32_t sc = 0;
      if (c.kind == Component::Kind::identity) {
        sc = t.add_struct(c.n, 0);
        t.logdet.back() = 0.0;
      } else if (c.kind == Component::Kind::fixed) {
        const int32_t rec = t.add_relationship(kvref::inverse_spd(c.known), relkind);
        // The negated record number, in place of a model code, links the structure to its
        // relationship inverse. The scalar of 1.0 leaves that inverse unscaled.
        sc = t.add_struct(c.n, -rec);
        t.set_scalar(sc, 1.0);
        t.logdet.back() = kvref::logdet_spd(c.known);
      } else if (c.kind == Component::Kind::xfa) {
        // The structure's size includes the factor rows, so the term gets more equations than the
        // design has columns.
        sc = t.add_struct(c.n + c.nfac, 15, c.first, c.nparams());
        int nz = 0;
        for (int i = 0; i < c.n; ++i) nz += m.theta[size_t(c.first - 1 + i)] == 0.0;
        t.entry(sc).option() = c.nfac;
        t.entry(sc).coord() = nz;
        t.set_packed(sc, xfa_ext_inverse(c, m.theta));
        // The extended matrix has determinant equal to the product of the psi, because eliminating
        // the identity factor block leaves just their diagonal. Zero psi are left out, as their
        // log would be minus infinity; their count is kept in coord.
        double ld = 0.0;
        for (int i = 0; i < c.n; ++i)
          if (m.theta[size_t(c.first - 1 + i)] != 0.0) ld += std::log(m.theta[size_t(c.first - 1 + i)]);
        t.logdet.back() = ld;
        for (int k = c.first; k < c.first + c.nparams(); ++k)
          set_param(k, xfa_ext_derivative(c, m.theta, k));
        xfa_n = c.n;
        xfa_k = c.nfac;
        xfa_last = ci + 1 == g.comps.size();
      } else {
        const int32_t code = c.kind == Component::Kind::us     ? 9
                             : c.kind == Component::Kind::diag ? 8
                                                               : 1;
        sc = t.add_struct(c.n, code, c.first, c.nparams());
        const Mat sm = c.matrix(m.theta);
        // The inverse goes in the structure's inverse slot and the matrix itself in its matrix
        // slot, both as packed lower triangles.
        t.set_packed(sc, kvref::inverse_spd(sm));
        t.handle(sc).matrix().kind() = 9;
        t.handle(sc).matrix().position() = t.store(kvref::pack_lower(sm));
        t.logdet.back() = kvref::logdet_spd(sm);
        for (int k = c.first; k < c.first + c.nparams(); ++k) set_param(k, c.derivative(m.theta, k));
      }
      // Only the first structure number is kept; the type code gives it together with the count,
      // so two structures starting at 1 give 20001.
      if (ci == 0) s = sc;
      order *= t.entry(sc).size();
    }
    // Term table: the fixed term, then the random one.
    typecode = {0, simple ? g.scale : int32_t(10000 * g.comps.size()) + s};
    neqs = {int32_t(m.p()), order};
    section = {0, 0};
    levels = {0, int32_t(term.z.cols)};
    neq = 1 + m.p() + order;
    // Reference columns to equations.
    const int q = term.z.cols;
    for (int c = 1; c <= q; ++c) {
      int e = c;
      // With XFA as the last, fastest-running structure, factor equations follow each group of n
      // levels and must be skipped. For n = 3 and one factor, column 5 maps to term equation 6,
      // since equation 4 is a factor. When XFA leads, its factor equations come after all the
      // level equations and the column number serves unchanged.
      if (xfa_n > 0 && xfa_last) e = (c - 1) / xfa_n * (xfa_n + xfa_k) + (c - 1) % xfa_n + 1;
      // Equation 1 and the p fixed equations come before the term.
      eq_of_col.push_back(1 + m.p() + e);
    }
  }

  // Parameter k is 1-based, and each one owns six entries of phandles, as sized in the
  // constructor.
  void set_param(int k, const Mat& d) {
    const int64_t pos = t.store(kvref::pack_lower(d));
    kv::MatrixHandle h(kv::Int64View(phandles.data(), int64_t(phandles.size())), k);
    h.matrix().kind() = 9;
    h.matrix().position() = pos;
  }
};

// The list, the work and a run of zkvwvg.
struct GRun {
  // The argument blocks below point at members of this same object, so a copied GRun would still
  // refer to the original's list and buffers.
  NodeList list;
  int32_t used = 0, length = 0;
  std::vector<double> scratch, v, row, work;
  std::vector<int32_t> cols, iwork;
  StructRows src;
  ProductArgs pr;
  GupdateArgs g;
  int32_t rc = 0;

  GRun(Layout& l, std::vector<double>& sol, int32_t extra = 0, bool xfa = true) {
    const int64_t n = l.neq + 8;
    scratch.assign(size_t(n), 0.0);
    v.assign(size_t(n), 0.0);
    row.assign(size_t(n), 0.0);
    work.assign(size_t(8 * n + n * n), 0.0);
    cols.assign(size_t(2 * n), 0);
    iwork.assign(size_t(2 * n), 0);
    // Node capacity beyond the row heads; with extra = 0 the list starts full and any further node
    // needs it to grow.
    length = l.neq + extra;
    EXPECT_EQ(growll("DGGIU ", list, 0, length, length), 0);
    // Nodes 1 to neq are the row heads, so row r starts at node r. Column 0 marks a row as empty,
    // and used starts after the heads so that new nodes do not overwrite them.
    for (int32_t r = 1; r <= l.neq; ++r) list(r) = {0, 0, 0.0};
    used = l.neq;
    src = l.t.source();
    pr.list = {&list, &used, &length};
    pr.rows = &src;
    pr.phandles = kv::Int64View(l.phandles.data(), int64_t(l.phandles.size()), "phandles");
    pr.gammas = kv::RealView(l.model.theta.data(), int64_t(l.model.theta.size()), "gammas");
    pr.wvnum = kv::IntView(l.wv.data(), int64_t(l.wv.size()), "wv");
    pr.scratch = kv::RealView(scratch.data(), n);
    pr.v = kv::RealView(v.data(), n);
    pr.row = kv::RealView(row.data(), n);
    pr.cols = kv::IntView(cols.data(), 2 * n);
    g.prod = &pr;
    g.heads = l.neq;
    g.nterms = 2;
    g.typecode = kv::IntView(l.typecode.data(), 2);
    g.neqs = kv::IntView(l.neqs.data(), 2);
    g.section = kv::IntView(l.section.data(), 2);
    g.levels = kv::IntView(l.levels.data(), 2);
    g.cursec = 1;
    g.sol = kv::RealView(sol.data(), int64_t(sol.size()), "sol");
    g.logdet = kv::RealView(l.t.logdet.data(), int64_t(l.t.logdet.size()), "logdet");
    g.xfa = xfa;
    g.work = kv::RealView(work.data(), int64_t(work.size()));
    g.iwork = kv::IntView(iwork.data(), int64_t(iwork.size()));
  }
  int32_t go() { return rc = zkvwvg(g); }

  // The list as a dense neq x K matrix.
  Mat dense(int neq, int k) const {
    Mat d(neq, k);
    for (int r = 1; r <= neq; ++r) {
      // An empty head has no valid column to index. Otherwise the chain runs until next is no
      // longer positive, and repeated columns in a row are summed.
      if (list(r).column == 0) continue;
      for (int32_t n = r; n > 0; n = list(n).next) d(r, list(n).column) += list(n).value;
    }
    return d;
  }
  // True when every row's columns ascend strictly.
  bool sorted(int neq) const {
    for (int r = 1; r <= neq; ++r) {
      int last = 0;
      if (list(r).column == 0) continue;
      for (int32_t n = r; n > 0; n = list(n).next) {
        // Equal columns fail too, so this also catches duplicates that dense() would hide by
        // adding them up.
        if (list(n).column <= last) return false;
        last = list(n).column;
      }
    }
    return true;
  }
};

}  // namespace gufix
