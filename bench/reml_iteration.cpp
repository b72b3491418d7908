// Benchmark of one REML iteration on two simulated models, laid out with
// the iteration's test layout (tests/support/itfix): an animal model
// (simulated pedigree, one record per animal, a fixed herd effect that
// carries the mean, random animal effects with A-inverse) and a crossed
// model shaped like a teacher-evaluation data set (random students and
// teachers, a fixed department x service effect).  Seven iterations of
// each; per iteration the seconds of each phase (the scores of the G and R
// structures among them) and the peak memory.
//
// Where CHOLMOD is present (a benchmark-only dependency), the same C is
// also analysed once and, right after each of our iterations, factorised
// numerically with two solves: the floor of one iteration, compared round
// by round (the machine's speed drifts between rounds); its nnz(L) against
// our factor and its log|C| against ours; and 20 sampled diagonal elements
// of our sparse inverse are checked against CHOLMOD's solves with unit
// vectors.
//
//   bench_reml_iteration [scale [threads [model]]]   scale < 1 shrinks both
//                                   models; threads: that count alone;
//                                   model: animal or crossed alone
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <omp.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "mme/asmpattern.h"
#include "reml/iteration.h"
#include "reml/rscores.h"
#include "sparse/zkvxxail.h"
#include "support/itfix.h"
#include "benchclock.h"

#if defined(KV_HAVE_CHOLMOD)
#include <cholmod.h>

#include "cholmodpeer.h"
#endif

