// zkvwvg and its XFA helpers: the G update list and the terms' log|G|.
//
// A simple term (G = gamma K) gives u/gamma in the column of gamma.  A direct
// product goes through the component products (compprod.h).  An XFA term
// with zero specific variances (the XFA first or last of the product) first
// prepares the zero-psi trait blocks of its solutions so that the XFA
// inverse product yields S_other a_j there (a_j the multipliers those blocks
// hold): crossed with a relationship matrix through zkvwvq, which solves
// with the stored inverse, otherwise with the other end's matrix; then the XFA parameters' rows are formed, the zero-psi blocks
// are rebuilt from the factors (u_j = lambda_j' f) and the other
// components' rows follow.
#include "foundation/faultcodes.h"
#include "foundation/modelcodes.h"
#include "foundation/termcode.h"
#include "mme/gupdate.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/messages.h"
#include "mme/xfarel.h"

namespace {

using vmodel::kXfa;

bool is_xfa(kv::StructEntry e) { return e.model() == kXfa && e.coord() > 0; }

// log|G| of a direct product: sum over components of (levels of the other
// components) L(c); a relationship matrix with genetic groups (field 5 of
// its record) counts the other components only over its full-rank part.
double product_logdet(const GupdateArgs& a, int32_t s, int32_t k, int64_t nlev) {
  const StructRows& src = *a.prod->rows;
  int32_t star = 0;
  int64_t f5 = 0;
  for (int32_t c = s; c < s + k && star == 0; ++c) {
    const int32_t code = src.entry(c).model();
    if (code < 0 && kv::ExtRecord(*src.lcainv, -code).groupsdf() > 0) {
      star = c;
      f5 = kv::ExtRecord(*src.lcainv, -code).groupsdf();
    }
  }
  if (star != 0 && k == 1) return a.logdet(s);
  // A DIAG component with levels at zero: those levels have no effects, so
  // the other components count only its levels that are not zero.
  if (star == 0 && k > 1) {
    std::vector<int64_t> kept(static_cast<size_t>(k));
    bool zeros = false;
    for (int32_t c = s; c < s + k; ++c) {
      const kv::StructEntry e = src.entry(c);
      int64_t n = e.size();
      if (e.model() == vmodel::kDiag && e.sfactor() != 2 && e.first() > 0 && e.npar() == e.size())
        for (int32_t i = 0; i < e.npar(); ++i)
          if (a.prod->gammas(e.first() + i) == 0.0) --n;
      zeros = zeros || n != e.size();
      kept[static_cast<size_t>(c - s)] = n;
    }
    if (zeros) {
      double sum = 0.0;
      for (int32_t c = s; c < s + k; ++c) {
        double others = 1.0;
        for (int32_t t = s; t < s + k; ++t)
          if (t != c) others *= static_cast<double>(kept[static_cast<size_t>(t - s)]);
        sum += others * a.logdet(c);
      }
      return sum;
    }
  }
  double sum = 0.0;
  for (int32_t c = s; c < s + k; ++c) {
    const int64_t dc = src.entry(c).size();
    if (star == 0 || c == star) {
      sum += static_cast<double>(nlev / dc) * a.logdet(c);
    } else {
      const int64_t ds = src.entry(star).size();
      sum += static_cast<double>((ds - f5) * (nlev / ds) / dc) * a.logdet(c);
    }
  }
  return sum;
}

// Steps a-e of an XFA term: log|G| corrections and the zero-psi blocks of
// the solutions u (the term's nlev values).
int32_t prepare_xfa(GupdateArgs& a, int32_t s, int32_t k, int32_t xc, int32_t oc, bool first,
                    int64_t nlev, kv::RealView u) {
  ProductArgs& pr = *a.prod;
  const StructRows& src = *pr.rows;
  const kv::StructEntry x = src.entry(xc), other = src.entry(oc), mid = src.entry(s + 1);
  const int64_t dx = x.size(), dother = other.size();
  const int32_t nf = x.option(), nzero = x.coord();
  kv::RealView scratch = a.work.sub(1, nlev);
  // a. The zero-psi traits have no full-rank share of the other end.
  a.logdet_g -= static_cast<double>((nlev / dx) / dother) * nzero * a.logdet(oc);
  // b. A middle component with parameters.
  if (k == 3 && mid.first() > 0) {
    a.logdet_g -= static_cast<double>(dother * nzero) * a.logdet(s + 1);
    const kv::MatrixHandle h(src.handles, s + 1);
    if (zkvwvp(u, pr.cols, src.entry(s + 2).size(), mid.size(), src.entry(s).size(), scratch,
               h.inverse(), mid, pr.row, 0, mid.model(), src, 1.0, pr.status) != 0)
      return 1;
  } else {
    for (int64_t q = 1; q <= nlev; ++q) scratch(q) = u(q);
  }
  // c. A relationship matrix belongs at the end.
  if (k > 2 && mid.model() < 0) {
    zkverror("NRM/GRM term must be last in XFA.S.GRM structure", errlev::kError);
    pr.status = fault::kXfaPlace;
    return 1;
  }
  const kv::RealView par = pr.gammas.sub(x.first());
  if (other.model() < 0) {
    // d. Crossed with a relationship matrix.
    zkvwvq(u, pr.list, first ? 1 : 2, static_cast<int32_t>(dx), nf,
           static_cast<int32_t>(nlev / dx), par, other, src, a.work.sub(nlev + 1), a.iwork,
           pr.status);
    return pr.status > 0 ? 1 : 0;
  }
  // e. Another component at the other end: the blocks must become S_other a_j,
  // so its matrix (not its inverse) is applied and the zero-psi blocks copied.
  kv::RealView out = a.work.sub(nlev + 1, nlev);
  const kv::MatrixHandle h(src.handles, oc);
  const int64_t before = first ? nlev / dother : 1, after = first ? 1 : nlev / dother;
  if (zkvwvp(scratch, pr.cols, static_cast<int32_t>(after), other.size(),
             static_cast<int32_t>(before), out, h.matrix(), other, pr.row, 0, other.model(), src,
             0.0, pr.status) != 0)
    return 1;
  const int32_t p = static_cast<int32_t>(dx) - nf;
  const int32_t levels = static_cast<int32_t>(nlev / dx);
  if (first)
    zkvwvo(u, out, levels, 1, 1, par, p);
  else
    zkvwvo(u, out, 1, static_cast<int32_t>(dx), levels, par, p);
  return 0;
}

}  // namespace

