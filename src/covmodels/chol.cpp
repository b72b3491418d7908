// CHOL and ANTE components and their triangular algebra; see chol.h.
//
// Called by the structure formation after its variance step (which leaves
// these components alone).  Reads and writes the component's parameter
// values, constraint and type codes (the first iteration turns a starting
// covariance matrix into factor values and fixes the elements outside the
// band), the traces, the component log-determinant and the handles.  The
// working copy of the factors lives in the scratch at the bottom of W.
#include "covmodels/chol.h"

#include <cmath>
#include <cstdlib>

#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/workspace.h"
#include "linalg/densinv.h"

namespace {


}  // namespace

void zkvldl(kv::RealView f, int32_t m) {
  if (m < 2) return;
  // V(r, c) = sum over k <= c of L(r, k) d_k L(c, k).  Rows from the last
  // up and columns from the diagonal down: each result overwrites the one
  // factor value that no later result of the sweep reads.
  for (int64_t r = m; r >= 1; --r) {
    for (int64_t c = r; c >= 1; --c) {
      double sum = 0.0;
      for (int64_t k = 1; k <= c; ++k) {
        const double lr = k == r ? 1.0 : f(kv::packed_lower(r, k));
        const double lc = k == c ? 1.0 : f(kv::packed_lower(c, k));
        sum += lr * f(kv::packed_lower(k, k)) * lc;
      }
      f(kv::packed_lower(r, c)) = sum;
    }
  }
}

void zkvldi(kv::RealView f, double& logdet, int32_t m) {
  logdet = 0.0;
  for (int64_t r = 1; r <= m; ++r) {
    double& d = f(kv::packed_lower(r, r));
    if (std::fabs(d) > 1e-20) {
      logdet += std::log(std::fabs(d));
      d = 1.0 / d;
    }
  }
  // X = L^-1 row by row: X(r, c) = -L(r, c) - sum over c < k < r of
  // L(r, k) X(k, c).  Ascending columns leave L(r, k), k > c, unread yet.
  for (int64_t r = 2; r <= m; ++r) {
    for (int64_t c = 1; c < r; ++c) {
      double x = -f(kv::packed_lower(r, c));
      for (int64_t k = c + 1; k < r; ++k)
        x -= f(kv::packed_lower(r, k)) * f(kv::packed_lower(k, c));
      f(kv::packed_lower(r, c)) = x;
    }
  }
}

void zkvudu(kv::RealView f, int32_t m) {
  // (U D U')(r, c) = sum over k >= r of U(r, k) d_k U(c, k), with U(c, k)
  // at the lower position (k, c).  Rows from the first down, a row's
  // diagonal last, since its off-diagonal results still need d_r.
  auto u = [&](int64_t k, int64_t c) { return k == c ? 1.0 : f(kv::packed_lower(k, c)); };
  for (int64_t r = 1; r <= m; ++r) {
    for (int64_t c = 1; c < r; ++c) {
      double sum = 0.0;
      for (int64_t k = r; k <= m; ++k) sum += u(k, r) * f(kv::packed_lower(k, k)) * u(k, c);
      f(kv::packed_lower(r, c)) = sum;
    }
    double sum = 0.0;
    for (int64_t k = r; k <= m; ++k) {
      const double x = u(k, r);
      sum += x * f(kv::packed_lower(k, k)) * x;
    }
    f(kv::packed_lower(r, r)) = sum;
  }
}

