// zkvvsf: the structure-matrix formation of one REML iteration.
//
// Before: the iteration has split the workspace (W, avail) and the set-up has
// left the structure table, the external-matrix table and the parameter
// vector.  Order of the work:
//   1. clear the outputs; in the first iteration clear the log-determinant
//      cache of the relationship matrices;
//   2. make sure every relationship matrix's log-determinant is known,
//      computing it only when its header does not match the cache;
//   3. constraint-code housekeeping;
//   4. every component in table order: repeats, the variances common to all
//      models, the model itself (dispatch.cpp), the common variance tail.
// After: a handle per component and per parameter, a trace per parameter, a
// log-determinant per component, and the blocks they point to below the
// caller's avail.  On failure a.status is set and the later components are
// not formed.
//
// Reads and writes only its arguments (the global blocks are the caller's),
// apart from the message store and the debug stream.
#include "covmodels/zkvvsf.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <string>

#include "covmodels/vsfmodel.h"
#include "linalg/zkvld7.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "foundation/zkvzro.h"

void zkvva0(kv::MatrixHandle h, kv::RealView w, int64_t& avail, double x, double y) {
  assert(avail >= 2);
  h.set(0, 0, avail, 0, 0, avail - 1);
  w(avail) = x;
  w(avail - 1) = y;
  avail -= 2;
}