void zkvwvo(kv::RealView dst, kv::RealView src, int32_t len, int32_t mult, int32_t count,
            kv::RealView flag, int32_t n) {
  for (int32_t i = 1; i <= n; ++i) {
    if (flag(i) != 0.0) continue;
    for (int32_t r = 1; r <= count; ++r) {
      const int64_t b = int64_t{i - 1} * len + int64_t{r - 1} * mult * len;
      for (int64_t e = 1; e <= len; ++e) dst(b + e) = src(b + e);
    }
  }
}

int32_t zkvwvg(GupdateArgs& a) {
  ProductArgs& pr = *a.prod;
  const StructRows& src = *pr.rows;
  int32_t y = 1;  // equations of the term are y+1 .. y+n
  for (int32_t t = 1; t <= a.nterms; y += a.neqs(t), ++t) {
    const int32_t code = a.typecode(t), n = a.neqs(t);
    // 1. Terms without G, and terms of other sections.
    if (code < 1) continue;
    if (a.section(t) > 0 && a.section(t) != a.cursec) continue;

    // 2. Simple term: u / gamma.
    if (code <= kv::termcode::kBase) {
      const double gamma = pr.gammas(code);
      if (gamma == 0.0) continue;
      if (int64_t{*pr.list.used} + n > *pr.list.length &&
          growll("WVG_DG", *pr.list.nodes, *pr.list.used, *pr.list.length,
                 int64_t{*pr.list.length} + a.heads) != 0) {
        pr.status = kv::kInsufficientWorkspace;
        return 1;
      }
      for (int32_t e = y + 1; e <= y + n; ++e)
        if (a.sol(e) != 0.0) {
          int32_t hint = 0;
          zkvwvs(*pr.list.nodes, *pr.list.used, hint, *pr.list.length, e, pr.wvnum(code),
                 a.sol(e) / gamma);
        }
      a.logdet_g += a.levels(t) * std::log(std::fabs(gamma));
      continue;
    }

    // 3. Direct product of k structures from s.
    const int32_t k = kv::termcode::count(code), s = kv::termcode::first(code);
    int64_t nlev = 1;
    for (int32_t c = s; c < s + k; ++c) nlev *= src.entry(c).size();
    a.logdet_g += product_logdet(a, s, k, nlev);
    // The terms with negative codes that follow share the structure: their
    // equations continue the term's.
    int32_t span = n;
    for (int32_t f = t + 1; f <= a.nterms && a.typecode(f) < 0; ++f) span += a.neqs(f);
    kv::RealView u = a.sol.sub(y + 1, span);

    // Zero specific variances are taken out of the equations only for an
    // XFA component at an end of its product, and for one such component
    // per term: with any other placement G^-1 in the equations is not the
    // inverse of the term's G, so the pass is refused, whether or not the
    // assembly made a substitution elsewhere.
    int32_t zero_xfa = 0, middle = 0;
    for (int32_t c = s; c < s + k && k >= 2; ++c) {
      if (!is_xfa(src.entry(c))) continue;
      ++zero_xfa;
      if (c != s && c != s + k - 1) middle = c;
    }
    if (middle > 0) {
      zkverror("XFA component MUST be first or last", errlev::kError);
      zkverror("in 3 way structure", errlev::kError);
      pr.status = fault::kXfaPlace;
      return 1;
    }
    if (zero_xfa >= 2) {
      zkverror("Only one XFA term with zero PSIs is permitted", errlev::kError);
      pr.status = fault::kXfaPlace;
      return 1;
    }
    int32_t pos = -1;
    if (a.xfa && k >= 2) {
      if (is_xfa(src.entry(s))) {
        pos = 0;
      } else if (is_xfa(src.entry(s + k - 1))) {
        pos = k - 1;
      }
    }
    WvrCall call;
    call.n = span;
    call.s = s;
    call.k = k;
    call.w = u;
    call.eq0 = y;
    if (pos < 0) {
      if (zkvwvr(pr, call) != 0) return 1;
      continue;
    }
    // XFA term: prepare the zero-psi blocks, the XFA rows, rebuild, the rest.
    const bool first = pos == 0;
    const int32_t xc = first ? s : s + k - 1, oc = first ? s + k - 1 : s;
    if ((src.entry(oc).model() != 0 || src.entry(s + 1).model() != 0) &&
        prepare_xfa(a, s, k, xc, oc, first, nlev, u) != 0)
      return 1;
    call.xfa_flag = true;
    call.xfapos = pos;
    if (zkvwvr(pr, call) != 0) return 1;
    const kv::StructEntry x = src.entry(xc);
    const int32_t dx = x.size(), nf = x.option();
    const kv::RealView par = pr.gammas.sub(x.first());
    if (first)
      zkvwvf(par, u, 1, nf, 0, static_cast<int32_t>(nlev / dx), dx - nf);
    else
      zkvwvf(par, u, 2, nf, static_cast<int32_t>(nlev / dx), 0, dx - nf);
    call.xfapos = -1;
    if (zkvwvr(pr, call) != 0) return 1;
  }
  return 0;
}

int32_t zkvwve(kv::RealView sol, kv::RealView values, kv::PairView pairs, int64_t offset,
               int32_t neqd, int32_t neq, kv::Int64View rowend, kv::PairView records) {
  auto end = [&](int32_t p) { return rowend(p); };
  int32_t q0 = 0, errors = 0;
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const int64_t top = end(p), bottom = end(p - 1);
    if (top - bottom <= 1) continue;
    if (pairs(1, top) == 0) {
      if (q0 == 0) q0 = p;
      double v = values(offset + top);
      for (int64_t node = top - 1; node > bottom && pairs(1, node) < q0; --node)
        v -= values(offset + node) * sol(records(2, pairs(1, node)));
      sol(records(2, p)) = v;
    } else if (q0 > 0) {
      ++errors;
    }
  }
  if (errors > 0) {
    // The iteration cannot go on with wrong factor solutions.
    zkverror("ZKVWVE XFA Equation order error.", errlev::kError);
    return 1;
  }
  return 0;
}
