// Benchmark of the absorption on large mixed models: assembles the
// equations of animal models (simulated pedigree, one record per animal, a
// fixed herd effect; 50k to 400k animals) and of a crossed two-factor model
// into the equation area, orders them (zkveorb), absorbs them (zkvxxail) at
// each thread count asked for and prints the time of ordering,
// factorisation and solution, the fill and the peak memory, with a
// fingerprint of log|C| and the pivots (equal fingerprints: the same factor
// for any thread count).  Where CHOLMOD is installed (benchmark only), the
// same coefficient matrix is analysed (AMD), factorised (supernodal LL') and
// solved by it beside ours.  Every row runs in a process of its own with
// the thread count bounded for all it runs (OMP_THREAD_LIMIT: CHOLMOD's own
// parallel regions have a team size fixed when it was built, which only
// that limit holds), and the peak memory of both is the resident peak of
// the row's process after the model was built.
// The arithmetic of both factors is printed, split between the dense
// triangle at the end and the rest.
// CHOLMOD's matrix leaves out the mean of the animal model, which the herds
// span (it stops at a singular pivot, our elimination passes over it).
//
// The dense phase alone is timed on a dense fixed-effects model at the end.
//
//   bench_factorise [scale [threads ...]]
//     scale < 1 shrinks every model (quick runs); the thread counts default
//     to 1 and 4 (CHOLMOD's own team size).  Without OMP_WAIT_POLICY the
//     program restarts itself with passive waits.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <memory>

#include <omp.h>

#if defined(KV_HAVE_CHOLMOD)
#include <cholmod.h>

#include "cholmodpeer.h"
#endif

#include "foundation/units.h"
#include "mme/eqarea.h"
#include "mme/eqorder.h"
#include "sparse/absorb_phases.h"
#include "sparse/zkvxxail.h"
#include "absorbmodel.h"
#include "animalsim.h"
#include "benchclock.h"

extern "C" void openblas_set_num_threads(int);

namespace {

// Sets the thread count of our loops and of BLAS (ours and the peer's).
void use_threads(int32_t n) {
  omp_set_num_threads(n);
  openblas_set_num_threads(n);
}

// Resident peak of the process from here on (Linux: writing 5 to clear_refs
// resets it), and the peak since then, in MB.
void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}
double peak_since_reset_mb() {
  double kb = 0.0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %lf", &kb) == 1) break;
    std::fclose(f);
  }
  return kb > 0.0 ? kb / 1024.0 : peak_mb();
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

// The assembled area's used part (dense triangle, nodes and their pairs),
// put back before each factorisation so that every run starts alike.
struct Snapshot {
  std::vector<double> dense, nodes;
  std::vector<int32_t> pairs;
  int64_t lx = 0;
  explicit Snapshot(const Model& m) : lx(m.area.lx) {
    for (int64_t k = 1; k <= m.area.ldense; ++k) dense.push_back(m.area.value(k));
    for (int64_t k = 1; k <= lx; ++k) nodes.push_back(m.area.nodes(k));
    for (int64_t k = 1; k <= 2 * lx; ++k) pairs.push_back(m.area.pairs.w(k));
  }
  void restore(Model& m) const {
    for (int64_t k = 1; k <= m.area.ldense; ++k) m.area.value(k) = dense[size_t(k - 1)];
    for (int64_t k = 1; k <= lx; ++k) m.area.nodes(k) = nodes[size_t(k - 1)];
    for (int64_t k = 1; k <= 2 * lx; ++k) m.area.pairs.w(k) = pairs[size_t(k - 1)];
    m.area.lx = lx;
  }
};

// FNV-1a over the bits of log|C| and the pivot vector.
uint64_t fingerprint(const Tables& t) {
  uint64_t h = 1469598103934665603ull;
  const auto mix = [&](double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    for (int i = 0; i < 8; ++i) h = (h ^ ((b >> (8 * i)) & 0xff)) * 1099511628211ull;
  };
  mix(t.a.logdet);
  for (double p : t.pivots) mix(p);
  return h;
}