namespace {

// The lower triangle of C (equations 2..NEQ, renumbered from 0) by columns,
// formed directly from the builder: design rows over the residual variance
// plus the G-inverse blocks.
struct Lower {
  int32_t n = 0;
  std::map<std::pair<int32_t, int32_t>, double> v;  // (row, col), row >= col
  void add(int32_t i, int32_t j, double x) {
    if (i < j) std::swap(i, j);
    v[{i, j}] += x;
  }
};

// Animal model: n animals, nherd herds; variance ratio 2 (sigma_e 1, sigma_a 0.5).
itfix::Builder animal(int32_t n, int32_t nherd, std::mt19937& rng, Lower* c) {
  itfix::Builder b;
  const int32_t h0 = 1, a0 = 1 + nherd;
  b.neq = a0 + n;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<int32_t> pick(1, nherd);
  // A-inverse by the rules for known parents (no inbreeding), lower rows.
  std::vector<std::map<int32_t, double>> ainv(size_t(n) + 1);
  std::vector<int32_t> dams, sires;
  for (int32_t a = 1; a <= n; ++a) {
    int32_t s = 0, d = 0;
    if (a > n / 10) {
      if (!dams.empty()) d = dams[size_t(u(rng) * double(std::min<size_t>(dams.size(), 4000))) + (dams.size() > 4000 ? dams.size() - 4000 : 0)];
      if (!sires.empty() && u(rng) < 0.95)
        s = sires[size_t(u(rng) * double(std::min<size_t>(sires.size(), 200))) + (sires.size() > 200 ? sires.size() - 200 : 0)];
    }
    const double delta = (s && d) ? 2.0 : (s || d) ? 4.0 / 3.0 : 1.0;
    ainv[size_t(a)][a] += delta;
    for (int32_t p : {s, d})
      if (p) {
        ainv[size_t(a)][p] -= delta / 2;
        ainv[size_t(p)][p] += delta / 4;
      }
    if (s && d) ainv[size_t(std::max(s, d))][std::min(s, d)] += delta / 4;
    if (u(rng) < 0.5) dams.push_back(a);
    else if (u(rng) < 0.03) sires.push_back(a);
    const int32_t h = pick(rng);
    b.y.push_back(10.0 + z(rng));
    b.rows.push_back({{h0 + h, 1.0}, {a0 + a, 1.0}});
  }
  itfix::Builder::Record rec = itfix::sparse_record(ainv);
  const double sa = 0.5, se = 1.0;
  if (c != nullptr) {
    c->n = b.neq - 1;
    for (size_t r = 0; r < b.rows.size(); ++r)
      for (size_t i = 0; i < b.rows[r].size(); ++i)
        for (size_t j = 0; j <= i; ++j)
          c->add(b.rows[r][i].first - 2, b.rows[r][j].first - 2, 1.0 / se);
    for (int32_t i = 1; i <= n; ++i)
      for (const auto& [j, v] : ainv[size_t(i)]) c->add(a0 + i - 2, a0 + j - 2, v / sa);
  }
  const int32_t r1 = b.add_record(std::move(rec));
  b.term_eqs = {nherd, n};
  b.term_code = {0, 10000 + 2};
  b.term_levels = {0, 0};
  b.add_param(-1e-37, 0);  // fixed term
  b.add_param(0.0, 0);     // structured term
  const int32_t pa = b.add_param(sa, 2);
  b.section_param = b.add_param(se, 1);
  b.add_comp({n, 0, 0, 0, 0});
  b.add_comp({n, -r1, pa, 1, 0});
  return b;
}

// Crossed model: students and teachers (variance ratios 1/0.3 and 1/0.2),
// a fixed effect of ncell cells.
itfix::Builder crossed(int32_t nrec, int32_t ns, int32_t nt, int32_t ncell, std::mt19937& rng,
                       Lower* c) {
  itfix::Builder b;
  const int32_t c0 = 1, s0 = 1 + ncell, t0 = s0 + ns;
  b.neq = t0 + nt;
  std::gamma_distribution<double> gs(1.5, 1.0), gt(1.5, 1.0);
  std::vector<double> ws(static_cast<size_t>(ns)), wt(static_cast<size_t>(nt));
  for (auto& w : ws) w = gs(rng);
  for (auto& w : wt) w = gt(rng);
  std::discrete_distribution<int32_t> ds(ws.begin(), ws.end()), dt(wt.begin(), wt.end());
  std::uniform_int_distribution<int32_t> dc(1, ncell);
  std::normal_distribution<double> z(0.0, 1.0);
  for (int32_t r = 0; r < nrec; ++r) {
    // Every level is used at least once.
    const int32_t s = r < ns ? r + 1 : ds(rng) + 1, t = r < nt ? r + 1 : dt(rng) + 1;
    const int32_t cell = r < ncell ? r + 1 : dc(rng);
    b.y.push_back(3.0 + z(rng));
    b.rows.push_back({{c0 + cell, 1.0}, {s0 + s, 1.0}, {t0 + t, 1.0}});
  }
  const double se = 1.0, vs = 0.3, vt = 0.2;
  if (c != nullptr) {
    c->n = b.neq - 1;
    for (const auto& row : b.rows)
      for (size_t i = 0; i < row.size(); ++i)
        for (size_t j = 0; j <= i; ++j) c->add(row[i].first - 2, row[j].first - 2, 1.0 / se);
    for (int32_t i = 1; i <= ns; ++i) c->add(s0 + i - 2, s0 + i - 2, 1.0 / vs);
    for (int32_t i = 1; i <= nt; ++i) c->add(t0 + i - 2, t0 + i - 2, 1.0 / vt);
  }
  b.term_eqs = {ncell, ns, nt};
  b.add_param(-1e-37, 0);
  const int32_t ps = b.add_param(vs, 2), pt = b.add_param(vt, 2);
  b.term_code = {0, ps, pt};
  b.term_levels = {0, ns, nt};
  b.section_param = b.add_param(se, 1);
  b.add_comp({nrec, 0, 0, 0, 0});
  return b;
}

// Iterations of ours, each followed by one factorisation of CHOLMOD's with
// two solves: the comparison takes the pair of each round after the first
// (which meets memory never written before), so that both sides of a ratio
// are timed within the same second of the machine's drifting speed, and
// prints the median of those ratios.
constexpr int32_t kRounds = 7;

#if defined(KV_HAVE_CHOLMOD)
// The peer: C analysed once, then factorised with two solves per round.
class Peer {
 public:
  Peer(const Lower& c, int32_t threads) : c_(c), threads_(threads) {
    cholmod_start(&cm_);
    one_thread_begin();
    a_ = cholmod_lower(c.n, c.v, cm_);
    rhs_ = cholmod_ones(c.n, 1, CHOLMOD_REAL, &cm_);
    const auto t0 = Clock::now();
    lf_ = cholmod_analyze(a_, &cm_);
    analyse = since(t0);
    one_thread_end();
  }
  ~Peer() {
    cholmod_free_factor(&lf_, &cm_);
    cholmod_free_dense(&rhs_, &cm_);
    cholmod_free_sparse(&a_, &cm_);
    cholmod_finish(&cm_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // One factorisation with two solves; its seconds.
  double round() {
    one_thread_begin();
    const auto t0 = Clock::now();
    cholmod_factorize(a_, lf_, &cm_);
    cholmod_dense* x1 = cholmod_solve(CHOLMOD_A, lf_, rhs_, &cm_);
    cholmod_dense* x2 = cholmod_solve(CHOLMOD_A, lf_, rhs_, &cm_);
    const double t = since(t0);
    cholmod_free_dense(&x1, &cm_);
    cholmod_free_dense(&x2, &cm_);
    one_thread_end();
    return t;
  }

  double lnz() const { return cm_.lnz; }

  double logdet() const { return cholmod_logdet(lf_); }

  // The worst relative difference of Ci(i, i) (cidiag, by equation) from
  // element i of C^-1 e_i over 20 sampled equations.
  double worst_ci(const std::vector<double>& cidiag) {
    std::mt19937 pick(7);
    std::uniform_int_distribution<int32_t> eq(0, c_.n - 1);
    double worst = 0.0;
    cholmod_dense* e = cholmod_zeros(c_.n, 1, CHOLMOD_REAL, &cm_);
    auto* ex = static_cast<double*>(e->x);
    for (int k = 0; k < 20; ++k) {
      const int32_t i = eq(pick);
      ex[i] = 1.0;
      cholmod_dense* x = cholmod_solve(CHOLMOD_A, lf_, e, &cm_);
      const double exact = static_cast<double>(static_cast<double*>(x->x)[i]);
      ex[i] = 0.0;
      const double got = cidiag[size_t(i) + 1];  // equation i + 2
      worst = std::max(worst, std::fabs(got - exact) / std::fabs(exact));
      cholmod_free_dense(&x, &cm_);
    }
    cholmod_free_dense(&e, &cm_);
    return worst;
  }

  double analyse = 0.0;

 private:
  // This CHOLMOD opens its loops with a fixed team of four threads
  // whatever the OpenMP setting says; in a one-thread run the peer must
  // run on one thread too, so no region may become active while it works.
  void one_thread_begin() {
    levels_ = omp_get_max_active_levels();
    if (threads_ == 1) omp_set_max_active_levels(0);
  }
  void one_thread_end() { omp_set_max_active_levels(levels_); }

  const Lower& c_;
  int32_t threads_;
  int levels_ = 1;
  cholmod_common cm_{};
  cholmod_sparse* a_ = nullptr;
  cholmod_dense* rhs_ = nullptr;
  cholmod_factor* lf_ = nullptr;
};
#endif

void run(const char* name, const itfix::Builder& b, const Lower& c, int32_t threads) {
  std::printf("\n%s: %d equations, %zu records, %d thread(s)\n", name, b.neq, b.y.size(), threads);
  omp_set_num_threads(threads);
  const int64_t l = std::max<int64_t>(int64_t(b.y.size()), b.neq);
  int64_t lx = 160 * int64_t(b.neq) + 4 * l + 24 * int64_t(b.y.size()) + 4000000;
  int64_t next = lx;  // the next attempt's work area
  for (int attempt = 0; attempt < 6; ++attempt, lx = next) {
    itfix::Fixture f(b, lx);
    f.with_update = true;  // whole iterations, the update included
    // The residual cross-products' pattern kept from one assembly to the
    // next, as the program keeps it between its iterations.
    AsmPattern pattern;
    f.a.pattern = &pattern;
    // The R scores' entries of the design kept from one pass to the next,
    // as the program keeps them.
    RscoreKeep rscore_keep;
    f.a.rscore_keep = &rscore_keep;
    // The places of the factor's entries in Ci's rows, kept likewise.
    WviKeep wvi_keep;
    f.a.wvi_keep = &wvi_keep;
    f.aiopt[optslot::kThreads - 1] = threads;
#if defined(KV_HAVE_CHOLMOD)
    Peer peer(c, threads);
#else
    (void)c;
#endif
    double ours = 0.0;
    int64_t factor = 0;
    std::vector<double> cidiag;  // diagonal of Ci by equation, iteration 1
    bool more = false;
    Spread later, peer_later, ratios;  // rounds 2 on, ordering excluded
    [[maybe_unused]] double peer_first = 0.0;  // read only beside the peer
    for (int32_t it = 1; it <= kRounds; ++it) {
      ItrTimes tm;
      f.a.times = &tm;
      // A little movement of the variances between iterations.
      for (size_t k = 0; k < f.gammas.size(); ++k)
        if (f.gammas[k] > 0.0 && it > 1) f.gammas[k] *= 1.05;
      const int32_t st = f.run(it);
      // The work area, or the absorption's room for the symbolic structure.
      if (st == 6 || st == fault::kXxaiShuffleOverflow || st == fault::kXxaiSetupOverflow) {
        for (int i = 1; i <= 20 && zkvxer::sever(i) != 0; ++i)
          std::printf("  %s\n", std::string(zkvxer::errstr(i).trimmed()).c_str());
        zkverror("", 0);
        more = true;
        // The symbolic layout says what it needs; other shortfalls double.
        next = f.a.results.lx_needed > lx ? f.a.results.lx_needed : 2 * lx;
        break;
      }
      const double whole = tm.structures + tm.assembly + tm.factorisation + tm.working +
                           tm.aiabsorb + tm.inverse + tm.scores + tm.update + tm.rest;
#if defined(KV_HAVE_CHOLMOD)
      const double tpeer = peer.round();
      if (it == 1) peer_first = tpeer;
#else
      const double tpeer = 0.0;
#endif
      // A round whose iteration ended early (a step this fixture does not
      // connect, met once the variances have moved far) does not compare.
      const bool compared = it >= 2 && st == 0;
      if (compared) {
        later.add(whole);
        peer_later.add(tpeer);
        ratios.add(whole / std::max(tpeer, 1e-9));
      }
      std::printf("  iteration %d: structures %.3f s, assembly %.3f s, ordering %.3f s, "
                  "factorisation %.3f s, G rows and working variables %.3f s, AI absorption "
                  "%.3f s, sparse inverse %.3f s (%.2f x factorisation), G and R scores %.3f s "
                  "(%.2f x factorisation), update %.6f s, other %.3f s; total without ordering "
                  "%.3f s; status %d; peak %.0f MB\n",
                  it, tm.structures, tm.assembly, tm.ordering, tm.factorisation, tm.working,
                  tm.aiabsorb, tm.inverse, tm.inverse / std::max(tm.factorisation, 1e-9), tm.scores,
                  tm.scores / std::max(tm.factorisation, 1e-9), tm.update, tm.rest, whole, st,
                  peak_mb());
#if defined(KV_HAVE_CHOLMOD)
      if (compared)
        std::printf("    CHOLMOD's factorise + 2 solves right after: %.3f s (ours %.2f x)\n", tpeer,
                    ratios.v.back());
      else
        std::printf("    CHOLMOD's factorise + 2 solves right after: %.3f s\n", tpeer);
#endif
      if (it == 1) cidiag = f.pev;
      if (it == 1) {
        // What the successful pass stored (the failed attempts' messages
        // were printed and cleared above).
        for (int i = 1; i <= 20 && zkvxer::sever(i) != 0; ++i)
          std::printf("  stored: %s\n", std::string(zkvxer::errstr(i).trimmed()).c_str());
        zkverror("", 0);
        ours = f.a.results.xdxdet;
        factor = f.rowptr[size_t(b.neq) - 1] - f.rowptr[0] + int64_t(f.a.eqs.neqd) * (f.a.eqs.neqd + 1) / 2;
        std::printf("  log|C| %.12g, factor %lld entries, LogL %.10g\n", ours,
                    static_cast<long long>(factor), f.a.results.loglik);
      }
    }
    if (more) {
      std::printf("  work area of %lld words too small: %s %lld\n", static_cast<long long>(lx),
                  next == 2 * lx ? "doubled to" : "the layout needs", static_cast<long long>(next));
      continue;
    }
#if defined(KV_HAVE_CHOLMOD)
    const double ld = peer.logdet();
    std::printf("  CHOLMOD: analyse %.3f s, factorise + 2 solves %.3f s (median of the %zu rounds "
                "compared; the first %.3f s), nnz(L) %.0f (ours %lld), log|C| %.12g (relative difference %.2e)\n",
                peer.analyse, peer_later.median(), peer_later.v.size(), peer_first, peer.lnz(),
                static_cast<long long>(factor), ld, std::fabs(ld - ours) / std::fabs(ld));
    std::printf("  one iteration (median of the %zu iterations compared, ordering excluded) %.3f s; "
                "ours / CHOLMOD's factorise + 2 solves round by round: median %.2f x, range "
                "%.2f-%.2f x (target at most 2 on one thread)\n",
                later.v.size(), later.median(), ratios.median(), ratios.lo(), ratios.hi());
    const double worst = peer.worst_ci(cidiag);
    std::printf("  Ci(i,i) of 20 sampled equations against CHOLMOD's C^-1 e_i: worst relative "
                "difference %.2e (%s)\n",
                worst, worst <= 1e-8 ? "within 1e-8" : "BEYOND 1e-8");
#else
    std::printf("  (CHOLMOD not present: our figures alone) one iteration (median of the %zu "
                "iterations after the first that ended, ordering excluded) %.3f s\n",
                later.v.size(), later.median());
#endif
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are made
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  // The program starts the step clocks with each job; so must the bench, or
  // the first timing line measures from the clock's epoch and reads as a
  // machine that slept.
  zkvtme(kv::units::kScreen, "Kavrel Started");
  const auto sz = [&](int32_t n) { return std::max<int32_t>(10, int32_t(n * scale)); };
  const int32_t all = std::max(1, omp_get_num_procs());
  std::mt19937 rng(20261213);
  const std::string only = argc > 3 ? argv[3] : "";
  // The crossed model takes its draws after the animal model's, so the
  // animal model is always drawn (its C only when it is run).
  Lower ca, cc;
  const itfix::Builder a = animal(sz(200000), sz(2000), rng, only == "crossed" ? nullptr : &ca);
  const itfix::Builder c = crossed(sz(73421), sz(2972), sz(1128), 28, rng, &cc);
  std::vector<int32_t> counts{1, all};
  if (argc > 2) counts = {std::max(1, std::atoi(argv[2]))};
  for (int32_t threads : counts) {
    if (only.empty() || only == "animal") run("animal model", a, ca, threads);
    if (only.empty() || only == "crossed") run("crossed model", c, cc, threads);
  }
  return 0;
}
