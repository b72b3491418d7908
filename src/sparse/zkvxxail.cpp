// The absorption driver; see zkvxxail.h.  The phases are in symbolic.cpp
// and behind absorb_phases.h; this file holds their order and the state they
// share for one call.
#include "sparse/zkvxxail.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/diagtags.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "sparse/absorb_phases.h"
#include "sparse/symbolic.h"

namespace diagtag = kv::diagtag;
namespace units = kv::units;
using kv::ffmt::list;

double xxai_tolerance(int32_t tol_power, int32_t later_power, int32_t neq, int32_t nit) {
  double tol = static_cast<double>(std::pow(10.0f, static_cast<float>(tol_power))) * 1e-8;
  if (neq > 1000000) tol *= 5.0;
  if (nit >= 2) tol *= static_cast<double>(std::pow(10.0f, static_cast<float>(later_power - 1)));
  return tol;
}

void xxai_rank_boundary(int32_t neq, int32_t neqd, int32_t nfactp, kv::IntView eqs_per_term,
                        int32_t& b, int32_t& g) {
  if (neqd >= neq) {
    b = neq;
    g = nfactp;
    return;
  }
  int32_t rem = neq, t = nfactp;
  while (rem > neqd && t >= 1) {
    rem -= eqs_per_term(t);
    --t;
  }
  b = rem;
  g = t;
  if (g >= 1 && eqs_per_term(g) == 0) --g;
}

namespace {

// The tolerance and the thresholds of the dense positions.
void set_thresholds(XxaiArgs& a, XxaiCall& c) {
  const int32_t tol_power = a.tolslots(1), later_power = a.tolslots(2);
  c.tol = xxai_tolerance(tol_power, later_power, a.neq, a.nit);
  for (int32_t i = 2; i <= a.neqd; ++i) {
    const double d = a.dense(kv::packed_lower(i, i));
    a.pivots(i) = std::max(c.tol, c.tol * std::fabs(d));
  }
  if (a.unit == units::kLog && a.nit < 3)
    units::write_line(a.unit, "Singularity Tests Value" + list(c.tol) + list(tol_power) + list(later_power));
}

// The rank boundary, when the rank table is wanted.
void start_rank_table(XxaiArgs& a, XxaiCall& c) {
  c.rank = a.ranktab.size() >= 1 && a.ranktab(1) == kv::kRankTableWanted;
  if (!c.rank) return;
  xxai_rank_boundary(a.neq, a.neqd, a.nfactp, a.eqs_per_term, c.rank_b, c.rank_g);
  if (c.rank_g >= 1) {
    const int64_t g = c.rank_g;
    for (int64_t k = 1; k <= g * g; ++k) a.ranktab(k) = 0;
    a.ranktab(2) = c.rank_g;
  }
}

}  // namespace

void zkvxxail(XxaiArgs& a) {
  XxaiCall c;
  a.status = 0;
  a.need = {};

  set_thresholds(a, c);
  start_rank_table(a, c);

  // The assembled matrix, on request, in the first iteration.
  if (a.nit == 1) {
    if (a.exports(1) == 0 && units::exists(kCmatText)) a.exports(1) = -1;
    if (a.exports(1) != 0)
      a.status = cwrite(a.dense, a.values, a.pairs, a.neqd, a.neq, a.lx, a.unit, a.exports(1));
    if (a.status > 0) return;
  }

  // Positions of the equations.
  c.offset = 0;
  for (int32_t p = 1; p <= a.neq; ++p) a.posrec(1, a.eqrec(2, p)) = p;

  // The symbolic structure.
  xxai_symbolic(a, c);
  if (a.status > 0) return;

  // The results start from nothing.
  a.logdet = 0.0;
  for (int32_t t = 1; t <= a.nfactp; ++t) {
    a.noeff(t) = 0;
    a.yssqu(t) = 0.0;
  }
  a.nswap = 0;
  a.lagr = 0;
  a.nsing = 0;
  c.cursor = a.maxlx;
  if (a.verbose) zkvtme(a.unit, " C reordered");

  // The reordered matrix and the order, on request.
  if (a.nit == 1) {
    if (a.exports(2) > 0)
      a.status = cpwrite(a, c.offset, a.exports(2));
    if (a.status == 0 && a.exports(2) + a.exports(3) > 0) a.status = ceowrite(a.eqrec, a.neq);
    if (a.status > 0) return;
  }

  // Elimination, sparse positions first.
  xxai_sparse(a, c);
  if (a.status > 0) return;
  xxai_dense(a, c);
  if (a.status > 0) return;

  // Block statistics.
  if (c.nblocks > 0)
    units::write_line(a.unit, " >> LL2 blocks " + list(c.nblocks) +
                                  list(static_cast<double>(static_cast<float>(c.blockrows) /
                                                           static_cast<float>(c.nblocks))));
  if (a.neqd > 46000)
    units::write_line(a.unit, diagtag::kLargeDenseFactorised + list(c.last_pos));

  // Constraint equations met a zero pivot: the caller reruns the
  // iteration with the swaps, which the rebuild applies.
  if (a.lagr > 0) {
    a.rowstart(0) = 0;
    return;
  }

  // Otherwise close the rank table, the factor, the solutions.
  if (c.rank && c.rank_b == 1) {
    kv::RealView scratch = a.values;
    zkvkam2(a.dense, a.ranktab, scratch, c.rank_b, c.rank_g, a.eqs_per_term, a.pivots);
  }
  a.factrow(a.neqd) = c.cursor;
  if (a.nit == 1 && a.exports(3) > 0) {
    a.status = cawrite(a.dense, a.values, a.pairs, a.neqd, a.neq, a.factrow, a.unit);
    if (a.status > 0) return;
  }
  xxai_solve(a, c);
}
