// Component products and the working-variable rows they leave in a node
// list (the G update list of the random terms, the record rows of a
// multivariate residual section).
//
// Before: the structure step of this iteration (row descriptors, inverses,
// derivative matrices in the parameter store); for a G term its solutions,
// for a residual section its residuals.  After: rows of the list filled;
// the scratch vectors hold intermediate products only.
//
// Cholesky-parameterised components (S = L L', parameters the entries
// L(a, b), b <= a, packed by rows).  With x = S^-1 w already formed,
//     dS/dL(a,b) = E_ab L' + L E_ba,
//     (dS/dL(a,b)) x = e_a (L' x)_b + L(:, b) x_a,
// where (L' x)_b = sum over m >= b of L(m, b) x_m and L(:, b) is non-zero in
// rows m >= b only.  So every parameter costs O(g) per group and element,
// and no matrix is formed.
#include "foundation/faultcodes.h"
#include "foundation/modelcodes.h"
#include "mme/compprod.h"

#include <cmath>
#include <cstdint>

#include "covmodels/zkvvrw.h"
#include "foundation/messages.h"
#include "foundation/packed.h"

namespace {

using vmodel::kChol, vmodel::kDiag, vmodel::kUs, vmodel::kXfa;
constexpr int32_t kPairedKind = 2;  // inverse product taken with the neighbour

bool is_xfa(kv::StructEntry e) { return e.model() == kXfa && e.coord() > 0; }

// Grows the list by `by` nodes when used + need exceeds its length.
int32_t make_room(ProductArgs& a, std::string_view name, int64_t need, int64_t by) {
  ListRef& l = a.list;
  if (int64_t{*l.used} + need <= *l.length) return 0;
  if (growll(name, *l.nodes, *l.used, *l.length, int64_t{*l.length} + by) != 0) {
    a.status = kv::kInsufficientWorkspace;
    return 1;
  }
  return 0;
}

void insert(ProductArgs& a, int32_t row, int32_t column, double value) {
  int32_t hint = 0;
  zkvwvs(*a.list.nodes, *a.list.used, hint, *a.list.length, row, column, value);
}

// Product of the layout counts of components from..to (1 when empty).
int64_t dims(const StructRows& src, int32_t from, int32_t to) {
  int64_t p = 1;
  for (int32_t c = from; c <= to; ++c) p *= src.entry(c).size();
  return p;
}

}  // namespace

int32_t zkvwvp(kv::RealView in, kv::IntView cols, int32_t c_in, int32_t d, int32_t c_out,
               kv::RealView out, kv::HandleTriple desc, kv::StructEntry str, kv::RealView row,
               int32_t selector, int32_t code, const StructRows& src, double zero,
               int32_t& status) {
  const int64_t n = int64_t{c_out} * d * c_in;
  // 1. Scaled identity.
  if (desc.kind() == 0 && code >= 0) {
    const double v = desc.position() != 0 ? src.params(std::llabs(desc.position())) : 1.0;
    for (int64_t e = 1; e <= n; ++e) out(e) = v * in(e);
    return 0;
  }
  // 2. Row by row: out(o, r, i) += M(r, j) in(o, j, i).
  for (int64_t e = 1; e <= n; ++e) out(e) = 0.0;
  for (int32_t r = 1; r <= d; ++r) {
    for (int32_t j = 1; j <= d; ++j) row(j) = 0.0;
    int32_t count = 0, idx = r - 1;
    if (zkvvrw(row, cols, count, idx, str, desc, str, src.params, selector < 0 ? 0 : selector,
               code, *src.lcainv, src.relvals, src.relints, src.scan, status) != 0)
      return 1;
    // A zero diagonal counts as `zero` even when the row service left it out.
    bool listed = false;
    for (int32_t m = 1; m <= count; ++m) listed = listed || cols(m) == r;
    if (row(r) == 0.0) row(r) = zero;
    if (!listed && zero != 0.0) cols(++count) = r;
    for (int32_t m = 1; m <= count; ++m) {
      const int32_t j = cols(m);
      const double mj = row(j);
      if (mj == 0.0) continue;
      for (int64_t o = 1; o <= c_out; ++o) {
        const int64_t to = int64_t{c_in} * ((r - 1) + int64_t{d} * (o - 1));
        const int64_t from = int64_t{c_in} * ((j - 1) + int64_t{d} * (o - 1));
        for (int64_t i = 1; i <= c_in; ++i) out(to + i) += mj * in(from + i);
      }
    }
  }
  return 0;
}

