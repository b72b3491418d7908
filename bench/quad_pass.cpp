// Benchmark of the quadrature pass: a binomial model (logit link) with a
// mean, a covariate x and a random intercept and slope on x for groups of
// records, integrated out by 20-point Gauss-Hermite quadrature in each of
// the two dimensions (400 nodes, three theta equations).  20,000 records of
// 0/1 responses in 1,000 groups are written as a job in a scratch folder and
// fitted by the program itself.  The pass (aiquad: the node likelihoods,
// the posterior-averaged rows, qzz and the group blocks) is timed through
// the analysis cycle's link and printed beside the time of one REML
// iteration of the same model in the same run; target: the pass at most
// 2 iterations.
//
//   bench_quad_pass [scale] [threads] [points]   scale 1 is 20,000 records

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

// Records sorted by group; the theta term Z takes three columns: z1 = 1
// (intercept), z2 = x (slope), and a third that the pass overwrites.
void write_job(const fs::path& dir, int32_t n, int32_t groups, int threads, int points) {
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  std::ofstream dat(dir / "quad.dat");
  dat << "g x y z1 z2 z3\n";
  for (int32_t k = 0; k < groups; ++k) {
    const double u0 = 0.6 * normal(rng), u1 = 0.3 * normal(rng);
    const int32_t m = n / groups + (k < n % groups ? 1 : 0);
    for (int32_t r = 0; r < m; ++r) {
      double x = 2.0 * unit(rng) - 1.0;
      if (std::abs(x) < 1e-3) x = 0.5;  // a zero slope covariate would leave a hole in the row
      const double p = 1.0 / (1.0 + std::exp(-(-0.3 + 0.5 * x + u0 + u1 * x)));
      char line[96];
      std::snprintf(line, sizeof line, "%d %.4f %d 1 %.4f 1\n", k + 1, x, unit(rng) < p ? 1 : 0, x);
      dat << line;
    }
  }
  std::ofstream job(dir / "quad.kv");
  job << "Binomial model with a random intercept and slope by quadrature\n"
      << " g !I " << groups << "\n"
      << " x\n"
      << " y\n"
      << " Z !G 3\n"
      << "quad.dat !SKIP 1 !MAXIT 4 !MP " << threads << "\n"
      << "y !BINOMIAL !QUAD 1 !ZCOL 2 !NQP " << points << " ~ mu x Z\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const int points = argc > 3 ? std::atoi(argv[3]) : 20;
  const int32_t n = std::max<int32_t>(100, int32_t(20000 * scale));
  const int32_t groups = std::max<int32_t>(5, int32_t(1000 * scale));
  const fs::path dir = scratch_folder("quad");
  write_job(dir, n, groups, threads, points);
  const TimedRun run = run_timed_job(dir, {"-W2000", "quad"});
  std::printf("binomial model by quadrature: %d records in %d groups, 2 random coefficients, %d x %d = %d nodes, "
              "%d thread(s); exit %d\n",
              n, groups, points, points, points * points, threads, run.code);
  std::printf("  one REML iteration (inside zkvitr)   %8.4f s  (%d iterations)\n", run.per_iteration, run.iterations);
  std::printf("  one quadrature pass (aiquad)         %8.4f s  (%d passes) = %.2f iterations (target at most 2)\n",
              run.per_pass, passes, run.per_pass / std::max(run.per_iteration, 1e-9));
  return run.code;
}
