// FA and FACV components (zkvvfa) and the rows of their loading derivatives;
// see fa.h.
//
// Called by the structure formation after its variance step.  The first
// iteration limits the number of factors (word 6) and turns the starting
// values into loadings and variances in factor layout (word 2 becomes
// n(k+1)); every iteration keeps FA loadings inside the correlation bound,
// forms the matrix and its inverse, and writes the handles, the traces of
// the loadings (and of the FACV specific variances) and the log-determinant.
// The FA variances are per-level variances: the driver's common tail gives
// them their handles, traces and log-determinant terms.  Never reads or
// writes a parameter beyond the component's own.
#include "covmodels/fa.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/matprint.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "linalg/densinv.h"

namespace covmodels {
namespace {

namespace ff = kv::ffmt;

constexpr double kBlockStart = kv::sp(0.01f);
constexpr double kFirstCap = kv::sp(0.99f);
constexpr double kBound = kv::sp(0.999f);
constexpr double kMinVariance = 1e-8;
constexpr int32_t kFault = fault::kFaFailed;

// The component's parameters, 1-based within the component.
struct Params {
  VsfArgs& a;
  int32_t j0;
  double& val(int64_t i) const { return a.gammas(j0 + i - 1); }
  int32_t& code(int64_t i) const { return a.rgmstr(j0 + i - 1); }
  int32_t& type(int64_t i) const { return a.ptype(j0 + i - 1); }
};

// Room for the loadings and variances after the matrix block.
int64_t room_after(int64_t n, int64_t k, bool facv) {
  const int64_t kk = kv::packed_size(n) + (facv ? 1 : 0);
  return std::max(kk, n * (k + 1));
}

// Slots from..to (within the component) become fixed zeros.
void fix_zero(const Params& v, int64_t from, int64_t to, bool loading_type) {
  for (int64_t i = from; i <= to; ++i) {
    v.val(i) = 0.0;
    v.code(i) = pcode::kFixed;
    if (loading_type) v.type(i) = 6;
  }
}

// Loadings and variances from a covariance matrix V (packed, p = K): each
// factor's loadings from the geometric means of the residual correlations.
int32_t estimate_loadings(const Component& comp, Blocks& blocks, const Params& v, int32_t k,
                          bool facv) {
  const int64_t n = comp.q, d = n * k;
  kv::RealView area;
  if (blocks.scratch(n * n + 3 * n, area) != 0) return kv::kInsufficientWorkspace;
  auto R = [&](int64_t i, int64_t j) -> double& { return area(i + (j - 1) * n); };
  const kv::RealView s = area.sub(n * n + 1, n), x = area.sub(n * n + n + 1, n);
  const kv::RealView diag = area.sub(n * n + 2 * n + 1, n);

  for (int64_t i = 1; i <= n; ++i) {
    const double vii = v.val(kv::packed_sym(i, i));
    if (!(vii > 0.0)) return kFault;
    diag(i) = vii;
    s(i) = std::sqrt(vii);
  }
  for (int64_t i = 1; i <= n; ++i)
    for (int64_t j = 1; j <= n; ++j) R(i, j) = v.val(kv::packed_sym(i, j)) / (s(i) * s(j));

  for (int64_t f = 1; f <= k; ++f) {
    // x holds the log sums L_i, then the loadings lambda_i.
    double total = 0.0;
    for (int64_t i = 1; i <= n; ++i) {
      double li = 0.0;
      for (int64_t j = 1; j <= n; ++j)
        if (j != i) li += std::log(std::max(std::fabs(R(i, j)), 0.001));
      x(i) = li;
      total += li;
    }
    const double m = total / (2.0 * static_cast<double>(n - 1));
    for (int64_t i = 1; i <= n; ++i) {
      double lam = std::exp((x(i) - m) / static_cast<double>(n - 2));
      if (lam * lam > R(i, i)) lam = kFirstCap * std::sqrt(R(i, i));
      x(i) = lam;
    }
    int64_t b = 1;
    for (int64_t i = 2; i <= n; ++i)
      if (x(i) > x(b)) b = i;
    for (int64_t i = 1; i <= n; ++i) {
      const int64_t slot = n * (f - 1) + i;
      if (v.type(slot) == 2) v.type(slot) = 6;
      if (v.code(slot) == pcode::kZero) {
        v.code(slot) = pcode::kFixed;
        v.val(slot) = 0.0;
      } else {
        double lam = x(i) < 0.99 ? x(i) : 0.99;  // a NaN becomes 0.99
        if (R(i, b) < 0.0) lam = -lam;
        v.val(slot) = lam;
      }
    }
    for (int64_t i = 1; i <= n; ++i) {
      const double xi = v.val(n * (f - 1) + i);
      for (int64_t j = 1; j <= i; ++j) {
        R(i, j) -= xi * v.val(n * (f - 1) + j);
        R(j, i) = R(i, j);
      }
    }
    if (facv) {
      for (int64_t i = 1; i <= n; ++i) v.val(n * (f - 1) + i) *= s(i);
    }
  }
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t slot = d + i;
    v.type(slot) = 1;
    if (v.code(slot) == pcode::kZero) {
      v.code(slot) = pcode::kFixed;
      v.val(slot) = 0.0;
    } else if (k == 0) {
      v.val(slot) = diag(i);
    } else {
      v.val(slot) = facv ? s(i) * s(i) * R(i, i) : s(i) * s(i);
    }
  }
  return 0;
}

// First iteration: the number of factors and the starting values in factor
// layout.  p is the component's parameter count on entry; nothing beyond it
// is touched, and k is limited so that the n(k+1) values fit in it.
int32_t first_iteration(VsfArgs& a, Component& comp, Blocks& blocks, bool facv) {
  kv::StructEntry e = comp.e;
  const int64_t n = comp.q, p = comp.p, K = kv::packed_size(n);
  const Params v{a, comp.j};
  if (n < 2 || p < n) return kFault;

  int32_t k = std::max(e.option(), 1);
  if (e.fatype() != 0) {
    if (k >= n) k = static_cast<int32_t>(n - 1);
  } else if (k > (n - 1) / 2) {
    k = static_cast<int32_t>((n - 1) / 2);
  }
  if (n * (k + 1) > p) k = static_cast<int32_t>(p / n - 1);
  e.option() = k;
  const int64_t d = n * k;

  bool factor_layout = true;
  if (p == K && v.val(K) == 0.0) {
    // (a) Factor values padded with zeros: the last non-zero block before
    // the variances' place moves there; the blocks passed over start at 0.01.
    for (int64_t b = 0; b < k; ++b) {
      const int64_t from = d + 1 - b * n;
      bool nonzero = false;
      for (int64_t i = 0; i < n; ++i) nonzero = nonzero || v.val(from + i) != 0.0;
      if (b > 0) {
        for (int64_t i = 0; i < n; ++i) {
          v.val(d + 1 + i) = v.val(from + i);
          v.val(from + i) = kBlockStart;
        }
      }
      if (nonzero) break;
    }
    if (e.fatype() == 0) e.npar() = static_cast<int32_t>(n + d);
    e.fatype() = 1;
  } else if (e.fatype() == 0) {
    // (b) A covariance matrix.
    if (p != K) return kFault;
    if (const int32_t st = estimate_loadings(comp, blocks, v, k, facv); st != 0) return st;
    factor_layout = false;
  }
  if (factor_layout) {
    // (c) Factor layout.
    if (n + d != e.npar() && n + d < K) fix_zero(v, n + d + 1, std::min(K, p), false);
    for (int64_t i = 1; i <= d; ++i) {
      if (v.type(i) == 2) v.type(i) = 6;
      if (v.code(i) == pcode::kZero) {
        v.code(i) = pcode::kFixed;
        v.val(i) = 0.0;
      }
    }
    for (int64_t i = d + 1; i <= d + n; ++i) {
      v.type(i) = 1;
      if (v.code(i) == pcode::kZero) {
        v.code(i) = pcode::kFixed;
        v.val(i) = 0.0;
      }
    }
  }
  if (n + d != e.npar()) {
    e.npar() = static_cast<int32_t>(n + d);
    if (n + d < K) fix_zero(v, n + d + 1, std::min(K, p), true);
  }
  comp.p = e.npar();
  return 0;
}

// FA: C with unit diagonal, loadings kept inside the correlation bound.
int32_t form_correlation(const Component& comp, const Params& v, int32_t k, kv::RealView c,
                         kv::RealView sd, kv::RealView rec, kv::RealView t) {
  const int64_t n = comp.q, d = n * int64_t{k};
  for (int64_t i = 1; i <= n; ++i) {
    const double vi = v.val(d + i);
    if (vi < kMinVariance) return kFault;
    sd(i) = std::sqrt(vi);
    rec(i) = 1.0 / sd(i);
  }
  for (int64_t i = 1; i <= kv::packed_size(n); ++i) c(i) = 0.0;
  for (int64_t i = 1; i <= n; ++i) {
    c(kv::packed_sym(i, i)) = 1.0;
    t(i) = 0.0;
  }
  for (int64_t f = 1; f <= k; ++f) {
    for (int64_t i = 1; i <= n; ++i) {
      const int64_t slot = n * (f - 1) + i;
      double lam = v.val(slot);
      if (lam * lam + t(i) > 0.999 && v.code(slot) == pcode::kPositive) {
        lam = (lam < 0.0 ? -1.0 : 1.0) * std::sqrt(std::fabs(kBound - t(i)));
        v.code(slot) = pcode::kBoundary;
      }
      if (t(i) > 99.0) {
        lam = 0.0;
        v.code(slot) = pcode::kBoundary;
      }
      t(i) += lam * lam;
      v.val(slot) = lam;
      for (int64_t j = 1; j < i; ++j) c(kv::packed_sym(i, j)) += lam * v.val(n * (f - 1) + j);
    }
  }
  return 0;
}

// FACV: G = L L' + Psi.
void form_covariance(const Component& comp, const Params& v, int32_t k, kv::RealView g) {
  const int64_t n = comp.q, d = n * int64_t{k};
  for (int64_t i = 1; i <= kv::packed_size(n); ++i) g(i) = 0.0;
  for (int64_t i = 1; i <= n; ++i) g(kv::packed_sym(i, i)) = v.val(d + i);
  for (int64_t f = 1; f <= k; ++f) {
    for (int64_t i = 1; i <= n; ++i) {
      const double li = v.val(n * (f - 1) + i);
      for (int64_t j = 1; j <= i; ++j) g(kv::packed_sym(i, j)) += li * v.val(n * (f - 1) + j);
    }
  }
}

void print_singular_rows(kv::IntView rows, int32_t count) {
  for (int32_t at = 1; at <= count; at += 12) {
    std::string line = " FCTA Sing";
    for (int32_t i = at; i <= count && i < at + 12; ++i) line += ff::I(rows(i), 4);
    kv::units::write_line(kv::units::kLog, line);
  }
}

}  // namespace