// With KV_BENCH_DUMP=prefix set, log|C|, the pivots and the solutions go
// to prefix.<equations>.<threads> (raw doubles), for comparing two builds.
void dump_results(const Tables& t, int32_t neq, int32_t threads) {
  const char* prefix = std::getenv("KV_BENCH_DUMP");
  if (prefix == nullptr) return;
  const std::string name = std::string(prefix) + "." + std::to_string(neq) + "." +
                           std::to_string(threads);
  if (FILE* f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(&t.a.logdet, sizeof(double), 1, f);
    std::fwrite(t.pivots.data(), sizeof(double), t.pivots.size(), f);
    std::fwrite(t.sol.data(), sizeof(double), t.sol.size(), f);
    std::fclose(f);
  }
}

// Floating-point operations of an elimination, from the lengths of the
// factor's rows (columns) in the order they are eliminated: one of L
// entries, the diagonal included, costs about L^2.  Split between the dense
// triangle at the end (the rows after which each row is one shorter than
// the one before it) and the rest.
struct Flops {
  double tail = 0, rest = 0;
  int64_t tail_rows = 0;
};
Flops flops_of(const std::vector<int64_t>& len) {
  Flops f;
  if (len.empty()) return f;
  size_t k = len.size() - 1;  // first row of the triangle
  while (k > 0 && len[k - 1] == len[k] + 1) --k;
  f.tail_rows = int64_t(len.size() - k);
  for (size_t i = 0; i < len.size(); ++i)
    (i >= k ? f.tail : f.rest) += double(len[i]) * double(len[i]);
  return f;
}

// Ours: the sparse rows lie one below the other, in the order they are
// eliminated, from the top of the factor area down to the dense part (the
// right-hand side's node counted in).
Flops factor_flops(const Tables& t, int32_t neq, int32_t neqd) {
  std::vector<int64_t> starts(t.factrow.begin() + neqd, t.factrow.begin() + neq);
  std::sort(starts.begin(), starts.end(), std::greater<>());
  starts.push_back(t.factrow[size_t(neqd - 1)]);
  std::vector<int64_t> len;
  for (size_t i = 0; i + 1 < starts.size(); ++i) len.push_back(starts[i] - starts[i + 1]);
  return flops_of(len);
}

void print_flops(const char* who, const Flops& f) {
  std::printf("  %s arithmetic: %.3g flops in the final dense triangle (%lld rows), %.3g in the "
              "rest\n",
              who, f.tail, static_cast<long long>(f.tail_rows), f.rest);
}

struct Row {
  double analyse = 0, factorise = 0, solve = 0, nnz = 0, peak = 0;
  Flops flops;  // the peer's
};

void print_row(const char* who, int32_t threads, const Row& r, const std::string& extra) {
  std::printf("  %-8s %3d  %9.3f %10.3f %8.3f %12.0f %9.1f  %s\n", who, threads, r.analyse,
              r.factorise, r.solve, r.nnz, r.peak, extra.c_str());
}

#if defined(KV_HAVE_CHOLMOD)
// The coefficient matrix (equations 2..neq, less peer_skip) as CHOLMOD's
// lower triangle, read from the assembled area.
cholmod_sparse* peer_matrix(const Model& m, cholmod_common& cm) {
  std::vector<int32_t> idx(size_t(m.neq) + 1, -1);
  int32_t n = 0;
  for (int32_t e = 2; e <= m.neq; ++e)
    if (e != m.peer_skip) idx[size_t(e)] = n++;
  std::vector<std::pair<std::pair<int32_t, int32_t>, double>> cells;
  const auto put = [&](int32_t p, int32_t q, double v) {
    if (q < 2 || idx[size_t(p)] < 0 || idx[size_t(q)] < 0) return;
    cells.push_back({{idx[size_t(p)], idx[size_t(q)]}, v});
  };
  for (int32_t p = 2; p <= m.neqd; ++p)
    for (int32_t q = 2; q <= p; ++q) put(p, q, m.area.value(int64_t(p) * (p - 1) / 2 + q));
  for (int32_t p = m.neqd + 1; p <= m.neq; ++p) {
    const int64_t head = p - m.neqd;
    if (m.area.pairs(2, head) == -1) continue;
    for (int64_t k = m.area.pairs(2, head); k > 0; k = m.area.pairs(2, k))
      put(p, m.area.pairs(1, k), m.area.nodes(k));
  }
  return cholmod_lower(n, cells, cm);
}