namespace {

using covmodels::Blocks;
using covmodels::Component;
namespace ff = kv::ffmt;

constexpr double kMinVariance = 1e-18;
constexpr int32_t kPrintedOrder = 20;  // largest correlation model listed in debug runs

// ---------------------------------------------------------------------------
// Relationship-matrix log-determinants.

// Sparse inverse (kind 7): the header's value when it is plausible, otherwise
// a factorisation by zkvld7 in scratch at the bottom of W.  The stored
// matrix is an inverse, so log|G| = -log|G^-1|.
int32_t sparse_logdet(VsfArgs& a, Blocks& blocks, int32_t k, const kv::ExtRecord& rec,
                      int64_t hp) {
  const int64_t n = rec.size();
  const double h = a.relvals(hp);
  if (5.0 * n > std::fabs(h) && h != a.missing) {
    a.ldcache(k) = h;
    return 0;
  }
  // Row pointers, then the column numbers; a table that starts one word later
  // (a 0 in its second word and a last pointer above the word after it) is
  // read from there.
  int64_t f4 = rec.index();
  if (a.relints(f4 + 1) == 0 && a.relints(f4 + n) > a.relints(f4 + n + 1)) f4 += 1;

  // Scratch: m node values, the count and order lists (2n integers on n
  // reals) and 2m integers of node pairs (m reals), all below avail.
  const int64_t m = (a.avail - 1 - n) / 2;
  if (m < 1) return kv::kInsufficientWorkspace;
  kv::RealView area;
  if (blocks.scratch(2 * m + n, area) != 0) return kv::kInsufficientWorkspace;
  kv::IntView lists = kv::workspace::int_overlay(area.sub(m + 1, n));
  kv::IntView pairs = kv::workspace::int_overlay(area.sub(m + n + 1, m));

  int32_t order = static_cast<int32_t>(n);
  int32_t nsing = 0, nneg = 0;
  double ld = 0.0;
  if (zkvld7(order, a.relvals.sub(hp + 1), a.relints.sub(f4, n), a.relints.sub(f4 + n),
             area.sub(1, m), lists.sub(1, n), lists.sub(n + 1, n), pairs, ld, nsing, nneg,
             a.stream) != 0)
    return fault::kModelBase - k;  // rows out of order: the matrix cannot be used
  if (nsing > rec.groupsdf()) zkverror("GIV matrix not positive definite: Singular pivots ", errlev::kNotice);
  if (nneg > 0) zkverror("GIV matrix not positive definite: Negative pivots ", errlev::kNotice);
  a.ldcache(k) = -ld;
  a.relvals(hp) = -ld;
  return 0;
}

// Dense inverse (kind 9): a value supplied with the matrix, or a dense
// factorisation up to 1000 rows; larger matrices without a value contribute
// nothing.  After the first iteration the header holds the value.
int32_t dense_logdet(VsfArgs& a, Blocks& blocks, int32_t k, const kv::ExtRecord& rec,
                     int64_t hp) {
  const double h = a.relvals(hp);
  if (a.iter > 1) {
    a.ldcache(k) = h;
    return 0;
  }
  if (rec.index() != 0 && h != a.missing && h != 0.0) {
    a.ldcache(k) = h;
    return 0;
  }
  a.ldcache(k) = 0.0;
  int32_t n = static_cast<int32_t>(rec.size());
  if (n > 1000) {
    zkverror("Log|G| of GRM is unknown and omitted from the LogL", errlev::kWarning);
    zkverror("Use !LDET to specify its value or force its calculation.", errlev::kNotice);
    return 0;
  }
  const int64_t packed = kv::packed_size(n);
  kv::RealView area;
  if (blocks.scratch(packed + 3 * int64_t{n}, area) != 0) return kv::kInsufficientWorkspace;
  int32_t nsing = 0;
  double ld = 0.0;
  zkvvsd(n, a.relvals.sub(hp + 1, packed), area.sub(1, packed + 2 * int64_t{n}),
         kv::workspace::int_overlay(area.sub(packed + 2 * int64_t{n} + 1, n)), 9, ld, nsing);
  if (nsing > rec.groupsdf()) zkverror("GIV matrix not positive definite: Singular pivots ", errlev::kNotice);
  a.ldcache(k) = -ld;
  a.relvals(hp) = -ld;
  return 0;
}

// Step 2: the log-determinants of the relationship matrices.  Returns 0
// or a status.
int32_t relationship_logdets(VsfArgs& a, Blocks& blocks) {
  int64_t last_rows = 0;
  for (int32_t k = 1; k <= a.nainv; ++k) {
    const kv::ExtRecord rec(*a.lcainv, k);
    const int64_t n = rec.size();
    if (n == 0) continue;
    const int64_t c = rec.base_form();
    if (c == 10) continue;  // a block layout, no matrix
    const int64_t hp = rec.header_pos();

    // The header lives with the stored matrix for kinds 7 and 9 and for the
    // diagonal relationship matrices; record 1's weights and the threshold
    // pairs change between iterations and have no header of their own.
    const bool has_header = c == 7 || c == 9 || (c == 8 && k > 1);
    if (has_header) {
      const double h = a.relvals(hp);
      if (h != 0.0 && h == a.ldcache(k)) continue;
    }

    int32_t st = 0;
    switch (c) {
      case 8: {
        kv::RealView vals = k == 1 ? a.store : a.relvals;
        double l = 0.0;
        for (int64_t i = 1; i <= n; ++i)
          if (vals(hp + i) != 0.0) l -= std::log(std::fabs(vals(hp + i)));
        a.ldcache(k) = l;
        if (k > 1) a.relvals(hp) = l;
        break;
      }
      case 3: {
        double l = 0.0;
        for (int64_t i = 1; i <= n; ++i) {
          const double x = a.store(hp + 2 * i - 1);
          const double d = a.store(hp + 2 * i) - x * x;
          if (std::fabs(d) > 1e-12) l -= std::log(std::fabs(d));
        }
        a.ldcache(k) = l;
        break;
      }
      case 7:
        st = sparse_logdet(a, blocks, k, rec, hp);
        break;
      case 9:
        st = dense_logdet(a, blocks, k, rec, hp);
        break;
      default:
        a.ldcache(k) = 0.0;
        break;
    }
    blocks.release_scratch();
    if (st != 0) return st;
    last_rows = n;
    if (a.debug) {
      std::string line = " LOG DET FIXED: " + ff::list(k);
      for (int f = 0; f < kv::ExtRecord::kFields; ++f) line += ff::list(rec.data()[f]);
      kv::units::write_line(a.stream, line + ff::list(a.ldcache(k)));
    }
  }
  if (a.debug && last_rows > 800) zkvtme(a.stream, " pre loop");
  return 0;
}

// ---------------------------------------------------------------------------
// Components.

// Step "variances": the one variance that scales the component, or one
// variance per level, taken from the parameter vector (floored at 1e-18,
// which makes the parameter positive-constrained) into blocks at the top of
// W.  Sets r (word 5) and the component's two scale references.
int32_t variances(VsfArgs& a, Component& comp, Blocks& blocks) {
  kv::StructEntry e = comp.e;
  const int32_t c = comp.c, p = comp.p, j = comp.j, q = comp.q;
  comp.var = Component::none;
  comp.sref1 = comp.sref2 = 0;
  comp.r = p;

  auto floored = [&](int32_t k) {
    if (a.gammas(k) < kMinVariance) {
      a.gammas(k) = kMinVariance;
      a.rgmstr(k) = pcode::kPositive;
    }
    return a.gammas(k);
  };

  if (e.scalep() > 0 && c != vmodel::kOwn && j >= 1 && p >= 1) {
    comp.r = p - 1;
    e.ncorr() = p - 1;
    comp.v = floored(j + p - 1);
    // An identity or relationship component is its own scale: its parameter
    // is sigma itself, so no second scaling is stored.
    if (c <= 0) return 0;
    int64_t first = 0;
    if (blocks.take(2, first) != 0) return kv::kInsufficientWorkspace;
    a.w(first + 1) = comp.v;
    a.w(first) = 1.0 / comp.v;
    comp.sref1 = -(first + 1);
    comp.sref2 = -first;
    comp.var = Component::one;
    return 0;
  }
  if (c >= vmodel::kAr && c <= vmodel::kDistance && q < p && j >= 1) {
    if (c == vmodel::kCor) {
      const int64_t qq = q;
      const bool with_variances = p == qq + 1 || p == 2 * qq - 1 || p == kv::packed_size(qq);
      const bool without = p == 1 || p == qq - 1 || p == kv::packed_size(qq - 1);
      if (!with_variances) {
        e.ncorr() = p;
        if (without) return 0;
        return fault::kModelBase + c;
      }
    }
    comp.r = p - q;
    e.ncorr() = p - q;
    int64_t first = 0;
    if (blocks.take(2 * int64_t{q}, first) != 0) return kv::kInsufficientWorkspace;
    const int64_t top = first - 1 + 2 * int64_t{q};
    for (int32_t i = 1; i <= q; ++i) {
      const double v = floored(j + p - q + i - 1);
      a.w(top - q + i) = std::sqrt(v);
      a.w(top - 2 * q + i) = 1.0 / std::sqrt(v);
    }
    comp.sref1 = top - q + 1;
    comp.sref2 = top - 2 * q + 1;
    comp.var = Component::per_level;
    return 0;
  }
  e.ncorr() = p;
  return 0;
}

// Common tail: the variances' handles, traces and log-determinant terms.
void variance_tail(VsfArgs& a, Component& comp) {
  const kv::MatrixHandle ch = covmodels::comp_handle(a, comp.s);
  if (comp.var == Component::one) {
    const int32_t k = comp.e.scalep();
    covmodels::param_handle(a, k).copy_from(ch);
    a.trace(k) = comp.q / comp.v;
    a.logdet(comp.s) += comp.q * std::log(std::fabs(comp.v));
  } else if (comp.var == Component::per_level) {
    for (int32_t i = comp.r; i <= comp.p - 1; ++i) {
      const int32_t k = comp.j + i;
      covmodels::param_handle(a, k).copy_from(ch);
      a.trace(k) = 1.0 / a.gammas(k);
      a.logdet(comp.s) += std::log(std::fabs(a.gammas(k)));
    }
  }
}

void debug_entry(VsfArgs& a, int32_t s, const kv::StructEntry& e) {
  std::string line = " STRUC" + ff::list(s);
  for (int32_t w = 0; w < kv::StructEntry::kWords; ++w) line += ff::list(e.data()[w]);
  kv::units::write_line(a.stream, line);
}

// Steps 8 to 14 for component s.  Returns 0 or a status.
int32_t form_component(VsfArgs& a, int32_t s, Blocks& blocks) {
  kv::StructEntry e(a.struc, s, a.ld);

  // A repeat takes the handle and log-determinant of its nearest earlier twin.
  if (e.repeats()) {
    for (int32_t t = s - 1; t >= 1; --t) {
      const kv::StructEntry f(a.struc, t, a.ld);
      if (f.first() == e.first() && f.size() == e.size() && f.model() == e.model()) {
        a.logdet(s) = a.logdet(t);
        covmodels::comp_handle(a, s).copy_from(covmodels::comp_handle(a, t));
        for (int32_t w = 4; w <= 9; ++w) e.data()[w] = f.data()[w];
        return 0;
      }
    }
    return fault::kModelBase + e.model();
  }

  for (;;) {
    Component comp;
    comp.s = s;
    comp.e = e;
    comp.t = (a.ntr == 1 && a.nsect <= 1) ? 2 : 1;
    comp.p = e.npar();
    comp.c = e.model();
    comp.j = e.first();
    e.coord() = 0;
    comp.q = e.size();
    if (e.sfactor() == 2)
      comp.q = e.size() / 2;
    else
      e.sfactor() = 1;
    if (a.debug && (comp.p >= 1 || comp.c != 0)) debug_entry(a, s, e);
    if (comp.q < 1) return fault::kModelBase + comp.c;

    if (comp.j >= 1) {
      comp.sigma = a.gammas(comp.j);
    } else {
      comp.sigma = 1.0;
      if (comp.c > 0) comp.c = 0;
    }

    if (const int32_t st = variances(a, comp, blocks); st != 0) return st;
    const int32_t st = covmodels::form_model(a, comp, blocks);
    blocks.release_scratch();
    if (st == covmodels::kReprocess) continue;
    if (st != covmodels::kFormed) return st;
    if (comp.c > 0) variance_tail(a, comp);
    if (a.debug && comp.c >= vmodel::kAr && comp.c <= 4 && comp.q <= kPrintedOrder)
      covmodels::print_component_matrices(a, comp);
    return 0;
  }
}

}  // namespace