namespace covmodels {
namespace {

constexpr double kSmallPivot = kv::sp(1e-6f);
constexpr double kNudge = kv::sp(1e-4f);
constexpr double kAnteCap = 100000.0;
constexpr double kAnteFixed = 1000000.0;
constexpr double kGrow = kv::sp(1.02f);
constexpr double kShrinkCov = kv::sp(0.95f);
constexpr int32_t kCholBase = 6000;
constexpr int32_t kAnteBase = 7000;

// The component's parameters as a packed triangle.
struct Packed {
  VsfArgs& a;
  int32_t j0;
  int32_t k(int64_t r, int64_t c) const {
    return j0 + static_cast<int32_t>(kv::packed_lower(r, c)) - 1;
  }
  double& val(int64_t r, int64_t c) const { return a.gammas(k(r, c)); }
  int32_t& code(int64_t r, int64_t c) const { return a.rgmstr(k(r, c)); }
};

// The four blocks, counting down from the old avail.
struct FourBlocks {
  int64_t b1 = 0, b2 = 0, b3 = 0, b4 = 0;
};

int32_t take_blocks(Blocks& blocks, int64_t p, FourBlocks& fb) {
  int64_t first = 0;
  if (blocks.take(4 * p, first) != 0) return kv::kInsufficientWorkspace;
  fb.b4 = first;
  fb.b3 = first + p;
  fb.b2 = first + 2 * p;
  fb.b1 = first + 3 * p;
  return 0;
}

void copy(kv::RealView to, kv::RealView from, int64_t p) {
  for (int64_t i = 1; i <= p; ++i) to(i) = from(i);
}

// A component of dimension 1 is an identity with the same parameter.
int32_t dimension_one(Component& comp) {
  comp.e.model() = 0;
  return kReprocess;
}

// Parameter handles of both models.
void factor_handles(VsfArgs& a, const Component& comp, int32_t base, int64_t first_pos,
                    int64_t second_pos) {
  const Packed v{a, comp.j};
  for (int64_t r = 1; r <= comp.q; ++r) {
    for (int64_t c = 1; c <= r; ++c) {
      const int32_t i = static_cast<int32_t>(kv::packed_lower(r, c));
      const int32_t k = v.k(r, c);
      if (a.rgmstr(k) == pcode::kFixed) {
        stlbri(a, k, base + 1, comp.sref1, 0, base + 1, comp.sref2, 0);
      } else {
        const int64_t row = r == c ? -r : r;
        stlbri(a, k, base + i, row, first_pos, base + i, row, -second_pos);
      }
    }
  }
}

// Scratch: the working copy in 1..p, work of the dense routines, then the
// integer lists of zkvsmi.
struct CholScratch {
  kv::RealView copy, square;
  int64_t iw = 0;  // offset of zkvsmi's work in `area`
  kv::RealView area;
  kv::IntView order, entrypos;
};

int32_t take_scratch(Blocks& blocks, int32_t m, int64_t p, bool square, CholScratch& s) {
  const int64_t mm = m;
  const int64_t sq = square ? mm * mm : 0;
  if (blocks.scratch(p + sq + 2 * mm + mm + 1, s.area) != 0) return kv::kInsufficientWorkspace;
  s.copy = s.area.sub(1, p);
  if (square) s.square = s.area.sub(p + 1, sq);
  s.iw = p + sq;
  const kv::IntView ints = kv::workspace::int_overlay(s.area.sub(p + sq + 2 * mm + 1, mm + 1));
  s.order = ints.sub(1, mm);
  s.entrypos = ints.sub(mm + 1, mm);
  return 0;
}

// ---------------------------------------------------------------------------
// CHOL.

// First iteration: band codes, types, and factor values from a starting
// covariance matrix.
int32_t chol_first_iteration(VsfArgs& a, const Component& comp, const Packed& v,
                             CholScratch& s) {
  const int32_t m = comp.q, k = comp.e.option();
  const int64_t p = comp.p;
  for (int64_t r = 1; r <= m; ++r) {
    for (int64_t c = 1; c < r; ++c) {
      const bool outside = k >= 1 ? c <= r - k : c >= -k;
      if (outside) v.code(r, c) = pcode::kZero;
    }
  }
  for (int64_t i = 1; i <= p; ++i) a.ptype(comp.j + i - 1) = 7;
  for (int64_t r = 1; r <= m; ++r) {
    if (v.code(r, r) == pcode::kUnconstrained) v.code(r, r) = a.rgmstr(comp.j);
  }
  copy(s.copy, a.gammas.sub(comp.j, p), p);

  if (comp.e.fatype() == 0) {
    double ld = 0.0;
    int32_t mode = -98, n = m, nneg = 0;
    zkvsmi(s.area, 0, s.iw, ld, s.order, s.entrypos, mode, n, nneg);
    a.logdet(comp.s) = ld;
    if (nneg != 0 && a.rgmstr(comp.j) == pcode::kPositive) return fault::kCholNegative;
    if (mode != 0 || nneg < 0) {
      // Rows were exchanged or the elimination stopped: those factors
      // belong to another order, so start from the variances alone.
      for (int64_t r = 1; r <= m; ++r) {
        for (int64_t c = 1; c < r; ++c) s.copy(kv::packed_lower(r, c)) = 0.0;
        s.copy(kv::packed_lower(r, r)) = v.val(r, r);
      }
    }
  }
  for (int64_t r = 1; r <= m; ++r) {
    for (int64_t c = 1; c <= r; ++c) {
      double& x = s.copy(kv::packed_lower(r, c));
      if (v.code(r, c) == pcode::kZero) {
        v.code(r, c) = pcode::kFixed;
        x = 0.0;
      } else if (x == 0.0) {
        x = kNudge;
      }
    }
  }
  return 0;
}

}  // namespace

int32_t form_chol(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t m = comp.q;
  if (m == 1) return dimension_one(comp);
  const int64_t mm = m, p = comp.p;
  if (p != kv::packed_size(mm)) return fault::kCholSize;
  const Packed v{a, comp.j};
  const bool doubled = comp.e.sfactor() == 2;

  FourBlocks fb;
  if (take_blocks(blocks, p, fb) != 0) return kv::kInsufficientWorkspace;
  CholScratch s;
  if (take_scratch(blocks, m, p, false, s) != 0) return kv::kInsufficientWorkspace;

  if (a.iter == 1) {
    if (a.debug) zkvplt(" GV init", &a.gammas(comp.j), m, a.stream);
    if (const int32_t st = chol_first_iteration(a, comp, v, s); st != 0) return st;
  } else {
    copy(s.copy, a.gammas.sub(comp.j, p), p);
  }

  // A vanishing or fixed pivot fixes the column of L below it.
  for (int64_t r = 1; r <= mm; ++r) {
    const double d = s.copy(kv::packed_lower(r, r));
    const int32_t code = v.code(r, r);
    const bool small = std::fabs(d) < kSmallPivot;
    if (small || code == pcode::kFixed || code > pcode::kConstrained) {
      for (int64_t q = r + 1; q <= mm; ++q) {
        v.code(q, r) = pcode::kFixed;
        if (small) s.copy(kv::packed_lower(q, r)) = 0.0;
      }
    }
    if (small && code < pcode::kFixed) v.code(r, r) = pcode::kFixed;
  }

  copy(a.gammas.sub(comp.j, p), s.copy, p);
  copy(a.w.sub(fb.b2, p), s.copy, p);
  copy(a.w.sub(fb.b1, p), s.copy, p);
  if (a.debug) zkvplt(" GV LD", &a.w(fb.b2), m, a.stream);
  zkvldl(a.w.sub(fb.b1, p), m);
  if (a.debug) zkvplt(" GV LDL", &a.w(fb.b1), m, a.stream);

  if (doubled) {
    comp_handle(a, comp.s).set(0, comp.sref1, fb.b2, 9, comp.sref1, fb.b1);
    factor_handles(a, comp, kCholBase, fb.b2, fb.b4);
    return kFormed;
  }

  double ld = 0.0;
  zkvldi(s.copy, ld, m);
  a.logdet(comp.s) = ld;
  copy(a.w.sub(fb.b4, p), s.copy, p);
  if (a.debug) zkvplt(" GV UD", &a.w(fb.b4), m, a.stream);
  zkvudu(s.copy, m);
  copy(a.w.sub(fb.b3, p), s.copy, p);
  if (a.debug) zkvplt(" GV LDL inv", &a.w(fb.b3), m, a.stream);

  // d log|V| / d d_r = 1/d_r; the L values do not move log|V|.
  for (int64_t r = 1; r <= mm; ++r) a.trace(v.k(r, r)) = a.w(fb.b4 - 1 + kv::packed_lower(r, r));
  comp_handle(a, comp.s).set(9, comp.sref1, fb.b1, 9, comp.sref2, fb.b3);
  factor_handles(a, comp, kCholBase, fb.b2, fb.b4);
  return kFormed;
}

// ---------------------------------------------------------------------------
// ANTE.

namespace {

// Factor values as given: huge d_r are fixed and the elements outside the
// band are zero.
void ante_factor_values(VsfArgs& a, const Component& comp, const Packed& v, CholScratch& s,
                        const FourBlocks& fb) {
  const int32_t m = comp.q, k = comp.e.option();
  if (a.debug) zkvplt(" ANTE U\\D", &a.gammas(comp.j), m, a.stream);
  for (int64_t r = 1; r <= m; ++r) {
    if (v.val(r, r) > kAnteFixed) v.code(r, r) = pcode::kFixed;
    for (int64_t c = 1; c < r && c <= r - k; ++c) {
      s.copy(kv::packed_lower(r, c)) = 0.0;
      v.val(r, c) = 0.0;
      a.w(fb.b4 - 1 + kv::packed_lower(r, c)) = 0.0;
    }
  }
}

// First iteration.  A starting covariance matrix V0 becomes the factors of
// V0^-1 = U D U'; one that is not positive definite is rescaled (variances
// up, covariances down) at most three times.  t counts the attempts.
int32_t ante_first_iteration(VsfArgs& a, const Component& comp, const Packed& v,
                             CholScratch& s, const FourBlocks& fb, int32_t& t) {
  const int32_t m = comp.q, k = comp.e.option();
  const int64_t p = comp.p;
  for (;;) {
    for (int64_t r = 1; r <= m; ++r) {
      for (int64_t c = 1; c <= r && c <= r - k; ++c) v.code(r, c) = pcode::kFixed;
    }
    for (int64_t i = 1; i <= p; ++i) a.ptype(comp.j + i - 1) = 7;
    for (int64_t r = 1; r <= m; ++r) v.code(r, r) = a.rgmstr(comp.j);
    copy(s.copy, a.gammas.sub(comp.j, p), p);

    if (comp.e.fatype() != 0) {
      ante_factor_values(a, comp, v, s, fb);
      return 0;
    }
    ++t;
    double ld = 0.0;
    int32_t mode = -99, n = m, nneg = 0;
    zkvsmi(s.area, 0, s.iw, ld, s.order, s.entrypos, mode, n, nneg);
    if (mode == 0 && nneg == 0) {
      copy(a.gammas.sub(comp.j, p), s.copy, p);
      ante_factor_values(a, comp, v, s, fb);
      return 0;
    }
    if (t > 3) return fault::kAnteOrder;
    zkverror("Rescale initial matrix for ANTE to make it PD", errlev::kWarning);
    v.val(1, 1) *= kGrow;
    for (int64_t r = 2; r <= m; ++r) {
      for (int64_t c = 1; c < r; ++c) v.val(r, c) *= kShrinkCov;
      v.val(r, r) *= kGrow;
    }
  }
}

}  // namespace

int32_t form_ante(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t m = comp.q;
  if (m == 1) return dimension_one(comp);
  const int64_t mm = m, p = comp.p;
  if (p != kv::packed_size(mm)) return fault::kAnteBase;
  const Packed v{a, comp.j};

  FourBlocks fb;
  if (take_blocks(blocks, p, fb) != 0) return kv::kInsufficientWorkspace;
  CholScratch s;
  if (take_scratch(blocks, m, p, true, s) != 0) return kv::kInsufficientWorkspace;

  int32_t t = 0;
  if (a.iter == 1) {
    if (a.debug) zkvplt(" GV init", &a.gammas(comp.j), m, a.stream);
    if (const int32_t st = ante_first_iteration(a, comp, v, s, fb, t); st != 0) return st;
  } else {
    for (int64_t r = 1; r <= mm; ++r) {
      if (v.val(r, r) >= kAnteCap && v.code(r, r) < pcode::kFixed) {
        v.code(r, r) = pcode::kConstrained;
        v.val(r, r) = kAnteCap;
      }
    }
  }

  // V^-1 = U D U' from the parameters, then V by a dense inversion.
  copy(s.copy, a.gammas.sub(comp.j, p), p);
  copy(a.w.sub(fb.b4, p), s.copy, p);
  zkvudu(s.copy, m);
  copy(a.w.sub(fb.b3, p), s.copy, p);
  if (a.debug) zkvplt(" GIV UDU", &a.w(fb.b3), m, a.stream);
  double ld = 0.0;
  int32_t st = -100;
  smilm(s.copy, s.square, m, ld, false, st);
  if (st != 0) {
    zkverror("Failed to invert UDU' structure", errlev::kError);
    if (st > 0) return fault::kAnteBase + t;
  }
  copy(a.w.sub(fb.b1, p), s.copy, p);

  // The L' D' L'' factors of V (pivots 1/d_r) and log|V|.
  int32_t mode = -98, n = m, nneg = 0;
  zkvsmi(s.area, 0, s.iw, ld, s.order, s.entrypos, mode, n, nneg);
  a.logdet(comp.s) = ld;
  copy(a.w.sub(fb.b2, p), s.copy, p);
  if (a.debug) zkvplt(" GIV LDL ", &a.w(fb.b2), m, a.stream);

  // log|V| = -sum log d_r.
  for (int64_t r = 1; r <= mm; ++r) a.trace(v.k(r, r)) = -a.w(fb.b2 - 1 + kv::packed_lower(r, r));
  comp_handle(a, comp.s).set(9, comp.sref1, fb.b1, 9, comp.sref2, fb.b3);
  factor_handles(a, comp, kAnteBase, fb.b2, fb.b4);
  return kFormed;
}

// ---------------------------------------------------------------------------
// Derivative rows.

void factor_row(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r, int32_t n,
                kv::HandleTriple triple, kv::RealView start) {
  const int64_t pos = triple.position();
  if (pos == 0) return;
  const bool ante = triple.kind() > kAnteBase;
  const int64_t i = triple.kind() - (ante ? kAnteBase : kCholBase);
  const int64_t sref = triple.scale();
  if (sref == 0) return;
  const int64_t o = std::llabs(pos);
  const int64_t nn = n, kk = kv::packed_size(nn);
  const bool first = pos > 0;

  // F: the packed factor block; S: the matrix stored right after it.
  auto F = [&](int64_t x, int64_t y) { return start(o - 1 + kv::packed_lower(x, y)); };
  auto S = [&](int64_t x, int64_t y) {
    return start(o - 1 + kk + (x >= y ? kv::packed_lower(x, y) : kv::packed_lower(y, x)));
  };
  // Column q of the unit lower factor in F, and column q of the unit upper
  // factor whose transpose F holds.
  auto lower = [&](int64_t q, int64_t x) { return x == q ? 1.0 : x > q ? F(x, q) : 0.0; };
  auto upper = [&](int64_t q, int64_t x) { return x == q ? 1.0 : x < q ? F(q, x) : 0.0; };
  auto add = [&](int64_t c, double val) {
    rowval(c) = val;
    rowcol(++count) = static_cast<int32_t>(c);
  };

  if (sref < 0) {
    // Diagonal parameter d_q.
    const int64_t q = -sref;
    if (!ante && first) {
      // l_q l_q'
      if (r < q) return;
      const double lr = lower(q, r);
      for (int64_t c = q; c <= nn; ++c) add(c, lr * lower(q, c));
    } else if (!ante) {
      // x^2 w_q w_q', x = 1/d_q, w_q column q of (L^-1)'.
      if (r > q) return;
      const double x = F(q, q);
      const double wr = upper(q, r);
      for (int64_t c = 1; c <= q; ++c) add(c, x * x * wr * upper(q, c));
    } else if (first) {
      // -x^2 l'_q l'_q', x = 1/d_q, l'_q column q of the factor of V.
      if (r < q) return;
      const double x = F(q, q);
      const double lr = lower(q, r);
      for (int64_t c = q; c <= nn; ++c) add(c, -x * x * lr * lower(q, c));
    } else {
      // -u_q u_q'
      if (r > q) return;
      const double ur = upper(q, r);
      for (int64_t c = 1; c <= q; ++c) add(c, -ur * upper(q, c));
    }
    return;
  }

  // Off-diagonal parameter at packed position (s, j), j < s.
  const int64_t s = sref;
  const int64_t j = i - kv::packed_row_base(s);
  if (!ante && first) {
    // L(s, j): e_s (d_j l_j)' + (d_j l_j) e_s'.
    const double dj = F(j, j);
    if (r == s) {
      for (int64_t c = j; c <= nn; ++c) add(c, (c == s ? 2.0 : 1.0) * dj * lower(j, c));
    } else if (r >= j) {
      add(s, dj * lower(j, r));
    }
  } else if (!ante) {
    // S(., s) w_j' + w_j S(s, .)
    if (r > j) {
      const double srs = S(r, s);
      for (int64_t c = 1; c <= j; ++c) add(c, srs * upper(j, c));
    } else {
      const double srs = S(r, s), wr = upper(j, r);
      for (int64_t c = 1; c <= nn; ++c) add(c, (c <= j ? srs * upper(j, c) : 0.0) + wr * S(s, c));
    }
  } else if (first) {
    // U(j, s): -(S(., j) l'_s' + l'_s S(j, .)).
    const double srj = S(r, j);
    if (r >= s) {
      const double lr = lower(s, r);
      for (int64_t c = 1; c <= nn; ++c)
        add(c, -lr * S(c, j) + (c >= s ? -srj * lower(s, c) : 0.0));
    } else {
      for (int64_t c = s; c <= nn; ++c) add(c, -srj * lower(s, c));
    }
  } else {
    // -d_s (e_j u_s' + u_s e_j')
    const double ds = F(s, s);
    if (r == j) {
      for (int64_t c = 1; c <= s; ++c) add(c, (c == j ? 2.0 : 1.0) * -ds * upper(s, c));
    } else if (r <= s) {
      add(j, -ds * upper(s, r));
    }
  }
}

}  // namespace covmodels
