// zkvwvq: K times the zero-specific-variance trait blocks of an XFA x
// relationship term, from the stored relationship inverse (see xfarel.h).
//
// Before: the term's solutions (multipliers in the zero-psi trait blocks),
// the relationship records.  After: those blocks hold K a_j; the free nodes
// of the update list beyond its used count hold scratch rows (not counted).
#include "foundation/faultcodes.h"
#include "mme/xfarel.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/sorts.h"

namespace {

constexpr double kTiny = 1e-10;

// Position of the value at (variant, trait j, level l) in the solutions.
int64_t at(int32_t variant, int32_t nx, int32_t m, int32_t j, int64_t l) {
  return variant == 1 ? int64_t{j - 1} * m + l : (l - 1) * nx + j;
}

// Dense packed inverse: z := K x by symmetric elimination of the copy t
// (with the pivot search of vanishing diagonals) and a solve.  Positions
// left without a usable pivot give 0.
struct DenseSolver {
  kv::RealView t;     // m(m+1)/2
  kv::IntView index;  // m: original row at each position
  int32_t m;
  double& el(int64_t i, int64_t j) { return t(kv::packed_sym(i, j)); }
  void swap(int32_t a, int32_t b) {  // symmetric exchange of positions a < b
    for (int32_t k = 1; k <= m; ++k) {
      if (k == a || k == b) continue;
      std::swap(el(a, k), el(b, k));
    }
    std::swap(el(a, a), el(b, b));
    std::swap(index(a), index(b));
  }
  void reduce() {
    for (int32_t i = 1; i <= m; ++i) index(i) = i;
    for (int32_t i = 1; i <= m; ++i) {
      if (std::fabs(el(i, i)) < kTiny) {
        int32_t best = 0;
        double big = 0.0;
        for (int32_t j = i + 1; j <= m; ++j) {
          if (std::fabs(el(j, i)) <= kTiny) continue;
          const double dj = std::fabs(el(j, j));
          if (std::fabs(el(j, i)) > double(0.001f) && dj > double(0.001f)) {
            best = j;
            break;
          }
          if (dj > big) {
            big = dj;
            best = j;
          }
        }
        if (best > 0) swap(i, best);
      }
      const double d = el(i, i);
      if (std::fabs(d) < kTiny) continue;
      for (int32_t r = i + 1; r <= m; ++r) {
        const double l = el(r, i) / d;
        if (l == 0.0) continue;
        for (int32_t c = i + 1; c <= r; ++c) el(r, c) -= l * el(c, i);
      }
      for (int32_t r = i + 1; r <= m; ++r) el(r, i) /= d;  // multipliers of L
    }
  }
  void solve(kv::RealView x, kv::RealView y) {  // x in original order; y work
    for (int32_t i = 1; i <= m; ++i) y(i) = x(index(i));
    for (int32_t i = 1; i <= m; ++i) {
      if (std::fabs(el(i, i)) < kTiny) continue;
      for (int32_t r = i + 1; r <= m; ++r) y(r) -= el(r, i) * y(i);
    }
    for (int32_t i = 1; i <= m; ++i) y(i) = std::fabs(el(i, i)) < kTiny ? 0.0 : y(i) / el(i, i);
    for (int32_t i = m; i >= 1; --i) {
      if (std::fabs(el(i, i)) < kTiny) continue;
      for (int32_t r = i + 1; r <= m; ++r) y(i) -= el(r, i) * y(r);
    }
    for (int32_t i = 1; i <= m; ++i) x(index(i)) = y(i);
  }
};

// Sparse inverse held as node rows: off-diagonals then the diagonal.
struct SparseSolver {
  const NodeList& nodes;
  kv::IntView head;  // m: head node of each row, 0 for a row left out
  int32_t m;
  // y := K^-1 x over the rows kept (lower rows used both ways).
  void apply(kv::RealView x, kv::RealView y) const {
    for (int32_t i = 1; i <= m; ++i) y(i) = 0.0;
    for (int32_t i = 1; i <= m; ++i) {
      if (head(i) == 0) continue;
      for (int32_t k = head(i); k > 0; k = nodes(k).next) {
        const int32_t c = nodes(k).column;
        const double v = nodes(k).value;
        if (c == i) {
          y(i) += v * x(i);
        } else if (head(c) != 0) {
          y(i) += v * x(c);
          y(c) += v * x(i);
        }
      }
    }
  }
  // z := K x by preconditioned conjugate gradients; w: 4 m work values,
  // dg: the diagonals.
  void solve(kv::RealView x, kv::RealView z, kv::RealView w, kv::RealView dg) const {
    kv::RealView r = w.sub(1, m), p = w.sub(m + 1, m), q = w.sub(2 * int64_t{m} + 1, m),
                 s = w.sub(3 * int64_t{m} + 1, m);
    double bb = 0.0;
    for (int32_t i = 1; i <= m; ++i) {
      z(i) = 0.0;
      r(i) = head(i) != 0 ? x(i) : 0.0;
      bb += r(i) * r(i);
    }
    if (bb == 0.0) return;
    double rho = 0.0;
    for (int32_t i = 1; i <= m; ++i) {
      s(i) = head(i) != 0 ? r(i) / dg(i) : 0.0;
      p(i) = s(i);
      rho += r(i) * s(i);
    }
    for (int32_t it = 0; it < 4 * m + 20; ++it) {
      apply(p, q);
      double pq = 0.0;
      for (int32_t i = 1; i <= m; ++i) pq += p(i) * q(i);
      if (pq == 0.0) break;
      const double alpha = rho / pq;
      double rr = 0.0;
      for (int32_t i = 1; i <= m; ++i) {
        z(i) += alpha * p(i);
        r(i) -= alpha * q(i);
        rr += r(i) * r(i);
      }
      if (rr <= 1e-30 * bb) break;
      double rho1 = 0.0;
      for (int32_t i = 1; i <= m; ++i) {
        s(i) = head(i) != 0 ? r(i) / dg(i) : 0.0;
        rho1 += r(i) * s(i);
      }
      for (int32_t i = 1; i <= m; ++i) p(i) = s(i) + (rho1 / rho) * p(i);
      rho = rho1;
    }
  }
};

}  // namespace

