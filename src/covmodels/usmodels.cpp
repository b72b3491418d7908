// US components and the eigenvalue check zkvvpd; see usmodels.h.
//
// Case 9 of the structure formation, after its variance step (which leaves
// a US component alone).  Reads and writes the component's parameter values
// and constraint and type codes, word 12 of its entry (the count of
// modifications, kept between iterations), the traces, its log-determinant
// and handles, and the handle words of its records in the missing-value
// pattern list ecode::lecode.  The bottom of W is the working copy that the
// inversions overwrite, taken through Blocks so that it stays below the
// blocks of the component.
#include "covmodels/usmodels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "covmodels/eigen.h"
#include "foundation/blocks/ecode.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "linalg/densinv.h"

namespace {


}  // namespace

void zkvvpd(kv::RealView v, kv::RealView work, int32_t m, int32_t& status, int32_t mode,
            double shrink) {
  const int64_t mm = m;
  const int64_t sq = mm * mm;
  const kv::RealView c = work.sub(1, sq);
  const kv::RealView w = work.sub(sq + 1, mm);
  const kv::RealView z = work.sub(sq + mm + 1, sq);
  const int64_t o = 2 * sq + mm;
  const kv::RealView d = work.sub(o + 1, mm), e = work.sub(o + mm + 1, mm);
  const kv::RealView w3 = work.sub(o + 2 * mm + 1, mm), w4 = work.sub(o + 3 * mm + 1, mm);
  const kv::RealView s = work.sub(o + 4 * mm + 1, mm);

  // Standard deviations, then the correlation matrix in full.
  for (int64_t i = 1; i <= mm; ++i) {
    const double vii = v(kv::packed_lower(i, i));
    if (vii < 1e-8) {
      status = -1;
      return;
    }
    s(i) = std::sqrt(vii);
  }
  for (int64_t j = 1; j <= mm; ++j) {
    for (int64_t i = 1; i <= mm; ++i) {
      c(i + (j - 1) * mm) =
          i == j ? 1.0
                 : v(i >= j ? kv::packed_lower(i, j) : kv::packed_lower(j, i)) / (s(i) * s(j));
    }
  }

  int32_t ierr = 0;
  zkvvev(m, m, m, c, w, z, d, e, w3, w4, ierr);
  if (ierr > 0) {
    status = -ierr;
    return;
  }
  if (w(mm) > kv::sp(1e-5f) * w(1) / static_cast<double>(mm)) {
    status = 0;
    return;
  }
  if (mode > 1) {
    status = mode;
    return;
  }

  // Shrink the eigenvalues toward their mean mu so that the smallest
  // becomes mu (1 - f), keeping their order, and rebuild V.
  double mu = 0.0;
  for (int64_t k = 1; k <= mm; ++k) mu += w(k);
  mu /= static_cast<double>(mm);
  const double f = std::min(std::fabs(shrink), 0.999);
  const double low = w(mm);
  for (int64_t k = 1; k <= mm; ++k) w(k) = mu + mu * f * (w(k) - mu) / (mu - low);
  for (int64_t i = 1; i <= mm; ++i) {
    for (int64_t j = 1; j <= i; ++j) {
      double sum = 0.0;
      for (int64_t k = 1; k <= mm; ++k) sum += c(i + (k - 1) * mm) * w(k) * c(j + (k - 1) * mm);
      v(kv::packed_lower(i, j)) = s(i) * s(j) * sum;
    }
  }
  status = 1;
}

void zkvvus(kv::RealView v, kv::RealView work, int32_t m, int32_t& status, int32_t /*index*/,
            double shrink, int32_t& counter) {
  zkvvpd(v, work, m, status, 0, shrink);
  if (status > 0) counter += status;
}