int32_t form_fa(VsfArgs& a, Component& comp, Blocks& blocks) {
  kv::StructEntry e = comp.e;
  const bool facv = comp.c == vmodel::kFacv;
  const int64_t n = comp.q;
  if (n == 1) {
    // An identity scaled by the component's (specific) variance.
    e.model() = 0;
    e.first() = comp.j + comp.p - 1;
    e.npar() = 1;
    return kReprocess;
  }
  if (a.iter <= 1) {
    if (const int32_t st = first_iteration(a, comp, blocks, facv); st != 0) return st;
    blocks.release_scratch();
  }
  const int32_t k = e.option();
  a.fa_count += k * (k - 1) / 2;
  const int64_t d = n * k, K = kv::packed_size(n);
  if (k < 0 || n + d > comp.p) return kFault;
  const Params v{a, comp.j};

  // Blocks, from the top: (FA: standard deviations, reciprocals,) the
  // parameters, the matrix, its inverse.
  const int64_t room = room_after(n, k, facv);
  int64_t first = 0;
  if (blocks.take(2 * K + room + (facv ? 0 : 2 * n), first) != 0) return kv::kInsufficientWorkspace;
  const int64_t minv = first, mat = first + K, par = first + 2 * K;
  const int64_t rec = par + room, sd = rec + n;
  const int64_t s1 = facv ? 0 : sd, s2 = facv ? 0 : rec;

  // Scratch: the matrix to invert, zkvsmi's work, the squared-loading sums
  // and the pivot lists.
  kv::RealView area;
  const int64_t work = n * n + 2 * n;
  if (blocks.scratch(K + work + n + n + 1, area) != 0) return kv::kInsufficientWorkspace;
  const kv::RealView t = area.sub(K + work + 1, n);
  const kv::IntView ints = kv::workspace::int_overlay(area.sub(K + work + n + 1, n + 1));
  const kv::IntView order = ints.sub(1, n), entrypos = ints.sub(n + 1, n);

  const kv::RealView m = a.w.sub(mat, K);
  if (facv) {
    form_covariance(comp, v, k, m);
  } else if (const int32_t st =
                 form_correlation(comp, v, k, m, a.w.sub(sd, n), a.w.sub(rec, n), t);
             st != 0) {
    return st;
  }
  if (a.debug) zkvplt(" FACTOR", m.data(), static_cast<int32_t>(n), a.stream);

  // The inverse and log|M|.
  for (int64_t i = 1; i <= K; ++i) area(i) = m(i);
  double ld = 0.0;
  int32_t mode = -100, order_n = static_cast<int32_t>(n), nneg = 0;
  zkvsmi(area, 0, K, ld, order, entrypos, mode, order_n, nneg);
  a.logdet(comp.s) = ld;
  if (mode >= 1) {
    if (a.stream == kv::units::kLog) print_singular_rows(entrypos, mode);
    return fault::kFaSingularBase + mode;
  }
  const kv::RealView mi = a.w.sub(minv, K);
  for (int64_t i = 1; i <= K; ++i) mi(i) = area(i);
  if (a.debug) zkvplt(" FACTORinv", mi.data(), static_cast<int32_t>(n), a.stream);

  // Handles.
  comp_handle(a, comp.s).set(9, s1, mat, 9, s2, minv);
  const int64_t base = 1000 * int64_t{comp.c};
  for (int64_t q = 1; q <= d; ++q)
    stlbri(a, comp.j + static_cast<int32_t>(q) - 1, base + q, s1, mat, base + q, s2, -minv);
  if (facv) {
    for (int64_t i = 1; i <= n; ++i)
      stlbri(a, comp.j + static_cast<int32_t>(d + i) - 1, 100 + i, 0, 0,
             1000 + kv::packed_sym(i, i), 0, -minv);
  }
  const int32_t negatives = nneg < 0 ? -nneg - 1 : nneg;
  if (negatives > 0 && a.stream == kv::units::kLog)
    kv::units::write_line(kv::units::kLog, " FCTA " + ff::I0(negatives) + " neg pivots");

  // Traces d log|M| / dtheta.  The unit diagonal of C does not move, so an
  // FA loading leaves its own trait out.
  for (int64_t f = 1; f <= k; ++f) {
    for (int64_t i = 1; i <= n; ++i) {
      double sum = 0.0;
      for (int64_t j = 1; j <= n; ++j)
        if (facv || j != i) sum += mi(kv::packed_sym(i, j)) * v.val(n * (f - 1) + j);
      a.trace(comp.j + static_cast<int32_t>(n * (f - 1) + i) - 1) = 2.0 * sum;
    }
  }
  if (facv) {
    for (int64_t i = 1; i <= n; ++i)
      a.trace(comp.j + static_cast<int32_t>(d + i) - 1) = mi(kv::packed_sym(i, i));
  }
  for (int64_t i = 1; i <= n + d; ++i) a.w(par + i - 1) = v.val(i);
  if (!facv) {
    e.ncorr() = static_cast<int32_t>(d);
    // The variances are the component's per-level variances.
    comp.r = static_cast<int32_t>(d);
    comp.p = static_cast<int32_t>(n + d);
    comp.var = Component::per_level;
    comp.sref1 = s1;
    comp.sref2 = s2;
  }
  if (a.debug)
    zkvplt(" FA TRDRRI", &a.trace(comp.j), static_cast<int32_t>(n + d), a.stream);
  return kFormed;
}

