// Benchmark of the absorption on large mixed models: assembles the
// equations of an animal model (simulated pedigree, one record per animal,
// a fixed herd effect) and of a crossed two-factor model into the equation
// area, orders them (zkveorb), absorbs them (zkvxxail) and prints the time
// of ordering, factorisation and solution, the fill and the peak memory.
//
// When this build has no sparse elimination, the absorption stops after its
// symbolic set-up (the fill of the symbolic structure is still shown), and
// the dense phase is timed instead on a dense fixed-effects model.
//
//   bench_factorise [scale]     scale < 1 shrinks every model (quick runs)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <omp.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include "mme/eqarea.h"
#include "mme/eqorder.h"
#include "sparse/absorb_phases.h"
#include "sparse/zkvxxail.h"
#include "animalsim.h"
#include "benchclock.h"

namespace {

// A model's equations assembled into an equation area of its own.
struct Model {
  std::string name;
  int32_t neq, neqd;
  std::vector<int32_t> counts;  // equations per term
  std::vector<int32_t> group;   // term of each equation
  std::vector<double> words;
  EqArea area;

  Model(std::string n, int32_t neq_, int32_t neqd_, std::vector<int32_t> c, int64_t maxlx)
      : name(std::move(n)), neq(neq_), neqd(neqd_), counts(std::move(c)) {
    group.assign(size_t(neq) + 1, 0);
    int32_t e = 2;
    for (size_t t = 0; t < counts.size(); ++t)
      for (int32_t k = 0; k < counts[t]; ++k) group[size_t(e++)] = int32_t(t) + 1;
    const int64_t ld = int64_t(neqd) * (neqd + 1) / 2;
    words.resize(size_t(ld + 1 + 2 * maxlx));
    area = eqarea_layout(kv::RealView(words.data(), int64_t(words.size())), neq, neqd);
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
Model animal_model(int32_t n, int32_t nherd, std::mt19937& rng) {
  const int32_t neqd = 2, h0 = 2, a0 = 2 + nherd;
  Model m("animal model: " + std::to_string(n) + " animals, " + std::to_string(nherd) + " herds",
          a0 + n, neqd, {1, nherd, n}, int64_t(120) * n + 4000000);
  simulate_animals(n, nherd, rng, [&](int32_t a, int32_t herd, int32_t sire, int32_t dam, double y) {
    ainverse_cells(a, sire, dam, 2.0, [&](int32_t i, int32_t j, double v) { m.add(a0 + i, a0 + j, v); });
    m.record(y, {2, h0 + herd + 1, a0 + a});
  });
  return m;
}

// Two crossed random factors (variance ratio 1) over n records, uneven use
// of the levels.
Model crossed_model(int32_t nb, int32_t nc, int32_t n, std::mt19937& rng) {
  const int32_t neqd = 2;
  Model m("crossed model: " + std::to_string(nb) + " x " + std::to_string(nc) + ", " +
              std::to_string(n) + " records",
          neqd + nb + nc, neqd, {1, nb, nc}, int64_t(4) * nb * 400 + int64_t(60) * n + 4000000);
  std::gamma_distribution<double> gb(1.5, 1.0), gc(1.5, 1.0);
  std::vector<double> wb(static_cast<size_t>(nb)), wc(static_cast<size_t>(nc));
  for (auto& w : wb) w = gb(rng);
  for (auto& w : wc) w = gc(rng);
  std::discrete_distribution<int32_t> db(wb.begin(), wb.end()), dc(wc.begin(), wc.end());
  std::normal_distribution<double> z(0.0, 1.0);
  for (int32_t e = neqd + 1; e <= m.neq; ++e) m.add(e, e, 1.0);
  for (int32_t r = 0; r < n; ++r)
    m.record(z(rng), {2, neqd + db(rng) + 1, neqd + nb + dc(rng) + 1});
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
    a.dense = m.area.value.sub(1, std::max<int64_t>(m.area.ldense, 1));
    a.values = m.area.nodes;
    a.pairs = m.area.pairs;
    a.maxlx = m.area.maxlx;
    a.lx = m.area.lx;
    a.neqd = m.area.neqd;
    a.ltri = m.area.ldense;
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

double order(Model& m, Tables& t, int32_t method) {
  const int32_t n = m.neq;
  const int64_t capacity = std::max<int64_t>(12 * m.area.lx, 4000000);
  std::vector<int32_t> adj(size_t(2 * capacity));
  std::vector<int32_t> iw(2 * size_t(n)), isz(2 * size_t(n)), ipos(2 * size_t(n)),
      iflag(2 * size_t(n)), work(static_cast<size_t>(n));
  std::vector<int32_t> nest = {0, 0, 0}, none(1, 0);
  int64_t used = m.area.lx;
  int32_t status = 0;
  const auto t0 = Clock::now();
  zkveorb(
      m.area.nodes, m.area.pairs, kv::PairView{kv::IntView(adj.data(), int64_t(adj.size()))}, used,
      capacity, kv::PairView{kv::IntView(iw.data(), 2 * n)},
      kv::PairView{kv::IntView(isz.data(), 2 * n)}, kv::PairView{kv::IntView(ipos.data(), 2 * n)},
      kv::PairView{kv::IntView(iflag.data(), 2 * n)}, kv::IntView(work.data(), n), m.neqd, n,
      kv::IntView(none.data(), 1), 0, kv::IntView(none.data(), 1), kv::IntView(none.data(), 1), 1,
      0, 0, kv::IntView(none.data(), 1), method, kv::IntView(nest.data(), 3), false, status, 19);
  const double secs = since(t0);
  if (status != 0) std::printf("  ordering status %d\n", status);
  for (int32_t p = 1; p <= n; ++p) t.eqrec[2 * size_t(p - 1) + 1] = ipos[2 * size_t(p - 1) + 1];
  return secs;
}

void report(Model m, int32_t method) {
  std::printf("\n%s: %d equations (%d dense), %lld assembled nodes\n", m.name.c_str(), m.neq,
              m.neqd, static_cast<long long>(m.area.lx));
  Tables t(m);
  const double tord = order(m, t, method);
  std::printf("  ordering        %10.3f s\n", tord);
  const double yy = m.area.value(1);
  auto t0 = Clock::now();
  zkvxxail(t.a);
  const double tall = since(t0);
  if (t.a.status != 0) {
    std::printf("  absorption status %d\n", t.a.status);
  } else {
    XxaiCall c;
    t0 = Clock::now();
    xxai_solve(t.a, c);
    const double tsol = since(t0);
    std::printf("  factorisation   %10.3f s\n  solution        %10.3f s\n", tall - tsol, tsol);
    std::printf("  fill: factor %lld nodes (%.2f x assembled), %d singular, log|C| %.6g, y'Py %.6g of %.6g\n",
                static_cast<long long>(t.a.maxlx - t.factrow[size_t(m.neqd - 1)]),
                double(t.a.maxlx - t.factrow[size_t(m.neqd - 1)]) / double(m.area.lx), t.a.nsing,
                t.a.logdet, t.a.dense(1), yy);
  }
  std::printf("  peak memory     %10.1f MB\n", peak_mb());
}

// The dense phase alone: mean, herds and covariates all dense.
void dense_only(int32_t nherd, int32_t ncov, int32_t nrec, std::mt19937& rng) {
  const int32_t neq = 2 + nherd + ncov;
  Model m("dense fixed-effects model: " + std::to_string(nherd) + " herds, " + std::to_string(ncov) +
              " covariates, " + std::to_string(nrec) + " records",
          neq, neq, {1, nherd, ncov}, 64);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<int32_t> pick(0, nherd - 1);
  for (int32_t r = 0; r < nrec; ++r) {
    // y, mean, herd, covariates.
    const int32_t h = 3 + pick(rng);
    std::vector<std::pair<int32_t, double>> row = {{1, z(rng)}, {2, 1.0}, {h, 1.0}};
    for (int32_t k = 0; k < ncov; ++k) row.push_back({3 + nherd + k, z(rng)});
    for (size_t i = 0; i < row.size(); ++i)
      for (size_t j = 0; j <= i; ++j) m.add(row[i].first, row[j].first, row[i].second * row[j].second);
  }
  std::printf("\n%s: %d dense equations\n", m.name.c_str(), neq);
  Tables t(m);
  for (int32_t p = 1; p <= neq; ++p) t.eqrec[2 * size_t(p - 1) + 1] = p;
  XxaiCall c;
  c.tol = xxai_tolerance(0, 1, neq, 1);
  c.cursor = t.a.maxlx;
  for (int32_t i = 2; i <= neq; ++i)
    t.a.pivots(i) = std::max(c.tol, c.tol * std::fabs(t.a.dense(int64_t(i) * (i + 1) / 2)));
  // The block scratch of the dense phase lives in the node values.
  std::vector<double> scratch(size_t(180) * neq);
  t.a.values = kv::RealView(scratch.data(), int64_t(scratch.size()));
  c.cursor = t.a.values.size();
  auto t0 = Clock::now();
  xxai_dense(t.a, c);
  const double tfac = since(t0);
  t0 = Clock::now();
  xxai_solve(t.a, c);
  const double tsol = since(t0);
  std::printf("  dense elimination %8.3f s\n  solution          %8.3f s\n  %d singular (the herd "
              "effects sum to the mean), log|C| %.6g\n  peak memory       %8.1f MB\n",
              tfac, tsol, t.a.nsing, t.a.logdet, peak_mb());
}

}  // namespace

int main(int argc, char** argv) {
  // As the program's start-up does.
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const auto sz = [&](int32_t n) { return std::max<int32_t>(10, int32_t(n * scale)); };
  std::mt19937 rng(20240611);
  report(animal_model(sz(200000), sz(2000), rng), 1);
  report(crossed_model(sz(3000), sz(1000), sz(70000), rng), 1);
  dense_only(sz(2000), 20, sz(200000), rng);
  return 0;
}