Row peer_run(cholmod_sparse* a, cholmod_common& cm, double& logdet) {
  Row r;
  cm.nmethods = 1;
  cm.method[0].ordering = CHOLMOD_AMD;
  cm.supernodal = CHOLMOD_SUPERNODAL;
  auto t0 = Clock::now();
  cholmod_factor* lf = cholmod_analyze(a, &cm);
  r.analyse = since(t0);
  t0 = Clock::now();
  cholmod_factorize(a, lf, &cm);
  r.factorise = since(t0);
  cholmod_dense* rhs = cholmod_ones(a->nrow, 1, CHOLMOD_REAL, &cm);
  t0 = Clock::now();
  cholmod_dense* x = cholmod_solve(CHOLMOD_A, lf, rhs, &cm);
  r.solve = since(t0);
  r.nnz = cm.lnz;
  logdet = cholmod_logdet(lf);
  // Its arithmetic on the exact pattern of L (the column counts of the
  // analysis, without the zeros its supernodes carry).
  const auto* counts = static_cast<int32_t*>(lf->ColCount);
  r.flops = flops_of(std::vector<int64_t>(counts, counts + lf->n));
  if (cm.status != CHOLMOD_OK) std::printf("  CHOLMOD status %d\n", cm.status);
  cholmod_free_dense(&x, &cm);
  cholmod_free_dense(&rhs, &cm);
  cholmod_free_factor(&lf, &cm);
  return r;
}
#endif

// One row of the table, run in a process of its own (see main): the model
// built again from the generator's state, then ours (ordering, a first call
// that lays out the symbolic structure, the refactorisation that the row
// shows, the solution) or CHOLMOD's (analysis, factorisation, solution).
// The peak is the resident peak of the process from the model's end
// (VmHWM after a reset), the same measure for both.
void row(Model&& m, bool peer, int32_t nt, bool first_row) {
  use_threads(nt);
  reset_peak();
  if (!peer) {
    std::vector<int32_t> pos;
    const double tord = order(m, pos, 1);
    const Snapshot snap(m);
    Tables t(m);
    for (int32_t p = 1; p <= m.neq; ++p) t.eqrec[2 * size_t(p - 1) + 1] = pos[size_t(p)];
    // The factorisation's progress and timer lines go to the listing, as in
    // the program; there is none here (its clock would count from 1970).
    t.a.unit = kv::units::kListing;
    // Both calls on the same start: the first lays out the symbolic
    // structure (and touches the pages of both areas), the second reuses it
    // as the iterations after the first do.
    double tfirst = 0.0, tall = 0.0;
    for (int call = 0; call < 2; ++call) {
      snap.restore(m);
      t.a.lx = m.area.lx;
      t.a.status = 0;
      t.a.nthreads = nt;
      const auto t0 = Clock::now();
      zkvxxail(t.a);
      (call == 0 ? tfirst : tall) = since(t0);
      if (t.a.status != 0) break;
    }
    Row r;
    r.analyse = tord + std::max(0.0, tfirst - tall);
    std::string extra;
    if (t.a.status != 0) {
      extra = "absorption status " + std::to_string(t.a.status);
    } else {
      XxaiCall c;
      const auto t0 = Clock::now();
      xxai_solve(t.a, c);
      r.solve = since(t0);
      r.factorise = tall - r.solve;
      r.nnz = double(t.a.maxlx - t.factrow[size_t(m.neqd - 1)]);
      char buf[160];
      std::snprintf(buf, sizeof buf, "log|C| %.15g, %d singular, fingerprint %016llx", t.a.logdet,
                    t.a.nsing, static_cast<unsigned long long>(fingerprint(t)));
      extra = buf;
      dump_results(t, m.neq, nt);
    }
    r.peak = peak_since_reset_mb();
    print_row("ours", nt, r, extra);
    std::printf("  ours:    ordering %.3f s, first call (symbolic set-up and factorisation) %.3f s\n", tord,
                tfirst);
    if (first_row && t.a.status == 0) print_flops("ours:   ", factor_flops(t, m.neq, m.neqd));
    return;
  }
#if defined(KV_HAVE_CHOLMOD)
  cholmod_common cm;
  cholmod_start(&cm);
  cholmod_sparse* pa = peer_matrix(m, cm);
  double ld = 0.0;
  Row q = peer_run(pa, cm, ld);
  q.peak = peak_since_reset_mb();
  char buf[96];
  std::snprintf(buf, sizeof buf, "log|C| %.15g (AMD order)", ld);
  print_row("CHOLMOD", nt, q, buf);
  if (first_row) print_flops("CHOLMOD:", q.flops);
  cholmod_free_sparse(&pa, &cm);
  cholmod_finish(&cm);
#endif
}

