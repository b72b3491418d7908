// zkvsmisg: inverse of a possibly singular relationship matrix G, augmented
// by Lagrangian rows.
//
// G is turned in place into the symmetric matrix B = [0 I; I -G] of order 2n
// (packed), and the rows of the -G block are eliminated from the last up.
// What is left in the leading rows is the Schur complement: G's inverse in
// the top block when every row is eliminated, else that block bordered by
// the augmented rows that could not be eliminated (absent rows of G, whose
// diagonal is the missing value, and rows with no usable pivot).  Solving the
// result with right-hand side (b, 0) gives G b in its first n places, so the
// mixed-model equations can use it as an inverse of higher order.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <utility>

#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

namespace {

void trace_line(int32_t trace, std::string text) {
  if (trace == kv::units::kLog) kv::units::write_line(kv::units::kLog, text);
}

}  // namespace

void zkvsmisg(kv::RealView a, int32_t& n, kv::IntView pos, double& logdet, int32_t& nneg,
              int32_t trace, int32_t& count, int32_t z, double tol, int32_t& nsing_out,
              int32_t& nneg_out) {
  using kv::ffmt::list;
  const int32_t ng = n;
  const int32_t n2 = 2 * ng;
  assert(ng >= 0);
  assert(a.size() >= kv::packed_size(n2));
  assert(pos.size() >= n2);
  double* base = a.data();
  auto row = [base](int64_t r) {
    return base + kv::packed_lower(r, 1) - 1;
  };  // row(r)[c-1] = (r, c)
  auto diag = [&row](int64_t r) -> double& { return row(r)[r - 1]; };
  // Exchange of two augmented positions, with their entries in both halves.
  auto exchange = [&](int32_t p, int32_t q) {
    if (p == q) return;
    zkvsmp(a, 0, p, q, n2);
    std::swap(pos(p - ng), pos(q - ng));
    std::swap(pos(p), pos(q));
  };

  logdet = 0.0;

  // Build B.  Augmented row n+i lies beyond G, so G's row i is read there
  // before the top block's row i is cleared.
  for (int32_t i = 1; i <= ng; ++i) {
    double* top = row(i);
    double* aug = row(ng + i);
    const bool absent = top[i - 1] == kv::kMissing;
    std::fill(aug, aug + ng + i, 0.0);
    aug[i - 1] = 1.0;
    if (absent) {
      top[i - 1] = 1.0;
      pos(i) = 0;
    } else {
      for (int32_t j = 1; j <= i; ++j) aug[ng + j - 1] = -top[j - 1];
      std::fill(top, top + i, 0.0);
      pos(i) = i;
    }
    pos(ng + i) = i;
  }

  // Augmented rows of absent rows to the front (the top block's diagonal
  // keeps the mark: 1 for an absent row, 0 otherwise).
  int32_t nabsent = 0;
  for (int32_t i = 1; i <= ng; ++i) {
    if (diag(i) != 1.0) continue;
    ++nabsent;
    exchange(ng + nabsent, ng + i);
  }
  // An absent row's augmented row is never a pivot, whatever z says.
  const int32_t zeff = std::min(ng, std::max(z, nabsent));
  // Augmented rows n+1..mark are passed over by the first search.
  int32_t mark = ng + zeff;

  // Elimination of the -G block from the last row up.
  nneg = 0;
  bool stopped = false;
  int32_t stop_at = 0;
  auto negative_pivot = [&](int32_t k, double p) {
    ++nneg;
    trace_line(trace, list("SmiSGNpivot") + list(k) + list(p));
  };
  for (int32_t k = ng; k > zeff; --k) {
    const int32_t prow = ng + k;
    double p = diag(prow);
    if (p > tol) {
      negative_pivot(k, p);
    } else if (!(p <= -tol)) {
      // Negligible: first search above the mark, up to the pivot itself.
      trace_line(trace, list("SmiSGSpivot") + list(k) + list(p));
      int32_t found = 0;
      for (int32_t c = mark + 1; c <= prow; ++c) {
        if (std::fabs(diag(c)) >= tol) {
          found = c;
          break;
        }
        trace_line(trace, list("SmiSGSpivot") + list(c - ng) + list(diag(c)));
      }
      if (found != 0) {
        mark = found;
        exchange(found, prow);
        p = diag(prow);
        if (p > tol) negative_pivot(k, p);
      } else {
        // Second search over every augmented row that may be a pivot.  The
        // mark stays where it was when it finds one: only rows that are never
        // eliminated may count in the final order.
        for (int32_t c = ng + zeff + 1; c < prow; ++c) {
          if (std::fabs(diag(c)) > tol) {
            found = c;
            break;
          }
        }
        if (found == 0) {
          stopped = true;
          stop_at = prow;
          break;
        }
        trace_line(trace, list("SmiSG-9") + list(k) + list(found - ng) + list(diag(found)));
        exchange(found, prow);
        p = diag(prow);
        if (p > tol) negative_pivot(k, p);
      }
    }

    // Eliminate row prow from rows f..prow-1, f its first non-zero column.
    logdet += std::log(std::fabs(p));
    const int32_t f = pos(k);
    assert(f >= 1);
    const double* rp = row(prow);
#pragma omp parallel for schedule(static) if (prow - f > 512)
    for (int32_t j = f; j < prow; ++j) {
      const double bpj = rp[j - 1];
      if (bpj == 0.0) continue;
      const double m = bpj / p;
      double* rj = row(j);
      for (int32_t l = f; l <= j; ++l) rj[l - 1] -= m * rp[l - 1];
      if (j > ng) pos(j - ng) = std::min(pos(j - ng), f);
    }
  }

  // The result keeps the top block and every augmented row not eliminated.
  const int32_t order = stopped ? stop_at : ng + zeff;
  if (order > ng || nneg > 0) {
    const int32_t ku = kv::units::kListing;
    kv::units::write_line(ku, "");
    kv::units::write_line(ku, " Notice: " + kv::ffmt::I0(order - ng) + " singularities and " +
                                  kv::ffmt::I0(nneg) +
                                  " negative pivots found inverting the GRM matrix.");
    kv::units::write_line(ku, std::string(8, ' ') +
                                  " The inverse matrix has been augmented to order " +
                                  kv::ffmt::I0(order));
    kv::units::write_line(ku, " Singularity declared when |pivot| < " + kv::ffmt::E(tol, 8, 1));
    nsing_out = order - ng;
    nneg_out = nneg;
    if (z > 0) {
      kv::units::write_line(ku, std::string(10, ' ') + "Includes the " + kv::ffmt::I0(z) +
                                    " zero rows.");
    }
  } else if (z > 0) {
    count = z;
  }

  // Lagrangian rows: values below the tolerance become exact zeros.
  if (order > ng) {
    for (int64_t q = kv::packed_size(ng) + 1; q <= kv::packed_size(order); ++q) {
      double& v = base[q - 1];
      if (std::fabs(v) < tol) v = 0.0;
    }
  }

  if (trace == kv::units::kLog && order < 20) {
    for (int32_t i = 1; i <= order; ++i) {
      std::string line = " SmiSG row" + list(i);
      for (int32_t j = 1; j <= i; ++j) line += list(row(i)[j - 1]);
      kv::units::write_line(kv::units::kLog, line);
    }
  }
  n = order;
}
