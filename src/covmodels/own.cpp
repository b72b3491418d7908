// OWN components; see own.h.
//
// The user's program may supply G or G^-1, packed or diagonal.  Whichever
// side is supplied is stored as it stands and the other side is obtained by
// inversion (packed) or reciprocals (diagonal), so that both sides and the
// derivative forms of every parameter look to the row service like any
// other packed or diagonal component.
#include "covmodels/own.h"

#include <cassert>
#include <cmath>

#include "covmodels/kernels.h"
#include "foundation/faultcodes.h"
#include "foundation/matprint.h"
#include "foundation/packed.h"
#include "foundation/workspace.h"
#include "linalg/densinv.h"

namespace {

constexpr int32_t kDiagonal = 8;
constexpr int32_t kInverseDiagonal = -2;
constexpr int32_t kFixed = 4;  // constraint code F

void copy(kv::RealView from, int64_t pfrom, kv::RealView to, int64_t pto, int64_t len) {
  for (int64_t i = 0; i < len; ++i) to(pto + i) = from(pfrom + i);
}

// Inverts the packed matrix in w(1..K) in place (full inverse); false when a
// pivot is missing.
bool invert_copy(kv::RealView w, kv::RealView pivots, int32_t n, int64_t kk, double& ld) {
  const kv::IntView ints = kv::workspace::int_overlay(pivots.sub(1, n));
  int32_t mode = -100, order = n, nneg = 0;
  zkvsmi(w, 0, kk, ld, ints.sub(1, n), ints.sub(n + 1, n), mode, order, nneg);
  return mode <= 0;
}

}  // namespace

int32_t zkvown(kv::RealView values, int32_t info, int32_t control, int32_t n,
               kv::RealView params, kv::IntView codes, int32_t np, kv::RealView w,
               kv::RealView pivots, int64_t sref1, int64_t sref2, int64_t& avail,
               kv::Int64View phandles, double& logdet, kv::RealView traces,
               kv::MatrixHandle chandle, int32_t debug, int32_t stream) {
  const bool diagonal = info == kDiagonal;
  const int64_t nn = n;
  const int64_t kk = diagonal ? nn : kv::packed_size(nn);
  assert(n >= 0 && np >= 0);
  assert(values.size() >= (int64_t{np} + 1) * kk);

  // Blocks below the entry top T.
  const int64_t top = avail;
  avail = top - 2 * kk - 2 * int64_t{np} * kk;
  assert(avail >= 0);
  const int64_t pg = top - kk + 1, pgi = top - 2 * kk + 1;
  auto first_block = [&](int64_t k) { return top - (2 * k + 1) * kk + 1; };
  auto second_block = [&](int64_t k) { return top - (2 * k + 2) * kk + 1; };
  auto supplied = [&](int64_t k) { return k * kk + 1; };  // block k, 0 the matrix
  const int64_t kind = diagonal ? 8 : 9;
  auto param_handle = [&](int32_t k) { return kv::MatrixHandle(phandles, k); };

  logdet = 0.0;
  if (diagonal) {
    // Reciprocals of exact zeros are stored as 0 and add nothing to log|G|.
    const bool inverse = control == kInverseDiagonal;
    const int64_t given = inverse ? pgi : pg, other = inverse ? pg : pgi;
    double l = 0.0;
    for (int64_t i = 1; i <= nn; ++i) {
      const double g = values(i);
      w(given + i - 1) = g;
      w(other + i - 1) = g == 0.0 ? 0.0 : 1.0 / g;
      if (g != 0.0) l += std::log(std::fabs(g));
    }
    logdet = inverse ? -l : l;
    chandle.set(kind, sref1, pg, kind, sref2, pgi);

    for (int32_t k = 1; k <= np; ++k) {
      // Supplied d goes to its own side; the other side is d times the
      // square of that side's diagonal.
      const int64_t pd = inverse ? second_block(k) : first_block(k);
      const int64_t pe = inverse ? first_block(k) : second_block(k);
      const int64_t scale = inverse ? pg : pgi;
      double tr = 0.0;
      for (int64_t i = 1; i <= nn; ++i) {
        const double d = values(supplied(k) + i - 1);
        const double s = w(scale + i - 1);
        w(pd + i - 1) = d;
        w(pe + i - 1) = d * s * s;
        tr += d * s;
      }
      traces(k) = tr;
      param_handle(k).set(kind, sref1, first_block(k), kind, sref2, second_block(k));
    }
  } else if (control >= 0) {
    // G supplied: invert a copy for G^-1.
    copy(values, 1, w, pg, kk);
    copy(values, 1, w, 1, kk);
    double ld = 0.0;
    if (!invert_copy(w, pivots, n, kk, ld)) return 1;
    logdet = ld;
    copy(w, 1, w, pgi, kk);
    chandle.set(kind, sref1, pg, kind, sref2, pgi);

    const kv::RealView gi = w.sub(pgi, kk), wk = w.sub(3 * kk, nn * nn);
    for (int32_t k = 1; k <= np; ++k) {
      copy(values, supplied(k), w, first_block(k), kk);
      const kv::RealView dg = w.sub(first_block(k), kk);
      traces(k) = zkvvtr(gi, dg, n);
      zkvvaa(w.sub(second_block(k), kk), gi, dg, wk, n);
      param_handle(k).set(kind, sref1, first_block(k), kind, sref2, second_block(k));
    }
  } else {
    // G^-1 supplied: invert a copy for G; log|G| = -log|G^-1|.
    copy(values, 1, w, pgi, kk);
    copy(values, 1, w, 1, kk);
    double ld = 0.0;
    if (!invert_copy(w, pivots, n, kk, ld)) return 1;
    logdet = -ld;
    copy(w, 1, w, pg, kk);
    chandle.set(kind, sref1, pg, kind, sref2, pgi);

    // The blocks D_k stand on the inverse side as supplied; G D_k G is the
    // matrix side and tr(G D_k) is the diagonal of the product G D_k that
    // the sandwich leaves in its work matrix.
    const kv::RealView g = w.sub(pg, kk), wk = w.sub(3 * kk, nn * nn);
    for (int32_t k = 1; k <= np; ++k) {
      copy(values, supplied(k), w, second_block(k), kk);
      if (params(k) == 0.0) codes(k) = kFixed;
      zkvvaa(w.sub(first_block(k), kk), g, w.sub(second_block(k), kk), wk, n);
      double tr = 0.0;
      for (int64_t i = 1; i <= nn; ++i) tr += wk(i + (i - 1) * nn);
      traces(k) = tr;
      param_handle(k).set(kind, sref1, first_block(k), kind, sref2, second_block(k));
    }
  }

  if ((debug & 1) != 0) {
    const int32_t count = static_cast<int32_t>(kk);
    zkvplt(" OWN", &w(pg), count, stream);
    zkvplt(" OWN Ri", &w(pgi), count, stream);
    for (int32_t k = 1; k <= np; ++k)
      if (k % np <= 1) zkvplt(" OWN dR", &w(first_block(k)), count, stream);
  }
  return 0;
}