void zkvvsf(VsfArgs& a) {
  assert(a.avail <= a.w.size());
  assert(a.struc.size() >= int64_t{a.nc} * a.ld);

  // 1. Outputs.
  for (int64_t i = 1; i <= 6 * int64_t{a.np}; ++i) a.phandles(i) = 0;
  zkvzro(a.trace, a.np);
  zkvzro(a.logdet, a.nc);
  a.fa_count = 0;
  a.diagzero = 0;
  a.usrepairs = 0;
  if (a.iter <= 1) zkvzro(a.ldcache, a.nainv);

  Blocks blocks(a);

  // 2. Relationship matrices.
  if (const int32_t st = relationship_logdets(a, blocks); st != 0) {
    a.status = st;
    return;
  }

  // 3. Constraint codes: codes above 11 lose their tens; H becomes P at the
  // named iteration.
  for (int32_t i = 1; i <= a.np; ++i) {
    if (a.rgmstr(i) > 11) a.rgmstr(i) %= 10;
    if (a.iter == a.hiter && a.rgmstr(i) == pcode::kHeld) a.rgmstr(i) = pcode::kPositive;
  }

  // 4. Components.
  for (int32_t s = 1; s <= a.nc; ++s) {
    if (const int32_t st = form_component(a, s, blocks); st != 0) {
      a.status = st;
      return;
    }
  }
}
