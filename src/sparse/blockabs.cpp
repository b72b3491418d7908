// Block absorption kernel; see blockabs.h.
//
// Pattern P: the columns of the lowest block row L (its leading cell, 1,
// first; L itself last), then L+1 .. u.  Block row j is position u-j+1 and
// sits at pattern position nP - (j-1).  W(j,k), column-major with leading
// dimension kBlockRows, is block row j's value in column P(k).
#include "sparse/blockabs.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/lapack.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::list;

BlockScratch block_scratch(kv::RealView base, int32_t u) {
  const int64_t nw = 100 * int64_t{u}, np = 2000;
  return {base.sub(1, nw), base.sub(nw + 1, np), base.sub(nw + np + 1, 20 * int64_t{u})};
}

namespace {

constexpr int64_t kLd = kBlockRows;

// Structure row r's values into W(j, 1 .. kmax) by matching its columns
// against the pattern; pattern positions the row lacks get 0.
void scatter_row(const SparseRows& s, int32_t r, kv::IntView pat, int64_t kmax, double* w,
                 int32_t j) {
  for (int64_t k = 1; k <= kmax; ++k) w[(k - 1) * kLd + (j - 1)] = 0.0;
  int64_t k = 1;
  for (int64_t node = s.lead(r); node <= s.last(r); ++node) {
    const int32_t col = s.pairs(1, node);
    while (k <= kmax && pat(k) < col) ++k;
    if (k > kmax) break;
    if (pat(k) == col) w[(k - 1) * kLd + (j - 1)] = s.values(node);
  }
}

}  // namespace