// A model of the table: which and its sizes.
struct ModelShape {
  bool animal = true;
  int32_t a = 0, b = 0, c = 0;  // animals, herds; or levels, levels, records
  Model build(std::mt19937& rng) const {
    return animal ? animal_model(a, b, rng) : crossed_model(a, b, c, rng);
  }
};

// Runs one row in a child process: the program again, with the thread
// count bounded for everything the process runs (OMP_THREAD_LIMIT holds
// CHOLMOD's own parallel regions, whose team size is fixed when it is
// built, to the row's count), the generator's state in a file.
void row_in_child(char* self, const ModelShape& shape, const std::string& state, bool peer, int32_t nt,
                  bool first_row) {
  char path[] = "/tmp/kavrel-bench-factorise-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return;
  if (::write(fd, state.data(), state.size()) != ssize_t(state.size())) std::printf("  (state not written)\n");
  ::close(fd);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string n = std::to_string(nt);
    ::setenv("OMP_NUM_THREADS", n.c_str(), 1);
    ::setenv("OMP_THREAD_LIMIT", n.c_str(), 1);
    ::setenv("OPENBLAS_NUM_THREADS", n.c_str(), 1);
    const std::string args[] = {"--row",
                                peer ? "peer" : "ours",
                                n,
                                shape.animal ? "animal" : "crossed",
                                std::to_string(shape.a),
                                std::to_string(shape.b),
                                std::to_string(shape.c),
                                path,
                                first_row ? "first" : "next"};
    std::vector<char*> argv{self};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::unlink(path);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::printf("  (the row's process failed: status %d)\n", st);
}

void report(const ModelShape& shape, std::mt19937& rng, char* self, const std::vector<int32_t>& threads) {
  std::ostringstream state;
  state << rng;
  {
    const Model m = shape.build(rng);
    std::printf("\n%s: %d equations (%d dense), %lld assembled nodes\n", m.name.c_str(), m.neq, m.neqd,
                static_cast<long long>(m.area.lx));
  }
  std::printf("  %-8s %3s  %9s %10s %8s %12s %9s\n", "", "thr", "analyse s", "factorise s", "solve s",
              "nnz(L)", "peak MB");
  for (size_t k = 0; k < threads.size(); ++k) {
    row_in_child(self, shape, state.str(), false, threads[k], k == 0);
#if defined(KV_HAVE_CHOLMOD)
    row_in_child(self, shape, state.str(), true, threads[k], k == 0);
#endif
  }
#if !defined(KV_HAVE_CHOLMOD)
  std::printf("  (CHOLMOD not installed: our figures alone)\n");
#endif
  std::printf("  Each row runs in a process of its own, bounded to its thread count (OMP_THREAD_LIMIT, "
              "BLAS included). ours: analyse = ordering + symbolic set-up (first call less the "
              "refactorisation); nnz(L) counts the factor's nodes (right-hand side included). "
              "CHOLMOD: AMD analysis, supernodal LL'. peak = resident peak of the row's process "
              "after the model was built, the same measure for both.\n");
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
  start_as_the_program(argv);
  // A row's own process (row_in_child).
  if (argc == 10 && std::strcmp(argv[1], "--row") == 0) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::mt19937 rng;
    std::ifstream(argv[8]) >> rng;
    const ModelShape shape{std::strcmp(argv[4], "animal") == 0, std::atoi(argv[5]), std::atoi(argv[6]),
                         std::atoi(argv[7])};
    row(shape.build(rng), std::strcmp(argv[2], "peer") == 0, std::atoi(argv[3]),
        std::strcmp(argv[9], "first") == 0);
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::vector<int32_t> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(std::max(1, std::atoi(argv[i])));
  if (threads.empty()) threads = {1, std::min(4, std::max(1, omp_get_num_procs()))};
  const auto sz = [&](int32_t n) { return std::max<int32_t>(10, int32_t(n * scale)); };
  std::mt19937 rng(20240611);
  for (const int32_t n : {50000, 100000, 200000, 400000}) report({true, sz(n), sz(n / 100), 0}, rng, argv[0], threads);
  report({false, sz(3000), sz(1000), sz(70000)}, rng, argv[0], threads);
  use_threads(threads.front());
  dense_only(sz(2000), 20, sz(200000), rng);
  return 0;
}
