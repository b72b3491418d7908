// Benchmark of the GLM record pass: a binomial model (logit link) with a
// mean, two crossed random factors of 3,000 and 1,000 levels and 70,000
// records of 0/1 responses, written as a job in a scratch folder and fitted
// by the program itself.  The pass that forms the working variates and
// weights of every record is timed through the analysis cycle's link and
// printed beside the time of one REML iteration of the same model in the
// same run; target: the pass at most 10% of an iteration.
//
//   bench_glm_pass [scale] [threads]   scale 1 is 70,000 records

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "jobpass.h"

namespace {

void write_job(const fs::path& dir, int32_t n, int32_t na, int32_t nb, int threads) {
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  std::vector<double> ea(static_cast<size_t>(na)), eb(static_cast<size_t>(nb));
  for (double& e : ea) e = 0.5 * normal(rng);
  for (double& e : eb) e = 0.3 * normal(rng);
  std::ofstream dat(dir / "glm.dat");
  dat << "a b y\n";
  for (int32_t r = 0; r < n; ++r) {
    const size_t a = rng() % size_t(na), b = rng() % size_t(nb);
    const double p = 1.0 / (1.0 + std::exp(-(-0.4 + ea[a] + eb[b])));
    dat << a + 1 << ' ' << b + 1 << ' ' << (unit(rng) < p ? 1 : 0) << '\n';
  }
  std::ofstream job(dir / "glm.kv");
  job << "Binomial model with two crossed random factors\n"
      << " a " << na << "\n"
      << " b " << nb << "\n"
      << " y\n"
      << "glm.dat !SKIP 1 !MAXIT 4 !MP " << threads << "\n"
      << "y !BINOMIAL ~ mu !r a b\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const int32_t n = std::max<int32_t>(100, int32_t(70000 * scale));
  const int32_t na = std::max<int32_t>(3, int32_t(3000 * scale)), nb = std::max<int32_t>(2, int32_t(1000 * scale));
  const fs::path dir = scratch_folder("glm");
  write_job(dir, n, na, nb, threads);
  const TimedRun run = run_timed_job(dir, {"-W1000", "glm"});
  std::printf("binomial model: %d records, random factors of %d and %d levels, %d thread(s); exit %d\n", n, na, nb,
              threads, run.code);
  std::printf("  one REML iteration (inside zkvitr)  %8.4f s  (%d iterations)\n", run.per_iteration, run.iterations);
  std::printf("  one record pass (working variates)  %8.4f s  (%d passes) = %.2f%% of an iteration (target at "
              "most 10%%)\n",
              run.per_pass, passes, 100.0 * run.per_pass / std::max(run.per_iteration, 1e-9));
  return run.code;
}
