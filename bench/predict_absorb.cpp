// Benchmark of the absorption of prediction rows on the animal model of
// the factorisation benchmark (200,000 animals, 2,000 herds, one record
// each): the equations are assembled, ordered and factorised (zkvxxail),
// and then two prediction designs are absorbed into the factor (zkvpra):
//   (a) every herd mean (mean + herd), variances only;
//   (b) a table of the first 100 herd means with its full variance matrix.
// Each absorption's time and the pool nodes it laid out are printed beside
// the factorisation of the same equations in the same run, with the
// largest difference of the predicted values from mean + herd solution and
// the position from which the dense finish took over (0: none).
//
//   bench_predict_absorb [scale [threads]]
//     scale < 1 shrinks the model; threads defaults to 1.
#include <omp.h>
#include <pmmintrin.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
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
#include "mme/nodelist.h"
#include "predict/absorb.h"
#include "reml/aiabsorb.h"
#include "sparse/zkvxxail.h"

extern "C" void openblas_set_num_threads(int);

namespace {

// The equations of the animal model in an equation area of their own.
struct Model {
  int32_t neq, neqd, nherd;
  std::vector<int32_t> counts, group;
  std::unique_ptr<double[]> words;
  EqArea area;

  Model(int32_t n, int32_t nh, std::mt19937& rng) : neq(2 + nh + n), neqd(2), nherd(nh), counts{1, nh, n} {
    group.assign(size_t(neq) + 1, 0);
    int32_t e = 2;
    for (size_t t = 0; t < counts.size(); ++t)
      for (int32_t k = 0; k < counts[t]; ++k) group[size_t(e++)] = int32_t(t) + 1;
    const int64_t maxlx = int64_t(120) * n + 4000000, nwords = 3 + 1 + 2 * maxlx;
    words.reset(new double[size_t(nwords)]);
    area = eqarea_layout(kv::RealView(words.get(), nwords), neq, neqd);
    eqarea_clear(area);
    const int32_t h0 = 2, a0 = 2 + nh;
    simulate_animals(n, nh, rng, [&](int32_t a, int32_t herd, int32_t sire, int32_t dam, double y) {
      ainverse_cells(a, sire, dam, 2.0, [&](int32_t i, int32_t j, double v) { add(a0 + i, a0 + j, v); });
      record(y, {2, h0 + herd + 1, a0 + a});
    });
  }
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
  void record(double y, const std::vector<int32_t>& eqs) {
    add(1, 1, y * y);
    for (size_t i = 0; i < eqs.size(); ++i) {
      add(eqs[i], 1, y);
      for (size_t j = 0; j <= i; ++j) add(eqs[i], eqs[j], 1.0);
    }
  }
};

// The order of the equations (zkveorb, minimum degree): position of each.
std::vector<int32_t> order(Model& m) {
  const int32_t n = m.neq;
  const int64_t capacity = std::max<int64_t>(12 * m.area.lx, 4000000);
  std::vector<int32_t> adj(size_t(2 * capacity));
  std::vector<int32_t> iw(2 * size_t(n)), isz(2 * size_t(n)), ipos(2 * size_t(n)), iflag(2 * size_t(n)),
      work(static_cast<size_t>(n));
  std::vector<int32_t> nest = {0, 0, 0}, none(1, 0);
  int64_t used = m.area.lx;
  int32_t status = 0;
  zkveorb(m.area.nodes, m.area.pairs, kv::PairView{kv::IntView(adj.data(), int64_t(adj.size()))}, used,
          capacity, kv::PairView{kv::IntView(iw.data(), 2 * n)}, kv::PairView{kv::IntView(isz.data(), 2 * n)},
          kv::PairView{kv::IntView(ipos.data(), 2 * n)}, kv::PairView{kv::IntView(iflag.data(), 2 * n)},
          kv::IntView(work.data(), n), m.neqd, n, kv::IntView(none.data(), 1), 0, kv::IntView(none.data(), 1),
          kv::IntView(none.data(), 1), 1, 0, 0, kv::IntView(none.data(), 1), 1, kv::IntView(nest.data(), 3),
          false, status, 19);
  if (status != 0) std::printf("  ordering status %d\n", status);
  std::vector<int32_t> pos(size_t(n) + 1, 0);
  for (int32_t p = 1; p <= n; ++p) pos[size_t(p)] = ipos[2 * size_t(p - 1) + 1];
  return pos;
}

// The absorption driver's tables.
struct Tables {
  std::vector<int32_t> eqrec, posrec, swaps, impute{0, 0}, ranktab{0}, tolslots{0, 1}, exports{0, 0, 0},
      noeff, counts;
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

// One prediction design (herds 1..n: mean + herd), absorbed and timed.
void absorb(const char* what, Model& m, Tables& t, const FactorView& fac, int32_t n, bool table,
            int32_t capacity) {
  NodeList pool;
  if (!pool.grow(capacity)) {
    std::printf("  %s: no memory for %d nodes\n", what, capacity);
    return;
  }
  for (int32_t e = 1; e <= m.neq; ++e) pool(e) = tylinklist{0, 0, 0.0};
  int32_t used = m.neq;
  // The mean's row holds every prediction, each herd's row its own.
  pool(2) = tylinklist{1, 0, 1.0};
  for (int32_t p = 2; p <= n; ++p) {
    pool(++used) = tylinklist{p, 0, 1.0};
    pool(p == 2 ? 2 : used - 1).next = used;
  }
  for (int32_t p = 1; p <= n; ++p) pool(2 + p) = tylinklist{p, 0, 1.0};
  std::vector<int32_t> pcode(2 * size_t(n), 0);
  int64_t prof = 0;
  for (int32_t p = 1; p <= n; ++p) {
    pcode[2 * size_t(p - 1) + 1] = table ? 1 : p;
    prof += table ? p : 1;
  }
  std::vector<double> pv(size_t(n), 0.0), profile(size_t(prof), 0.0);
  pv[0] = kv::predict::kPredictSentinel;
  kv::predict::PraArgs a;
  a.fac = fac;
  a.order = t.a.eqrec;
  a.npos = fac.values.size();
  a.pool = &pool;
  a.used = used;
  a.capacity = capacity;
  a.n = n;
  a.pcode = kv::IntView(pcode.data(), 2 * int64_t(n));
  a.pv = kv::RealView(pv.data(), n);
  a.profile = kv::RealView(profile.data(), prof);
  const int32_t used0 = a.used;
  const auto t0 = Clock::now();
  kv::predict::zkvpra(a);
  const double secs = since(t0);
  double worst = 0.0;
  for (int32_t p = 1; p <= n; ++p)
    worst = std::max(worst, std::fabs(pv[size_t(p - 1)] - (t.sol[1] + t.sol[size_t(2 + p - 1)])));
  std::printf(
      "  %-34s %9.3f s  status %d  nodes: design %d, blocks %lld; "
      "dense finish from position %d"
      "  max|pv - (mean + herd)| %.2e\n",
      what, secs, a.status, used0, static_cast<long long>(a.block_nodes), a.dense_tail, worst);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "passive", 1);
    execv("/proc/self/exe", argv);
  }
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  omp_set_max_active_levels(1);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int32_t threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  omp_set_num_threads(threads);
  openblas_set_num_threads(threads);
  const int32_t n = std::max<int32_t>(100, int32_t(200000 * scale)),
                nherd = std::max<int32_t>(100, int32_t(2000 * scale));
  std::mt19937 rng(20240611);
  auto t0 = Clock::now();
  Model m(n, nherd, rng);
  std::printf(
      "animal model: %d animals, %d herds, %d equations, %d thread(s); "
      "assembled in %.2f s\n",
      n, nherd, m.neq, threads, since(t0));
  const std::vector<int32_t> pos = order(m);
  Tables t(m);
  for (int32_t p = 1; p <= m.neq; ++p) t.eqrec[2 * size_t(p - 1) + 1] = pos[size_t(p)];
  t.a.nthreads = threads;
  t0 = Clock::now();
  zkvxxail(t.a);
  const double tfac = since(t0);
  std::printf("  %-34s %9.3f s  status %d  factor nodes %lld\n", "factorisation (zkvxxail)", tfac, t.a.status,
              static_cast<long long>(t.a.maxlx - t.factrow[size_t(m.neqd - 1)]));
  if (t.a.status != 0) return 1;
  std::vector<int32_t> dpos(size_t(m.neqd));
  dense_positions(t.a.eqrec, m.neqd, kv::IntView(dpos.data(), m.neqd));
  const FactorView fac{t.a.dense,   t.a.values, t.a.pairs,
                       t.a.factrow, t.a.pivots, kv::IntView(dpos.data(), m.neqd),
                       m.neqd,      m.neq};
  // The pool the analysis driver would give a 2 Gbyte workspace.
  const int64_t words = int64_t(2048) * 112000;
  const int32_t capacity = int32_t(std::max<int64_t>(11 * int64_t(m.neq) + 3000, (words + words / 8) / 16));
  absorb("(a) all herd means, variances", m, t, fac, nherd, false, capacity);
  absorb("(b) 100 herd means, full matrix", m, t, fac, std::min(100, nherd), true, capacity);
  std::printf("  peak memory %.1f MB\n", peak_mb());
  return 0;
}