int32_t loading_row(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r,
                    int32_t n, kv::HandleTriple triple, kv::RealView start) {
  const int64_t kind = triple.kind();
  const int64_t base = kind > 17500 ? 17500 : kind > 13000 ? 13000 : 10000;
  const bool third = base == 17500, fa = base == 10000;
  const int64_t k = kind - base, nn = n;
  const int64_t i = (k - 1) % nn + 1, f = (k - 1) / nn + 1;
  const int64_t L = kv::packed_size(nn - 1), K = kv::packed_size(nn);
  const int64_t pos = triple.position(), o = std::llabs(pos);
  if (o == 0) return fault::kUndefinedStructure;  // nothing stored to read

  // The stored loadings follow the matrix, so a positive position always
  // finds them; the third form keeps its own limits.
  bool pattern = pos > 0;
  if (third) {
    if (k > L || (pos <= 0 && k >= L)) return fault::kUndefinedStructure;
    pattern = pos > 0 && k <= L;
  }
  auto add = [&](int64_t c, double v) {
    rowval(c) = v;
    rowcol(++count) = static_cast<int32_t>(c);
  };
  if (pattern) {
    // e_i lambda' + lambda e_i'; FA holds its unit diagonal fixed.
    auto lam = [&](int64_t c) { return start(o - 1 + K + nn * (f - 1) + c); };
    if (r == i) {
      for (int64_t c = 1; c <= nn; ++c) add(c, c != i ? lam(c) : fa ? 0.0 : 2.0 * lam(c));
    } else {
      add(i, lam(r));
    }
    return 0;
  }
  // M (e_i lambda' + lambda e_i') M, M the stored inverse.
  auto M = [&](int64_t x, int64_t y) { return start(o - 1 + kv::packed_sym(x, y)); };
  auto lam = [&](int64_t q) { return start(o - 1 + 2 * K + nn * (f - 1) + q); };
  double mr = 0.0;  // sum over q of lambda(q) M(r, q)
  for (int64_t q = 1; q <= nn; ++q)
    if (!fa || q != i) mr += lam(q) * M(r, q);
  const double mri = M(r, i);
  for (int64_t c = 1; c <= nn; ++c) {
    double mc = 0.0;
    for (int64_t q = 1; q <= nn; ++q)
      if (!fa || q != i) mc += lam(q) * M(q, c);
    add(c, mc * mri + mr * M(i, c));
  }
  return 0;
}

}  // namespace covmodels
