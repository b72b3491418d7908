// Benchmark of the denominator df of the Wald F tests: a simulated model of
// 30 fixed factors (the dense part) and five random factors with the
// residual (6 variance parameters) on 20,000 records runs through the
// program three times, without denominator df (!DDF -1), with numerical
// derivatives (!DDF 1) and with algebraic ones (!DDF 6).  The program's own
// step timer (its .kvl log) gives the seconds of each iteration and of the
// Wald step; printed are the Wald step of each method less that of the run
// without denominator df, beside one REML iteration of the same model in the
// same run.
//
//   bench_wald_ddf [kavrel] [scale]   kavrel: the program (default: the one
//                                     beside this benchmark); scale < 1
//                                     shrinks the number of records
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/osproc.h"

namespace {

namespace fs = std::filesystem;

struct Times {
  double iteration = 0.0;  // the mean wall-clock seconds of an iteration
  double wald = 0.0;       // the Wald step
  double final = 0.0;      // the final iteration (method 6 forms its derivative matrices there)
  bool notice = false;     // the denominator df were not formed
};

// The wall-clock seconds of the step lines " >> >> <step>: sec cpu sum clock sum".
Times read_log(const fs::path& kvl, const fs::path& kvr) {
  Times t;
  std::ifstream in(kvl);
  std::string line;
  int iterations = 0;
  while (std::getline(in, line)) {
    if (line.rfind(" >> >>", 0) != 0 || line.find(": sec") == std::string::npos) continue;
    std::istringstream s(line.substr(line.find(": sec") + 5));
    double cpu = 0, sum = 0, clock = 0;
    s >> cpu >> sum >> clock;
    if (line.find("Iteration complete") != std::string::npos) {
      t.iteration += clock;
      ++iterations;
    } else if (line.find("AOV calc completed") != std::string::npos) {
      t.wald = clock;
    } else if (line.find("Final Kenward done") != std::string::npos ||
               line.find("Iterations done") != std::string::npos) {
      t.final += clock;
    }
  }
  if (iterations > 0) t.iteration /= iterations;
  std::ifstream r(kvr);
  std::stringstream all;
  all << r.rdbuf();
  t.notice = all.str().find("calculate Denominator") != std::string::npos ||
             all.str().find("calculation of Denominator") != std::string::npos;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program =
      argc > 1 ? argv[1] : (fs::absolute(fs::path(argv[0])).parent_path().parent_path() / "kavrel").string();
  const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
  const int nrec = std::max(200, static_cast<int>(20000 * scale));
  const int nfixed = 30, nrandom = 5;
  const fs::path dir = fs::temp_directory_path() / ("kv_bench_wald_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // The data: factor f_k with 3 levels, random r_k with 150 + 50k levels.
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal;
  {
    std::ofstream d(dir / "sim.dat");
    for (int k = 1; k <= nfixed; ++k) d << "f" << k << " ";
    for (int k = 1; k <= nrandom; ++k) d << "r" << k << " ";
    d << "y\n";
    std::vector<std::vector<double>> effects(static_cast<size_t>(nrandom));
    for (int k = 0; k < nrandom; ++k) {
      effects[size_t(k)].resize(size_t(150 + 50 * k));
      for (double& e : effects[size_t(k)]) e = normal(rng);
    }
    for (int r = 0; r < nrec; ++r) {
      double y = 10.0 + normal(rng);
      for (int k = 1; k <= nfixed; ++k) {
        const int l = static_cast<int>(rng() % 3) + 1;
        d << l << " ";
        y += 0.1 * l * (k % 4);
      }
      for (int k = 0; k < nrandom; ++k) {
        const size_t l = rng() % effects[size_t(k)].size();
        d << l + 1 << " ";
        y += effects[size_t(k)][l];
      }
      d << y << "\n";
    }
  }

  std::printf("Wald F tests: %d records, %d dense terms, %d variance parameters\n", nrec, nfixed, nrandom + 1);
  Times none;
  for (const int method : {-1, 1, 6}) {
    {
      std::ofstream j(dir / "sim.kv");
      j << "Benchmark of the denominator df\n";
      for (int k = 1; k <= nfixed; ++k) j << " f" << k << " 3\n";
      for (int k = 0; k < nrandom; ++k) j << " r" << k + 1 << " " << 150 + 50 * k << "\n";
      j << " y\nsim.dat !SKIP 1 !MAXIT 4 !DDF " << method << "\ny ~ mu";
      for (int k = 1; k <= nfixed; ++k) j << " f" << k;
      j << " !r";
      for (int k = 1; k <= nrandom; ++k) j << " r" << k;
      j << "\nresidual units\n";
    }
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    const kv::os::ProgramEnd end = kv::os::run_program(program, {"-LXW2000", "sim"});
    fs::current_path(cwd);
    if (!end.ok()) {
      std::printf("  the program (%s) failed: %s\n", program.c_str(), kv::os::describe(end).c_str());
      break;
    }
    const Times t = read_log(dir / "sim.kvl", dir / "sim.kvr");
    if (method < 0) {
      none = t;
      std::printf("  one REML iteration          %8.2f s\n", t.iteration);
      continue;
    }
    // The cost of the denominator df: the Wald step and what the final
    // iteration took beyond the final iteration of the run without them.
    const double cost = (t.wald - none.wald) + std::max(0.0, t.final - none.final);
    std::printf("  DenDF by method %d           %8.2f s  (%.2f iterations)%s\n", method, cost,
                none.iteration > 0 ? cost / none.iteration : 0.0, t.notice ? "  not formed: the notice was given" : "");
  }
  fs::remove_all(dir);
  return 0;
}