void zkvwvn(kv::RealView a, int32_t len, int32_t nblk, int32_t ngroups, int32_t k) {
  for (int64_t g = 1; g <= ngroups; ++g) {
    const int64_t base = (g - 1) * nblk * int64_t{len};
    for (int64_t e = base + int64_t{nblk - k} * len + 1; e <= base + int64_t{nblk} * len; ++e)
      a(e) = 0.0;
  }
}

void zkvwvf(kv::RealView par, kv::RealView vec, int32_t mode, int32_t nfac, int32_t a, int32_t b,
            int32_t ntrait) {
  auto lambda = [&](int64_t j, int64_t i) { return par(ntrait + (i - 1) * ntrait + j); };
  for (int32_t j = 1; j <= ntrait; ++j) {
    if (par(j) != 0.0) continue;
    if (mode == 1) {
      for (int64_t e = 1; e <= b; ++e) {
        double s = 0.0;
        for (int32_t i = 1; i <= nfac; ++i) s += lambda(j, i) * vec((ntrait + i - 1) * int64_t{b} + e);
        vec((j - 1) * int64_t{b} + e) = s;
      }
    } else {
      const int64_t width = int64_t{ntrait} + nfac;
      for (int64_t g = 1; g <= a; ++g) {
        double s = 0.0;
        for (int32_t i = 1; i <= nfac; ++i) s += lambda(j, i) * vec((g - 1) * width + ntrait + i);
        vec((g - 1) * width + j) = s;
      }
    }
  }
}

int32_t zkvwvu(ProductArgs& a, int32_t first, int32_t eq0, int32_t len, int32_t g,
               int32_t groups, kv::RealView w, int32_t code, int32_t kind_flag) {
  // 1. The doubled form keeps the component in levels h+1..g, negated.
  const int32_t h = kind_flag == -1 ? g / 2 : 0;
  if (kind_flag == -1)
    for (int64_t e = 1; e <= int64_t{len} * g * groups; ++e) w(e) = -w(e);
  const int64_t batch = int64_t{len} * groups;
  auto at = [&](int64_t o, int64_t r, int64_t i) { return i + len * ((r - 1) + g * (o - 1)); };
  auto row_of = [&](int64_t o, int64_t r, int64_t i) {
    return static_cast<int32_t>(eq0 + at(o, r, i));
  };
  auto wv = [&](int64_t m) { return a.wvnum(first + m - 1); };
  int64_t m = 0;  // parameter counter within the component

  if (code == kChol) {
    // 3. S = L L' with L read from the parameters packed by rows.
    const int32_t q = g - h;
    auto L = [&](int64_t r, int64_t c) { return a.gammas(first + kv::packed_lower(r, c) - 1); };
    for (int32_t pa = 1; pa <= q; ++pa) {
      for (int32_t pb = 1; pb <= pa; ++pb) {
        ++m;
        const int64_t nb = batch * (q - pb + 1);
        if (make_room(a, "WVU_WV", nb, 2 * nb) != 0) return 1;
        const int32_t col = wv(m);
        for (int64_t o = 1; o <= groups; ++o) {
          for (int64_t i = 1; i <= len; ++i) {
            auto x = [&](int64_t r) { return w(at(o, h + r, i)); };
            double ltx = 0.0;
            for (int32_t r = pb; r <= q; ++r) ltx += L(r, pb) * x(r);
            for (int32_t r = pb; r <= q; ++r) {
              const double v = L(r, pb) * x(pa) + (r == pa ? ltx : 0.0);
              if (v != 0.0) insert(a, row_of(o, h + r, i), col, v);
            }
          }
        }
      }
    }
  } else {
    // 2. DIAG and US (and a one-component scale), row by row.
    for (int32_t ra = h + 1; ra <= g; ++ra) {
      if (code == kUs) {
        for (int32_t rb = h + 1; rb < ra; ++rb) {
          ++m;
          if (make_room(a, "WVU_WV", 2 * batch, 2 * batch) != 0) return 1;
          for (int64_t o = 1; o <= groups; ++o)
            for (int64_t i = 1; i <= len; ++i) {
              insert(a, row_of(o, rb, i), wv(m), w(at(o, ra, i)));
              insert(a, row_of(o, ra, i), wv(m), w(at(o, rb, i)));
            }
        }
      }
      if (code == kUs || code == kDiag || ra == h + 1) {
        ++m;
        if (make_room(a, "WVU_WV", batch, 2 * batch) != 0) return 1;
        const int32_t top = code == kUs || code == kDiag ? ra : g;
        for (int32_t r = ra; r <= top; ++r)  // a scale covers every level
          for (int64_t o = 1; o <= groups; ++o)
            for (int64_t i = 1; i <= len; ++i) {
              const double v = w(at(o, r, i));
              if (v != 0.0) insert(a, row_of(o, r, i), wv(m), v);
            }
      }
    }
  }
  // 4. The callers grow before every batch; a list overrun is a fault.
  if (*a.list.used > *a.list.length) {
    a.status = kv::kInsufficientWorkspace;
    return 1;
  }
  return 0;
}