void getarow(int32_t head, NodeRowReader& r) {
  const NodeList& n = *r.nodes;
  r.count = 0;
  int32_t k = head;
  while (n(k).next >= 1) {
    ++r.count;
    r.cols(r.count) = n(k).column;
    r.vals(r.count) = n(k).value;
    k = n(k).next;
  }
  r.diag = k;
}

int32_t zkvwvq(kv::RealView sol, ListRef list, int32_t variant, int32_t nx, int32_t nf, int32_t m,
               kv::RealView par, kv::StructEntry other, const StructRows& src, kv::RealView work,
               kv::IntView iwork, int32_t& status) {
  // 1-2. Traits with zero specific variance, and a relationship at the other end.
  const int32_t p = nx - nf;
  int32_t nzero = 0;
  for (int32_t j = 1; j <= p; ++j)
    if (par(j) == 0.0) ++nzero;
  if (nzero == 0 || other.model() >= 0) return 0;

  const kv::ExtRecord rec(*src.lcainv, -other.model());
  const int64_t kind = rec.base_form();
  const int64_t p0 = rec.form() > 10 && rec.form() < 100 ? rec.first() + m - 1 : rec.first() - 1;
  kv::RealView x = work.sub(1, m), z = work.sub(int64_t{m} + 1, m),
               dg = work.sub(2 * int64_t{m} + 1, m);
  kv::RealView rest = work.sub(3 * int64_t{m} + 1);

  // 3. Reduction of the relationship inverse.
  DenseSolver dense{kv::RealView(), iwork.sub(1, m), m};
  kv::IntView head = iwork.sub(1, m);
  const bool packed = kind != 7 && kind != 8;
  if (packed) {
    dense.t = rest.sub(4 * int64_t{m} + 1, kv::packed_size(m));
    for (int64_t e = 1; e <= kv::packed_size(m); ++e) dense.t(e) = src.relvals(p0 + e);
    dense.reduce();
  } else if (kind == 7) {
    const kv::IntView ptr = src.relints.sub(rec.index(), m);
    const kv::IntView col = src.relints.sub(rec.index() + m);
    kv::IntView counts = iwork.sub(int64_t{m} + 1, m);
    for (int32_t i = 1; i <= m; ++i) {
      int32_t e = ptr(i) + 1;
      while (col(e) != i) ++e;
      counts(i) = e - ptr(i);
    }
    std::vector<int32_t> order(static_cast<size_t>(m));
    sortix(m, counts.data(), order.data());
    int64_t free = *list.used;
    std::vector<int32_t> rcols(static_cast<size_t>(m));
    std::vector<double> rvals(static_cast<size_t>(m));
    for (int32_t i = 1; i <= m; ++i) head(i) = 0;
    for (int32_t oi = 0; oi < m; ++oi) {
      const int32_t i = order[static_cast<size_t>(oi)];
      const int32_t n = counts(i);
      if (*list.length < free + n) {
        zkverror("Insufficient space for Working variable cross products", errlev::kError);
        zkverror("This error cannot be fixed by the user.", errlev::kError);
        status = fault::kNoFreeNodes;
        return 1;
      }
      // The row as nodes: off-diagonals ascending, the diagonal last.
      NodeList& nodes = *list.nodes;
      const int32_t h = static_cast<int32_t>(free + 1);
      for (int32_t k = 1; k <= n; ++k) {
        const int64_t e = ptr(i) + k;
        nodes(free + k) = {col(e), k < n ? static_cast<int32_t>(free + k + 1) : 0,
                           src.relvals(p0 + e)};
      }
      free += n;
      NodeRowReader rd{&nodes, kv::IntView(rcols.data(), m), kv::RealView(rvals.data(), m)};
      getarow(h, rd);
      if (std::fabs(nodes(rd.diag).value) < kTiny) {
        zkverror(" CANNOT handle Lagrange equations in sparse Ainverse", errlev::kError);
        continue;
      }
      for (int32_t k = h; k != rd.diag; k = nodes(k).next)
        if (std::fabs(nodes(k).value) < 1e-20) nodes(k).value = 0.0;
      head(i) = h;
      dg(i) = nodes(rd.diag).value;
    }
  }

  // 4. The zero-psi trait blocks: z = K x.
  const SparseSolver sparse{*list.nodes, head, m};
  for (int32_t j = 1; j <= p; ++j) {
    if (par(j) != 0.0) continue;
    for (int32_t l = 1; l <= m; ++l) x(l) = sol(at(variant, nx, m, j, l));
    if (packed) {
      dense.solve(x, z);
      for (int32_t l = 1; l <= m; ++l) z(l) = x(l);
    } else if (kind == 7) {
      sparse.solve(x, z, rest, dg);
    } else {  // diagonal inverse
      for (int32_t l = 1; l <= m; ++l) {
        const double d = src.relvals(p0 + l);
        z(l) = std::fabs(d) < kTiny ? 0.0 : x(l) / d;
      }
    }
    for (int32_t l = 1; l <= m; ++l) sol(at(variant, nx, m, j, l)) = z(l);
  }
  return 0;
}