namespace covmodels {

int32_t form_own(VsfArgs& a, Component& comp, Blocks& blocks) {
  const int32_t n = comp.q, np = comp.p;

  // The record the exchange filled for this component.
  int32_t found = 0;
  for (int32_t k = 1; k <= a.nainv && found == 0; ++k) {
    const kv::ExtRecord rec(*a.lcainv, k);
    if (rec.size() == n && rec.form() == 7000 + comp.s) found = k;
  }
  if (found == 0) return fault::kOwnFailed;
  if (np > 0 && comp.j < 1) return fault::kOwnFailed;
  const kv::ExtRecord rec(*a.lcainv, found);
  const int32_t info = a.storeints(rec.index());
  const int32_t control = a.storeints(rec.index() + 1);
  const bool diagonal = info == kDiagonal;
  const int64_t nn = n;
  const int64_t kk = diagonal ? nn : kv::packed_size(nn);

  // Scratch of the packed forms: the copy, the inversion's work row, the
  // sandwich's work matrix from 3K, then the pivot vectors.  The diagonal
  // form needs none.
  kv::RealView pivots;
  if (!diagonal) {
    const int64_t pivot_pos = 3 * kk + nn * nn;
    kv::RealView area;
    if (blocks.scratch(pivot_pos - 1 + nn, area) != 0) return kv::kInsufficientWorkspace;
    pivots = a.w.sub(pivot_pos, nn);
  }
  if (!blocks.room(2 * kk + 2 * int64_t{np} * kk)) return kv::kInsufficientWorkspace;

  const kv::RealView values = a.store.sub(rec.first(), (int64_t{np} + 1) * kk);
  kv::RealView params, traces;
  kv::IntView codes;
  kv::Int64View phandles;
  if (np > 0) {
    params = a.gammas.sub(comp.j, np);
    codes = a.rgmstr.sub(comp.j, np);
    traces = a.trace.sub(comp.j, np);
    phandles = a.phandles.sub((int64_t{comp.j} - 1) * kv::MatrixHandle::kWords + 1,
                              int64_t{np} * kv::MatrixHandle::kWords);
  }
  double ld = 0.0;
  const int32_t st = zkvown(values, info, control, n, params, codes, np, a.w, pivots,
                            comp.sref1, comp.sref2, a.avail, phandles, ld, traces,
                            comp_handle(a, comp.s), a.debug ? 1 : 0, a.stream);
  a.logdet(comp.s) = ld;
  return st == 0 ? kFormed : fault::kOwnFailed;
}

}  // namespace covmodels