namespace {

// Multivariate residual section: scratch := R^-1 e unit by unit, then the
// section's parameters as an unstructured matrix over the traits.
int32_t section_rows(ProductArgs& a, const WvrCall& t) {
  const StructRows& src = *a.rows;
  const int64_t n = int64_t{t.nunits} * t.ntr;
  for (int64_t e = 1; e <= n; ++e) a.scratch(e) = 0.0;
  for (int32_t tr = 1; tr <= t.ntr; ++tr) {
    if (zkvxxm(a.v, a.cols, tr, t.nunits, t.ntr, t.unitcode, t.s, src, t.patterns, t.ld, t.c,
               t.c0, a.status) != 0)
      return 1;
    for (int64_t u = 0; u < t.nunits; ++u) {
      double sum = 0.0;
      for (int32_t j = 1; j <= t.ntr; ++j) sum += a.v(u * t.ntr + j) * t.w(u * t.ntr + j);
      a.scratch(u * t.ntr + tr) = sum;
    }
  }
  const kv::StructEntry traits = src.entry(t.s + 1);
  if (traits.first() == 0) {
    a.status = fault::kNoSectionParams;
    return 1;
  }
  if (make_room(a, "ZKVWVR", n, n) != 0) return 1;
  return zkvwvu(a, traits.first(), t.eq0, 1, t.ntr, t.nunits, a.scratch, kUs, 0);
}

}  // namespace

