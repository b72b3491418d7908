// Benchmark of the assembly of the mixed-model equations: the residual
// cross-products of every record (one section, R = I) and the G-inverse of
// three scalar random terms, as one iteration forms them, on a simulated
// crossed model: A (1,000 levels) nested in G (50 groups of 20 levels), B
// (10,000 levels) crossed with A, every record at a random A and B level;
// equations: the response, the mean (dense), A, B, then G, so that each of
// G's 50 rows meets most of B's levels (about 8,600 at 1M records).
//
// Two ways in the same run, interleaved: the plain sorted insertion of
// every element (zkvlli, walking the row from its head), and the kept
// pattern (mme/asmpattern.h): recorded in iteration 1, replayed after.  Per
// size and iteration the seconds of the sections and of the whole assembly
// for both, and whether the two areas agree word for word.  Then the growth
// of the time per iteration from 100k to 1M records against the growth of
// the data (x10).
//
//   bench_assembly [largest [iterations [plain [threads]]]]   default 1,000,000 records,
//       4 iterations, and the plain insertion in every iteration; at the
//       largest size it runs only in the first `plain` iterations (on a
//       busy machine it takes minutes an iteration there; 0 or 1: not at
//       all), and the mean of its iterations 2 on stands for the rest.
//       `threads` (default 1) is the OpenMP thread count of the run; the
//       sections run on one thread whatever it is.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include "benchclock.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "mme/asmpattern.h"
#include "mme/assemble.h"
#include "mme/eqarea.h"
#include "mme/ginverse.h"
#include "mme/resrows.h"

