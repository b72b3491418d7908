// A model's equations assembled into an equation area of their own, the
// absorption driver's tables over them and their minimum-degree order: what
// the benchmarks that factorise a simulated model share.
#pragma once

#include <omp.h>
#include <pmmintrin.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "animalsim.h"
#include "benchclock.h"
#include "mme/eqarea.h"
#include "mme/eqorder.h"
#include "plainorder.h"
#include "sparse/zkvxxail.h"

namespace {

// Idle OpenMP workers (ours and a peer's) wait without spinning, or they
// take the cores of the runs that follow on a shared machine; the policy is
// read when the runtime starts, hence the fresh start.  Then the
// floating-point modes and the nesting as the program's start-up sets them.
inline void start_as_the_program(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "passive", 1);
    execv("/proc/self/exe", argv);
  }
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  omp_set_max_active_levels(1);
}

// A model's equations assembled into an equation area of its own.
struct Model {
  std::string name;
  int32_t neq, neqd;
  std::vector<int32_t> counts;  // equations per term
  std::vector<int32_t> group;   // term of each equation
  // The area as the program's workspace is: allocated, not zero-filled, so
  // that the pages the factorisation never touches cost no memory.
  std::unique_ptr<double[]> words;
  int64_t nwords = 0;
  EqArea area;
  int32_t peer_skip = 0;  // equation the peer's matrix leaves out (0: none)

  Model(std::string n, int32_t neq_, int32_t neqd_, std::vector<int32_t> c, int64_t maxlx)
      : name(std::move(n)), neq(neq_), neqd(neqd_), counts(std::move(c)) {
    group.assign(size_t(neq) + 1, 0);
    int32_t e = 2;
    for (size_t t = 0; t < counts.size(); ++t)
      for (int32_t k = 0; k < counts[t]; ++k) group[size_t(e++)] = int32_t(t) + 1;
    const int64_t ld = int64_t(neqd) * (neqd + 1) / 2;
    nwords = ld + 1 + 2 * maxlx;
    words.reset(new double[size_t(nwords)]);
    area = eqarea_layout(kv::RealView(words.get(), nwords), neq, neqd);
    eqarea_clear(area);
  }

  // C(p, q) += v, p >= q.
  void add(int32_t p, int32_t q, double v) {
    if (p < q) std::swap(p, q);
    if (p <= neqd) {
      area.value(int64_t(p) * (p - 1) / 2 + q) += v;
      return;
    }
    const int32_t head = p - neqd;
    if (q == 1) {
      area.nodes(head) += v;
      return;
    }
    if (area.pairs(2, head) == -1) zkvlld(area.nodes, area.pairs, area.lx, head, p, 0.0);
    int32_t pos = head;
    zkvlli(area.nodes, area.pairs, area.lx, pos, q, v);
  }
  // A record: y and the equations of its unit coefficients.
  void record(double y, const std::vector<int32_t>& eqs) {
    add(1, 1, y * y);
    for (size_t i = 0; i < eqs.size(); ++i) {
      add(eqs[i], 1, y);
      for (size_t j = 0; j <= i; ++j) add(eqs[i], eqs[j], 1.0);
    }
  }
};

// Animal model: mean (dense), herds, animals; A-inverse by the rules for
// known parents (no inbreeding), scaled by the variance ratio 2.
inline Model animal_model(int32_t n, int32_t nherd, std::mt19937& rng) {
  const int32_t neqd = 2, h0 = 2, a0 = 2 + nherd;
  Model m("animal model: " + std::to_string(n) + " animals, " + std::to_string(nherd) + " herds",
          a0 + n, neqd, {1, nherd, n}, int64_t(120) * n + 4000000);
  simulate_animals(n, nherd, rng, [&](int32_t a, int32_t herd, int32_t sire, int32_t dam, double y) {
    ainverse_cells(a, sire, dam, 2.0, [&](int32_t i, int32_t j, double v) { m.add(a0 + i, a0 + j, v); });
    m.record(y, {2, h0 + herd + 1, a0 + a});
  });
  m.peer_skip = 2;
  return m;
}

// The driver's tables for one call.
struct Tables {
  std::vector<int32_t> eqrec, posrec, swaps, impute{0, 0}, ranktab{0}, tolslots{0, 1},
      exports{0, 0, 0}, noeff, counts;
  std::vector<int64_t> rowstart, factrow;
  std::vector<double> pivots, sol, permwork, yssqu;
  XxaiArgs a;

  explicit Tables(Model& m) {
    const int32_t n = m.neq;
    eqrec.assign(2 * size_t(n), 0);
    posrec.assign(2 * size_t(n), 0);
    swaps.assign(2 * size_t(n), 0);
    rowstart.assign(size_t(n) + 1, -1);
    factrow.assign(size_t(n), 0);
    pivots.assign(size_t(n), 0.0);
    sol.assign(2 * size_t(n), 0.0);
    permwork.assign(size_t(n), 0.0);
    counts = m.counts;
    noeff.assign(counts.size(), 0);
    yssqu.assign(counts.size(), 0.0);
    for (int32_t e = 1; e <= n; ++e) eqrec[2 * size_t(e - 1)] = m.group[size_t(e)];
    set_area(a, m.area.view());
    a.lx = m.area.lx;
    a.neq = n;
    a.nfactp = int32_t(counts.size());
    a.eqs_per_term = {counts.data(), int64_t(counts.size())};
    a.eqrec.w = {eqrec.data(), int64_t(eqrec.size())};
    a.posrec.w = {posrec.data(), int64_t(posrec.size())};
    a.swaps.w = {swaps.data(), int64_t(swaps.size())};
    a.rowstart.v = {rowstart.data(), int64_t(rowstart.size())};
    a.factrow = {factrow.data(), int64_t(factrow.size())};
    a.yssqu = {yssqu.data(), int64_t(yssqu.size())};
    a.noeff = {noeff.data(), int64_t(noeff.size())};
    a.sol = {sol.data(), int64_t(sol.size())};
    a.permwork = {permwork.data(), int64_t(permwork.size())};
    a.pivots = {pivots.data(), int64_t(pivots.size())};
    a.impute = {impute.data(), 2};
    a.ranktab = {ranktab.data(), 1};
    a.tolslots = {tolslots.data(), 2};
    a.exports = {exports.data(), 3};
    a.nit = 1;
    a.nthreads = std::max(1, omp_get_max_threads());
    a.unit = 6;
  }
};

// Orders the equations; pos(p) is the position of equation p.
inline double order(Model& m, std::vector<int32_t>& pos, int32_t method) {
  const int32_t n = m.neq;
  const int64_t capacity = std::max<int64_t>(12 * m.area.lx, 4000000);
  PlainOrder o(n, capacity);
  const auto t0 = Clock::now();
  EorbArgs a = o.args(m.area.nodes, m.area.pairs, m.neqd, m.area.lx, method);
  zkveorb(a);
  const int32_t status = a.status;
  const double secs = since(t0);
  if (status != 0) std::printf("  ordering status %d\n", status);
  pos.assign(size_t(n) + 1, 0);
  for (int32_t p = 1; p <= n; ++p) pos[size_t(p)] = o.ipos[2 * size_t(p - 1) + 1];
  return secs;
}

}  // namespace