int32_t zkvwvr(ProductArgs& a, const WvrCall& t) {
  if (t.mv >= 1) return section_rows(a, t);
  const StructRows& src = *a.rows;
  const int32_t last = t.s + t.k - 1;
  const kv::StructEntry head = src.entry(t.s), tail = src.entry(last);
  for (int32_t c = t.s; c <= last; ++c) {
    const kv::StructEntry e = src.entry(c);
    // a. Which components this call handles.
    if (e.npar() == 0) continue;
    const bool paired = e.sfactor() == kPairedKind;
    if (!paired && (t.xfapos >= 0) != is_xfa(e)) continue;
    const int32_t d = e.size();
    const int64_t c_out = dims(src, t.s, c - 1), c_in = dims(src, c + 1, last);

    // XFA x G: the non-XFA end needs the zero-specific-variance traits of
    // the solutions rebuilt from the factors of the XFA at the other end.
    kv::RealView w = t.w;
    if (t.xfa_flag && e.model() != kXfa && t.k >= 2) {
      const bool as_last = c == last;
      const kv::StructEntry other = as_last ? head : tail;
      if (other.model() != kXfa) {
        zkverror(" XFA x G WV error in WVR", errlev::kError);
        a.status = fault::kXfaPartner;
        return 1;
      }
      for (int64_t q = 1; q <= t.n; ++q) a.v(q) = t.w(q);
      const int32_t nx = other.size(), nf = other.option();
      const kv::RealView par = a.gammas.sub(other.first());
      if (as_last)
        zkvwvf(par, a.v, 1, nf, 0, static_cast<int32_t>(t.n / nx), nx - nf);
      else
        zkvwvf(par, a.v, 2, nf, static_cast<int32_t>(t.n / nx), 0, nx - nf);
      w = a.v;
    }

    // b. scratch := (I x S_c^-1 x I) w, or with the neighbour's inverse for
    // a paired component.
    int32_t inv = c;
    if (paired) inv = c > t.s ? c - 1 : c + 1;
    const kv::StructEntry ie = src.entry(inv);
    if (paired && (ie.model() == 0 || ie.sfactor() == kPairedKind)) {
      for (int64_t q = 1; q <= t.n; ++q) a.scratch(q) = w(q);
    } else if (!paired && t.k == 1 && e.model() < 0 && e.npar() == 1) {
      // A relationship matrix K scaled by its one parameter: G = gamma K,
      // so (dG/dgamma) G^-1 w = w / gamma whatever K is (K^-1 w would
      // leave K out of the derivative).
      const double gamma = a.gammas(e.first());
      for (int64_t q = 1; q <= t.n; ++q) a.scratch(q) = w(q) / gamma;
    } else {
      const int64_t io = dims(src, t.s, inv - 1), ii = dims(src, inv + 1, last);
      const kv::MatrixHandle h(src.handles, inv);
      if (zkvwvp(w, a.cols, static_cast<int32_t>(ii), ie.size(), static_cast<int32_t>(io),
                 a.scratch, h.inverse(), ie, a.row, 0, ie.model(), src, 1.0, a.status) != 0)
        return 1;
    }
    if (head.model() == kXfa)
      zkvwvn(a.scratch, static_cast<int32_t>(t.n / head.size()), head.size(), 1, head.option());
    if (tail.model() == kXfa && t.k >= 2)
      zkvwvn(a.scratch, 1, tail.size(), static_cast<int32_t>(t.n / tail.size()), tail.option());

    // c. Unstructured, diagonal and Cholesky components (and a lone scale).
    const int32_t flag = paired ? -1 : 0;
    if (e.model() == kDiag || e.model() == kUs || (e.model() == kChol && paired) ||
        (e.model() < 1 && t.k == 1)) {
      if (zkvwvu(a, e.first(), t.eq0, static_cast<int32_t>(c_in), d,
                 static_cast<int32_t>(c_out), a.scratch, e.model(), flag) != 0)
        return 1;
      continue;
    }

    // d. Any other component: one derivative product per parameter.
    for (int64_t q = 1; q <= t.n; ++q)
      if (std::fabs(a.scratch(q)) < 1e-10) a.scratch(q) = 0.0;
    for (int32_t j = 1; j <= e.npar(); ++j) {
      const int32_t p = e.first() + j - 1;
      const kv::MatrixHandle ph(a.phandles, p);
      if (zkvwvp(a.scratch, a.cols, static_cast<int32_t>(c_in), d, static_cast<int32_t>(c_out),
                 a.v, ph.matrix(), e, a.row, j - e.ncorr(), e.model(), src, 0.0,
                 a.status) != 0)
        return 1;
      if (make_room(a, "WVR_WV", t.n, 2 * int64_t{t.n}) != 0) return 1;
      for (int32_t q = 1; q <= t.n; ++q)
        if (a.v(q) != 0.0) insert(a, t.eq0 + q, a.wvnum(p), a.v(q));
      if (*a.list.used > *a.list.length) {
        a.status = kv::kInsufficientWorkspace;
        return 1;
      }
    }
  }
  return 0;
}