namespace {

constexpr int32_t kG = 50, kA = 1000, kB = 10000;
constexpr int32_t kMu = 2, kA0 = 2, kB0 = kA0 + kA, kG0 = kB0 + kB, kNeq = kG0 + kG;
constexpr int32_t kNeqd = 2;  // the response and the mean

struct Model {
  int32_t n = 0;
  std::vector<double> coef;
  std::vector<int32_t> eqn;
  std::vector<int64_t> recpos;
};

Model simulate(int32_t n, uint32_t seed) {
  Model m;
  m.n = n;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> pa(1, kA), pb(1, kB);
  std::normal_distribution<double> z(0.0, 1.0);
  for (int32_t r = 0; r < n; ++r) {
    const int32_t a = pa(rng), b = pb(rng), g = (a - 1) / (kA / kG) + 1;
    m.recpos.push_back(int64_t(m.coef.size()));
    const int32_t eqs[] = {1, kMu, kA0 + a, kB0 + b, kG0 + g};
    const double vals[] = {10.0 + z(rng), 1.0, 1.0, 1.0, 1.0};
    for (int k = 0; k < 5; ++k) {
      m.eqn.push_back(eqs[k]);
      m.coef.push_back(vals[k]);
    }
  }
  m.eqn.push_back(0);
  m.coef.push_back(0.0);
  return m;
}

struct Result {
  double sections = 0.0, whole = 0.0;
  int32_t ifault = 0;
};

// One assembly into `area` (cleared first); gammas: section scale, A, B, G.
Result assemble(Model& m, EqArea& area, AsmPattern* pattern, const double gam[4]) {
  std::vector<int32_t> struc(kv::StructEntry::kWords, 0);
  kv::StructEntry(kv::IntView(struc.data(), int64_t(struc.size())), 1).size() = m.n;
  std::vector<int32_t> scan(8, 0);
  StructRows src;
  src.struc = kv::IntView(struc.data(), int64_t(struc.size()), "struc");
  src.scan = kv::IntView(scan.data(), int64_t(scan.size()), "scan");
  std::vector<double> gammas{gam[0], gam[1], gam[2], gam[3]}, logdet{0.0};
  std::vector<double> u(size_t(kNeq) + 8, 0.0), scatter(size_t(kNeq) + 8, 0.0);
  std::vector<int32_t> w(size_t(kNeq) + 8, 0), unitlist(size_t(kNeq) + 8, 0),
      sorted(2 * size_t(kNeq) + 8, 0);

  Result res;
  const auto t0 = Clock::now();
  eqarea_clear(area);
  if (pattern != nullptr) pattern->begin(area);
  XxsArgs x;
  for (int pass = 0;; ++pass) {
  x.coef = kv::RealView(m.coef.data(), int64_t(m.coef.size()), "coef");
  x.eqn = kv::IntView(m.eqn.data(), int64_t(m.eqn.size()), "eqn");
  x.area = &area;
  x.pattern = pattern;
  x.records = kv::Int64View(m.recpos.data(), m.n, "records");
  x.n = m.n;
  x.s = 1;
  x.rows = &src;
  x.gammas = kv::RealView(gammas.data(), 4, "gammas");
  x.gamma = gammas[0];
  x.logdet = kv::RealView(logdet.data(), 1, "logdet");
  x.u = kv::RealView(u.data(), int64_t(u.size()), "u");
  x.scatter = kv::RealView(scatter.data(), int64_t(scatter.size()), "scatter");
  x.w = kv::IntView(w.data(), int64_t(w.size()), "w");
  x.unitlist = kv::IntView(unitlist.data(), int64_t(unitlist.size()), "unitlist");
  x.sorted.w = kv::IntView(sorted.data(), int64_t(sorted.size()), "sorted");
  zkvxxs(x);
  if (pattern == nullptr || x.ifault != 0 || pattern->end(area)) break;
  // A recording is replayed at once (the dense triangle holds nothing the
  // sections do not add here).
  if (pass >= 1 || pattern->plain()) {
    std::printf("  the replay differed from the recording (not expected here)\n");
    res.ifault = -1;
    return res;
  }
  eqarea_clear(area);
  pattern->begin(area);
  }
  res.sections = since(t0);
  res.ifault = x.ifault;
  if (x.ifault != 0) return res;

  std::vector<int32_t> sizes{1, kA, kB, kG}, subm{0, 0, 0, 0}, vcode{0, 2, 3, 4};
  XxgArgs g;
  g.area = &area;
  g.pattern = pattern;
  g.nfactp = 4;
  g.eqs_per_term = kv::IntView(sizes.data(), 4, "sizes");
  g.submodels = kv::IntView(subm.data(), 4, "submodels");
  g.varcode = kv::IntView(vcode.data(), 4, "varcode");
  g.gammas = x.gammas;
  g.rows = &src;
  g.u = x.u;
  g.scatter = x.scatter;
  g.cols = x.unitlist;
  zkvxxg(g);
  res.whole = since(t0);
  res.ifault = g.ifault;
  return res;
}

// Both areas word for word: the dense triangle, the nodes and their links.
bool same(const EqArea& a, const EqArea& b) {
  if (a.lx != b.lx) return false;
  const int64_t nv = a.ldense + a.lx;
  return std::memcmp(&a.value(1), &b.value(1), size_t(nv) * sizeof(double)) == 0 &&
         std::memcmp(&a.pairs(1, 1), &b.pairs(1, 1), size_t(2 * a.lx) * sizeof(int32_t)) == 0;
}

// Mean seconds per iteration of the replayed iterations (2 on) of one size.
struct Size {
  int32_t n = 0;
  double plain = 0.0, kept = 0.0, record = 0.0;
};

Size run(int32_t n, int32_t iterations, int32_t plain_its) {
  Model m = simulate(n, 20261215u + uint32_t(n));
  std::printf("\n%d records, %d equations:\n", n, kNeq);
  int64_t maxlx = 3 * (2 * int64_t(n) + 4 * int64_t(kNeq));
  for (;;) {
    const int64_t words = kv::packed_size(int64_t{kNeqd}) + 2 * maxlx + 1;
    std::vector<double> wp(static_cast<size_t>(words)), wk(static_cast<size_t>(words));
    EqArea plain = eqarea_layout(kv::RealView(wp.data(), words, "plain area"), kNeq, kNeqd);
    EqArea kept = eqarea_layout(kv::RealView(wk.data(), words, "kept area"), kNeq, kNeqd);
    AsmPattern pattern;
    Size s;
    s.n = n;
    bool short_area = false;
    for (int32_t it = 1; it <= iterations && !short_area; ++it) {
      // The variances move between iterations as in a fit.
      const double f = 1.0 + 0.05 * (it - 1);
      const double gam[4] = {1.0 * f, 0.3 * f, 0.2 / f, 0.5 * f};
      // Interleaved: the plain insertion first in odd iterations, second in even.
      Result rp, rk;
      if (it > plain_its || plain_its < 2) {
        rk = assemble(m, kept, &pattern, gam);
        if (rk.ifault == 6) {
          short_area = true;
          break;
        }
        std::printf("  iteration %d: kept pattern (%s): sections %.3f s, whole %.3f s\n", it,
                    it == 1 ? "recorded" : "replayed", rk.sections, rk.whole);
        if (it == 1) s.record = rk.whole;
        else s.kept += rk.whole / (iterations - 1);
        continue;
      }
      if (it % 2 == 1) {
        rp = assemble(m, plain, nullptr, gam);
        rk = assemble(m, kept, &pattern, gam);
      } else {
        rk = assemble(m, kept, &pattern, gam);
        rp = assemble(m, plain, nullptr, gam);
      }
      if (rp.ifault == 6 || rk.ifault == 6) {
        short_area = true;
        break;
      }
      const bool agree = rp.ifault == 0 && rk.ifault == 0 && same(plain, kept);
      std::printf("  iteration %d: plain insertion: sections %.3f s, whole %.3f s | kept pattern "
                  "(%s): sections %.3f s, whole %.3f s | %.1fx | areas %s\n",
                  it, rp.sections, rp.whole, it == 1 ? "recorded" : "replayed", rk.sections,
                  rk.whole, rp.whole / std::max(rk.whole, 1e-9),
                  agree ? "identical" : "DIFFER");
      if (it == 1) {
        s.record = rk.whole;
      } else {
        s.plain += rp.whole / (std::min(iterations, plain_its) - 1);  // plain_its >= 2 here
        s.kept += rk.whole / (iterations - 1);
      }
    }
    if (short_area) {
      maxlx *= 2;
      continue;
    }
    std::printf("  %lld nodes, %lld elements per assembly; pattern kept: %.0f MB; peak %.0f MB\n",
                static_cast<long long>(pattern.nodes()), static_cast<long long>(pattern.elements()),
                double(pattern.bytes()) / 1048576.0,
                peak_mb());
    return s;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int32_t largest = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int32_t iterations = std::max(2, argc > 2 ? std::atoi(argv[2]) : 4);
  const int32_t plain = std::clamp(argc > 3 ? std::atoi(argv[3]) : iterations, 0, iterations);
  const int32_t threads = std::max(1, argc > 4 ? std::atoi(argv[4]) : 1);
  omp_set_num_threads(threads);
  std::printf("%d OpenMP thread%s\n", threads, threads == 1 ? "" : "s");
  std::vector<Size> sizes;
  for (int32_t n : {10000, 100000, 1000000})
    if (n <= largest) sizes.push_back(run(n, iterations, n == std::min(largest, 1000000) ? plain : iterations));
  std::printf("\nseconds per iteration (iterations 2 on):\n");
  for (const Size& s : sizes)
    std::printf("  %8d records: plain insertion %s, kept pattern %.3f s (recording %.3f s)\n", s.n,
                s.plain > 0.0 ? (std::to_string(s.plain) + " s").c_str() : "not run", s.kept,
                s.record);
  for (size_t i = 1; i < sizes.size(); ++i) {
    const Size &a = sizes[i - 1], &b = sizes[i];
    std::printf("  %d -> %d records (data x%.0f): kept pattern x%.1f", a.n, b.n,
                double(b.n) / a.n, b.kept / a.kept);
    if (a.plain > 0.0 && b.plain > 0.0) std::printf(", plain insertion x%.1f", b.plain / a.plain);
    std::printf("\n");
  }
  return 0;
}