int64_t zkvxilaaall2(const SparseRows& s, const BlockScratch& sc, kv::IntView pattern,
                     int64_t& t, int32_t& e, int32_t u, kv::RealView pivots, double& logdet,
                     bool verbose, int32_t unit, int32_t nthreads) {
  kv::PairView kp = s.pairs;
  const auto len = [&](int32_t r) { return s.rp(r) - s.rp(r - 1); };

  // Forming the block: rows u-1, u-2, ... while row u holds the chain of
  // their columns below its diagonal.
  int32_t r = u - 1;
  const int64_t u_diag = s.last(u);
  for (int32_t k = 2; u - r + 1 < kBlockRows; ++k) {
    const int64_t node = u_diag - k;
    if (node <= s.lead(u) || kp(1, node) != u - k) break;
    // A row emptied by substitution is never a pivot.
    if (u - k > s.neqd && kp(1, s.lead(u - k)) != 1) break;
    if (len(r) + (u - r) > u) {
      if (verbose) units::write_line(unit, " AALL2 C Block Abs overflow" + list(u) + list(r));
      break;
    }
    --r;
  }
  if (r <= s.neqd) r = s.neqd + 1;
  const int32_t low = r;

  // The pattern.
  const int64_t n_l = len(low);
  const int64_t np = n_l + (u - low);
  for (int64_t k = 1; k <= n_l; ++k) pattern(k) = kp(1, s.lead(low) + k - 1);
  for (int32_t q = low + 1; q <= u; ++q) pattern(n_l + (q - low)) = q;

  double* w = sc.w.sub(1, kLd * np).data();
  const auto W = [&](int32_t j, int64_t k) -> double& { return w[(k - 1) * kLd + (j - 1)]; };
  double delta[kBlockRows], tau[kBlockRows];

  // Block row 1 is u, already accepted.
  scatter_row(s, u, pattern, np, w, 1);
  delta[0] = pivots(u);

  // Left-looking factorisation, one row at a time, until a pivot fails.
  int32_t r_low = low;
  for (int32_t j = 2; j <= u - low + 1; ++j) {
    const int32_t rr = u - j + 1;
    const int64_t kr = np - (u - rr);
    double d = s.values(s.last(rr));
    for (int32_t i = 1; i < j; ++i) {
      tau[i - 1] = delta[i - 1] * W(i, kr);
      d -= tau[i - 1] * W(i, kr);
    }
    if (pivots(rr) > std::fabs(d)) {
      r_low = rr + 1;
      break;
    }
    scatter_row(s, rr, pattern, kr, w, j);
    for (int64_t k = 1; k <= kr; ++k) {
      double sum = 0.0;
      for (int32_t i = 1; i < j; ++i) sum += W(i, k) * tau[i - 1];
      W(j, k) -= sum;
    }
    d = W(j, kr);
    logdet += std::log(std::fabs(d));
    pivots(rr) = 1.0 / d;
    delta[j - 1] = 1.0 / d;
  }
  const int32_t nb = u - r_low + 1;

  // Factor copies of rows u-1 .. r_low, in the columns of their structure
  // rows; u's copy is in place already.
  for (int32_t j = 2; j <= nb; ++j) {
    const int32_t rr = u - j + 1;
    s.factrow(rr) = t;
    int64_t k = 1;
    for (int64_t node = s.lead(rr); node <= s.last(rr); ++node, --t) {
      const int32_t col = kp(1, node);
      while (k < np && pattern(k) < col) ++k;
      kp(1, t) = col;
      s.values(t) = pattern(k) == col ? W(j, k) : 0.0;
    }
  }
  e = r_low;

  // Targets: the pattern positions below r_low.
  int64_t nt = 0;
  while (nt < np && pattern(nt + 1) < r_low) ++nt;

  // The update: C(P(i), P(k)) -= sum_j W(j,k) W(j,i) delta(j), k <= i.
  // Targets 1..r0 one at a time, the rest in panels of kPanel; every target
  // writes its own row only, so the panels are independent.
  const int64_t r0 = nt <= 40 ? nt : nt % kPanel;
  const int64_t npanels = (nt - r0) / kPanel;
  const int64_t units_of_work = r0 + npanels;
  // Unit q (0-based): target q+1 while q < r0, else panel q-r0.  pb and rb
  // are the unit's scratch: kLd x kPanel, and kPanel columns of ldr values.
  const auto run_unit = [&](int64_t q, double* pb, double* rb, int32_t ldr) -> int64_t {
    int64_t lost = 0;
    const auto apply = [&](int64_t i, const double* y) {
      lost += subtract_into_row(
          s, pattern(i), i, [&](int64_t k) { return pattern(k + 1); },
          [&](int64_t k) { return y[k]; });
    };
    if (q < r0) {
      const int64_t i = q + 1;
      for (int32_t j = 1; j <= nb; ++j) pb[j - 1] = W(j, i) * delta[j - 1];
      kv::la::dgemv('T', nb, static_cast<int32_t>(i), 1.0, w, kLd, pb, 1, 0.0, rb, 1);
      apply(i, rb);
      return lost;
    }
    const int64_t i0 = r0 + 1 + (q - r0) * kPanel;
    for (int32_t c = 1; c <= kPanel; ++c)
      for (int32_t j = 1; j <= nb; ++j) pb[(c - 1) * kLd + (j - 1)] = W(j, i0 + c - 1) * delta[j - 1];
    kv::la::dgemm('T', 'N', static_cast<int32_t>(i0 + kPanel - 1), kPanel, nb, 1.0, w, kLd, pb,
                  kLd, 0.0, rb, ldr);
    for (int32_t c = 1; c <= kPanel; ++c) apply(i0 + c - 1, rb + int64_t{c - 1} * ldr);
    return lost;
  };

  // About nb * nt^2 / 2 multiply-adds: threads only where they pay.  Inside
  // the region each call to BLAS runs on one thread, so every unit is
  // computed alike for any thread count; the extra threads take scratch of
  // their own.  A panel big enough for BLAS to thread it by itself (which
  // could change its sums) goes into the region too.
  const double work = double(nb) * double(nt) * double(nt) / 2.0;
  double want = work / 2e6;
  if (double(nt) * nb * kPanel > 2e5) want = std::max(want, 2.0);
  const int32_t parts =
      nthreads < 2 ? 1
                   : static_cast<int32_t>(
                         std::min<double>({double(nthreads), want, double(units_of_work)}));
  int64_t misses = 0;
  if (parts <= 1) {
    const int32_t ldc = static_cast<int32_t>(std::max<int64_t>(u, nt));
    double* panel = sc.panel.sub(1, kLd * kPanel).data();
    double* res = sc.result.sub(1, int64_t{ldc} * kPanel).data();
    for (int64_t q = 0; q < units_of_work; ++q) misses += run_unit(q, panel, res, ldc);
    return misses;
  }
  const int32_t ldr = static_cast<int32_t>(nt + kPanel);
#pragma omp parallel num_threads(parts) reduction(+ : misses)
  {
    std::vector<double> own(size_t(kLd * kPanel) + size_t(ldr) * kPanel);
#pragma omp for schedule(dynamic, 1)
    for (int64_t q = units_of_work - 1; q >= 0; --q)
      misses += run_unit(q, own.data(), own.data() + kLd * kPanel, ldr);
  }
  return misses;
}
