// Thread queries of the analysis.  The routines that size per-thread work by
// these queries use one slice; the OpenMP runtime's own omp_* functions are
// left to it and are never redefined here.
#pragma once

#include <cstdint>

namespace kv {

inline int kv_max_threads() { return 1; }
inline int kv_thread_num() { return 1; }

// Switches nested parallelism off, once at start-up, so that threaded BLAS
// called inside a parallel loop runs on the loop's thread alone instead of
// starting threads of its own; records the machine's thread count and
// whether the user fixed the count (OMP_NUM_THREADS or OMP_THREAD_LIMIT, or
// the program itself under an address-space limit, see main), and when not,
// sets the count to the processors free of other work.
void start_threads();

// The processors as the thread choice sees them: those this process may run
// on, the one-minute load average and the threads runnable right now (this
// one included), from the system's run queue.
struct MachineLoad {
  int32_t cpus = 1;
  double load1 = 0.0;
  int32_t running = 1;
};
MachineLoad machine_load();

// Threads for a fit of `work` (equations plus records): the processors free
// of other work (the other runnable threads counted by the one-minute load
// average or by the run queue now, whichever is higher), one per
// kFitWorkPerThread of work at most, at least 1.  A busy machine gets fewer
// threads and a small fit one, so that the default is never slower than a
// single thread; the results are the same for any count.
inline constexpr double kFitWorkPerThread = 50000.0;
int32_t fit_threads(const MachineLoad& m, double work);

// The thread count of a job that asks for none below the machine's (the
// default !MP): the user's own count when OMP_NUM_THREADS or
// OMP_THREAD_LIMIT fixed it, else fit_threads on the machine now.  `most`
// is the machine's count (omp_get_max_threads at start-up).
int32_t default_fit_threads(int32_t most, double work);

// Whether OMP_NUM_THREADS or OMP_THREAD_LIMIT was set at start-up.
bool threads_fixed_by_user();

// The thread count the runtime had at start-up: the machine's processors,
// or the user's OMP_NUM_THREADS.
int32_t start_threads_count();

}  // namespace kv
