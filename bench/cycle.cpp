// Benchmark of a whole fit through the analysis driver: the simulated animal
// model of the factorisation benchmark (bench/animalsim.h: a pedigree, one
// record per animal, a fixed herd effect, random animal effects) written as
// a job with its pedigree and data files in a scratch folder and run by the
// program itself.  Prints the iterations, the seconds per iteration, the
// seconds inside the iteration and in the driver's own steps (the set-up of
// the analysis, the loop around the iterations, the post-fit phases), and
// the driver's share against its target of at most 10% of the time inside
// the iteration.
//
//   bench_cycle [scale] [threads]   scale 1 is 200,000 animals in 2,000 herds
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "analysis/aiwork.h"
#include "animalsim.h"
#include "benchclock.h"
#include "driver/kavrel.h"
#include "foundation/runstop.h"
#include "foundation/units.h"

namespace {

namespace fs = std::filesystem;

// The job, its pedigree and its data in `dir`.
void write_job(const fs::path& dir, int32_t n, int32_t nherd, int32_t maxit, int threads) {
  std::mt19937 rng(20240611);
  std::ofstream ped(dir / "animal.ped"), dat(dir / "animal.dat");
  dat << "animal herd y\n";
  simulate_animals(n, nherd, rng, [&](int32_t a, int32_t herd, int32_t sire, int32_t dam, double y) {
    ped << a << ' ' << sire << ' ' << dam << '\n';
    dat << a << ' ' << herd + 1 << ' ' << y << '\n';
  });
  std::ofstream job(dir / "animal.kv");
  job << "Simulated animal model\n"
      << " animal !P\n"
      << " herd " << nherd << "\n"
      << " y\n"
      << "animal.ped\n"
      << "animal.dat !SKIP 1 !MAXIT " << maxit << " !MP " << threads << "\n"
      << "y ~ mu !r animal 2\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const int32_t n = std::max<int32_t>(10, int32_t(200000 * scale));
  const int32_t nherd = std::max<int32_t>(2, int32_t(2000 * scale));
  const fs::path dir = fs::temp_directory_path() / ("kavrel-bench-cycle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_job(dir, n, nherd, 30, threads);
  const fs::path here = fs::current_path();
  fs::current_path(dir);

  // The program's screen goes to memory; its listing to the job's files.
  kv::units::attach_memory(kv::units::kScreen);
  // Workspace in megabytes; the program asks for more itself when short.
  kavrel::set_arguments({"-W" + std::to_string(std::max(500, int(4000 * scale))), "animal"});
  const auto t0 = Clock::now();
  int code = 0;
  try {
    kavrel::kavrel();
  } catch (const kv::RunStop& stop) {
    code = stop.exit_code;
  }
  const double whole = since(t0);
  kv::units::close_all(code == 0);
  kv::units::take_memory(kv::units::kScreen);
  kv::units::detach_memory(kv::units::kScreen);
  fs::current_path(here);

  const kv::analysis::CycleTimes& t = kv::analysis::last_cycle_times;
  const double driver = t.setup + t.loop + t.postfit;
  std::printf("animal model through the analysis driver: %d animals, %d herds, %d thread(s); exit %d\n", n,
              nherd, threads, code);
  std::printf("  whole job %.3f s (reading, pedigree and set-up included)\n", whole);
  std::printf("  iterations %d, %.3f s per iteration inside zkvitr, %.3f s inside zkvitr in all\n",
              t.iterations, t.iteration / std::max(t.iterations, 1), t.iteration);
  std::printf("  driver: set-up of the analysis %.4f s, loop around the iterations %.4f s, post-fit "
              "phases %.4f s; together %.4f s = %.2f%% of the time inside zkvitr (target at most 10%%)\n",
              t.setup, t.loop, t.postfit, driver, 100.0 * driver / std::max(t.iteration, 1e-9));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
