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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "absorbmodel.h"
#include "benchclock.h"
#include "mme/nodelist.h"
#include "predict/absorb.h"
#include "reml/aiabsorb.h"

extern "C" void openblas_set_num_threads(int);

namespace {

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
  start_as_the_program(argv);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int32_t threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  omp_set_num_threads(threads);
  openblas_set_num_threads(threads);
  const int32_t n = std::max<int32_t>(100, int32_t(200000 * scale)),
                nherd = std::max<int32_t>(100, int32_t(2000 * scale));
  std::mt19937 rng(20240611);
  auto t0 = Clock::now();
  Model m = animal_model(n, nherd, rng);
  std::printf(
      "animal model: %d animals, %d herds, %d equations, %d thread(s); "
      "assembled in %.2f s\n",
      n, nherd, m.neq, threads, since(t0));
  std::vector<int32_t> pos;
  order(m, pos, 1);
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