namespace covmodels {
namespace {

namespace ff = kv::ffmt;

constexpr double kInflate = kv::sp(1.1f);
constexpr double kSmallVariance = kv::sp(0.001f);
constexpr double kCovarianceNudge = kv::sp(1e-5f);

// The component's parameters as a packed matrix, with their codes.
struct UsParams {
  VsfArgs& a;
  int32_t j0;
  int64_t k(int64_t i, int64_t j) const { return j0 + kv::packed_lower(i, j) - 1; }
  double& val(int64_t i, int64_t j) const { return a.gammas(k(i, j)); }
  int32_t& code(int64_t i, int64_t j) const { return a.rgmstr(k(i, j)); }
};

// Scratch at the bottom of W: the working copy in 1..p, the work of the
// generalised inverse from 3p, the work of the pattern inverses, the work of
// zkvvpd and an integer area.
struct UsScratch {
  int64_t p = 0, m = 0;
  int64_t smige_work() const { return 3 * p - 1; }  // offset: work from 3p
  int64_t smi_work() const { return 3 * p + 2 * m; }
  int64_t pd_work() const { return smi_work() + m * m + 2 * m + 1; }
  int64_t pd_len() const { return 2 * m * m + 6 * m + 2; }
  int64_t ints() const { return pd_work() + pd_len(); }
  int64_t total() const { return ints() + 2 * m + 1; }
};

void first_iteration_codes(VsfArgs& a, const Component& comp, const UsParams& v, int32_t m,
                           bool doubled) {
  for (int64_t i = 1; i <= m; ++i) {
    for (int64_t j = 1; j < i; ++j) a.ptype(v.k(i, j)) = 4;
    if (doubled && v.code(i, i) == pcode::kZero) {
      for (int64_t j = 1; j <= i; ++j) {
        v.code(i, j) = pcode::kFixed;
        v.val(i, j) = 0.0;
      }
    }
    for (int64_t j = 1; j < i; ++j) {
      if (v.code(i, j) == pcode::kZero) {
        v.code(i, j) = pcode::kFixed;
        v.val(i, j) = 0.0;
      }
    }
    for (int64_t j = 1; j < i; ++j) {
      if (v.code(i, j) <= pcode::kUnconstrained && v.val(i, j) == 0.0) v.val(i, j) = kCovarianceNudge * v.val(i, i);
    }
    a.ptype(v.k(i, i)) = comp.t;
  }
}

// The doubled form keeps V only; a trait whose variance is on its boundary
// is removed from it.
int32_t form_doubled(VsfArgs& a, const Component& comp, const UsParams& v, int32_t m,
                     int64_t lower, int64_t upper) {
  for (int64_t i = 1; i <= m; ++i) {
    if (v.code(i, i) != pcode::kBoundary) continue;
    for (int64_t j = 1; j <= i; ++j) {
      v.val(i, j) = 0.0;
      v.code(i, j) = pcode::kFixed;
    }
    for (int64_t k = i + 1; k <= m; ++k) {
      v.val(k, i) = 0.0;
      v.code(k, i) = pcode::kFixed;
    }
  }
  const int64_t p = comp.p;
  for (int64_t k = 1; k <= p; ++k) {
    a.w(lower + k - 1) = a.gammas(comp.j + k - 1);
    a.w(upper + k - 1) = a.gammas(comp.j + k - 1);
  }
  comp_handle(a, comp.s).set(0, comp.sref1, upper, 9, comp.sref1, lower);
  if (a.debug) zkvplt(" USsingG", &a.w(lower), comp.p, a.stream);
  return kFormed;
}

bool all_finite(kv::RealView x) {
  for (int64_t i = 1; i <= x.size(); ++i) {
    if (!std::isfinite(x(i))) return false;
  }
  return true;
}

// Steps of the check and repair: invert V until it is accepted.  Returns 0
// with the generalised inverse in area(1..p) and V in the upper block, or
// the US fault when V cannot be repaired.
int32_t check_and_repair(VsfArgs& a, const Component& comp, const UsParams& v,
                         kv::RealView area, const UsScratch& sc, kv::IntView events,
                         int64_t upper) {
  const int32_t m = comp.q;
  const int64_t p = comp.p;
  const kv::RealView vals = a.gammas.sub(comp.j, p);
  kv::StructEntry e = comp.e;
  int32_t tries = 0;
  int32_t inflations = 0;
  bool modified = false;
  for (;;) {
    // A value that is not finite can never be made positive definite.
    if (!all_finite(vals)) return fault::kUsFailed;
    for (int64_t k = 1; k <= p; ++k) {
      area(k) = vals(k);
      a.w(upper + k - 1) = vals(k);
    }
    double ld = 0.0;
    int32_t nsing = 0, nneg = 0;
    zkvsmige1(area, 0, sc.smige_work(), ld, events, nsing, m, nneg);
    a.logdet(comp.s) = ld;
    if (nsing == 0 && nneg == 0) break;

    if (a.iter > 2000 && nsing > 0) return fault::kUsFailed;
    if (a.iter == 1) {
      zkverror("US matrix is not positive definite! Modified", errlev::kWarning);
      std::string line = std::string(10, ' ') + "NPD matrix in structure " + ff::I0(comp.s) +
                         " begins ";
      for (int64_t k = 1; k <= std::min<int64_t>(3, p); ++k) line += ff::G(vals(k), 12, 5);
      kv::units::write_line(kv::units::kListing, line);
      if (nsing > 0 || v.code(1, 1) == pcode::kPositive) {
        // Each inflation lowers the correlations by a tenth; a matrix that
        // needs more than the limit is given up rather than inflated for ever.
        if (++inflations > kMaxUsInflations) return fault::kUsFailed;
        for (int64_t i = 1; i <= m; ++i) {
          if (v.val(i, i) <= kSmallVariance) v.val(i, i) = 0.5;
          v.val(i, i) *= kInflate;
        }
        modified = true;
        continue;
      }
      break;
    }

    if (v.code(1, 1) > pcode::kZero) {
      if (tries == 1) break;
      if ((a.iter != 2 && a.iter != 3) || tries != 0) {
        if (nsing == 0) break;
        return fault::kUsFailed;
      }
    }

    // Halve the step from the previous iteration.
    if (a.debug) {
      kv::units::write_line(a.stream, "SMIGE" + ff::list(comp.j) + ff::list(m) +
                                          ff::list(nsing) + ff::list(nneg));
    }
    for (int64_t k = 1; k <= p; ++k) vals(k) = (vals(k) + a.gamprev(comp.j + k - 1)) / 2.0;
    zkverror("NonPosDef US matrix modified", errlev::kNotice);
    modified = true;
    if (++tries > 9) return fault::kUsFailed;
    if (e.coordpos() > 2) {
      for (int64_t k = 1; k <= p; ++k) a.rgmstr(comp.j + k - 1) = pcode::kBoundary;
    }
  }
  e.coordpos() += tries;
  if (modified && a.debug) zkvplt(" USpst", vals.data(), comp.p, a.stream);
  return 0;
}

// One inverse per pattern of missing traits of this component: the inverse
// of V with the absent traits' rows and columns zeroed (zero rows in the
// inverse).  The log-determinant and the trace terms become the sums over
// the patterns.
int32_t pattern_inverses(VsfArgs& a, const Component& comp, Blocks& blocks, const UsParams& v,
                         kv::RealView area, const UsScratch& sc, kv::IntView ints,
                         int32_t npat) {
  const int32_t m = comp.q;
  const int64_t mm = m, p = comp.p;
  kv::StructEntry e = comp.e;
  for (int64_t k = 1; k <= p; ++k) a.trace(comp.j + k - 1) = 0.0;
  if (v.code(1, 1) == pcode::kPositive) {
    int32_t st = 0;
    zkvvus(a.gammas.sub(comp.j, p), area.sub(sc.pd_work(), sc.pd_len()), m, st, 0, 0.99,
           a.usrepairs);
    if ((a.usflag & 1) != 0 && a.stream == kv::units::kLog && st != 0) {
      kv::units::write_line(kv::units::kLog, ff::list(comp.s) + ff::list(e.ncorr()) +
                                                 ff::list(e.coordpos()) +
                                                 " pre US (2) failed/modified");
    }
  }
  a.logdet(comp.s) = 0.0;
  if (!blocks.room(p * npat)) return kv::kInsufficientWorkspace;

  const bool weighted = a.us_enable >= 1 && a.us_weighted != 0;
  const double adj = a.us_adjust;
  const kv::IntView order = ints.sub(1, mm), entrypos = ints.sub(mm + 1, mm);
  int64_t last = 0;
  for (int64_t r = 1; r <= a.necode; ++r) {
    const kv::PatternRecord pat(&ecode::lecode(1, r));
    if (pat.section() != comp.s) continue;
    int64_t pos = 0;
    if (blocks.take(p, pos) != 0) return kv::kInsufficientWorkspace;
    const int64_t bits = pat.bits();
    const double count = static_cast<double>(pat.units());

    // Presence of trait t is bit m - t of the pattern word.
    int32_t missing = 0;
    for (int64_t t = 1; t <= mm; ++t) {
      const bool present = ((bits >> (mm - t)) & 1) != 0;
      a.us_present(t) = present ? 1.0 : 0.0;
      if (!present) ++missing;
    }
    for (int64_t i = 1; i <= mm; ++i) {
      for (int64_t j = 1; j <= i; ++j)
        area(kv::packed_lower(i, j)) = a.us_present(i) * v.val(i, j) * a.us_present(j);
    }
    double ld = 0.0;
    int32_t mode = -100, n = m, nneg = 0;
    zkvsmi(area, 0, sc.smi_work(), ld, order, entrypos, mode, n, nneg);
    if (mode != missing) return fault::kUsFailed;

    for (int64_t k = 1; k <= p; ++k) {
      double add;
      if (!weighted) {
        add = 2.0 * count * area(k);
      } else {
        add = 2.0 * a.us_weights(r) * area(k);
        if (mode == 0) add += 2.0 * adj * area(k);
      }
      a.trace(comp.j + k - 1) += add;
      a.w(pos + k - 1) = area(k);
    }
    if (!weighted) {
      a.logdet(comp.s) += count * ld;
    } else {
      if (mode == 0) a.logdet(comp.s) += adj * ld;
      a.logdet(comp.s) += a.us_weights(r) * ld;
      if (mode > 0 && adj != 0.0) zkverror(" You must use the !ASUV form with !ADJWTS", errlev::kError);
    }
    const kv::HandleTriple inv = pat.inverse();
    inv.kind() = 9;
    inv.scale() = 0;
    inv.position() = pos;
    last = pos;
  }
  for (int64_t i = 1; i <= mm; ++i) a.trace(v.k(i, i)) /= 2.0;
  comp_handle(a, comp.s).set(0, comp.sref1, npat + 1, 9, comp.sref2, last);
  return kFormed;
}

}  // namespace

void unstructured_row(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r,
                      int32_t n, kv::HandleTriple triple, kv::RealView start) {
  // Packed position k = i(i-1)/2 + j, j <= i, decoded through the
  // single-precision square root of 2k.
  const int64_t k = triple.kind() - 1000;
  const int64_t m = static_cast<int64_t>(std::sqrt(static_cast<float>(2 * k)));
  int64_t i, j;
  if (k > kv::packed_size(m)) {
    i = m + 1;
    j = k - kv::packed_size(m);
  } else {
    i = m;
    j = k - kv::packed_row_base(m);
  }
  auto add = [&](int64_t c, double v) {
    rowval(c) = v;
    rowcol(++count) = static_cast<int32_t>(c);
  };
  if (triple.position() == 0) {
    if (r == i) add(j, 1.0);
    if (r == j && i != j) add(i, 1.0);
    return;
  }
  const int64_t o = std::llabs(triple.position());
  auto M = [&](int64_t a, int64_t b) {
    return start(o - 1 + (a >= b ? kv::packed_lower(a, b) : kv::packed_lower(b, a)));
  };
  for (int64_t c = 1; c <= n; ++c) {
    add(c, i == j ? M(c, i) * M(r, i) : M(c, i) * M(r, j) + M(c, j) * M(r, i));
  }
}

int32_t form_us(VsfArgs& a, Component& comp, Blocks& blocks) {
  kv::StructEntry e = comp.e;
  const int32_t m = comp.q;
  const int64_t mm = m, p = comp.p;
  if (p != kv::packed_size(mm) || comp.j < 1) {
    if (a.debug) {
      std::string line = ff::list(9);
      for (int32_t w = 0; w < kv::StructEntry::kWords; ++w) line += ff::list(e.data()[w]);
      kv::units::write_line(a.stream, line);
    }
    return fault::kUsFailed;
  }
  const bool doubled = e.sfactor() == 2;
  const UsParams v{a, comp.j};

  int64_t first = 0;
  if (blocks.take(2 * p, first) != 0) return kv::kInsufficientWorkspace;
  const int64_t lower = first, upper = first + p;

  if (a.iter == 1) first_iteration_codes(a, comp, v, m, doubled);
  if (doubled) return form_doubled(a, comp, v, m, lower, upper);

  UsScratch sc;
  sc.p = p;
  sc.m = mm;
  kv::RealView area;
  if (blocks.scratch(sc.total(), area) != 0) return kv::kInsufficientWorkspace;
  const kv::IntView ints = kv::workspace::int_overlay(area.sub(sc.ints(), 2 * mm + 1));
  if (a.debug) zkvplt(" USpre", a.gammas.sub(comp.j, p).data(), m, a.stream);

  if (const int32_t st = check_and_repair(a, comp, v, area, sc, ints.sub(1, mm), upper); st != 0)
    return st;

  // Types, traces and handles of the accepted matrix.
  for (int64_t i = 1; i <= mm; ++i) {
    for (int64_t j = 1; j <= i; ++j) a.ptype(v.k(i, j)) = i == j ? comp.t : 4;
  }
  for (int64_t i = 1; i <= mm; ++i) {
    for (int64_t j = 1; j <= i; ++j) {
      const int64_t idx = kv::packed_lower(i, j);
      const int32_t k = comp.j + static_cast<int32_t>(idx) - 1;
      a.trace(k) = (i == j ? 1.0 : 2.0) * area(idx);
      if (a.rgmstr(k) <= 0) a.rgmstr(k) = pcode::kPositive;
      stlbri(a, k, 1000 + idx, comp.sref1, 0, 1000 + idx, comp.sref2, lower);
      a.w(lower + idx - 1) = area(idx);
    }
  }
  comp_handle(a, comp.s).set(9, comp.sref1, upper, 9, comp.sref2, lower);
  if (a.debug) zkvplt(" USinv", &a.w(lower), m, a.stream);

  // Missing-value patterns of a multivariate residual, or the adjustment.
  if (m == a.ntr && a.necode >= 1) {
    int32_t npat = 0;
    for (int64_t r = 1; r <= a.necode; ++r) {
      if (kv::PatternRecord(&ecode::lecode(1, r)).section() == comp.s) ++npat;
    }
    if (npat == 0) return kFormed;
    return pattern_inverses(a, comp, blocks, v, area, sc, ints, npat);
  }
  if (comp.s <= a.us_ncomp && a.us_adjust != 0.0) {
    if (a.nsect > 1) {
      zkverror(" You may not use !ADJUST with !ASUV", errlev::kError);
    } else {
      const double q1 = kv::StructEntry(a.struc, 1, a.ld).size();
      const double g = (a.us_weights(1) / static_cast<double>(m) + a.us_adjust) / q1;
      a.logdet(comp.s) *= g;
      for (int64_t k = 1; k <= p; ++k) a.trace(comp.j + k - 1) *= g;
    }
  }
  return kFormed;
}

}  // namespace covmodels
