// The thread set-up of the run: nested parallelism off, and the thread count
// of a fit chosen from its size and the processors free of other work.
#include "foundation/threads.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kv {

namespace {

int32_t threads_at_start = 1;
bool user_count = false;

}  // namespace

void start_threads() {
  omp_set_max_active_levels(1);
  threads_at_start = std::max(1, omp_get_max_threads());
  user_count = std::getenv("OMP_NUM_THREADS") != nullptr || std::getenv("OMP_THREAD_LIMIT") != nullptr;
  // Until a fit sets its own count, the steps of the set-up run on the
  // processors free of other work.
  if (!user_count) omp_set_num_threads(std::clamp(fit_threads(machine_load(), 1e300), 1, threads_at_start));
}

int32_t start_threads_count() { return threads_at_start; }
bool threads_fixed_by_user() { return user_count; }

MachineLoad machine_load() {
  MachineLoad m;
  cpu_set_t set;
  CPU_ZERO(&set);
  m.cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    double l1 = 0.0, l5 = 0.0, l15 = 0.0;
    int running = 0, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) == 5) {
      m.load1 = std::max(0.0, l1);
      m.running = std::max(1, running);
    }
    std::fclose(f);
  }
  return m;
}

int32_t fit_threads(const MachineLoad& m, double work) {
  // The load average counts this run too, once it has run a while.
  const double others = std::max(m.load1 - 1.0, static_cast<double>(m.running - 1));
  const int32_t busy = static_cast<int32_t>(std::floor(std::max(others, 0.0) + 0.5));
  const int32_t free_cpus = m.cpus - busy;
  const double by_work = std::floor(std::max(work, 0.0) / kFitWorkPerThread);
  const int32_t n = static_cast<int32_t>(std::min<double>(free_cpus, std::max(by_work, 1.0)));
  return std::max(n, 1);
}

int32_t default_fit_threads(int32_t most, double work) {
  if (user_count) return most;
  return std::clamp(fit_threads(machine_load(), work), 1, std::max(most, 1));
}

}  // namespace kv
